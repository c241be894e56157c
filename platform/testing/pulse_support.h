#pragma once
// Helpers of the tests that run against the private PulseAudio server of scripts/test-audio.
#include "platform/files.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

extern char** environ;

namespace platform::testing {

// scripts/test-audio promises a server; with the promise, a test that finds none fails.
inline bool pulse_promised() {
    const char* promised = std::getenv("SORVANE_TEST_PULSE");
    return promised && std::string(promised) == "1";
}

// This process's environment, for the PulseAudio tools a test starts: they find the server there.
inline std::vector<std::string> inherited_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    return env;
}

// The sample fed after `value`: a counter 1…30000 that never gives silence.
inline std::int16_t fed_sample_after(std::int16_t value) { return static_cast<std::int16_t>(value % 30000 + 1); }

// Feeds 16 kHz mono samples into a pipe source's FIFO in blocks of 20 ms. The pipe source reads as
// fast as it can and delivers nothing while nothing is written, so the feeder keeps to real time
// itself. Ends early once `stop` is set. False when a write fails.
inline bool feed_in_real_time(const std::filesystem::path& fifo_path, const std::vector<std::int16_t>& samples,
                              const std::atomic<bool>* stop = nullptr) {
    constexpr std::size_t chunk = 320;
    const int fifo = ::open(fifo_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fifo < 0) return false;
    auto due = std::chrono::steady_clock::now();
    bool written = true;
    for (std::size_t at = 0; at < samples.size() && written && !(stop && stop->load()); at += chunk) {
        const std::size_t count = std::min(chunk, samples.size() - at);
        const auto bytes = static_cast<ssize_t>(count * sizeof(std::int16_t));
        written = ::write(fifo, samples.data() + at, static_cast<std::size_t>(bytes)) == bytes;
        due += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
    }
    ::close(fifo);
    return written;
}

// `count` samples of the counter, from its first value on.
inline std::vector<std::int16_t> counter_samples(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    std::int16_t value = 0;
    for (auto& sample : samples) sample = value = fed_sample_after(value);
    return samples;
}

// Feeds `chunks` blocks of 20 ms of the counter.
inline bool feed_counter_in_real_time(const std::filesystem::path& fifo_path, int chunks) {
    return feed_in_real_time(fifo_path, counter_samples(static_cast<std::size_t>(chunks) * 320));
}

// The FIFO of the shared source "Test Mic" (the default source of scripts/test-audio). A test that
// feeds it holds this lease for as long as it records from it, so that two such tests never mix
// their samples; the lease is a lock file beside the FIFO, waited for when another test holds it.
class TestMicLease {
public:
    TestMicLease() {
        const char* fifo = std::getenv("SORVANE_TEST_MIC_FIFO");
        if (!fifo || !*fifo) return;
        const std::filesystem::path lock_path = std::string(fifo) + ".lock";
        lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0) return;
        while (::flock(lock_, LOCK_EX) != 0)
            if (errno != EINTR) {
                ::close(lock_);
                lock_ = -1;
                return;
            }
        fifo_ = fifo;
    }
    ~TestMicLease() {
        if (lock_ >= 0) ::close(lock_);
    }
    TestMicLease(const TestMicLease&) = delete;
    TestMicLease& operator=(const TestMicLease&) = delete;

    // Empty when the script named no FIFO or the lock could not be taken.
    const std::filesystem::path& fifo() const { return fifo_; }

private:
    int lock_ = -1;
    std::filesystem::path fifo_;
};

// How many samples from the first fed one follow each other unbroken; none when it never came.
inline std::optional<std::size_t> fed_run_length(const std::vector<std::int16_t>& got) {
    std::size_t start = 0;
    while (start < got.size() && got[start] != 1) ++start;
    if (start == got.size()) return std::nullopt;
    std::size_t run = 1;
    while (start + run < got.size() && got[start + run] == fed_sample_after(got[start + run - 1])) ++run;
    return run;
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

// Whether `tone` sounds in some cue-long window of `heard` (16 kHz), well above `other`; other
// tests share the output, so the tone is looked for in one window of its own. `loudest` is the
// tone's power in its loudest window, for the failure message.
struct ToneSearch {
    bool heard = false;
    double loudest = 0;
};
inline ToneSearch search_tone(const std::vector<std::int16_t>& heard, double tone, double other, std::size_t window) {
    ToneSearch result;
    for (std::size_t at = 0; at + window <= heard.size() && !result.heard; at += window / 4) {
        const std::vector<std::int16_t> part(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                             heard.begin() + static_cast<std::ptrdiff_t>(at + window));
        const double at_tone = tone_power(part, tone, 16000);
        result.loudest = std::max(result.loudest, at_tone);
        result.heard = at_tone > 1e9 && at_tone > 20 * tone_power(part, other, 16000);
    }
    return result;
}

// `parec` on the default output's monitor, 16 kHz mono, collecting what it hears.
class OutputListener {
public:
    OutputListener() {
        process::Command command{"/usr/bin/parec",
                                 {"--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20",
                                  "--device=@DEFAULT_MONITOR@"},
                                 inherited_environment()};
        command.out = process::Stdio::pipe;
        auto spawned = process::spawn(command);
        if (!spawned) {
            ADD_FAILURE() << "parec: " << spawned.error().message();
            return;
        }
        child_.emplace(std::move(*spawned));
        out_ = child_->take_stdout();
    }
    ~OutputListener() { stop(); }
    OutputListener(const OutputListener&) = delete;
    OutputListener& operator=(const OutputListener&) = delete;

    // Reads until `samples` have been heard in all; a failure is the test's.
    void listen(std::size_t samples) {
        ASSERT_TRUE(child_) << "parec did not start";
        while (heard_.size() < samples) {
            pollfd ready{out_.fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "parec stopped delivering";
            std::int16_t buffer[512];
            const ssize_t got = ::read(out_.fd(), buffer, sizeof buffer);
            ASSERT_GT(got, 0) << "parec ended";
            heard_.insert(heard_.end(), buffer, buffer + got / 2);
        }
    }
    void stop() {
        if (child_) child_->kill_group();
        child_.reset();
    }
    const std::vector<std::int16_t>& heard() const { return heard_; }

private:
    std::optional<process::Child> child_;
    files::File out_;
    std::vector<std::int16_t> heard_;
};

}  // namespace platform::testing
