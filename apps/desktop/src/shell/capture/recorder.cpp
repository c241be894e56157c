#include "shell/capture/recorder.h"

#include "latency/trace.h"
#include "shell/capture/stream.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace shell::recorder {

namespace {

template <class T>
using Reply = std::promise<T>;

struct StartRequest {
    base::Uuid id;
    std::string input_language;
    std::shared_ptr<void> speech_hold;
    Reply<RecorderResult<CaptureStatus>> reply;
};
struct StopRequest {
    Reply<RecorderResult<CaptureStatus>> reply;
};
struct DrainRequest {
    Reply<RecorderResult<CaptureStatus>> reply;
};
struct ResumeRequest {
    Reply<RecorderResult<CaptureStatus>> reply;
};
struct StatusRequest {
    Reply<RecorderResult<CaptureStatus>> reply;
};
struct SavedRecordingRequest {
    base::Uuid id;
    Reply<RecorderResult<std::optional<storage::Recording>>> reply;
};
struct DeleteAudioRequest {
    base::Uuid id;
    Reply<RecorderResult<void>> reply;
};
struct PreviewRequest {
    base::Uuid id;
    Reply<RecorderResult<std::pair<storage::Recording, storage::PreparedAudio>>> reply;
};
struct MicrophonesRequest {
    Reply<RecorderResult<microphone::MicrophoneList>> reply;
};
struct SelectMicrophoneRequest {
    std::optional<std::string> device_id;
    Reply<RecorderResult<microphone::MicrophoneList>> reply;
};
struct PreferBuiltInRequest {
    bool enabled = false;
    Reply<RecorderResult<microphone::MicrophoneList>> reply;
};

using RecorderRequest =
    std::variant<PreviewRequest, StartRequest, StopRequest, DrainRequest, ResumeRequest, StatusRequest,
                 SavedRecordingRequest, DeleteAudioRequest, MicrophonesRequest, SelectMicrophoneRequest,
                 PreferBuiltInRequest>;

// Unbounded, one receiver; either side sees the other go.
struct RecorderQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<RecorderRequest> requests;
    bool senders_gone = false;
    bool receiver_gone = false;
    // The status of a recorder without a live capture, which stays as it is until the next
    // request: a status request is answered with it without waking the thread. None while a
    // capture is live or a request waits.
    std::optional<CaptureStatus> resting = CaptureStatus{};
};

}  // namespace

struct RequestSender {
    explicit RequestSender(std::shared_ptr<RecorderQueue> queue) : queue(std::move(queue)) {}
    RequestSender(const RequestSender&) = delete;
    RequestSender& operator=(const RequestSender&) = delete;
    ~RequestSender() {
        std::lock_guard guard(queue->mutex);
        queue->senders_gone = true;
        queue->arrived.notify_all();
    }
    std::shared_ptr<RecorderQueue> queue;
};

namespace {

constexpr auto recorder_request_wait = std::chrono::milliseconds(25);
constexpr auto recorder_commit_interval = std::chrono::seconds(1);
constexpr auto recorder_listening_after = std::chrono::seconds(2);

struct ActiveCapture {
    std::unique_ptr<platform::audio::RecordStream> stream;
    std::shared_ptr<AudioBlockChannel> blocks;
    storage::RecordingSession session;
    base::Uuid id;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_commit;
    CaptureFailure failed;
    std::shared_ptr<void> speech_hold;
    bool heard = false;
    // An append or commit failed: the files take no more audio. An overflow or a stream error
    // alone leaves them writable, so the blocks already received are still kept.
    bool store_failed = false;
};


struct RecorderState {
    RecorderOptions options;
    std::shared_ptr<RecorderQueue> queue;
    std::shared_ptr<platform::audio::AudioSystem> audio;
    std::optional<ActiveCapture> live;
    CaptureStatus status;
    std::uint64_t level_count = 0;
    double level_squares = 0;
    float level_peak = 0;
    bool shutting_down = false;

