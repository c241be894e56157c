#include "shell/capture/recorder.h"
#include "shell/capture/stream.h"

#include "json_records/records.h"
#include "latency/trace.h"

#include "fake_audio.h"
#include "files_faults.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::testing::FakeAudio;
namespace recorder = shell::recorder;

// The recorder's time, moved by the test; `hold` stops the recorder thread at its next reading of
// the clock while a recording is live, so the test can fill the block channel behind its back.
class RecorderTestClock {
public:
    std::chrono::steady_clock::time_point now() {
        std::unique_lock lock(mutex_);
        if (held_) {
            waiting_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            waiting_ = false;
        }
        return now_;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard guard(mutex_);
        now_ += by;
    }
    void hold() {
        std::lock_guard guard(mutex_);
        held_ = true;
    }
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point now_{};
    bool held_ = false;
    bool waiting_ = false;
};

std::vector<std::byte> recorder_bytes_of(const std::vector<std::int16_t>& samples) {
    std::vector<std::byte> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::byte>(value & 0xff);
        bytes[2 * i + 1] = static_cast<std::byte>(value >> 8);
    }
    return bytes;
}

std::vector<std::int16_t> recorder_wav_samples(const std::filesystem::path& audio) {
    std::string content = platform::testing::file_content(audio);
    EXPECT_GE(content.size(), 80u);
    std::vector<std::int16_t> samples((content.size() - std::min<std::size_t>(content.size(), 80)) / 2);
    if (!samples.empty()) std::memcpy(samples.data(), content.data() + 80, samples.size() * 2);
    return samples;
}

class CaptureRecorder : public ::testing::Test {
protected:
    CaptureRecorder() {
        audio->add_source({platform::audio::Source{"mic", "Mic"}, platform::audio::StreamConfig{16000, 1, platform::audio::SampleFormat::s16}});
        audio->set_default("mic");
        std::filesystem::create_directories(store.folder);
        recorder::RecorderOptions options;
        options.store = store;
        options.connect = [this]() -> platform::audio::AudioResult<std::shared_ptr<platform::audio::AudioSystem>> {
            std::lock_guard guard(server_mutex);
            ++connections;
            if (!server)
                return base::fail(platform::audio::AudioError{platform::audio::AudioFault::unavailable, "Connection refused."});
            return std::shared_ptr<platform::audio::AudioSystem>(server);
        };
        options.clock = [this] { return clock.now(); };
        options.on_exit = [this] { ended.set_value(); };
        handle = recorder::spawn(std::move(options));
    }

    // The thread still reads the store and the clock until the last handle is gone.
    ~CaptureRecorder() override {
        handle = {};
        if (done.valid()) done.wait();
    }

    recorder::CaptureStatus start(const base::Uuid& which) {
        auto status = recorder::request_start(handle, which, "en");
        EXPECT_TRUE(status) << (status ? "" : status.error());
        return status ? *status : recorder::CaptureStatus{};
    }
    // The first request wakes the thread; the second is answered after a full turn.
    recorder::CaptureStatus status_after_turn() {
        (void)recorder::request_status(handle);
        auto status = recorder::request_status(handle);
        EXPECT_TRUE(status);
        return status ? *status : recorder::CaptureStatus{};
    }
    // The newest stream; the fake keeps it alive after the recorder let it go.
    FakeAudio::Stream& stream() { return *audio->streams().back(); }
    std::optional<storage::Recording> record(const base::Uuid& which) {
        auto found = storage::load_recording(store, which, true);
        EXPECT_TRUE(found);
        return found ? *found : std::nullopt;
    }
    std::filesystem::path audio_file(const base::Uuid& which) { return storage::recording_dir(store, which) / "audio.wav"; }

    platform::testing::ScratchDir scratch{"capture-recorder"};
    storage::NativeStore store{scratch / "Data" / "native-recordings"};
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    RecorderTestClock clock;
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    // What the next connection reaches; none while no server runs.
    void serve(std::shared_ptr<FakeAudio> next) {
        std::lock_guard guard(server_mutex);
        server = std::move(next);
    }
    int connection_count() {
        std::lock_guard guard(server_mutex);
        return connections;
    }
    std::mutex server_mutex;
    std::shared_ptr<FakeAudio> server = audio;
    int connections = 0;
    recorder::RecorderHandle handle;
    base::Uuid id = base::Uuid::random_v4();
};

