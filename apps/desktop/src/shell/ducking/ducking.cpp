#include "shell/ducking/ducking.h"

#include "json_records/records.h"
#include "platform/files.h"
#include "shell/capture/atomic_json.h"

#include <cmath>
#include <system_error>
#include <utility>

namespace shell::audio {
namespace {

bool ducking_volumes_equal(double a, double b) { return std::fabs(a - b) < volume_tolerance; }

// Writes the entries, or deletes the file when none remain; false when the write failed.
bool save_ducking_entries(const std::filesystem::path& path, const std::map<std::string, DuckedStream>& entries) {
    if (entries.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return true;
    }
    DuckingRecovery record;
    for (const auto& [key, entry] : entries) record[key] = {entry.previous, entry.ducked};
    return static_cast<bool>(storage::write_json_atomic(path, record));
}

void run_pending_ducking_pass(DuckingState& state, platform::audio::AudioSystem& sound) {
    auto streams = sound.sink_inputs();
    if (!streams) return;
    std::map<std::string, DuckedStream> still_pending;
    for (const auto& stream : *streams) {
        auto found = state.pending.find(stream.key);
        if (found == state.pending.end()) continue;
        auto volume = sound.sink_input_volume(stream.key);
        if (!volume) continue;
        if (!ducking_volumes_equal(*volume, found->second.ducked)) continue;  // changed since: left alone
        if (!sound.set_sink_input_volume(stream.key, static_cast<float>(found->second.previous)))
            still_pending.insert(*found);
    }
    state.pending = std::move(still_pending);
    save_ducking_entries(state.recovery_path, state.pending);
}

void duck_other_streams(DuckingState& state, platform::audio::AudioSystem& sound) {
    auto streams = sound.sink_inputs();
    if (!streams) return;
    for (const auto& stream : *streams) {
        if (state.ducked.contains(stream.key)) continue;
        auto volume = sound.sink_input_volume(stream.key);
        if (!volume) continue;
        DuckedStream entry{*volume, *volume * ducked_fraction};
        state.ducked[stream.key] = entry;
        // Written down before it is lowered, so that a crash leaves the way back.
        if (!save_ducking_entries(state.recovery_path, state.ducked)) {
            state.ducked.erase(stream.key);
            continue;
        }
        if (!sound.set_sink_input_volume(stream.key, static_cast<float>(entry.ducked))) state.ducked.erase(stream.key);
    }
}

}  // namespace

std::map<std::string, DuckedStream> read_ducking_recovery(const std::filesystem::path& path) {
    auto bytes = platform::files::read_file(path);
    if (!bytes) return {};
    auto record = json_records::read_bytes<DuckingRecovery>(*bytes);
    if (!record) return {};
    std::map<std::string, DuckedStream> entries;
    for (const auto& [key, pair] : *record) {
        if (pair.size() != 2) return {};
        entries[key] = DuckedStream{pair[0], pair[1]};
    }
    return entries;
}

void restore_ducked(DuckingState& state, platform::audio::AudioSystem& sound) {
    for (auto it = state.ducked.begin(); it != state.ducked.end();) {
        auto volume = sound.sink_input_volume(it->first);
        bool keep = false;
        if (volume && ducking_volumes_equal(*volume, it->second.ducked))
            keep = !sound.set_sink_input_volume(it->first, static_cast<float>(it->second.previous));
        // A volume the user or the program changed while ducked is theirs now.
        it = keep ? std::next(it) : state.ducked.erase(it);
    }
    save_ducking_entries(state.recovery_path, state.ducked);
}

void run_ducking_pass(DuckingState& state, platform::audio::AudioSystem& sound) {
    if (!state.pending.empty()) {
        run_pending_ducking_pass(state, sound);
        // Nothing new is lowered while an earlier run's volumes are not yet back.
        if (!state.pending.empty()) return;
    }
    if (state.wish)
        duck_other_streams(state, sound);
    else
        restore_ducked(state, sound);
}

Ducking::Ducking(std::shared_ptr<platform::audio::AudioSystem> sound, std::filesystem::path recovery_path)
    : sound_(std::move(sound)), state_{std::move(recovery_path), {}, {}, false}, thread_([this] { serve(); }) {}

Ducking::~Ducking() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Ducking::post(bool active, std::optional<std::promise<void>> ack) {
    {
        std::lock_guard guard(mutex_);
        wish_ = active;
        has_request_ = true;
        if (ack) acks_.push_back(std::move(*ack));
    }
    wake_.notify_one();
}

void Ducking::serve() {
    bool loaded = false;
    // Once a pass has restored everything and removed the recovery file, with no wish to duck and
    // no earlier run's entries waiting, another pass would find nothing to do: only this thread
    // writes the file. The thread then sleeps until a request comes, instead of every 250 ms.
    bool at_rest = false;
    for (;;) {
        std::vector<std::promise<void>> answered;
        bool closing = false;
        {
            std::unique_lock lock(mutex_);
            const auto asked = [this] { return has_request_ || closed_; };
            if (at_rest)
                wake_.wait(lock, asked);
            else
                wake_.wait_for(lock, ducking_pass_interval, asked);
            if (has_request_) state_.wish = wish_;
            has_request_ = false;
            answered = std::exchange(acks_, {});
            closing = closed_;
        }
        if (!loaded) {
            state_.pending = read_ducking_recovery(state_.recovery_path);
            loaded = true;
        }
        if (closing) {
            // An earlier run's entries stay in the file for the next start.
            if (state_.pending.empty()) restore_ducked(state_, *sound_);
            for (auto& ack : answered) ack.set_value();
            return;
        }
        run_ducking_pass(state_, *sound_);
        std::error_code ignored;
        at_rest = !state_.wish && state_.ducked.empty() && state_.pending.empty() &&
                  !std::filesystem::exists(state_.recovery_path, ignored);
        for (auto& ack : answered) ack.set_value();
    }
}

std::unique_ptr<Ducking> spawn_ducking_thread(std::shared_ptr<platform::audio::AudioSystem> sound,
                                              std::filesystem::path recovery_path) {
    return std::make_unique<Ducking>(std::move(sound), std::move(recovery_path));
}

void set_ducking(Ducking& ducking, bool active) { ducking.post(active, std::nullopt); }

std::future<void> set_ducking_acknowledged(Ducking& ducking, bool active) {
    std::promise<void> ack;
    auto done = ack.get_future();
    ducking.post(active, std::move(ack));
    return done;
}

CueWorker::CueWorker(std::shared_ptr<platform::audio::AudioSystem> sound)
    : sound_(std::move(sound)), thread_([this] { serve(); }) {}

CueWorker::~CueWorker() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void CueWorker::serve() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || closed_; });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        if (job.flushed) {
            job.flushed->set_value();
            continue;
        }
        // A cue that cannot be played is only a missing sound.
        (void)sound_->play_tone(job.capturing ? platform::audio::cue_start_hz : platform::audio::cue_stop_hz,
                                platform::audio::cue_duration_ms);
    }
}

std::unique_ptr<CueWorker> spawn_cue_worker(std::shared_ptr<platform::audio::AudioSystem> sound) {
    return std::make_unique<CueWorker>(std::move(sound));
}

void cue_beep(CueWorker& worker, bool capturing) {
    {
        std::lock_guard guard(worker.mutex_);
        worker.queue_.push_back(CueWorker::Job{capturing, std::nullopt});
    }
    worker.wake_.notify_one();
}

std::future<void> cue_flushed(CueWorker& worker) {
    std::promise<void> flushed;
    auto done = flushed.get_future();
    {
        std::lock_guard guard(worker.mutex_);
        worker.queue_.push_back(CueWorker::Job{false, std::move(flushed)});
    }
    worker.wake_.notify_one();
    return done;
}

}  // namespace shell::audio
