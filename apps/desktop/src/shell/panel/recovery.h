#pragma once
// The panel's recovery: the records of every corrective step (State/panel-recovery.json with the
// latest, State/panel-diagnostics.json with the last 64), the visibility note that wakes the
// watchdog, the answer to a health check with its presentation sample, and the recreation of a
// panel window that has gone.
#include "shell/app.h"
#include "shell/panel/panel_state.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace shell::panel {

inline constexpr std::size_t history_limit = 64;

// Any thread; never fails towards the caller. The files are written in the order of the calls, on
// the blocking pool.
void record_outcome(App& app, std::string_view reason, bool accepted);

// The history after one more record: the old text as an array (anything else counts as empty),
// the oldest entries dropped so that with the new one at most 64 remain.
std::string append_history(std::string_view old_history, const RecoveryOutcome& outcome);
// Writes both files below `state_dir`; failures leave each file as its last complete write.
void write_outcome(const std::filesystem::path& state_dir, const RecoveryOutcome& outcome);

// The watchdog's bookkeeping of the wanted visibility at `now`: a gap of more than 5 s since the
// last cycle ends the running check; time the panel was meant to be visible with a check pending
// counts as unanswered. True when the wanted visibility changed.
bool note_seen(PanelHealth& health, Clock::time_point now, bool visible);
// Any thread: note_seen under the health lock, waking the watchdog when the visibility changed.
void note_visibility(App& app, bool visible);

// Main thread: the page answered the check `nonce`. The screen is sampled for the check's colour;
// for the pending check, seen clears the check and the escalation, missing marks the surface blank
// and keeps the check pending, undetermined ends the check. A change of the panel's degraded state
// is recorded; the page hears "tamble-panel-checked" in every case.
void answer_check(App& app, std::uint64_t nonce);
// Any thread: answer_check on the main loop (overlay_action's "alive").
void note_alive(App& app, std::uint64_t nonce);

// Main thread: builds the panel again when the window "overlay" is missing (never while quitting)
// and records "missing_window_recreate".
void recreate_overlay(App& app);

}  // namespace shell::panel
