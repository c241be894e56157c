#pragma once
// Lowering other programs' audio while the user records, and putting it back. One long-lived
// thread owns the sound-server work; requests reach it through a latest-wins mailbox, so the GTK
// main loop never waits on the server. Every volume is written to a recovery file before it is
// lowered, so that a run killed while ducked is mended at the next start.
#include "platform/audio.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shell::audio {

inline constexpr double ducked_fraction = 0.2;
inline constexpr double volume_tolerance = 0.0001;
inline constexpr std::chrono::milliseconds ducking_pass_interval{250};

// The recovery file: per stream key, its previous and its ducked volume.
using DuckingRecovery = std::map<std::string, std::vector<double>>;

struct DuckedStream {
    double previous = 0;
    double ducked = 0;
};

// What the ducking thread keeps between passes.
struct DuckingState {
    std::filesystem::path recovery_path;
    std::map<std::string, DuckedStream> ducked;
    std::map<std::string, DuckedStream> pending;  // left by an earlier run, restored first
    bool wish = false;
};

// The recovery file's entries; a missing, unreadable or malformed file gives none.
std::map<std::string, DuckedStream> read_ducking_recovery(const std::filesystem::path& path);

// One pass with the current wish: the earlier run's entries first, then duck or restore.
void run_ducking_pass(DuckingState& state, platform::audio::AudioSystem& sound);
// Puts back every stream still at its ducked volume (a volume changed meanwhile is left alone).
void restore_ducked(DuckingState& state, platform::audio::AudioSystem& sound);

// The ducking thread and its mailbox; made by spawn_ducking_thread.
class Ducking {
public:
    Ducking(std::shared_ptr<platform::audio::AudioSystem> sound, std::filesystem::path recovery_path);
    ~Ducking();
    Ducking(const Ducking&) = delete;
    Ducking& operator=(const Ducking&) = delete;

private:
    friend void set_ducking(Ducking&, bool);
    friend std::future<void> set_ducking_acknowledged(Ducking&, bool);
    void post(bool active, std::optional<std::promise<void>> ack);
    void serve();

    std::shared_ptr<platform::audio::AudioSystem> sound_;
    DuckingState state_;
    std::mutex mutex_;  // guards the mailbox below; never held across a call to the server
    std::condition_variable wake_;
    bool has_request_ = false;
    bool wish_ = false;
    bool closed_ = false;
    std::vector<std::promise<void>> acks_;
    std::thread thread_;  // last: starts once the members above exist
};

// Starts the thread; it reads the recovery file first. Destroying the handle ends the thread after
// it restored what it lowered (unless an earlier run's entries still wait) and joins it, which may
// wait on the server: the quit path awaits set_ducking_acknowledged(false) off the main loop first.
std::unique_ptr<Ducking> spawn_ducking_thread(std::shared_ptr<platform::audio::AudioSystem> sound,
                                              std::filesystem::path recovery_path);

// Never waits: the newest wish replaces one the thread has not taken yet.
void set_ducking(Ducking& ducking, bool active);
// As set_ducking, and the future is ready once a pass with this wish (or a newer one) ran. The quit
// path waits on it off the main loop.
std::future<void> set_ducking_acknowledged(Ducking& ducking, bool active);

// The cue tones, played one after another by one long-lived thread.
class CueWorker {
public:
    explicit CueWorker(std::shared_ptr<platform::audio::AudioSystem> sound);
    ~CueWorker();
    CueWorker(const CueWorker&) = delete;
    CueWorker& operator=(const CueWorker&) = delete;

private:
    friend void cue_beep(CueWorker&, bool);
    friend std::future<void> cue_flushed(CueWorker&);
    struct Job {
        bool capturing = false;
        std::optional<std::promise<void>> flushed;  // a marker, no tone
    };
    void serve();

    std::shared_ptr<platform::audio::AudioSystem> sound_;
    std::mutex mutex_;  // guards the queue
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool closed_ = false;
    std::thread thread_;
};
std::unique_ptr<CueWorker> spawn_cue_worker(std::shared_ptr<platform::audio::AudioSystem> sound);
// Never waits: 880 Hz when capture has just started, 660 Hz when it stopped.
void cue_beep(CueWorker& worker, bool capturing);
// Ready once every cue asked before it was played.
std::future<void> cue_flushed(CueWorker& worker);

}  // namespace shell::audio
