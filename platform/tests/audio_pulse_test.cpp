// Against a real PulseAudio server: scripts/test-audio starts a private one with a null output and
// a pipe source "Test Mic", and promises it with SORVANE_TEST_PULSE=1. The tests load further pipe
// sources of their own, so that they can run side by side.
#include "platform/audio.h"
#include "pulse_support.h"
#include "platform/files.h"
#include "platform/process.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/volume.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>


namespace platform::audio {
namespace {

using namespace std::chrono_literals;

// Runs a PulseAudio tool to its end and answers what it printed.
std::string pulse_tool(const std::string& program, std::vector<std::string> args) {
    process::Command command{"/usr/bin/" + program, std::move(args), platform::testing::inherited_environment()};
    command.out = process::Stdio::pipe;
    auto child = process::spawn(command);
    if (!child) {
        ADD_FAILURE() << program << ": " << child.error().message();
        return "";
    }
    auto out = files::read_all(child->take_stdout());
    auto status = child->wait();
    EXPECT_TRUE(status && status->success()) << program << " failed";
    return out ? *out : "";
}

class PulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto connected = connect_pulse("sorvane-test");
        if (!connected) {
            if (platform::testing::pulse_promised()) FAIL() << "SORVANE_TEST_PULSE promised a server: " << connected.error().message;
            GTEST_SKIP() << "no PulseAudio server (run under scripts/test-audio)";
        }
        audio_ = std::move(*connected);
    }

    std::unique_ptr<AudioSystem> audio_;
};

// A pipe source of the test's own; the test writes its samples into the FIFO.
class PulsePipeSource {
public:
    PulsePipeSource(const std::string& slug, const std::string& description, const std::string& format = "s16le",
                    int rate = 16000, int channels = 1)
        : name_("sorvane_" + slug + "_" + std::to_string(::getpid())), fifo_(dir_.path() / "mic") {
        const std::string index = pulse_tool(
            "pactl", {"load-module", "module-pipe-source", "source_name=" + name_, "file=" + fifo_.string(),
                      "format=" + format, "rate=" + std::to_string(rate),
                      "channels=" + std::to_string(channels), "source_properties='device.description=\"" + description + "\"'"});
        module_ = index.substr(0, index.find_first_of("\r\n"));
    }
    ~PulsePipeSource() { unload(); }

    void unload() {
        if (module_.empty()) return;
        pulse_tool("pactl", {"unload-module", module_});
        module_.clear();
    }

    const std::string& name() const { return name_; }
    const std::filesystem::path& fifo() const { return fifo_; }

private:
    testing::ScratchDir dir_;
    std::string name_;
    std::filesystem::path fifo_;
    std::string module_;
};

// Collects what a record stream delivers.
struct PulseCollector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> samples;
    bool failed = false;

    RecordCallbacks callbacks() {
        return RecordCallbacks{
            [this](std::span<const std::byte> block) {
                auto converted = to_s16(SampleFormat::s16, block);
                std::lock_guard guard(mutex);
                samples.insert(samples.end(), converted.begin(), converted.end());
                changed.notify_all();
            },
            [this] {
                std::lock_guard guard(mutex);
                failed = true;
                changed.notify_all();
            }};
    }
};

TEST_F(PulseTest, ListsTheMicrophonesWithoutMonitors) {
    auto sources = audio_->sources();
    ASSERT_TRUE(sources) << sources.error().message;
    bool test_mic = false;
    for (const auto& source : *sources) {
        test_mic = test_mic || source.description == "Test Mic";
        EXPECT_EQ(source.name.find(".monitor"), std::string::npos) << source.name;
        EXPECT_EQ(source.description.find("Monitor of"), std::string::npos) << source.description;
    }
    EXPECT_TRUE(test_mic);

    auto chosen = audio_->default_source();
    ASSERT_TRUE(chosen) << chosen.error().message;
    ASSERT_TRUE(chosen->has_value());
    EXPECT_EQ((*chosen)->description, "Test Mic");
    auto config = audio_->source_config((*chosen)->name);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, (StreamConfig{16000, 1, SampleFormat::s16}));

    auto gone = audio_->source_config("sorvane_no_such_source");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().fault, AudioFault::no_such_device);
}