TEST_F(CaptureRecorder, committed_audio_is_the_fed_samples) {
    start(id);
    std::vector<std::int16_t> fed;
    for (int block = 0; block < 5; ++block) {
        std::vector<std::int16_t> samples(320);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>((block * 7919 + static_cast<int>(i) * 131) % 60000 - 30000);
        stream().push(recorder_bytes_of(samples));
        fed.insert(fed.end(), samples.begin(), samples.end());
    }
    auto stopped = recorder::request_stop(handle);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->active);
    EXPECT_TRUE(stopped->drain_confirmed);
    EXPECT_EQ(stopped->error, std::nullopt);
    EXPECT_EQ(stopped->saved_bytes, 80 + fed.size() * 2);
    EXPECT_EQ(stopped->elapsed, 100u);  // 1600 frames at 16 kHz
    EXPECT_EQ(recorder_wav_samples(audio_file(id)), fed);
    ASSERT_TRUE(record(id));
    EXPECT_EQ(record(id)->capture_state, storage::capture_state_complete);
}

TEST_F(CaptureRecorder, the_sixty_fifth_unconsumed_block_ends_the_recording) {
    start(id);
    clock.hold();
    clock.wait_until_held();
    std::vector<std::int16_t> samples(160, 1000);
    for (int block = 0; block < 64; ++block) stream().push(recorder_bytes_of(samples));
    clock.release();
    auto still = status_after_turn();
    EXPECT_TRUE(still.active) << still.error.value_or("");

    clock.hold();
    clock.wait_until_held();
    for (int block = 0; block < 65; ++block) stream().push(recorder_bytes_of(samples));
    clock.release();
    auto ended_status = status_after_turn();
    EXPECT_FALSE(ended_status.active);
    EXPECT_EQ(ended_status.error, std::string(recorder::capture_failed_message));
    EXPECT_TRUE(ended_status.drain_confirmed);
    ASSERT_TRUE(record(id));
    EXPECT_EQ(record(id)->capture_state, storage::capture_state_interrupted);
    // Only the 65th block was refused: the 64 taken in time and the 64 waiting behind the overflow
    // are all in the file.
    EXPECT_EQ(recorder_wav_samples(audio_file(id)).size(), 128u * 160u);
}

TEST_F(CaptureRecorder, a_recorder_at_rest_answers_its_last_status_and_none_while_it_records) {
    ASSERT_TRUE(recorder::resting_status(handle));
    EXPECT_FALSE(recorder::resting_status(handle)->active);
    start(id);
    EXPECT_FALSE(recorder::resting_status(handle));
    EXPECT_TRUE(recorder::request_status(handle)->active);
    auto stopped = recorder::request_stop(handle);
    ASSERT_TRUE(stopped);
    // The thread answers the stop first and comes to rest just after: until then a status is
    // asked of the thread, which gives the same answer.
    std::optional<recorder::CaptureStatus> resting;
    for (int tries = 0; tries < 500 && !(resting = recorder::resting_status(handle)); ++tries)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(resting);
    EXPECT_EQ(*resting, *stopped);
    EXPECT_EQ(recorder::request_status(handle).value(), *stopped);
}

TEST_F(CaptureRecorder, a_stream_error_ends_the_recording_as_interrupted_and_keeps_the_blocks_before_it) {
    start(id);
    clock.hold();
    clock.wait_until_held();
    std::vector<std::int16_t> fed;
    for (int block = 0; block < 10; ++block) {
        std::vector<std::int16_t> samples(160, static_cast<std::int16_t>(100 + block));
        stream().push(recorder_bytes_of(samples));
        fed.insert(fed.end(), samples.begin(), samples.end());
    }
    stream().fail();
    clock.release();
    auto status = status_after_turn();
    EXPECT_FALSE(status.active);
    EXPECT_EQ(status.error, std::string(recorder::capture_failed_message));
    EXPECT_TRUE(status.drain_confirmed);
    EXPECT_EQ(status.saved_bytes, 80 + fed.size() * 2);
    ASSERT_TRUE(record(id));
    EXPECT_EQ(record(id)->capture_state, storage::capture_state_interrupted);
    EXPECT_EQ(recorder_wav_samples(audio_file(id)), fed);
}

