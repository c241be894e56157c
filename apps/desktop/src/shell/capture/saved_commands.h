#pragma once
// The page commands over saved recordings: capture_list and capture_get read both stores (the
// desktop capture store through the recorder thread, and the local API's recording store),
// capture_import hands a finished recording to the API's store, capture_delete removes it from
// both and, unless the recording has jobs and its attempt went on, its captured context;
// saved_attempts lists the job store's records by recording, for the page to restore its attempts.
//
// Recorder requests wait for the recorder thread, so they run on the runtime's blocking pool and
// never on an executor. Import and delete hold the shell's maintenance lock to their end: the
// import waits for it, the delete only tries it.
#include "jobs/records.h"
#include "jobs/runtime.h"
#include "shell/app.h"

#include <string>
#include <string_view>
#include <vector>

namespace shell::capture {

inline constexpr std::string_view saved_recordings_unavailable_message = "Saved recordings unavailable.";
inline constexpr std::string_view saved_audio_unavailable_message = "Saved audio unavailable.";
inline constexpr std::string_view restore_saved_audio_message = "Could not restore saved audio.";
inline constexpr std::string_view maintenance_busy_message =
    "Recording or history maintenance is in progress. Try again shortly.";
inline constexpr std::string_view delete_active_jobs_message = "Could not delete audio; wait for active jobs to finish.";
inline constexpr std::string_view storage_full_text = "storage_full";
inline constexpr std::string_view saved_attempts_unavailable_message = "Saved attempts unavailable.";
inline constexpr std::string_view restore_saved_attempts_message = "Could not restore saved attempts.";

// The saved attempts of the job store's records, given in its listing order: one JSON object per
// recording, in recording-id byte order, with "id", "request" and "job" of its last record and
// "history", the recording's earlier records in listing order.
std::string saved_attempts_json(const std::vector<jobs::Job>& listed);

// How these commands reach the local API's runtime. Without it registered in the app's state they
// use the process-wide one (JobsRuntime::shared); tests register a runtime of their own folder.
struct SavedCaptureRuntime {
    jobs::runtime::Getter open;
};

// capture_list, capture_get, capture_import, capture_delete and saved_attempts.
void register_saved_capture_commands(CommandTable& table);

}  // namespace shell::capture
