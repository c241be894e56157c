#pragma once
// The recorder steps of storage clearing and history deletion. Each one asks the recorder thread
// once per recording and waits for every answer, so it blocks: run it on the blocking pool
// (recorder::off_executor), never on an executor or the main loop.
#include "base/result.h"
#include "base/uuid.h"
#include "shell/capture/recorder.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace shell {

// What history deletion says when the recorder refused to remove some audio; its own sentence
// replaces the recorder's.
inline constexpr const char* history_audio_not_removed_message =
    "Some history was deleted, but local audio could not be removed. Retry deletion.";
// What history deletion says when its audio step never came back (the pool lost it or it failed).
inline constexpr const char* history_audio_cleanup_failed_message =
    "Some history was deleted, but local audio cleanup failed. Retry deletion.";

// One entry chosen for history deletion; only its recording matters to the audio step.
struct HistoryAudioEntry {
    base::Uuid recording_id;
};

// Deletes the audio of each entry in order and gives how many were counted: every one when
// `not_counted` is empty, else those whose id it does not hold. The first refusal ends the step with
// history_audio_not_removed_message; what was deleted before it stays deleted.
base::Expected<std::size_t, std::string> delete_history_audio(const recorder::RecorderHandle& recorder,
                                                              const std::vector<HistoryAudioEntry>& entries,
                                                              const std::set<base::Uuid>& not_counted);

}  // namespace shell

namespace shell::storage_controls {

// Deletes the saved audio of each id in order; ids the recorder does not know are skipped. The first
// error sentence of the recorder ends the step unchanged, and the ids after it are left alone.
base::Expected<void, std::string> delete_saved_audio(const recorder::RecorderHandle& recorder,
                                                     const std::vector<base::Uuid>& ids);

}  // namespace shell::storage_controls
