#pragma once
// The program's ducking and cue threads and what recording activity asks of them.
#include "platform/audio.h"
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/ducking/ducking.h"

#include <chrono>
#include <memory>

namespace shell::audio {

inline constexpr std::chrono::seconds restore_wait_limit{2};

// Registered as a state by the setup step's hooks; either may be missing.
struct AudioWorkers {
    std::unique_ptr<Ducking> ducking;
    std::unique_ptr<CueWorker> cue;
};

// Recording activity: other programs are ducked while recording with `duck_audio` on and restored
// otherwise; the cue sounds when allowed and `sounds` is on. Never waits, so the main loop may call it.
void notify_worker_and_tray(App& app, bool recording, bool cue_allowed);

// Restores other programs' audio and waits, off the executors and at most 2 s, until the ducking
// thread has done so; the quit path awaits it before the program ends.
rt::Task<void> restore_before_quit(App& app);

// The setup hooks that start both threads, each on its own sound-server connection, and the
// activity hook above.
void install_audio_hooks(SubsystemHooks& hooks, platform::audio::Connector connect);

}  // namespace shell::audio
