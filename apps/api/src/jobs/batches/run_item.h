#pragma once
// One planned item of a historical batch, run: the plan checked against the world (the execution
// identity, the saved audio or the saved raw transcript and its metadata), an earlier identical
// result reused for cloud work, otherwise the work itself, answered as a new Version. Nothing is
// written here; the batch runner stores what comes back.
//
// The runner builds one VersionIndex per pass over the stored batches and hands it to every
// item it runs, so no item lists the stored batches again.
#include "api_error.h"
#include "base/uuid.h"
#include "cleanup/modes/records.h"
#include "jobs/batches/records.h"
#include "jobs/neighbours.h"
#include "providers/provider.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "vocabulary/records.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jobs::disk {
class JobAccess;
}
namespace jobs::runtime {
struct JobsRuntime;
}

namespace jobs::batches {

inline constexpr std::string_view identity_changed_message = "Model routing/prompt settings changed; create a new batch.";
inline constexpr std::string_view identity_changed_during_message =
    "Model settings changed during processing; result cannot be reused.";
inline constexpr std::string_view audio_changed_message = "Saved audio changed since planning; make a new plan.";
inline constexpr std::string_view storage_message =
    "Storage operation failed; check free space and data-directory permissions. Retained audio is not removed.";
inline constexpr std::string_view provider_missing_message = "Selected speech provider is unavailable.";
inline constexpr std::string_view recognition_busy_message = "Recognition busy; audio retained. Start a new batch when ready.";
inline constexpr std::string_view recognition_timeout_message = "Historical transcription timed out; audio retained.";
inline constexpr std::string_view two_sources_message = "Choose one saved raw version.";
inline constexpr std::string_view no_source_message = "Select a saved raw transcript.";
inline constexpr std::string_view version_unavailable_message = "Selected historical raw version is unavailable.";
inline constexpr std::string_view version_metadata_message = "Raw version metadata unavailable.";
inline constexpr std::string_view other_recording_message = "Source transcript belongs to another recording.";
inline constexpr std::string_view unsuccessful_source_message = "Select a successful saved raw transcript.";
inline constexpr std::string_view raw_text_changed_message = "Source raw text changed; make a new plan.";
inline constexpr std::string_view metadata_changed_message = "Source language or model metadata changed; make a new plan.";
inline constexpr std::string_view no_profile_message = "This cleanup batch has no saved mode; make a new plan.";

inline constexpr std::size_t audio_hash_piece = 65'536;
inline constexpr std::string_view fingerprint_stage = "kt113-stages-1";

// SHA-256 of the text's UTF-8 bytes, 64 lowercase hexadecimal digits.
std::string input_hash(std::string_view text);
// The identity a cleanup item's work is fingerprinted with: the execution identity and the
// source transcript's selection and languages.
nlohmann::json cleanup_identity(const nlohmann::json& execution, const providers::Transcript& source);
// SHA-256 (hex) of the compact document {identity, input, operation, options, profile, stage}.
api::Result<std::string> fingerprint(std::string_view input_hash, const PlanRequest& request,
                                     const nlohmann::json& identity);

// The succeeded versions of the stored batches, in listing order (batches as listed, items in
// order), found by fingerprint and by version id; each lookup answers the first match.
class VersionIndex {
public:
    static VersionIndex build(const std::vector<Batch>& batches);
    // A version produced during the pass, behind every version already held.
    void add(const Version& version);

    // The first version with this fingerprint.
    const Version* reusable(std::string_view fingerprint) const;
    // The first version with this id whose source is of `recording_id`.
    const Version* source_version(const base::Uuid& version_id, const base::Uuid& recording_id) const;

private:
    std::map<std::string, Version, std::less<>> by_fingerprint_;
    std::map<base::Uuid, std::vector<Version>> by_id_;
};

// What an item's run uses of the runtime, the job store and the mode store.
struct ItemServices {
    std::function<rt::Task<nlohmann::json>()> identity;  // the current execution identity; the process-wide one when empty
    std::shared_ptr<RecordingAudio> recordings;
    providers::ProviderList providers;
    std::shared_ptr<WorkCapacity> work;
    rt::Duration work_timeout = std::chrono::seconds(900);
    std::shared_ptr<disk::JobAccess> jobs;
    // The mode run of a cleanup item (profile, raw text, vocabulary): the processed text.
    std::function<rt::Task<api::Result<std::string>>(cleanup::modes::ModeProfile, std::string,
                                                     vocabulary::Vocabulary)>
        clean;
    UnixClock clock;  // unix_now_ms when empty
};

// What an opened runtime gives an item: its recordings, providers, work limits and work time
// limit, its job store, and the mode run of its mode store (opened on first use).
ItemServices services_of(std::shared_ptr<runtime::JobsRuntime> runtime);

// The raw transcript a cleanup item names, checked: a version of an earlier batch (through the
// pass's index) or a succeeded job of the same recording.
rt::Task<api::Result<providers::Transcript>> resolve_raw_source(const Source& source, const VersionIndex& index,
                                                                disk::JobAccess& jobs);

// The item at `item_index` (within the batch's items) run to a new Version.
rt::Task<api::Result<Version>> run_item(const ItemServices& services, const VersionIndex& index, const Batch& batch,
                                        std::size_t item_index);

}  // namespace jobs::batches
