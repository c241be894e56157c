#pragma once
// The commands of a live capture: capture_start, capture_status, capture_stop, the live preview
// (capture_preview_start and its task) and capture_preview, with the early final recognition that a
// stop hands the live preview over to.
//
// Every recorder request blocks until the recorder thread answers, so each runs on the runtime's
// blocking pool; the executors never wait on the recorder.
#include "base/uuid.h"
#include "jobs/records.h"
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/capture/recorder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace shell::capture {

inline constexpr std::string_view start_maintenance_busy_message =
    "History maintenance is in progress. Try recording again shortly.";
inline constexpr std::string_view history_reloading_message =
    "History cleanup is finishing. Try recording again after the app reloads.";
inline constexpr std::string_view capture_disabled_message = "Capture is disabled during a probe or shutdown.";
inline constexpr std::string_view recorder_task_failed_message = "Recorder unavailable.";
inline constexpr std::string_view preview_needs_local_message = "Preview requires a local model.";
inline constexpr std::string_view capture_not_active_message = "Capture is no longer active.";

inline constexpr std::chrono::milliseconds preview_pass_interval{50};
inline constexpr std::uint64_t preview_min_prepared_bytes = 16'000;

// How capture_start takes the local speech engine's recording hold (model changes wait while a
// recording holds it). Without it registered, from the process-wide settings state; tests bring
// their own.
struct LiveCaptureServices {
    std::function<rt::Task<std::shared_ptr<void>>()> speech_hold;
};

void register_live_capture_commands(CommandTable& table);

// One live preview per recording, until the recorder no longer captures it.
rt::Task<void> live_preview(App& app, recorder::RecorderHandle recorder, jobs::TranscriptionOptions options,
                            base::Uuid id);
// The final recognition of a stopped recording that had a live preview, before its job exists.
rt::Task<void> final_ahead(recorder::RecorderHandle recorder, base::Uuid id, jobs::TranscriptionOptions options);

}  // namespace shell::capture