TEST_F(CaptureRecorder, silent_input_is_listening_after_two_seconds) {
    start(id);
    stream().push(recorder_bytes_of(std::vector<std::int16_t>(160, 0)));
    clock.advance(1999ms);
    auto early = status_after_turn();
    EXPECT_FALSE(early.listening);
    EXPECT_EQ(early.elapsed, 1999u);
    clock.advance(1ms);
    auto late = status_after_turn();
    EXPECT_TRUE(late.listening);
    EXPECT_EQ(late.elapsed, 2000u);
    EXPECT_EQ(late.rms, 0.0f);
}

TEST_F(CaptureRecorder, a_sound_is_listening_at_once_and_sets_the_level) {
    start(id);
    stream().push(recorder_bytes_of({16384, -16384, 16384, -32768}));
    auto status = status_after_turn();
    EXPECT_TRUE(status.listening);
    EXPECT_EQ(status.peak, 1.0f);
    EXPECT_FLOAT_EQ(status.rms, static_cast<float>(std::sqrt((0.25 * 3 + 1.0) / 4)));
    EXPECT_EQ(status.level_sequence, 1u);
    auto again = recorder::request_status(handle);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->level_sequence, 1u);
    EXPECT_EQ(again->rms, status.rms);
}

TEST_F(CaptureRecorder, dropping_every_handle_leaves_the_recording_interrupted) {
    start(id);
    auto copy = handle;
    stream().push(recorder_bytes_of(std::vector<std::int16_t>(160, 5)));
    handle = {};
    EXPECT_TRUE(recorder::request_status(copy));
    copy = {};
    done.wait();
    ASSERT_TRUE(record(id));
    EXPECT_EQ(record(id)->capture_state, storage::capture_state_interrupted);
    EXPECT_EQ(recorder::request_status(copy).error(), recorder::unavailable_message);
}

TEST_F(CaptureRecorder, a_start_after_an_abandoned_quit_is_accepted) {
    start(id);
    auto drained = recorder::confirm_drain(handle);
    ASSERT_TRUE(drained);
    EXPECT_TRUE(drained->drain_confirmed);
    EXPECT_FALSE(drained->active);
    auto second = base::Uuid::random_v4();
    auto refused = recorder::request_start(handle, second, "en");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), recorder::shutting_down_message);
    EXPECT_FALSE(std::filesystem::exists(storage::recording_dir(store, second)));

    ASSERT_TRUE(recorder::request_resume(handle));
    auto started = start(second);
    EXPECT_TRUE(started.active);
    EXPECT_EQ(started.id, second);
}

TEST_F(CaptureRecorder, a_repeated_start_with_the_live_id_leaves_the_recording_alone) {
    start(id);
    std::vector<std::int16_t> samples(160, 700);
    stream().push(recorder_bytes_of(samples));
    for (const auto& which : {id, base::Uuid::random_v4()}) {
        auto again = recorder::request_start(handle, which, "en");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), recorder::already_active_message);
    }
    EXPECT_EQ(audio->streams().size(), 1u);
    EXPECT_TRUE(stream().is_open());
    auto stopped = recorder::request_stop(handle);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->id, id);
    EXPECT_EQ(stopped->error, std::nullopt);
    EXPECT_EQ(recorder_wav_samples(audio_file(id)), samples);
}

// A test that kept the stream of an ended recording finds it closed; a late block reaches no file.
TEST_F(CaptureRecorder, the_stream_of_an_ended_recording_stays_closed_to_late_blocks) {
    start(id);
    const std::shared_ptr<FakeAudio::Stream> kept = audio->streams().back();
    stream().push(recorder_bytes_of(std::vector<std::int16_t>(160, 700)));
    auto stopped = recorder::request_stop(handle);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(kept->is_open());
    kept->push(recorder_bytes_of(std::vector<std::int16_t>(160, 900)));
    kept->fail();
    EXPECT_EQ(recorder::request_status(handle).value(), *stopped);
    EXPECT_EQ(recorder_wav_samples(audio_file(id)), std::vector<std::int16_t>(160, 700));
}

