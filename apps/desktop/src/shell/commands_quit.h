#pragma once
// The orderly quit. Every way of quitting enters begin_quit, which asks the main page to save what
// it holds (`tamble-quit`) and starts the quit task; the page answers quit_ready, or the task goes
// on without it 5 s later. Either runs the finishing steps below.
//
// Each quit request that starts a quit is one generation. The quit task and quit_ready act only
// for the generation they belong to, and the finishing steps run at most once per generation, so
// the task of an abandoned quit never finishes a newer one before its page answered, and the two
// can never decide one quit in opposite ways.
//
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
#include <cstdint>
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

inline constexpr std::chrono::seconds page_answer_wait{5};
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
    // X11 keeps no clipboard: what this program owns goes to the clipboard manager, if any, before
    // the program ends. Blocks (up to 3 s), so it runs on the blocking pool.
    std::function<void()> hand_over_clipboard;
    // The runtime's timer wait between worker checks; tests put a fake clock here.
    std::function<rt::Task<void>(rt::Duration)> sleep;
    // The quit task's wait for the page's answer; the runtime's timer unless a test holds it.
    std::function<rt::Task<void>(rt::Duration)> page_wait;

    // Set when a quit was abandoned because the recorder could not be reached.
    std::atomic<bool> recorder_missed{false};
};

enum class QuitEnd : std::uint8_t {
    exited,     // the program was asked to exit with 0
    abandoned,  // the recorder could not confirm its audio: the program runs on
    not_ours,   // another run already finished this generation, or it is not the current quit
};

// The finishing steps of quit `generation`; also what the quit task runs when the page does not
// answer in time. Without a registered Shell there is no generation to check and they always run.
rt::Task<QuitEnd> finish_quit(App& app, std::uint64_t generation);

// Registers quit_ready, request_quit_command and a QuitServices state.
void register_quit_commands(App& app);

}  // namespace shell::commands

namespace shell {

// The one entry of every quit: the first request marks the shell as quitting, sends `tamble-quit`
// to the main page and starts the quit task; a request while a quit is under way changes nothing.
// Without a registered Shell nothing is unsaved, and the program exits with 0 at once. Main thread.
void begin_quit(App& app);

// Waits for the page's answer, then runs the finishing steps for `generation` unless that quit
// has ended or been finished meanwhile. Started only by begin_quit; the outcome is for tests.
rt::Task<commands::QuitEnd> quit_task(App& app, std::uint64_t generation);

}  // namespace shell
