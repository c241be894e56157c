#pragma once
// How the pages learn how the dictation stands. Two tasks push events to them:
// - the job-status relay forwards every job change the job store announces to the main page
//   (`tamble-job-status`);
// - the status relay runs a cycle every 100 ms: the recorder's capture status to the main page
//   (`tamble-capture-status`) while a capture runs and once when it changed, the job the main page
//   reports as queued or transcribing again (`tamble-job-status`), a shown overlay panel moved to
//   the pointer's monitor, and every fifth cycle the speech worker's state and the chosen model's
//   weights to the overlay (`tamble-model`) when they changed, else every 5 s.
// The status relay pauses while a quit is under way and goes on when the quit is abandoned; it
// ends only with the process. The recorder is asked off the executors, one request at a time, and
// a cycle waits for its answer only so long: a recorder that is busy or stuck costs that cycle its
// capture status, never the other steps.
#include "base/result.h"
#include "base/uuid.h"
#include "jobs/events.h"
#include "platform/shell.h"
#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "shell/capture/status.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {
struct App;
}

namespace shell::relay {

inline constexpr std::chrono::milliseconds status_cycle{100};
inline constexpr std::chrono::milliseconds recorder_answer_bound{250};
inline constexpr unsigned model_state_cycles = 5;
// An unchanged model state goes to the overlay again every this many of its rounds (5 s).
inline constexpr unsigned model_state_repeat = 10;

// What the status relay reads.
struct StatusSources {
    // The recorder's status; blocks until the recorder answers, so it runs on the blocking pool.
    std::function<base::Expected<recorder::CaptureStatus, std::string>()> capture_status;
    // The status of a recorder at rest (no live capture, no request waiting), read without
    // blocking; none otherwise, and then capture_status asks. Empty: always ask.
    std::function<std::optional<recorder::CaptureStatus>()> capture_at_rest;
    // The job's record as compact JSON; nothing when the local API cannot give it.
    std::function<rt::Task<std::optional<std::string>>(base::Uuid)> job_record;
    // The `tamble-model` payload; nothing while the settings state is unavailable.
    std::function<rt::Task<std::optional<std::string>>()> model_state;
    // The runtime's timer when empty.
    std::function<rt::Task<void>(std::chrono::steady_clock::duration)> sleep;
    std::chrono::steady_clock::duration recorder_bound = recorder_answer_bound;
};

// Forwards each announced job to "main"; a receiver that fell behind skips what it missed. Ends
// when the broadcast closes.
rt::Task<void> relay_job_status(App& app, rt::BroadcastRing<jobs::disk::JobSnapshot>::Receiver changes);

// The status relay's cycles, until the runtime ends.
rt::Task<void> relay_status_events(App& app, StatusSources sources);

// The job id of a main-page session snapshot that waits for its job ("queued" or "transcribing"
// with a UUID `job_id`); nothing for any other snapshot.
std::optional<base::Uuid> awaited_job(const std::string& snapshot_json);

// Whether the pointer is on another monitor than the overlay panel (the one holding the panel's
// centre) and not over the panel. False when the pointer, the panel or the pointer's monitor is
// unknown.
bool pointer_left_panel_monitor(std::optional<platform::shell::Point> pointer, std::optional<platform::shell::Rect> panel,
                                const std::vector<platform::shell::Monitor>& monitors);

// The program's sources: the shell's recorder, the local API's job store and settings state.
StatusSources program_status_sources(App& app);

// Fills the relay_job_status hook (subscribes to the job store of the opened local API, "ring"
// failure when it cannot be had) and the relay_status_events hook.
void install_status_relay(App& app);

}  // namespace shell::relay
