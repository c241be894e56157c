// The recorder against a real PulseAudio server (scripts/test-pulse): a pipe source of the test's
// own, fed in real time, recorded into the store.
#include "shell/capture/recorder.h"
#include "pulse_support.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio;
namespace recorder = shell::recorder;

std::string recorder_pactl(const std::string& args) {
    std::string out;
    if (FILE* pipe = ::popen(("pactl " + args).c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        EXPECT_EQ(::pclose(pipe), 0) << "pactl " << args;
    }
    return out;
}

// Forwards to the server and counts the samples its record streams deliver, so the test knows
// when everything fed has reached the recorder.
class CountingAudio final : public audio::AudioSystem {
public:
    explicit CountingAudio(std::unique_ptr<audio::AudioSystem> inner) : inner_(std::move(inner)) {}

    bool wait_for_bytes(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return delivered_ >= bytes; });
    }

    audio::AudioResult<std::vector<audio::Source>> sources() override { return inner_->sources(); }
    audio::AudioResult<std::optional<audio::Source>> default_source() override { return inner_->default_source(); }
    audio::AudioResult<audio::StreamConfig> source_config(const std::string& name) override {
        return inner_->source_config(name);
    }
    audio::AudioResult<std::unique_ptr<audio::RecordStream>> record(const std::string& name,
                                                                    const audio::StreamConfig& config,
                                                                    audio::RecordCallbacks callbacks) override {
        auto block = std::move(callbacks.block);
        callbacks.block = [this, block = std::move(block)](std::span<const std::byte> bytes) {
            block(bytes);
            std::lock_guard guard(mutex_);
            delivered_ += bytes.size();
            changed_.notify_all();
        };
        return inner_->record(name, config, std::move(callbacks));
    }
    audio::AudioResult<std::vector<audio::SinkInput>> sink_inputs() override { return inner_->sink_inputs(); }
    audio::AudioResult<float> sink_input_volume(const std::string& key) override {
        return inner_->sink_input_volume(key);
    }
    audio::AudioResult<void> set_sink_input_volume(const std::string& key, float volume) override {
        return inner_->set_sink_input_volume(key, volume);
    }
    audio::AudioResult<void> play_tone(double frequency_hz, int duration_ms) override {
        return inner_->play_tone(frequency_hz, duration_ms);
    }

private:
    std::unique_ptr<audio::AudioSystem> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t delivered_ = 0;
};

TEST(CaptureRecorderPulse, a_fed_run_of_samples_is_recorded_into_the_store) {
    auto connected = audio::connect_pulse("sorvane-recorder-test");
    if (!connected) {
        if (platform::testing::pulse_promised()) FAIL() << "SORVANE_TEST_PULSE promised a server: " << connected.error().message;
        GTEST_SKIP() << "no PulseAudio server (run under scripts/test-pulse)";
    }
    platform::testing::ScratchDir scratch{"capture-recorder-pulse"};
    const std::string source = "sorvane_recorder_" + std::to_string(::getpid());
    const auto fifo_path = scratch / "mic";
    std::string module = recorder_pactl("load-module module-pipe-source source_name=" + source + " file=" +
                                        fifo_path.string() + " format=s16le rate=16000 channels=1");
    module = module.substr(0, module.find_first_of("\r\n"));
    ASSERT_FALSE(module.empty());

    auto counting = std::make_shared<CountingAudio>(std::move(*connected));
    storage::NativeStore store{scratch / "native-recordings"};
    std::filesystem::create_directories(store.folder);
    std::promise<void> ended;
    auto done = ended.get_future();
    recorder::RecorderOptions options;
    options.store = store;
    options.audio = counting;
    options.choose_source = [source](audio::AudioSystem&) -> recorder::RecorderResult<std::string> { return source; };
    options.on_exit = [&] { ended.set_value(); };
    auto handle = recorder::spawn(std::move(options));
    const auto id = base::Uuid::random_v4();
    auto started = recorder::request_start(handle, id, "en");
    ASSERT_TRUE(started) << started.error();

    constexpr int chunk = 320;  // 20 ms
    constexpr int chunks = 75;  // 1.5 s
    ASSERT_TRUE(platform::testing::feed_counter_in_real_time(fifo_path.c_str(), chunks)) << std::strerror(errno);
    EXPECT_TRUE(counting->wait_for_bytes(chunk * chunks * 2));
    auto stopped = recorder::request_stop(handle);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->error, std::nullopt);
    EXPECT_TRUE(stopped->drain_confirmed);
    handle = {};
    done.wait();
    recorder_pactl("unload-module " + module);

    auto record = storage::load_recording(store, id, false);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->capture_state, storage::capture_state_complete);
    EXPECT_EQ((*record)->sample_rate, 16000u);
    std::string wav = platform::testing::file_content(storage::recording_dir(store, id) / "audio.wav");
    ASSERT_GE(wav.size(), 80u);
    EXPECT_EQ(wav.size(), (*record)->byte_length);
    std::vector<std::int16_t> got((wav.size() - 80) / 2);
    std::memcpy(got.data(), wav.data() + 80, got.size() * 2);
    // Whatever came before the first fed sample, from there on every sample follows its predecessor.
    const auto run = platform::testing::fed_run_length(got);
    ASSERT_TRUE(run) << "the fed samples never arrived";
    EXPECT_GE(*run, static_cast<std::size_t>(chunk * chunks)) << "the run broke at sample " << *run;
}

}  // namespace