TEST_F(CaptureRecorder, live_audio_cannot_be_deleted) {
    start(id);
    auto refused = recorder::request_delete_audio(handle, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), recorder::delete_live_message);
    ASSERT_TRUE(recorder::request_stop(handle));
    EXPECT_TRUE(recorder::request_delete_audio(handle, id));
    EXPECT_FALSE(std::filesystem::exists(storage::recording_dir(store, id)));
}

TEST_F(CaptureRecorder, stop_while_idle_keeps_the_last_recording) {
    start(id);
    stream().fail();
    auto first = status_after_turn();
    auto idle = recorder::request_stop(handle);
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, first);
}

}  // namespace

namespace {

TEST_F(CaptureRecorder, audio_is_committed_each_second) {
    start(id);
    std::vector<std::int16_t> samples(1600, 300);
    stream().push(recorder_bytes_of(samples));
    clock.advance(999ms);
    EXPECT_EQ(status_after_turn().saved_bytes, 0u);
    clock.advance(1ms);
    EXPECT_EQ(status_after_turn().saved_bytes, 80u + samples.size() * 2);
    ASSERT_TRUE(record(id));
    EXPECT_EQ(record(id)->byte_length, 80u + samples.size() * 2);
    EXPECT_EQ(record(id)->capture_state, storage::capture_state_capturing);
}

TEST(CaptureStream, the_sixty_fifth_block_raises_the_flag_and_later_ones_are_dropped) {
    recorder::AudioBlockChannel channel;
    std::atomic<bool> failed{false};
    auto block = recorder_bytes_of({1, 2});
    for (int i = 0; i < 64; ++i) recorder::on_audio_block(platform::audio::SampleFormat::s16, block, channel, failed);
    EXPECT_FALSE(failed.load());
    recorder::on_audio_block(platform::audio::SampleFormat::s16, block, channel, failed);
    EXPECT_TRUE(failed.load());
    EXPECT_EQ(channel.take_all().size(), 64u);
    recorder::on_audio_block(platform::audio::SampleFormat::s16, block, channel, failed);
    EXPECT_TRUE(channel.take_all().empty());
}

TEST(CaptureStream, float_blocks_become_limited_truncated_samples) {
    recorder::AudioBlockChannel channel;
    std::atomic<bool> failed{false};
    const float samples[] = {1.0f, -1.0f, 0.5f, -0.00001f, std::nanf("")};
    std::vector<std::byte> bytes(sizeof samples);
    std::memcpy(bytes.data(), samples, sizeof samples);
    recorder::on_audio_block(platform::audio::SampleFormat::float32, bytes, channel, failed);
    auto blocks = channel.take_all();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], (recorder::AudioBlock{32767, -32768, 16384, 0, 0}));
}

TEST(CaptureStream, a_closed_channel_or_a_stream_error_raises_the_flag) {
    recorder::AudioBlockChannel channel;
    std::atomic<bool> failed{false};
    channel.close();
    recorder::on_audio_block(platform::audio::SampleFormat::s16, recorder_bytes_of({1}), channel, failed);
    EXPECT_TRUE(failed.load());
    std::atomic<bool> errored{false};
    recorder::on_stream_error(errored);
    EXPECT_TRUE(errored.load());
}

}  // namespace

namespace {

TEST_F(CaptureRecorder, a_refused_start_creates_nothing_and_keeps_the_status) {
    using platform::audio::AudioError;
    using platform::audio::AudioFault;
    audio->add_source({platform::audio::Source{"deep", "Deep"},
                       base::fail(AudioError{AudioFault::unsupported_format, platform::audio::unsupported_format_message})});
    audio->add_source({platform::audio::Source{"busy", "Busy"},
                       base::fail(AudioError{AudioFault::failed, "The server refused the request."})});
    struct Case {
        std::string default_source;
        std::string language;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing", "en", shell::microphone::no_default_message},
        {"deep", "en", platform::audio::unsupported_format_message},
        {"busy", "en", recorder::cannot_open_message},
        {"mic", "xx", std::string(storage::invalid_configuration_message)},
    };
    auto before = recorder::request_status(handle);
    ASSERT_TRUE(before);
    for (const auto& c : cases) {
        audio->set_default(c.default_source);
        auto which = base::Uuid::random_v4();
        auto refused = recorder::request_start(handle, which, c.language);
        ASSERT_FALSE(refused) << c.default_source;
        EXPECT_EQ(refused.error(), c.expected) << c.default_source;
        EXPECT_FALSE(std::filesystem::exists(storage::recording_dir(store, which))) << c.default_source;
        EXPECT_EQ(recorder::request_status(handle).value(), *before) << c.default_source;
    }
    EXPECT_TRUE(audio->streams().empty());
}

}  // namespace

