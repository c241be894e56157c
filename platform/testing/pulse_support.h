#pragma once
// Helpers of the tests that run against the private PulseAudio server of scripts/test-pulse.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace platform::testing {

// scripts/test-pulse promises a server; with the promise, a test that finds none fails.
inline bool pulse_promised() {
    const char* promised = std::getenv("SORVANE_TEST_PULSE");
    return promised && std::string(promised) == "1";
}

// The sample fed after `value`: a counter 1…30000 that never gives silence.
inline std::int16_t fed_sample_after(std::int16_t value) { return static_cast<std::int16_t>(value % 30000 + 1); }

// Feeds `chunks` blocks of 20 ms of the counter (16 kHz mono) into a pipe source's FIFO. The pipe
// source reads as fast as it can, so the feeder keeps to real time itself. False when a write fails.
inline bool feed_counter_in_real_time(const std::filesystem::path& fifo_path, int chunks) {
    constexpr int chunk = 320;
    const int fifo = ::open(fifo_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fifo < 0) return false;
    std::int16_t value = 0;
    auto due = std::chrono::steady_clock::now();
    bool written = true;
    for (int c = 0; c < chunks && written; ++c) {
        std::vector<std::int16_t> block(chunk);
        for (auto& sample : block) sample = value = fed_sample_after(value);
        const auto bytes = static_cast<ssize_t>(block.size() * sizeof(std::int16_t));
        written = ::write(fifo, block.data(), static_cast<std::size_t>(bytes)) == bytes;
        due += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
    }
    ::close(fifo);
    return written;
}

// The power of one frequency in `samples` (Goertzel), for telling which tone sounded.
inline double tone_power(const std::vector<std::int16_t>& samples, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0, before_previous = 0;
    for (const auto sample : samples) {
        const double current = sample + coefficient * previous - before_previous;
        before_previous = previous;
        previous = current;
    }
    return previous * previous + before_previous * before_previous - coefficient * previous * before_previous;
}

}  // namespace platform::testing
