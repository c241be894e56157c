// The recorder against a real PulseAudio server (scripts/test-audio): a pipe source of the test's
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
#include <fstream>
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

// A pipe source of the test's own, unloaded at the end.
class RecorderPipeSource {
public:
    RecorderPipeSource(const std::filesystem::path& fifo, const std::string& name, const std::string& description)
        : name_(name), fifo_(fifo) {
        module_ = recorder_pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo.string() +
                                 " format=s16le rate=16000 channels=1 source_properties=device.description=" +
                                 description);
        module_ = module_.substr(0, module_.find_first_of("\r\n"));
        EXPECT_FALSE(module_.empty()) << "module-pipe-source " << name;
    }
    ~RecorderPipeSource() { unload(); }
    RecorderPipeSource(const RecorderPipeSource&) = delete;
    RecorderPipeSource& operator=(const RecorderPipeSource&) = delete;

    void unload() {
        if (!module_.empty()) recorder_pactl("unload-module " + module_);
        module_.clear();
    }
    const std::filesystem::path& fifo() const { return fifo_; }

private:
    std::string name_;
    std::filesystem::path fifo_;
    std::string module_;
};

class CaptureRecorderPulse : public ::testing::Test {
protected:
    void SetUp() override {
        auto connected = audio::connect_pulse("sorvane-recorder-test");
        if (!connected) {
            if (platform::testing::pulse_promised())
                FAIL() << "SORVANE_TEST_PULSE promised a server: " << connected.error().message;
            GTEST_SKIP() << "no PulseAudio server (run under scripts/test-audio)";
        }
        counting = std::make_shared<CountingAudio>(std::move(*connected));
        std::filesystem::create_directories(store.folder);
        recorder::RecorderOptions options;
        options.store = store;
        options.connect = [counting = counting]() -> audio::AudioResult<std::shared_ptr<audio::AudioSystem>> {
            return std::shared_ptr<audio::AudioSystem>(counting);
        };
        options.on_exit = [this] { ended.set_value(); };
        handle = recorder::spawn(std::move(options));
    }
    void TearDown() override {
        if (!handle.sender) return;
        handle = {};
        done.wait();
    }

    // A name and description of this process's own, so that parallel runs never meet.
    std::string own(const std::string& what) const { return "sorvane_" + what + "_" + std::to_string(::getpid()); }

    platform::testing::ScratchDir scratch{"capture-recorder-pulse"};
    storage::NativeStore store{scratch / "native-recordings"};
    std::shared_ptr<CountingAudio> counting;
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    recorder::RecorderHandle handle;
};

TEST_F(CaptureRecorderPulse, a_fed_run_of_samples_is_recorded_into_the_store) {
    RecorderPipeSource pipe(scratch / "mic", own("recorder"), own("RecorderMic"));
    auto selected = recorder::request_select_microphone(handle, own("RecorderMic"));
    ASSERT_TRUE(selected) << selected.error();
    const auto id = base::Uuid::random_v4();
    auto started = recorder::request_start(handle, id, "en");
    ASSERT_TRUE(started) << started.error();

    constexpr int chunk = 320;  // 20 ms
    constexpr int chunks = 75;  // 1.5 s
    ASSERT_TRUE(platform::testing::feed_counter_in_real_time(pipe.fifo().c_str(), chunks)) << std::strerror(errno);
    EXPECT_TRUE(counting->wait_for_bytes(chunk * chunks * 2));
    auto stopped = recorder::request_stop(handle);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->error, std::nullopt);
    EXPECT_TRUE(stopped->drain_confirmed);
    handle = {};
    done.wait();
    pipe.unload();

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

TEST_F(CaptureRecorderPulse, two_sources_with_one_description_are_refused_on_select_and_at_start) {
    RecorderPipeSource first(scratch / "first", own("twin_a"), own("TwinMic"));
    RecorderPipeSource second(scratch / "second", own("twin_b"), own("TwinMic"));
    auto listed = recorder::request_microphones(handle);
    ASSERT_TRUE(listed) << listed.error();
    int shown = 0;
    for (const auto& device : listed->devices) shown += device.id == own("TwinMic") ? 1 : 0;
    EXPECT_EQ(shown, 1);

    auto refused = recorder::request_select_microphone(handle, own("TwinMic"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), shell::microphone::duplicate_name_message);
    EXPECT_FALSE(std::filesystem::exists(store.folder / "microphone.json"));

    // A choice saved while the name was still unique.
    std::ofstream(store.folder / "microphone.json") << R"({"device_id":")" << own("TwinMic") << R"("})";
    const auto id = base::Uuid::random_v4();
    auto start = recorder::request_start(handle, id, "en");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), shell::microphone::duplicate_name_message);
    EXPECT_FALSE(std::filesystem::exists(storage::recording_dir(store, id)));
}

TEST_F(CaptureRecorderPulse, a_source_unloaded_mid_recording_interrupts_it) {
    RecorderPipeSource pipe(scratch / "mic", own("vanishing"), own("VanishingMic"));
    ASSERT_TRUE(recorder::request_select_microphone(handle, own("VanishingMic")));
    const auto id = base::Uuid::random_v4();
    auto started = recorder::request_start(handle, id, "en");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(platform::testing::feed_counter_in_real_time(pipe.fifo().c_str(), 10)) << std::strerror(errno);
    EXPECT_TRUE(counting->wait_for_bytes(320 * 10 * 2));
    pipe.unload();

    // The server tells the stream at once; the recorder notices on its next turn.
    recorder::RecorderResult<recorder::CaptureStatus> status = recorder::request_status(handle);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (status && status->active && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
        status = recorder::request_status(handle);
    }
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->active);
    EXPECT_EQ(status->error, std::string(recorder::capture_failed_message));
    EXPECT_TRUE(status->drain_confirmed);
    auto record = storage::load_recording(store, id, false);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->capture_state, storage::capture_state_interrupted);
}

}  // namespace