TEST_F(PulseTest, TheSourcesOwnFormatIsAskedLittleEndianAnd24BitIsRefused) {
    struct FormatCase {
        const char* server_format;
        std::optional<StreamConfig> expected;  // nothing: refused
    };
    const std::vector<FormatCase> cases = {
        {"u8", StreamConfig{22050, 2, SampleFormat::u8}},
        {"s16be", StreamConfig{22050, 2, SampleFormat::s16}},
        {"alaw", StreamConfig{22050, 2, SampleFormat::s16}},
        {"ulaw", StreamConfig{22050, 2, SampleFormat::s16}},
        {"s32be", StreamConfig{22050, 2, SampleFormat::s32}},
        {"float32le", StreamConfig{22050, 2, SampleFormat::float32}},
        {"s24le", std::nullopt},
        {"s24-32le", std::nullopt},
    };
    for (const auto& c : cases) {
        PulsePipeSource source("format", "Format Mic", c.server_format, 22050, 2);
        auto config = audio_->source_config(source.name());
        if (c.expected) {
            ASSERT_TRUE(config) << c.server_format << ": " << config.error().message;
            EXPECT_EQ(*config, *c.expected) << c.server_format;
        } else {
            ASSERT_FALSE(config) << c.server_format;
            EXPECT_EQ(config.error().fault, AudioFault::unsupported_format);
            EXPECT_EQ(config.error().message, "The microphone's default sample format is unsupported.");
        }
    }
}

TEST_F(PulseTest, RecordStreamDeliversTheFedSamplesInOrder) {
    PulsePipeSource source("fed", "Fed Mic");
    PulseCollector collector;
    auto stream = audio_->record(source.name(), StreamConfig{16000, 1, SampleFormat::s16}, collector.callbacks());
    ASSERT_TRUE(stream) << stream.error().message;

    constexpr int chunk = 320;  // 20 ms
    constexpr int chunks = 75;  // 1.5 s
    ASSERT_TRUE(platform::testing::feed_counter_in_real_time(source.fifo().c_str(), chunks)) << std::strerror(errno);
    {
        std::unique_lock lock(collector.mutex);
        collector.changed.wait_for(lock, 10s, [&] { return collector.samples.size() >= chunk * chunks; });
    }
    (*stream)->close();

    // Whatever came before the first fed sample, from there on every sample follows its predecessor.
    std::lock_guard guard(collector.mutex);
    const auto& got = collector.samples;
    const auto run = platform::testing::fed_run_length(got);
    ASSERT_TRUE(run) << "the fed samples never arrived";
    EXPECT_GE(*run, static_cast<std::size_t>(chunk * chunks)) << "the run broke at sample " << *run;
}

TEST_F(PulseTest, AVanishedSourceEndsTheStreamWithItsError) {
    PulsePipeSource source("vanishing", "Vanishing Mic");
    PulseCollector collector;
    auto stream = audio_->record(source.name(), StreamConfig{16000, 1, SampleFormat::s16}, collector.callbacks());
    ASSERT_TRUE(stream) << stream.error().message;
    source.unload();
    {
        std::unique_lock lock(collector.mutex);
        collector.changed.wait_for(lock, 10s, [&] { return collector.failed; });
        EXPECT_TRUE(collector.failed) << "the stream moved on instead of failing";
    }
    (*stream)->close();
    auto reopened = audio_->record(source.name(), StreamConfig{16000, 1, SampleFormat::s16}, collector.callbacks());
    EXPECT_FALSE(reopened);
}

// The linear volume of each channel of a sink input, as pactl reports its raw volumes.
std::vector<double> pulse_sink_input_channels(const std::string& index) {
    const std::string listed = pulse_tool("pactl", {"list", "sink-inputs"});
    const auto block = listed.find("Sink Input #" + index + "\n");
    if (block == std::string::npos) return {};
    const auto line = listed.find("\tVolume:", block);
    const auto end = listed.find('\n', line);
    std::vector<double> channels;
    // "Volume: front-left: 10486 /  16% / -47.74 dB,   front-right: ..."
    for (auto at = listed.find(": ", line + 8); at < end; at = listed.find(": ", at + 1)) {
        const auto value = std::strtoul(listed.c_str() + at + 2, nullptr, 10);
        channels.push_back(pa_sw_volume_to_linear(static_cast<pa_volume_t>(value)));
    }
    return channels;
}

