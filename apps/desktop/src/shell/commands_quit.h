#pragma once
// quit_ready: the finishing part of an orderly quit once the main page has saved what it holds.
// Audio ducking off, the native recorder asked whether everything it captured is on disk, the local
// speech model unloaded, then the program exits with 0. A recorder that reports unsaved audio
// abandons the quit and brings the main window forward.
//
// One change to the quit as first described: a recorder that cannot be reached at all abandons the
// first quit only. The next quit request then proceeds, so that a program whose recorder thread is
// gone can still quit normally instead of refusing forever.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "shell/app.h"
#include "shell/commands_results.h"

namespace desktop_settings {
class SpeechEngine;
}

namespace shell::commands {

inline constexpr std::chrono::milliseconds worker_poll_interval{50};
inline constexpr int worker_poll_limit = 100;

// What the finishing steps reach beyond the shell; registered as a state by register_commands and
// filled in by the subsystems that provide each part.
struct QuitServices {
    // The recorder's drain answer; blocks, so it runs on the blocking pool. Empty, or an error: the
    // recorder cannot be reached ("Native recorder is unavailable.").
    std::function<base::Expected<CaptureStatus, std::string>()> request_drain_status;
    // An abandoned quit: the recorder accepts starts again. Blocks, like the drain request.
    std::function<void()> request_resume;
    // The managed local speech engine while the local API's runtime state is open; nullptr otherwise.
    std::function<std::shared_ptr<desktop_settings::SpeechEngine>()> speech_engine;
    // The runtime's timer wait between worker checks; tests put a fake clock here.
    std::function<rt::Task<void>(rt::Duration)> sleep;

    // Set when a quit was abandoned because the recorder could not be reached.
    std::atomic<bool> recorder_missed{false};
};

// The finishing steps; also what the quit task runs when the page does not answer in time. True
// when the program was asked to exit, false when the quit was abandoned.
rt::Task<bool> finish_quit(App& app);

// Registers quit_ready and a QuitServices state (unless one is registered already).
void register_quit_commands(App& app);

}  // namespace shell::commands