namespace {

TEST_F(CaptureRecorder, a_failed_final_save_is_confirmed_by_the_drain_once_the_files_agree) {
    start(id);
    stream().push(recorder_bytes_of(std::vector<std::int16_t>(160, 900)));
    platform::files::testing::fail_writes_after(0, std::make_error_code(std::errc::no_space_on_device));
    auto stopped = recorder::request_stop(handle);
    platform::files::testing::stop_failing_writes();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->error, std::string(recorder::final_save_failed_message));
    EXPECT_FALSE(stopped->drain_confirmed);

    auto drained = recorder::confirm_drain(handle);
    ASSERT_TRUE(drained);
    auto repaired = storage::load_recording(store, id, true);
    ASSERT_TRUE(repaired && *repaired);
    EXPECT_NE((*repaired)->capture_state, storage::capture_state_capturing);
    EXPECT_TRUE(drained->drain_confirmed);
    EXPECT_EQ(drained->error, std::nullopt);
    EXPECT_EQ(drained->saved_bytes, (*repaired)->byte_length);
}

}  // namespace

namespace {

using platform::audio::Source;
using platform::audio::StreamConfig;
namespace microphone = shell::microphone;

std::vector<std::string> recorder_stages(const base::Uuid& which) {
    std::vector<std::string> stages;
    latency::trace_table().read(which, [&](const latency::LatencyTrace& trace) {
        for (const auto& event : trace.events) stages.emplace_back(event.stage);
    });
    return stages;
}

TEST_F(CaptureRecorder, a_start_records_from_the_saved_microphone) {
    audio->add_source({Source{"usb", "Desk Mic"}, StreamConfig{8000, 2, platform::audio::SampleFormat::s16}});
    auto saved = recorder::request_select_microphone(handle, std::string("Desk Mic"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->selected_id, "Desk Mic");
    start(id);
    ASSERT_TRUE(recorder::request_stop(handle));
    ASSERT_TRUE(record(id));
    EXPECT_EQ(record(id)->sample_rate, 8000u);
    EXPECT_EQ(record(id)->channels, 2u);

    // Back to the system default ("mic", 16 kHz mono) from the next start on.
    ASSERT_TRUE(recorder::request_select_microphone(handle, std::nullopt));
    auto next = base::Uuid::random_v4();
    start(next);
    ASSERT_TRUE(recorder::request_stop(handle));
    ASSERT_TRUE(record(next));
    EXPECT_EQ(record(next)->sample_rate, 16000u);
    EXPECT_EQ(record(next)->channels, 1u);
}

TEST_F(CaptureRecorder, a_saved_microphone_that_does_not_resolve_refuses_the_start) {
    audio->add_source({Source{"twin_a", "Twin"}});
    audio->add_source({Source{"twin_b", "Twin"}});
    struct Case {
        std::string saved;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"device_id":"Twin"})", microphone::duplicate_name_message},
        {R"({"device_id":"Unplugged"})", microphone::disconnected_message},
        {R"({"device_id":"Mic","device_id":"Mic"})", microphone::invalid_selection_message},
    };
    auto before = recorder::request_status(handle);
    ASSERT_TRUE(before);
    for (const auto& c : cases) {
        std::ofstream(store.folder / "microphone.json", std::ios::binary) << c.saved;
        auto which = base::Uuid::random_v4();
        auto refused = recorder::request_start(handle, which, "en");
        ASSERT_FALSE(refused) << c.saved;
        EXPECT_EQ(refused.error(), c.expected) << c.saved;
        EXPECT_FALSE(std::filesystem::exists(storage::recording_dir(store, which))) << c.saved;
        EXPECT_EQ(recorder::request_status(handle).value(), *before) << c.saved;
    }
    EXPECT_TRUE(audio->streams().empty());
}