    void clear_levels() {
        level_count = 0;
        level_squares = 0;
        level_peak = 0;
    }
};

bool recorder_has_sound(const AudioBlock& block) {
    for (auto sample : block)
        if (sample != 0) return true;
    return false;
}

void recorder_add_levels(RecorderState& state, const AudioBlock& block) {
    for (auto sample : block) {
        float x = static_cast<float>(sample) * (1.0f / 32768.0f);
        state.level_squares += static_cast<double>(x) * static_cast<double>(x);
        state.level_peak = std::max(state.level_peak, std::fabs(x));
    }
    state.level_count += block.size();
}

void finish_capture(RecorderState& state, bool interrupted) {
    auto& status = state.status;
    if (state.live) {
        ActiveCapture capture = std::move(*state.live);
        state.live.reset();
        // No callback runs once close returns, so the channel holds everything that will arrive.
        capture.stream->close();
        capture.blocks->close();
        interrupted = interrupted || capture.failed->load();
        // Whatever ended the recording, what the microphone delivered is the end of what the user
        // said: it is kept unless the files themselves have failed.
        if (!capture.store_failed) {
            for (const auto& block : capture.blocks->take_all()) {
                if (!capture.session.append(block)) {
                    interrupted = true;
                    break;
                }
            }
        }
        if (!capture.session.finish(interrupted)) {
            status.error = final_save_failed_message;
            status.drain_confirmed = false;
        } else {
            status.drain_confirmed = true;
            if (interrupted && !status.error) status.error = interrupted_message;
        }
        status.elapsed = capture.session.record().duration_ms;
        status.saved_bytes = capture.session.record().byte_length;
        capture.speech_hold.reset();
    }
    status.active = false;
    status.listening = false;
    status.rms = 0;
    status.peak = 0;
}

std::uint64_t recorder_millis(std::chrono::steady_clock::duration span) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    if (ns < 0) return 0;
    return static_cast<std::uint64_t>(ns / 1'000'000'000) * 1000 + static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

void recorder_turn(RecorderState& state) {
    if (!state.live) return;
    auto& capture = *state.live;
    // Every waiting block is appended, also once the callbacks have raised the failure flag: only a
    // failed append stops the turn.
    for (const auto& block : capture.blocks->take_all()) {
        if (!capture.heard && recorder_has_sound(block)) {
            capture.heard = true;
            latency::mark(capture.id, "first_audio");
        }
        recorder_add_levels(state, block);
        if (!capture.session.append(block)) {
            capture.store_failed = true;
            capture.failed->store(true);
            break;
        }
    }
    auto now = state.options.clock();
    state.status.elapsed = recorder_millis(now - capture.started);
    if (!state.status.listening && (capture.heard || now - capture.started >= recorder_listening_after)) {
        state.status.listening = true;
        if (!capture.heard) latency::mark(capture.id, "listening_without_audio");
    }
    if (now - capture.last_commit >= recorder_commit_interval) {
        if (!capture.session.commit()) {
            capture.store_failed = true;
            capture.failed->store(true);
        }
        state.status.saved_bytes = capture.session.record().byte_length;
        capture.last_commit = now;
    }
    if (capture.failed->load()) {
        state.status.error = capture_failed_message;
        finish_capture(state, true);
    }
}

// On success the live capture takes `speech_hold`; a refusal leaves it with the caller.
RecorderResult<CaptureStatus> recorder_start(RecorderState& state, const base::Uuid& id,
                                             const std::string& input_language, std::shared_ptr<void>& speech_hold) {
    if (state.shutting_down) return base::fail(std::string(shutting_down_message));
    // Refused before anything is touched: the live recording, even one with this id, goes on.
    if (state.live) return base::fail(std::string(already_active_message));
    auto& audio = *state.audio;
    auto saved = microphone::open_saved(state.options.store.folder, audio);
    if (!saved) return base::fail(std::move(saved.error()));
    const std::string& source = saved->source.name;
    auto config = audio.source_config(source);
    if (!config) {
        if (config.error().fault == platform::audio::AudioFault::unsupported_format)
            return base::fail(std::string(platform::audio::unsupported_format_message));
        return base::fail(std::string(cannot_open_message));
    }
    auto blocks = std::make_shared<AudioBlockChannel>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto session = storage::create_recording(state.options.store, id, input_language, config->rate, config->channels);
    if (!session) return base::fail(session.error());
    auto stream = build_stream(audio, source, *config, blocks, failed);
    if (!stream) {
        (void)session->finish(true);
        return base::fail(stream.error());
    }
    auto now = state.options.clock();
    state.live.emplace(ActiveCapture{std::move(*stream), std::move(blocks), std::move(*session), id, now, now,
                                     std::move(failed), std::move(speech_hold), false, false});
    latency::mark(id, "capture_started");
    if (saved->built_in_for_bluetooth) latency::record_text_detail(id, "microphone", "built_in_for_bluetooth");
    state.status = CaptureStatus{};
    state.status.active = true;
    state.status.id = id;
    state.clear_levels();
    return state.status;
}

RecorderResult<CaptureStatus> recorder_confirm_drain(RecorderState& state) {
    finish_capture(state, false);
    auto& status = state.status;
    if (!status.drain_confirmed && status.id) {
        auto record = storage::load_recording(state.options.store, *status.id, false);
        if (record && *record) {
            std::error_code error;
            auto length = std::filesystem::file_size(
                storage::recording_dir(state.options.store, *status.id) / "audio.wav", error);
            auto expected = std::max<std::uint64_t>((*record)->byte_length, 80);
            if (!error && length == expected && (*record)->capture_state != storage::capture_state_capturing) {
                status.drain_confirmed = true;
                status.error.reset();
                status.saved_bytes = (*record)->byte_length;
            }
        }
    }
    CaptureStatus answer = status;
    state.shutting_down = true;
    return answer;
}

CaptureStatus recorder_status(RecorderState& state) {
    auto& status = state.status;
    if (status.active && state.level_count > 0) {
        status.rms = static_cast<float>(std::sqrt(state.level_squares / static_cast<double>(state.level_count)));
        status.peak = state.level_peak;
        ++status.level_sequence;
        state.clear_levels();
    }
    return status;
}

bool recorder_is_live(const RecorderState& state, const base::Uuid& id) { return state.live && state.live->id == id; }

void recorder_serve(RecorderState& state, RecorderRequest& request) {
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, StartRequest>) {
                auto answer = recorder_start(state, r.id, r.input_language, r.speech_hold);
                // A refused start lets go of the hold before the caller hears of it.
                r.speech_hold.reset();
                r.reply.set_value(std::move(answer));
            } else if constexpr (std::is_same_v<R, StopRequest>) {
                finish_capture(state, false);
                r.reply.set_value(state.status);
            } else if constexpr (std::is_same_v<R, DrainRequest>) {
                r.reply.set_value(recorder_confirm_drain(state));
            } else if constexpr (std::is_same_v<R, ResumeRequest>) {
                state.shutting_down = false;
                r.reply.set_value(state.status);
            } else if constexpr (std::is_same_v<R, StatusRequest>) {
                r.reply.set_value(recorder_status(state));
            } else if constexpr (std::is_same_v<R, SavedRecordingRequest>) {
                r.reply.set_value(storage::load_recording(state.options.store, r.id, recorder_is_live(state, r.id)));
            } else if constexpr (std::is_same_v<R, DeleteAudioRequest>) {
                if (recorder_is_live(state, r.id))
                    r.reply.set_value(base::fail(std::string(delete_live_message)));
                else
                    r.reply.set_value(storage::delete_recording(state.options.store, r.id));
            } else if constexpr (std::is_same_v<R, PreviewRequest>) {
                std::optional<std::pair<storage::Recording, storage::PreparedAudio>> snapshot;
                if (recorder_is_live(state, r.id)) snapshot = state.live->session.preview_snapshot();
                if (snapshot)
                    r.reply.set_value(std::move(*snapshot));
                else
                    r.reply.set_value(base::fail(std::string(preview_unavailable_message)));
            } else if constexpr (std::is_same_v<R, MicrophonesRequest>) {
                r.reply.set_value(microphone::list_inputs(state.options.store.folder, *state.audio));
            } else if constexpr (std::is_same_v<R, SelectMicrophoneRequest>) {
                if (state.live)
                    r.reply.set_value(base::fail(std::string(select_while_recording_message)));
                else
                    r.reply.set_value(microphone::save_selection(state.options.store.folder, *state.audio, r.device_id));
            } else if constexpr (std::is_same_v<R, PreferBuiltInRequest>) {
                r.reply.set_value(base::fail(std::string(prefer_built_in_message)));
            }
        },
        request);
}

