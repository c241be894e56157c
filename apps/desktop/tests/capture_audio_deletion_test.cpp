#include "shell/capture/audio_deletion.h"

#include "fake_audio.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

using platform::testing::FakeAudio;
namespace recorder = shell::recorder;

// A real recorder thread over a fake sound server and a scratch store, as the app runs it.
class AudioDeletionRecorder : public ::testing::Test {
protected:
    AudioDeletionRecorder() {
        audio->add_source({platform::audio::Source{"mic", "Mic"},
                           platform::audio::StreamConfig{16000, 1, platform::audio::SampleFormat::s16}});
        audio->set_default("mic");
        std::filesystem::create_directories(store.folder);
        recorder::RecorderOptions options;
        options.store = store;
        options.connect = [this]() -> platform::audio::AudioResult<std::shared_ptr<platform::audio::AudioSystem>> {
            return std::shared_ptr<platform::audio::AudioSystem>(audio);
        };
        options.on_exit = [this] { ended.set_value(); };
        handle = recorder::spawn(std::move(options));
    }

    // The thread reads the store until the last handle is gone.
    ~AudioDeletionRecorder() override {
        handle = {};
        done.wait();
    }

    void start(const base::Uuid& id) {
        auto status = recorder::request_start(handle, id, "en");
        ASSERT_TRUE(status) << status.error();
        std::vector<std::byte> silence(320, std::byte{0});
        audio->streams().back()->push(silence);
    }
    // A finished recording with its folder on disk.
    base::Uuid saved() {
        auto id = base::Uuid::random_v4();
        start(id);
        EXPECT_TRUE(recorder::request_stop(handle));
        EXPECT_TRUE(kept(id));
        return id;
    }
    // A recording still being made; only one at a time.
    base::Uuid live() {
        auto id = base::Uuid::random_v4();
        start(id);
        return id;
    }
    bool kept(const base::Uuid& id) { return std::filesystem::exists(storage::recording_dir(store, id)); }

    platform::testing::ScratchDir scratch{"capture-audio-deletion"};
    storage::NativeStore store{scratch / "Data" / "native-recordings"};
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    recorder::RecorderHandle handle;
};

TEST_F(AudioDeletionRecorder, storage_skips_ids_the_recorder_does_not_know) {
    auto first = saved();
    auto stranger = base::Uuid::random_v4();
    auto last = saved();
    auto result = shell::storage_controls::delete_saved_audio(handle, {first, stranger, last});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(kept(first));
    EXPECT_FALSE(kept(stranger));
    EXPECT_FALSE(kept(last));
}

TEST_F(AudioDeletionRecorder, storage_stops_at_the_running_recording) {
    auto first = saved();
    auto last = saved();
    auto running = live();
    auto result = shell::storage_controls::delete_saved_audio(handle, {first, running, last});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), recorder::delete_live_message);
    EXPECT_FALSE(kept(first));
    EXPECT_TRUE(kept(running));
    EXPECT_TRUE(kept(last));
}

// A record the recorder cannot read ends the step with the recorder's own sentence.
TEST_F(AudioDeletionRecorder, storage_stops_at_a_record_the_recorder_cannot_read) {
    auto first = saved();
    auto damaged = saved();
    auto last = saved();
    std::ofstream(storage::recording_dir(store, damaged) / "recording.json", std::ios::trunc) << "{not json";
    auto expected = recorder::request_recording(handle, damaged);
    ASSERT_FALSE(expected);
    auto result = shell::storage_controls::delete_saved_audio(handle, {first, damaged, last});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected.error());
    EXPECT_FALSE(kept(first));
    EXPECT_TRUE(kept(damaged));
    EXPECT_TRUE(kept(last));
}

TEST_F(AudioDeletionRecorder, history_reports_its_own_sentence_after_deleting_what_came_first) {
    auto first = saved();
    auto last = saved();
    auto running = live();
    auto result = shell::delete_history_audio(handle, {{first}, {running}, {last}}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), shell::history_audio_not_removed_message);
    EXPECT_FALSE(kept(first));
    EXPECT_TRUE(kept(running));
    EXPECT_TRUE(kept(last));
}

TEST_F(AudioDeletionRecorder, history_counts_the_entries_outside_a_non_empty_set) {
    struct Case {
        const char* name;
        std::vector<std::size_t> uncounted;  // positions among the three entries
        bool stranger;                       // an id of no entry in the set as well
        std::size_t counted;
    };
    const Case cases[] = {
        {"an empty set counts every entry", {}, false, 3},
        {"the second left out", {1}, false, 2},
        {"the first and last left out", {0, 2}, false, 1},
        {"every entry left out", {0, 1, 2}, false, 0},
        {"a set of other ids counts every entry", {}, true, 3},
    };
    for (const auto& c : cases) {
        std::vector<shell::HistoryAudioEntry> entries{{saved()}, {saved()}, {saved()}};
        std::set<base::Uuid> not_counted;
        for (auto at : c.uncounted) not_counted.insert(entries[at].recording_id);
        if (c.stranger) not_counted.insert(base::Uuid::random_v4());
        auto result = shell::delete_history_audio(handle, entries, not_counted);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, c.counted) << c.name;
        // Uncounted entries are deleted all the same.
        for (const auto& entry : entries) EXPECT_FALSE(kept(entry.recording_id)) << c.name;
    }
}

TEST(AudioDeletionWithoutRecorder, a_handle_without_a_thread_fails_each_step_with_its_sentence) {
    const recorder::RecorderHandle gone{};
    const auto id = base::Uuid::random_v4();
    auto storage = shell::storage_controls::delete_saved_audio(gone, {id});
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error(), recorder::unavailable_message);
    auto history = shell::delete_history_audio(gone, {{id}}, {});
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error(), shell::history_audio_not_removed_message);
}

}  // namespace
