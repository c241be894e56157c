// The ducking passes and thread against the in-memory sound server.
#include "shell/ducking/ducking.h"

#include "fake_audio.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace shell::audio {
namespace {

using platform::audio::AudioResult;
using platform::testing::FakeAudio;
using platform::testing::file_content;
using platform::testing::put_file;
using platform::testing::ScratchDir;

// Forwards to a fake and lets a test look at, hold up or refuse a call on the way.
class ProbedAudio final : public platform::audio::AudioSystem {
public:
    explicit ProbedAudio(FakeAudio& fake) : fake_(fake) {}

    std::function<void()> before_listing;
    std::function<bool(const std::string&, float)> before_setting;  // false refuses the change
    int set_calls = 0;

    AudioResult<std::vector<platform::audio::Source>> sources() override { return fake_.sources(); }
    AudioResult<std::optional<platform::audio::Source>> default_source() override { return fake_.default_source(); }
    AudioResult<platform::audio::StreamConfig> source_config(const std::string& name) override {
        return fake_.source_config(name);
    }
    AudioResult<std::unique_ptr<platform::audio::RecordStream>> record(const std::string& name,
                                                                      const platform::audio::StreamConfig& config,
                                                                      platform::audio::RecordCallbacks cbs) override {
        return fake_.record(name, config, std::move(cbs));
    }
    AudioResult<std::vector<platform::audio::SinkInput>> sink_inputs() override {
        if (before_listing) before_listing();
        return fake_.sink_inputs();
    }
    AudioResult<float> sink_input_volume(const std::string& key) override { return fake_.sink_input_volume(key); }
    AudioResult<void> set_sink_input_volume(const std::string& key, float volume) override {
        ++set_calls;
        if (before_setting && !before_setting(key, volume))
            return base::fail(platform::audio::AudioError{platform::audio::AudioFault::failed, "Refused."});
        return fake_.set_sink_input_volume(key, volume);
    }
    AudioResult<void> play_tone(double frequency_hz, int duration_ms) override {
        return fake_.play_tone(frequency_hz, duration_ms);
    }

private:
    FakeAudio& fake_;
};

float volume_of(FakeAudio& fake, const std::string& key) {
    auto volume = fake.sink_input_volume(key);
    return volume ? *volume : -1.0f;
}

constexpr float near = 0.0001f;

class DuckingPasses : public ::testing::Test {
protected:
    ScratchDir scratch{"ducking"};
    FakeAudio fake;
    DuckingState state{scratch / "ducking-recovery.json", {}, {}, false};
};

TEST_F(DuckingPasses, lowers_every_stream_to_a_fifth_and_puts_it_back) {
    fake.set_sink_input("1:player:100", 0.8f);
    fake.set_sink_input("2:browser:200", 1.0f);
    state.wish = true;
    run_ducking_pass(state, fake);
    EXPECT_NEAR(volume_of(fake, "1:player:100"), 0.16f, near);
    EXPECT_NEAR(volume_of(fake, "2:browser:200"), 0.2f, near);
    auto recorded = read_ducking_recovery(state.recovery_path);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_NEAR(recorded["1:player:100"].previous, 0.8, near);
    EXPECT_NEAR(recorded["1:player:100"].ducked, 0.16, near);

    // A second pass while still ducked lowers nothing further.
    run_ducking_pass(state, fake);
    EXPECT_NEAR(volume_of(fake, "1:player:100"), 0.16f, near);

    state.wish = false;
    run_ducking_pass(state, fake);
    EXPECT_NEAR(volume_of(fake, "1:player:100"), 0.8f, near);
    EXPECT_NEAR(volume_of(fake, "2:browser:200"), 1.0f, near);
    EXPECT_FALSE(std::filesystem::exists(state.recovery_path));
    EXPECT_TRUE(state.ducked.empty());
}

// What happens to the streams between ducking and restoring.
struct WhileDuckedCase {
    const char* name;
    std::function<void(FakeAudio&)> meanwhile;
    std::vector<std::pair<std::string, float>> after_duck_pass;  // volumes after a pass still ducked
    std::vector<std::pair<std::string, float>> after_restore;    // volumes after restoring (-1: gone)
};

TEST_F(DuckingPasses, streams_changing_while_ducked) {
    const WhileDuckedCase cases[] = {
        {"a stream that starts while ducked is lowered on the next pass",
         [](FakeAudio& f) { f.set_sink_input("3:radio:300", 0.5f); },
         {{"1:player:100", 0.16f}, {"3:radio:300", 0.1f}},
         {{"1:player:100", 0.8f}, {"3:radio:300", 0.5f}}},
        {"a stream that ends while ducked is forgotten, the others come back",
         [](FakeAudio& f) { f.remove_sink_input("2:browser:200"); },
         {{"1:player:100", 0.16f}},
         {{"1:player:100", 0.8f}, {"2:browser:200", -1.0f}}},
        {"a volume the user set while ducked is kept",
         [](FakeAudio& f) { f.set_sink_input("2:browser:200", 0.5f); },
         {{"2:browser:200", 0.5f}},
         {{"1:player:100", 0.8f}, {"2:browser:200", 0.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudio sound;
        DuckingState ducking{state.recovery_path, {}, {}, true};
        sound.set_sink_input("1:player:100", 0.8f);
        sound.set_sink_input("2:browser:200", 1.0f);
        run_ducking_pass(ducking, sound);
        c.meanwhile(sound);
        run_ducking_pass(ducking, sound);
        for (const auto& [key, volume] : c.after_duck_pass) EXPECT_NEAR(volume_of(sound, key), volume, near) << key;
        ducking.wish = false;
        run_ducking_pass(ducking, sound);
        for (const auto& [key, volume] : c.after_restore) EXPECT_NEAR(volume_of(sound, key), volume, near) << key;
        EXPECT_FALSE(std::filesystem::exists(ducking.recovery_path));
    }
}

TEST_F(DuckingPasses, writes_the_recovery_file_before_lowering) {
    fake.set_sink_input("1:player:100", 0.8f);
    fake.set_sink_input("2:browser:200", 1.0f);
    ProbedAudio probed(fake);
    std::vector<std::string> unrecorded;
    probed.before_setting = [&](const std::string& key, float) {
        if (!read_ducking_recovery(state.recovery_path).contains(key)) unrecorded.push_back(key);
        return true;
    };
    state.wish = true;
    run_ducking_pass(state, probed);
    EXPECT_EQ(probed.set_calls, 2);
    EXPECT_TRUE(unrecorded.empty()) << unrecorded.front();
}

TEST_F(DuckingPasses, a_stream_whose_record_cannot_be_written_is_not_lowered) {
    fake.set_sink_input("1:player:100", 0.8f);
    DuckingState unwritable{scratch / "absent" / "ducking-recovery.json", {}, {}, true};
    run_ducking_pass(unwritable, fake);
    EXPECT_NEAR(volume_of(fake, "1:player:100"), 0.8f, near);
    EXPECT_TRUE(unwritable.ducked.empty());
}

TEST_F(DuckingPasses, a_refused_restore_is_tried_again_on_the_next_pass) {
    fake.set_sink_input("1:player:100", 0.8f);
    ProbedAudio probed(fake);
    state.wish = true;
    run_ducking_pass(state, probed);
    bool refuse = true;
    probed.before_setting = [&](const std::string&, float) { return !refuse; };
    state.wish = false;
    run_ducking_pass(state, probed);
    EXPECT_NEAR(volume_of(fake, "1:player:100"), 0.16f, near);
    EXPECT_TRUE(read_ducking_recovery(state.recovery_path).contains("1:player:100"));
    refuse = false;
    run_ducking_pass(state, probed);
    EXPECT_NEAR(volume_of(fake, "1:player:100"), 0.8f, near);
    EXPECT_FALSE(std::filesystem::exists(state.recovery_path));
}

// The earlier run's record, as a kill while ducked leaves it.
constexpr const char* leftover_record =
    R"({"1:player:100":[0.8,0.16],"2:browser:200":[1.0,0.2],"9:gone:900":[0.7,0.14]})";

TEST(DuckingStart, restores_what_an_earlier_run_left_lowered) {
    ScratchDir scratch{"ducking-start"};
    const auto path = scratch / "ducking-recovery.json";
    put_file(path, leftover_record);
    auto fake = std::make_shared<FakeAudio>();
    fake->set_sink_input("1:player:100", 0.16f);
    fake->set_sink_input("2:browser:200", 0.5f);  // the user turned it up meanwhile
    auto ducking = spawn_ducking_thread(fake, path);
    set_ducking_acknowledged(*ducking, false).get();
    EXPECT_NEAR(volume_of(*fake, "1:player:100"), 0.8f, near);
    EXPECT_NEAR(volume_of(*fake, "2:browser:200"), 0.5f, near);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DuckingStart, lowers_nothing_while_an_earlier_runs_volume_cannot_be_put_back) {
    ScratchDir scratch{"ducking-pending"};
    const auto path = scratch / "ducking-recovery.json";
    put_file(path, R"({"1:player:100":[0.8,0.16]})");
    FakeAudio fake;
    fake.set_sink_input("1:player:100", 0.16f);
    fake.set_sink_input("2:browser:200", 1.0f);
    auto probed = std::make_shared<ProbedAudio>(fake);
    probed->before_setting = [](const std::string&, float) { return false; };
    {
        auto ducking = spawn_ducking_thread(probed, path);
        set_ducking_acknowledged(*ducking, true).get();  // answered though nothing is lowered
        EXPECT_NEAR(volume_of(fake, "2:browser:200"), 1.0f, near);
    }
    // The record stays for the next start.
    EXPECT_TRUE(read_ducking_recovery(path).contains("1:player:100"));
}

TEST(DuckingStart, an_unreadable_record_is_dropped) {
    const char* records[] = {"{not json", R"({"1:player:100":[0.8]})", R"([0.8,0.16])"};
    for (const char* record : records) {
        SCOPED_TRACE(record);
        ScratchDir scratch{"ducking-bad"};
        const auto path = scratch / "ducking-recovery.json";
        put_file(path, record);
        auto fake = std::make_shared<FakeAudio>();
        fake->set_sink_input("1:player:100", 0.16f);
        auto ducking = spawn_ducking_thread(fake, path);
        set_ducking_acknowledged(*ducking, false).get();
        EXPECT_NEAR(volume_of(*fake, "1:player:100"), 0.16f, near);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(DuckingThread, ducks_on_request_and_restores_when_it_ends) {
    ScratchDir scratch{"ducking-thread"};
    const auto path = scratch / "ducking-recovery.json";
    auto fake = std::make_shared<FakeAudio>();
    fake->set_sink_input("1:player:100", 0.8f);
    {
        auto ducking = spawn_ducking_thread(fake, path);
        set_ducking_acknowledged(*ducking, true).get();
        EXPECT_NEAR(volume_of(*fake, "1:player:100"), 0.16f, near);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_NEAR(volume_of(*fake, "1:player:100"), 0.8f, near);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DuckingThread, requests_never_wait_and_only_the_latest_counts) {
    ScratchDir scratch{"ducking-mailbox"};
    FakeAudio fake;
    fake.set_sink_input("1:player:100", 0.8f);
    auto probed = std::make_shared<ProbedAudio>(fake);

    // The thread is held inside its first pass while the requests pile up.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, released = false;
    probed->before_listing = [&] {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    auto ducking = spawn_ducking_thread(probed, scratch / "ducking-recovery.json");
    set_ducking(*ducking, true);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    for (int i = 0; i < 100; ++i) set_ducking(*ducking, i % 2 == 0 ? false : true);  // ends on true
    auto done = set_ducking_acknowledged(*ducking, true);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    done.get();
    // One lowering in the first pass; the hundred switches in between never reached the server.
    EXPECT_EQ(probed->set_calls, 1);
    EXPECT_NEAR(volume_of(fake, "1:player:100"), 0.16f, near);
    set_ducking_acknowledged(*ducking, false).get();
    EXPECT_NEAR(volume_of(fake, "1:player:100"), 0.8f, near);
}

TEST(DuckingThread, rests_while_nothing_is_ducked_and_watches_for_new_streams_while_ducking) {
    using namespace std::chrono_literals;
    ScratchDir scratch{"ducking-rest"};
    const auto path = scratch / "ducking-recovery.json";
    auto fake = std::make_shared<FakeAudio>();
    fake->set_sink_input("1:player:100", 0.8f);
    auto ducking = spawn_ducking_thread(fake, path);
    set_ducking_acknowledged(*ducking, false).get();
    // At rest no pass runs: a pass would remove this file, which nothing asked for.
    put_file(path, "{}");
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(std::filesystem::exists(path));

    // A request wakes it; while it ducks, a stream that starts playing is lowered on a later pass.
    set_ducking_acknowledged(*ducking, true).get();
    EXPECT_NEAR(volume_of(*fake, "1:player:100"), 0.16f, near);
    fake->set_sink_input("2:radio:200", 0.5f);
    bool lowered = false;
    for (int i = 0; i < 40 && !lowered; ++i) {
        std::this_thread::sleep_for(50ms);
        lowered = std::fabs(volume_of(*fake, "2:radio:200") - 0.1f) < near;
    }
    EXPECT_TRUE(lowered);
    set_ducking_acknowledged(*ducking, false).get();
    EXPECT_NEAR(volume_of(*fake, "2:radio:200"), 0.5f, near);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CueWorker, plays_the_start_and_stop_tones_in_order) {
    auto fake = std::make_shared<FakeAudio>();
    auto worker = spawn_cue_worker(fake);
    cue_beep(*worker, true);
    cue_beep(*worker, false);
    cue_flushed(*worker).get();
    const std::vector<std::pair<double, int>> expected{{880.0, 45}, {660.0, 45}};
    EXPECT_EQ(fake->tones(), expected);
}

}  // namespace
}  // namespace shell::audio
