#pragma once
// Mode previews: a mode, saved or not, tried once on a passage or on a completed job's transcript
// through the pipeline of real runs, under a deadline of its own. Nothing is stored; the saved
// modes, the jobs and the learned vocabulary are only read. Two previews run at a time.
#include "api_error.h"
#include "cleanup/modes/diagnostics.h"
#include "cleanup/modes/processing.h"
#include "cleanup/modes/records.h"
#include "cleanup/modes/store.h"
#include "runtime/task.h"
#include "vocabulary/records.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cleanup::modes::preview {

inline constexpr std::size_t passage_limit_bytes = 20'000;
inline constexpr std::chrono::milliseconds other_kinds_duration{120'000};

inline constexpr std::string_view busy_message = "A mode preview is already running. Try again shortly.";
inline constexpr std::string_view timed_out_message = "Mode preview timed out. Your settings were not changed.";
inline constexpr std::string_view completed_message = "Choose a completed transcript.";
inline constexpr std::string_view passage_message = "Try a passage between 1 and 20,000 UTF-8 bytes.";

// How long a preview of `profile` may run: a Super mode the budget of a final Super run (with the
// fallback wait of the model order), any other kind 120 s.
std::chrono::milliseconds preview_duration(const ModeProfile& profile, provider::LatencyTable& latency);

// The processing of the preview's record against its deadline, its notes in `scope`; past the
// deadline, "Mode preview timed out. Your settings were not changed." (invalid_request, not
// retryable). The pipeline's own errors come through unchanged.
rt::Task<api::Result<std::string>> run_preview(ProcessingAttempt request, vocabulary::Vocabulary vocabulary,
                                               processing::Models models, diagnostics::Handle scope);

// The whole preview: a permit taken without waiting, the profile and context checked, the passage
// (the job's raw transcript when a job is named) bounded, the glossary as sent or built from the
// job's hints and the learned mishearings, then the run with its record's time.
rt::Task<api::Result<PreviewResult>> preview(std::shared_ptr<store::ModeStore> store, PreviewRequest request);

}  // namespace cleanup::modes::preview