TEST_F(PulseTest, OtherProgramsVolumeIsReadAndScaled) {
    const auto volume = pa_sw_volume_from_linear(0.8);
    process::Command command{"/usr/bin/paplay",
                             {"--raw", "--volume=" + std::to_string(volume), "/dev/zero"},
                             platform::testing::inherited_environment()};
    auto player = process::spawn(command);
    ASSERT_TRUE(player) << player.error().message();
    const std::string suffix = ":" + std::to_string(player->pid());

    std::string key;
    for (int attempt = 0; attempt < 200 && key.empty(); ++attempt) {
        auto inputs = audio_->sink_inputs();
        ASSERT_TRUE(inputs) << inputs.error().message;
        for (const auto& input : *inputs)
            if (input.key.ends_with(suffix)) key = input.key;
        if (key.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(key.empty()) << "paplay's stream never appeared";
    EXPECT_NE(key.find(":pacat:"), std::string::npos) << key;

    auto before = audio_->sink_input_volume(key);
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_NEAR(*before, 0.8, 0.001);

    // With the right channel at half the left, the loudest channel counts and both are scaled.
    const std::string index = key.substr(0, key.find(':'));
    pulse_tool("pactl", {"set-sink-input-volume", index, std::to_string(pa_sw_volume_from_linear(0.8)),
                         std::to_string(pa_sw_volume_from_linear(0.4))});
    auto unbalanced = audio_->sink_input_volume(key);
    ASSERT_TRUE(unbalanced) << unbalanced.error().message;
    EXPECT_NEAR(*unbalanced, 0.8, 0.001);
    ASSERT_TRUE(audio_->set_sink_input_volume(key, *unbalanced * 0.2f));
    auto ducked = audio_->sink_input_volume(key);
    ASSERT_TRUE(ducked) << ducked.error().message;
    EXPECT_NEAR(*ducked, 0.16, 0.001);
    const auto channels = pulse_sink_input_channels(index);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_NEAR(channels[0], 0.16, 0.001);
    EXPECT_NEAR(channels[1], 0.08, 0.001);
    ASSERT_TRUE(audio_->set_sink_input_volume(key, 0.8f));
    auto restored = audio_->sink_input_volume(key);
    ASSERT_TRUE(restored);
    EXPECT_NEAR(*restored, 0.8, 0.001);

    player->kill_group();
    ASSERT_TRUE(player->wait());
    auto after = audio_->sink_input_volume(key);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().fault, AudioFault::no_such_device);
}

TEST_F(PulseTest, ThisProgramsOwnPlaybackIsNeverAmongTheOthers) {
    const pa_sample_spec config{PA_SAMPLE_S16LE, 16000, 1};
    int error = 0;
    pa_simple* own = pa_simple_new(nullptr, "sorvane-test", PA_STREAM_PLAYBACK, nullptr, "own", &config, nullptr, nullptr, &error);
    ASSERT_NE(own, nullptr) << pa_strerror(error);
    const std::string listed = pulse_tool("pactl", {"list", "sink-inputs"});
    const std::string pid = std::to_string(::getpid());
    EXPECT_NE(listed.find("application.process.id = \"" + pid + "\""), std::string::npos) << "our stream is not playing";

    auto inputs = audio_->sink_inputs();
    pa_simple_free(own);
    ASSERT_TRUE(inputs) << inputs.error().message;
    for (const auto& input : *inputs) EXPECT_FALSE(input.key.ends_with(":" + pid)) << input.key;
}

TEST_F(PulseTest, TheCueTonesAreHeardOnTheOutput) {
    for (const auto& [tone, other] : {std::pair{cue_start_hz, cue_stop_hz}, std::pair{cue_stop_hz, cue_start_hz}}) {
        platform::testing::OutputListener listener;
        ASSERT_NO_FATAL_FAILURE(listener.listen(1600));  // parec records: the tone cannot fall before its start
        ASSERT_TRUE(audio_->play_tone(tone, cue_duration_ms));
        ASSERT_NO_FATAL_FAILURE(listener.listen(listener.heard().size() + 8000));
        listener.stop();

        const auto search =
            platform::testing::search_tone(listener.heard(), tone, other, 16000 * cue_duration_ms / 1000);
        EXPECT_TRUE(search.heard) << tone << " Hz was not heard; its loudest window: " << search.loudest;
    }
}

TEST(PulseConnect, NoServerIsUnavailable) {
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string kept = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/sorvane-no-pulse", 1);
    auto connected = connect_pulse("sorvane-test");
    if (saved)
        ::setenv("PULSE_SERVER", kept.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().fault, AudioFault::unavailable);
}

}  // namespace
}  // namespace platform::audio