TEST_F(CaptureRecorder, the_microphone_cannot_change_while_recording_but_is_listed) {
    audio->add_source({Source{"usb", "Desk Mic"}});
    start(id);
    auto refused = recorder::request_select_microphone(handle, std::string("Desk Mic"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), recorder::select_while_recording_message);
    EXPECT_FALSE(std::filesystem::exists(store.folder / "microphone.json"));
    auto listed = recorder::request_microphones(handle);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json_records::to_compact(*listed),
              R"({"devices":[{"id":"Mic","label":"Mic"},{"id":"Desk Mic","label":"Desk Mic"}],)"
              R"("selected_id":null,"prefer_built_in":null})");
    EXPECT_TRUE(recorder::request_status(handle)->active);

    ASSERT_TRUE(recorder::request_stop(handle));
    EXPECT_TRUE(recorder::request_select_microphone(handle, std::string("Desk Mic")));
}

TEST_F(CaptureRecorder, the_built_in_preference_is_refused_and_nothing_is_stored) {
    for (bool enabled : {true, false}) {
        auto refused = recorder::request_prefer_built_in(handle, enabled);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), recorder::prefer_built_in_message);
    }
    EXPECT_FALSE(std::filesystem::exists(store.folder / "microphone.json"));
}

TEST_F(CaptureRecorder, the_trace_marks_the_start_and_the_first_sound) {
    start(id);
    EXPECT_EQ(recorder_stages(id), std::vector<std::string>{"capture_started"});
    stream().push(recorder_bytes_of(std::vector<std::int16_t>(160, 0)));
    (void)status_after_turn();
    EXPECT_EQ(recorder_stages(id), std::vector<std::string>{"capture_started"});
    stream().push(recorder_bytes_of({0, 0, 3}));
    stream().push(recorder_bytes_of({4}));
    (void)status_after_turn();
    clock.advance(3000ms);
    (void)status_after_turn();
    EXPECT_EQ(recorder_stages(id), (std::vector<std::string>{"capture_started", "first_audio"}));
}

TEST_F(CaptureRecorder, silence_for_two_seconds_is_marked_once) {
    start(id);
    stream().push(recorder_bytes_of(std::vector<std::int16_t>(160, 0)));
    clock.advance(2000ms);
    (void)status_after_turn();
    clock.advance(2000ms);
    (void)status_after_turn();
    EXPECT_EQ(recorder_stages(id), (std::vector<std::string>{"capture_started", "listening_without_audio"}));
    // A sound that comes late is still the first audio.
    stream().push(recorder_bytes_of({9}));
    (void)status_after_turn();
    EXPECT_EQ(recorder_stages(id),
              (std::vector<std::string>{"capture_started", "listening_without_audio", "first_audio"}));
}

TEST_F(CaptureRecorder, a_refused_start_marks_nothing) {
    auto refused = recorder::request_start(handle, id, "xx");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(recorder_stages(id).empty());
}

TEST_F(CaptureRecorder, the_speech_hold_lasts_as_long_as_the_recording) {
    auto hold = std::make_shared<int>(1);
    std::weak_ptr<void> watch = hold;
    ASSERT_TRUE(recorder::request_start(handle, id, "en", std::move(hold)));
    (void)status_after_turn();
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(recorder::request_stop(handle));
    EXPECT_TRUE(watch.expired());
}

TEST_F(CaptureRecorder, the_speech_hold_goes_when_the_capture_fails) {
    auto hold = std::make_shared<int>(1);
    std::weak_ptr<void> watch = hold;
    ASSERT_TRUE(recorder::request_start(handle, id, "en", std::move(hold)));
    stream().fail();
    auto status = status_after_turn();
    EXPECT_FALSE(status.active);
    EXPECT_TRUE(watch.expired());
}

TEST_F(CaptureRecorder, the_speech_hold_goes_with_the_thread) {
    auto hold = std::make_shared<int>(1);
    std::weak_ptr<void> watch = hold;
    ASSERT_TRUE(recorder::request_start(handle, id, "en", std::move(hold)));
    handle = {};
    done.wait();
    EXPECT_TRUE(watch.expired());
}

