// The ducking thread and the cue worker against a real PulseAudio server (scripts/test-audio starts
// a private one and promises it with SORVANE_TEST_PULSE=1). Other tests play on the same server at
// the same time, so the ducking thread is shown only the players this test started.
#include "shell/ducking/ducking.h"
#include "pulse_support.h"

#include "ducking_pulse_support.h"
#include "platform/files.h"
#include "platform/process.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <set>
#include <thread>


namespace shell::audio {
namespace {

using namespace std::chrono_literals;
using platform::audio::AudioResult;
using platform::audio::AudioSystem;

// The server's raw volume for a linear one (its volumes are cubic).
unsigned long ducking_raw_volume(double linear) { return std::lround(std::cbrt(linear) * 65536.0); }

class DuckingPulse : public ::testing::Test {
protected:
    void SetUp() override {
        auto observer = platform::audio::connect_pulse("sorvane-ducking-observer");
        auto ducking_side = platform::audio::connect_pulse("sorvane-ducking");
        if (!observer || !ducking_side) {
            if (platform::testing::pulse_promised()) FAIL() << "SORVANE_TEST_PULSE promised a server";
            GTEST_SKIP() << "no PulseAudio server (run under scripts/test-audio)";
        }
        observer_ = std::move(*observer);
        sound_ = std::make_shared<OwnStreamsOnly>(std::move(*ducking_side));
    }

    // Starts paplay at `volume` and answers its stream's key once the server lists it.
    std::string play(double volume) {
        platform::process::Command command{
            "/usr/bin/paplay",
            {"--raw", "--volume=" + std::to_string(ducking_raw_volume(volume)), "/dev/zero"},
            platform::testing::inherited_environment()};
        auto player = platform::process::spawn(command);
        if (!player) {
            ADD_FAILURE() << player.error().message();
            return "";
        }
        const std::string suffix = ":" + std::to_string(player->pid());
        players_.push_back(std::move(*player));
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto inputs = observer_->sink_inputs();
            if (!inputs) break;
            for (const auto& input : *inputs)
                if (input.key.ends_with(suffix)) {
                    sound_->own(input.key);
                    return input.key;
                }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "paplay's stream never appeared";
        return "";
    }

    float volume_now(const std::string& key) {
        auto volume = observer_->sink_input_volume(key);
        return volume ? *volume : -1.0f;
    }

    platform::testing::ScratchDir scratch{"ducking-pulse"};
    std::unique_ptr<AudioSystem> observer_;
    std::shared_ptr<OwnStreamsOnly> sound_;
    std::vector<platform::process::Child> players_;  // killed with their handles
};

TEST_F(DuckingPulse, a_player_at_80_percent_drops_to_16_and_comes_back) {
    const auto key = play(0.8);
    ASSERT_FALSE(key.empty());
    const auto path = scratch / "ducking-recovery.json";
    auto ducking = spawn_ducking_thread(sound_, path);
    set_ducking_acknowledged(*ducking, true).get();
    EXPECT_NEAR(volume_now(key), 0.16, 0.001);
    EXPECT_TRUE(read_ducking_recovery(path).contains(key));
    set_ducking_acknowledged(*ducking, false).get();
    EXPECT_NEAR(volume_now(key), 0.8, 0.001);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DuckingPulse, a_record_left_by_a_killed_run_is_restored_at_the_next_start) {
    const auto key = play(0.16);
    ASSERT_FALSE(key.empty());
    const auto path = scratch / "ducking-recovery.json";
    platform::testing::put_file(path, "{\"" + key + "\":[0.8,0.16]}");
    auto ducking = spawn_ducking_thread(sound_, path);
    set_ducking_acknowledged(*ducking, false).get();
    EXPECT_NEAR(volume_now(key), 0.8, 0.001);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DuckingPulse, volumes_lowered_by_a_run_killed_with_sigkill_come_back_at_the_next_start) {
    const auto key = play(0.8);
    ASSERT_FALSE(key.empty());
    const auto path = scratch / "ducking-recovery.json";
    {
        platform::process::Command command{SORVANE_DUCKING_HELPER, {path.string(), key}, platform::testing::inherited_environment()};
        command.out = platform::process::Stdio::pipe;
        auto run = platform::process::spawn(command);
        ASSERT_TRUE(run) << run.error().message();
        const platform::files::File out = run->take_stdout();
        char said[16] = {};
        ASSERT_GT(::read(out.fd(), said, sizeof said - 1), 0) << "the ducking run ended";
        ASSERT_EQ(std::string(said), "ducked\n");
        ASSERT_NEAR(volume_now(key), 0.16, 0.001);
        run->kill_group();
        ASSERT_TRUE(run->wait());
    }
    EXPECT_NEAR(volume_now(key), 0.16, 0.001);  // nobody put it back
    ASSERT_TRUE(std::filesystem::exists(path));

    auto next_start = spawn_ducking_thread(sound_, path);
    set_ducking_acknowledged(*next_start, false).get();
    EXPECT_NEAR(volume_now(key), 0.8, 0.001);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DuckingPulse, the_start_cue_is_heard) {
    platform::testing::OutputListener listener;
    ASSERT_NO_FATAL_FAILURE(listener.listen(1600));  // parec is recording before the cue starts
    auto worker = spawn_cue_worker(sound_);
    cue_beep(*worker, true);
    cue_flushed(*worker).get();
    ASSERT_NO_FATAL_FAILURE(listener.listen(listener.heard().size() + 8000));
    listener.stop();

    const auto search = platform::testing::search_tone(listener.heard(), platform::audio::cue_start_hz,
                                                       platform::audio::cue_stop_hz,
                                                       16000 * platform::audio::cue_duration_ms / 1000);
    EXPECT_TRUE(search.heard) << "880 Hz was not heard; its loudest window: " << search.loudest;
}

}  // namespace
}  // namespace shell::audio