void run(RecorderState state) {
    for (;;) {
        recorder_turn(state);
        std::optional<RecorderRequest> request;
        {
            std::unique_lock lock(state.queue->mutex);
            // Only a live capture has work between requests; without one the thread sleeps until
            // a request comes.
            const auto asked = [&] { return !state.queue->requests.empty() || state.queue->senders_gone; };
            if (state.live)
                state.queue->arrived.wait_for(lock, recorder_request_wait, asked);
            else
                state.queue->arrived.wait(lock, asked);
            if (!state.queue->requests.empty()) {
                request.emplace(std::move(state.queue->requests.front()));
                state.queue->requests.pop_front();
            } else if (state.queue->senders_gone) {
                state.queue->receiver_gone = true;
                break;
            }
        }
        if (request) {
            recorder_serve(state, *request);
            std::lock_guard lock(state.queue->mutex);
            if (!state.live && state.queue->requests.empty())
                state.queue->resting = state.status;
            else
                state.queue->resting.reset();
        }
    }
    finish_capture(state, true);
    auto on_exit = std::move(state.options.on_exit);
    state.live.reset();
    if (on_exit) on_exit();
}

template <class T, class Make>
RecorderResult<T> recorder_ask(const RecorderHandle& recorder, Make make) {
    if (!recorder.sender) return base::fail(std::string(unavailable_message));
    std::promise<RecorderResult<T>> reply;
    auto answer = reply.get_future();
    {
        auto& queue = *recorder.sender->queue;
        std::lock_guard guard(queue.mutex);
        if (queue.receiver_gone) return base::fail(std::string(unavailable_message));
        queue.resting.reset();
        queue.requests.emplace_back(make(std::move(reply)));
        queue.arrived.notify_all();
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The thread ended with the request unanswered.
        return base::fail(std::string(unavailable_message));
    }
}

}  // namespace

