#pragma once
// Historical re-processing of saved transcripts: the execution identity a batch is planned and run
// under (the custom text-model routing and the built-in prompts' version), and the cleanup of one
// saved raw transcript with a Regular or Super mode under a deadline of its own.
#include "api_error.h"
#include "cleanup/custom.h"
#include "cleanup/modes/records.h"
#include "cleanup/modes/store.h"
#include "cleanup/provider.h"
#include "runtime/task.h"
#include "vocabulary/records.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::modes::historical {

inline constexpr std::string_view command_mode_message =
    "Historical cleanup supports Regular or Super modes; choose an explicit cleanup mode.";
inline constexpr std::string_view learning_unavailable_message =
    "Learned vocabulary is unavailable; nothing saved was intentionally removed.";
inline constexpr std::string_view timed_out_message =
    "Historical cleanup timed out; the original raw transcript remains saved.";

// {"custom_models":[…],"prompt_version":5}: one object per custom model in list order (its six
// members), and the built-in prompts' version. No time, id or counter.
nlohmann::json execution_identity(const std::vector<custom::CustomModel>& models);
// The same over a copy of the store's list, taken under its shared lock.
nlohmann::json execution_identity(const custom::CustomModelStore& store);
// The same over the process-wide custom-model store.
rt::Task<nlohmann::json> execution_identity();

// Structural equality: same JSON kinds (an unsigned 5 is not 5.0), equal strings and numbers,
// arrays in order, objects by member name.
bool same_identity(const nlohmann::json& stored, const nlohmann::json& current);

// How long a historical cleanup may run: the larger of the fallback start delay plus 2 s (when
// the profile races a fallback) and the polishing wait.
std::chrono::milliseconds cleanup_deadline(const ModeProfile& profile, provider::LatencyTable& latency);

// The attempt a historical cleanup runs with: it belongs to no job (a zero job id), carries no
// context, and has the raw text as its input.
ProcessingAttempt historical_attempt(const ModeProfile& profile, std::string raw_text, Glossary glossary,
                                     std::uint64_t now_ms);

// Runs `raw_text` through the store's processing pipeline with a copy of `profile` (validated,
// never changed; a Command mode is refused), the batch's vocabulary and the learned mishearings,
// under cleanup_deadline. Nothing is written.
rt::Task<api::Result<std::string>> run_cleanup(std::shared_ptr<store::ModeStore> store, ModeProfile profile,
                                               std::string raw_text, vocabulary::Vocabulary vocabulary);

}  // namespace cleanup::modes::historical