TEST_F(CaptureRecorder, a_refused_start_drops_the_speech_hold_before_answering) {
    // Each refusal in the order the start checks: the hold is gone once the answer is in.
    auto refuse = [&](const std::string& language, const std::string& expected) {
        auto hold = std::make_shared<int>(1);
        std::weak_ptr<void> watch = hold;
        auto refused = recorder::request_start(handle, base::Uuid::random_v4(), language, std::move(hold));
        ASSERT_FALSE(refused) << expected;
        EXPECT_EQ(refused.error(), expected);
        EXPECT_TRUE(watch.expired()) << expected;
    };
    start(id);
    refuse("en", recorder::already_active_message);
    ASSERT_TRUE(recorder::request_stop(handle));
    audio->set_default("nothing");
    refuse("en", microphone::no_default_message);
    audio->set_default("mic");
    refuse("xx", std::string(storage::invalid_configuration_message));
    ASSERT_TRUE(recorder::confirm_drain(handle));
    refuse("en", recorder::shutting_down_message);
}

TEST_F(CaptureRecorder, the_server_is_reached_only_when_first_needed) {
    ASSERT_TRUE(recorder::request_status(handle));
    ASSERT_TRUE(recorder::request_stop(handle));
    EXPECT_EQ(connection_count(), 0);
    ASSERT_TRUE(recorder::request_microphones(handle));
    start(id);
    ASSERT_TRUE(recorder::request_stop(handle));
    EXPECT_EQ(connection_count(), 1);
}

TEST_F(CaptureRecorder, a_server_that_starts_late_is_reached_once_it_runs) {
    serve(nullptr);
    auto listed = recorder::request_microphones(handle);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), microphone::list_failed_message);
    auto refused = recorder::request_start(handle, id, "en");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), microphone::no_default_message);

    serve(audio);
    EXPECT_TRUE(recorder::request_microphones(handle));
    start(id);
    EXPECT_TRUE(recorder::request_stop(handle));
}

TEST_F(CaptureRecorder, a_restarted_server_is_reconnected_within_the_request) {
    ASSERT_TRUE(recorder::request_microphones(handle));
    auto restarted = std::make_shared<FakeAudio>();
    restarted->add_source({Source{"usb", "Desk Mic"}, StreamConfig{8000, 1, platform::audio::SampleFormat::s16}});
    restarted->set_default("usb");
    audio->stop_answering();
    serve(restarted);

    auto listed = recorder::request_microphones(handle);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->devices, (std::vector<microphone::MicrophoneDevice>{{"Desk Mic", "Desk Mic"}}));
    EXPECT_EQ(connection_count(), 2);
    start(id);
    EXPECT_EQ(restarted->streams().size(), 1u);
    ASSERT_TRUE(recorder::request_stop(handle));
    EXPECT_EQ(record(id)->sample_rate, 8000u);
    EXPECT_EQ(connection_count(), 2);
}

TEST_F(CaptureRecorder, a_server_that_stays_away_is_asked_again_at_each_need) {
    ASSERT_TRUE(recorder::request_microphones(handle));
    audio->stop_answering();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto listed = recorder::request_microphones(handle);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), microphone::list_failed_message);
    }
    // The first failure retried once on a fresh connection; the next need connected again.
    EXPECT_EQ(connection_count(), 3);
}

// The recorder's sentences, byte for byte as the user is to read them.
TEST(RecorderSentences, read_as_written) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {recorder::unavailable_message, "Native recorder is unavailable."},
        {recorder::shutting_down_message, "Recorder is shutting down."},
        {recorder::already_active_message, "Recording is already active."},
        {recorder::cannot_open_message, "Cannot open microphone. Check system permissions and input device."},
        {platform::audio::unsupported_format_message, "The microphone's default sample format is unsupported."},
        {recorder::stream_build_failed_message, "Cannot initialize microphone capture."},
        {recorder::capture_failed_message, "Microphone or storage interrupted. Saved audio is retained."},
        {recorder::final_save_failed_message, "Final audio save failed; retained PCM can be recovered after relaunch."},
        {recorder::interrupted_message, "Capture was interrupted. Previously saved audio is retained."},
        {recorder::select_while_recording_message, "Stop recording before changing the microphone."},
        {recorder::prefer_built_in_message, "This microphone option is available on macOS."},
        {recorder::delete_live_message, "Stop recording before deleting audio."},
        {recorder::preview_unavailable_message, "Prepared preview unavailable."},
    };
    for (const auto& [used, written] : sentences) EXPECT_EQ(used, written);
}

}  // namespace
