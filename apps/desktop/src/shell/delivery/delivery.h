#pragma once
// A finished dictation's way into the application it was spoken into: prepare_delivery chooses
// the text, deliver_transcript checks that the text belongs to a dictation of this run and pastes
// it on the delivery thread (`run_delivery`), then records the outcome. What later subsystems add
// (preferences, the mode store, the context worker, the overlay) reaches it through
// `DeliveryServices`; an empty member means that subsystem is not there yet.
#include "base/result.h"
#include "base/uuid.h"
#include "cleanup/modes/captured.h"
#include "jobs/records.h"
#include "json_records/descriptor.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "providers/records.h"
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/commands_args.h"
#include "shell/delivery/paste.h"
#include "shell/delivery/targets.h"
#include "vocabulary/storage.h"

#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::delivery {

// The three preferences a delivery reads, with their defaults.
struct DeliveryPreferences {
    std::string paste_into = "stop";  // "stop": the window in front at the stop; else at the start
    bool preserve_clipboard = false;
    bool private_clipboard = false;
};

// The job's mode state as the delivery needs it.
struct ModeOutcome {
    bool bound = false;            // the recording was made with a mode
    bool attempt = false;          // a processing record exists
    bool command_kind = false;     // its mode edits a selection in the target
    std::optional<std::string> succeeded_text;  // the attempt succeeded with this text
};

// The text to deliver for a job: the mode store's record.
using PreparedDelivery = cleanup::modes::captured::PreparedDelivery;

struct DeliveryReceiptFacts {
    bool copied = false;
    bool pasted = false;
    std::optional<std::uint64_t> stop_to_delivery_ms;
    std::optional<std::string> app;
};

struct DeliveryServices {
    // The clipboard owner; none: "Clipboard owner unavailable.".
    std::shared_ptr<platform::clipboard::Clipboard> clipboard;
    std::shared_ptr<platform::accessibility::Accessibility> accessibility;
    std::function<DeliveryPreferences()> preferences = [] { return DeliveryPreferences{}; };
    // The mode store. read_outcome empty: every job is unbound; prepare empty: the job's own
    // transcript; record_delivery empty: no receipt.
    std::function<rt::Task<base::Expected<ModeOutcome, std::string>>(App&, base::Uuid job)> read_outcome;
    std::function<rt::Task<base::Expected<PreparedDelivery, std::string>>(App&, base::Uuid job)> prepare;
    std::function<rt::Task<void>(App&, base::Uuid job, DeliveryReceiptFacts)> record_delivery;
    // The context worker: whether the selection captured for the session is still the target's
    // (it waits at most 3 s; empty: false), and dropping what it keeps for the session.
    std::function<bool(App&, const std::string& session_id)> check_selection;
    std::function<void(App&, const std::string& session_id)> forget_capture;
    // Queued to the main thread after a paste: the overlay panel above the target again.
    std::function<void(App&)> restore_topmost_order;
    std::function<std::vector<std::filesystem::path>()> desktop_dirs = [] {
        return platform::target::desktop_entry_dirs();
    };
    // The jobs; empty: the process-wide runtime.
    std::function<rt::Task<base::Expected<jobs::Job, std::string>>(base::Uuid job)> load_job;
    // The user's dictionary, whose enabled hints a delivery counts; empty: the process-wide one.
    vocabulary::storage::VocabularyHandle dictionary;
    // How long prepare_delivery waits for the preparation.
    std::chrono::milliseconds preparation_limit = std::chrono::seconds(930);
    // The one thread deliveries wait on: a paste may wait 900 s for keys, which must not pin a
    // thread of the blocking pool.
    std::shared_ptr<asio::thread_pool> thread = std::make_shared<asio::thread_pool>(1);
};

// Fills read_outcome, prepare and record_delivery with the mode store of the process-wide runtime
// (the local API's captured-context operations and receipt record, in process).
void use_mode_store(DeliveryServices& services);

// The registered services, or none before install_delivery.
std::shared_ptr<DeliveryServices> delivery_services(App& app);
void install_delivery(App& app, std::shared_ptr<DeliveryServices> services);

// One delivery, moved in by deliver_transcript.
struct DeliveryRun {
    App* app = nullptr;
    std::optional<DeliveryTarget> target;
    std::string text;
    std::string session_id;
    base::Uuid recording_id;
    std::uint64_t stamp = 0;
    bool replaces_selection = false;
};

// The paste with the six checks tied to the shell's state, then State/last-delivery.json and the
// "Copied" notice. Blocking: on the delivery thread.
base::Expected<DeliveryOutcome, std::string> run_delivery(DeliveryRun run);

// The checks of one delivery, answered from the shell's state.
PasteChecks delivery_checks(const DeliveryRun& run);

inline constexpr std::string_view unusable_text_message = "No usable transcript to copy.";
inline constexpr std::string_view invalid_session_message = "Invalid completed session.";
inline constexpr std::string_view invalid_job_message = "Invalid completed job.";
inline constexpr std::string_view mode_pending_message = "Mode processing has not completed. Original text is retained.";
inline constexpr std::string_view mode_mismatch_message =
    "Mode processing did not produce this result. Copy the saved original or retry processing.";
inline constexpr std::string_view jobs_unavailable_message = "Saved jobs unavailable. Copy the transcript from history.";
inline constexpr std::string_view job_unavailable_message =
    "The completed job is unavailable. Copy the transcript from history.";
inline constexpr std::string_view not_this_dictation_message =
    "This text does not belong to that dictation. Copy it from history.";
inline constexpr std::string_view not_this_run_message =
    "Only a dictation recorded since Velloran Sorvane started is inserted automatically. Copy it from history.";
inline constexpr std::string_view already_delivered_message = "Already delivered.";
inline constexpr std::string_view owner_unavailable_message = "Clipboard owner unavailable.";
inline constexpr std::string_view delivery_unavailable_message =
    "Text delivery unavailable. Copy the saved transcript from history.";
inline constexpr std::string_view preparation_timeout_message =
    "Mode processing did not finish. The original transcript is saved.";
inline constexpr std::string_view transcription_incomplete_message = "Transcription has not completed.";
inline constexpr std::size_t delivery_text_limit = 4'194'304;

// Empty, white space only (Unicode), over 4 MiB, or holding a NUL.
bool usable_delivery_text(std::string_view text);

// The title of the notice after a delivery whose mode polishing had trouble.
std::string_view result_notice_title(bool original_used, bool pasted);

// deliver_transcript and prepare_delivery.
void register_delivery_commands(CommandTable& table);

}  // namespace shell::delivery