RecorderHandle spawn(RecorderOptions options) {
    auto queue = std::make_shared<RecorderQueue>();
    RecorderHandle handle{std::make_shared<RequestSender>(queue), options.store};
    auto audio = platform::audio::reconnecting(options.connect);
    RecorderState state{std::move(options), queue, std::move(audio), std::nullopt, {}, 0, 0, 0, false};
    std::thread(run, std::move(state)).detach();
    return handle;
}

RecorderResult<CaptureStatus> request_start(const RecorderHandle& recorder, const base::Uuid& id,
                                            const std::string& input_language, std::shared_ptr<void> speech_hold) {
    return recorder_ask<CaptureStatus>(recorder, [&](auto reply) {
        return StartRequest{id, input_language, std::move(speech_hold), std::move(reply)};
    });
}

RecorderResult<CaptureStatus> request_stop(const RecorderHandle& recorder) {
    return recorder_ask<CaptureStatus>(recorder, [](auto reply) { return StopRequest{std::move(reply)}; });
}

RecorderResult<CaptureStatus> confirm_drain(const RecorderHandle& recorder) {
    return recorder_ask<CaptureStatus>(recorder, [](auto reply) { return DrainRequest{std::move(reply)}; });
}

RecorderResult<CaptureStatus> request_resume(const RecorderHandle& recorder) {
    return recorder_ask<CaptureStatus>(recorder, [](auto reply) { return ResumeRequest{std::move(reply)}; });
}

std::optional<CaptureStatus> resting_status(const RecorderHandle& recorder) {
    if (!recorder.sender) return std::nullopt;
    auto& queue = *recorder.sender->queue;
    std::lock_guard guard(queue.mutex);
    if (queue.receiver_gone) return std::nullopt;
    return queue.resting;
}

RecorderResult<CaptureStatus> request_status(const RecorderHandle& recorder) {
    if (auto resting = resting_status(recorder)) return *resting;
    return recorder_ask<CaptureStatus>(recorder, [](auto reply) { return StatusRequest{std::move(reply)}; });
}

RecorderResult<std::optional<storage::Recording>> request_recording(const RecorderHandle& recorder,
                                                                    const base::Uuid& id) {
    return recorder_ask<std::optional<storage::Recording>>(
        recorder, [&](auto reply) { return SavedRecordingRequest{id, std::move(reply)}; });
}

RecorderResult<void> request_delete_audio(const RecorderHandle& recorder, const base::Uuid& id) {
    return recorder_ask<void>(recorder, [&](auto reply) { return DeleteAudioRequest{id, std::move(reply)}; });
}

RecorderResult<std::pair<storage::Recording, storage::PreparedAudio>> request_preview_snapshot(
    const RecorderHandle& recorder, const base::Uuid& id) {
    return recorder_ask<std::pair<storage::Recording, storage::PreparedAudio>>(
        recorder, [&](auto reply) { return PreviewRequest{id, std::move(reply)}; });
}

RecorderResult<microphone::MicrophoneList> request_microphones(const RecorderHandle& recorder) {
    return recorder_ask<microphone::MicrophoneList>(recorder,
                                                    [](auto reply) { return MicrophonesRequest{std::move(reply)}; });
}

RecorderResult<microphone::MicrophoneList> request_select_microphone(const RecorderHandle& recorder,
                                                                    std::optional<std::string> device_id) {
    return recorder_ask<microphone::MicrophoneList>(
        recorder, [&](auto reply) { return SelectMicrophoneRequest{std::move(device_id), std::move(reply)}; });
}

RecorderResult<microphone::MicrophoneList> request_prefer_built_in(const RecorderHandle& recorder, bool enabled) {
    return recorder_ask<microphone::MicrophoneList>(
        recorder, [&](auto reply) { return PreferBuiltInRequest{enabled, std::move(reply)}; });
}

}  // namespace shell::recorder
