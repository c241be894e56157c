#include "cleanup/modes/store.h"

#include "cleanup/modes/processing.h"

#include "base/time.h"
#include "cleanup/modes/captured.h"
#include "cleanup/modes/retention.h"
#include "cleanup/modes/draft_runs.h"
#include "jobs/disk.h"
#include "json_records/records.h"
#include "json_records/value_tree.h"
#include "latency/record.h"
#include "latency/trace.h"
#include "limits/storage.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "vocabulary/processing.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <tuple>

namespace cleanup::modes {

std::vector<bool> profile_readiness(const std::vector<ModeProfile>& profiles, const std::vector<TextModelChoice>& models) {
    std::vector<bool> ready;
    ready.reserve(profiles.size());
    for (const auto& profile : profiles) {
        if (profile.kind == ModeKind::regular) {
            ready.push_back(true);
            continue;
        }
        const bool found = profile.text_model && std::any_of(models.begin(), models.end(), [&](const TextModelChoice& m) {
                               return m.configured && m.selection == *profile.text_model;
                           });
        ready.push_back(found);
    }
    return ready;
}

rt::Task<std::vector<bool>> profile_readiness(std::vector<ModeProfile> profiles) {
    const auto models = co_await provider::list_text_models();
    co_return profile_readiness(profiles, models);
}

}  // namespace cleanup::modes

namespace cleanup::modes::store {
namespace {

namespace fs = std::filesystem;
namespace disk = recordings::disk;
namespace files = platform::files;
using api::ApiError;
using api::ErrorCode;

constexpr std::uint64_t max_revision = std::numeric_limits<std::uint64_t>::max();

ApiError invalid(std::string_view message) { return ApiError::make(ErrorCode::invalid_request, std::string(message), false); }
ApiError conflict(std::string_view message) {
    return ApiError::make(ErrorCode::idempotency_conflict, std::string(message), false);
}
ApiError mode_storage() { return ApiError::make(ErrorCode::storage_failed, std::string(mode_storage_message), true); }

// ---- texts ------------------------------------------------------------------------------------

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text holds only Unicode white space (an undecodable byte is not white space).
bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        std::size_t length = 1;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            length = 4;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!is_white(c)) return false;
        i += length;
    }
    return true;
}

bool is_stable_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::uint64_t now_ms(const ModeStore& store) { return store.clock ? store.clock() : base::unix_now_ms(); }

// ---- files ------------------------------------------------------------------------------------

// Moves an unreadable file aside and logs it once; a file that cannot be moved is logged too and
// stays where it is.
rt::Task<void> set_aside(const ModeStore& store, fs::path file, std::string_view what) {
    auto move = [file] { return disk::set_aside_corrupt(file); };
    auto moved = co_await rt::blocking(std::move(move));
    std::string message(what);
    if (!moved) message += " (could not be moved aside)";
    if (store.log) store.log(jobs::LogLevel::warning, log_target, message);
}

struct SettingsFlags {
    bool missing_speaking = false;
    bool missing_fast = false;
};

SettingsFlags upgrade_flags(const nlohmann::json& value) {
    SettingsFlags flags;
    if (!value.is_object()) return flags;
    const auto profiles = value.find("profiles");
    if (profiles == value.end() || !profiles->is_array()) return flags;
    for (const auto& entry : *profiles) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != "super") continue;
        if (!entry.contains("process_while_speaking")) flags.missing_speaking = true;
        if (!entry.contains("fast_processing")) flags.missing_fast = true;
    }
    return flags;
}

// ---- processing records -----------------------------------------------------------------------

api::Result<std::string> replacement_text(const std::string& raw_text, const vocabulary::Vocabulary& vocabulary) {
    auto processed = vocabulary::processing::apply(raw_text, vocabulary);
    if (!processed) return base::fail(std::move(processed.error()));
    return vocabulary::processing::render(*processed);
}

rt::Task<api::Result<std::vector<Mishearing>>> learned_mishearings(const LearningStore& learning) {
    if (!learning.file) co_return std::vector<Mishearing>{};
    co_return co_await vocabulary::learning::read_document(learning.file);
}

// The rewrite of a pending record whose run is gone (a restart, a failed final write, a start
// that failed after its write).
rt::Task<api::Result<void>> settle_interrupted(ModeStore& store, const fs::path& file, ProcessingAttempt& attempt) {
    if (attempt.profile.kind == ModeKind::super) {
        attempt.diagnostics.original_used = true;
        attempt.diagnostics.original_reason = ErrorCode::interrupted;
        attempt.diagnostics.selected_model.reset();
        attempt.state = AttemptSucceeded{attempt.input_text};
    } else {
        attempt.state = AttemptFailed{ApiError::make(ErrorCode::interrupted, std::string(interrupted_message), true)};
    }
    if (auto sealed = captured::seal_request(attempt); !sealed) co_return sealed;
    if (auto written = co_await disk::write_json_atomic(file, attempt); !written) co_return written;
    co_return co_await store.neighbours.discard_context(store, attempt);
}

void note_latency(const ModeStore& store, const ProcessingAttempt& attempt, std::chrono::steady_clock::time_point started,
                  bool succeeded) {
    const auto path = store.jobs->latency_path();
    if (path.empty()) return;
    const auto elapsed = diagnostics::whole_ms(std::chrono::steady_clock::now() - started);
    latency::update_mode_record(path, attempt.job_id, attempt.profile.kind, latency::Stage::cleanup, elapsed,
                                succeeded ? latency::AttemptOutcome::succeeded : latency::AttemptOutcome::failed);
}

rt::Task<void> update_latency(const ModeStore& store, const ProcessingAttempt& attempt,
                              std::chrono::steady_clock::time_point started, bool succeeded) {
    auto work = [&store, &attempt, started, succeeded] {
        note_latency(store, attempt, started, succeeded);
        return true;
    };
    try {
        co_await rt::blocking(std::move(work));
    } catch (...) {
    }
}

struct RunHandoff {
    std::shared_ptr<ModeStore> store;
    ProcessingAttempt record;
    diagnostics::Handle live;
    limits::storage::StorageReservation reservation;
    fs::path record_path;
    vocabulary::Vocabulary vocabulary;
    base::Uuid trace_key;
    std::chrono::steady_clock::time_point started;
};

// The run's pipeline under the processing deadline (a pending fallback may extend it once).
rt::Task<api::Result<std::string>> run_within_deadline(RunInput input, std::chrono::milliseconds deadline) {
    auto cell = input.diagnostics;
    auto pipeline = input.store->pipeline;
    processing::Models clock_only;
    // The deadline's race and its cancellation stay on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, processing::with_deadline(clock_only, deadline, std::move(cell), pipeline(std::move(input))),
        asio::use_awaitable);
}

// The background end of a Super or Command run: the pipeline under its deadline, then the
// outcome made durable under the mode lock; the run always leaves `running` and `live`.
rt::Task<void> finish_processing(RunHandoff run) {
    ModeStore& store = *run.store;
    ProcessingAttempt& record = run.record;
    const auto deadline = run_deadline(record.profile, *provider::shared_latency_table());

    api::Result<std::string> outcome = base::fail(ApiError::make(ErrorCode::provider_failed, std::string(stopped_message), true));
    Diagnostics closed;
    try {
        RunInput input{run.store, record, run.vocabulary, run.trace_key, run.live};
        std::function<rt::Task<api::Result<std::string>>(diagnostics::Handle)> work =
            [input = std::move(input), deadline](diagnostics::Handle) mutable {
                return run_within_deadline(std::move(input), deadline);
            };
        auto finished = co_await diagnostics::record_diagnostics<api::Result<std::string>>(run.live, std::move(work));
        outcome = std::move(finished.first);
        closed = std::move(finished.second);
    } catch (...) {
        closed = Diagnostics{};
    }
    record.diagnostics = std::move(closed);
    if (!outcome && outcome.error().code == ErrorCode::provider_timeout) diagnostics::mark_timed_out(record.diagnostics);
    latency::mark(run.trace_key, "mode_processing_done");
    if (outcome) {
        record.state = AttemptSucceeded{std::move(*outcome)};
    } else if (record.profile.kind == ModeKind::super) {
        record.diagnostics.original_used = true;
        record.diagnostics.original_reason = outcome.error().code;
        record.diagnostics.selected_model.reset();
        record.state = AttemptSucceeded{record.input_text};
    } else {
        record.state = AttemptFailed{std::move(outcome.error())};
    }

    auto guard = co_await store.mode_lock.lock();
    // Whatever the durable steps throw, the run still leaves `running` and `live` below.
    bool durable = false;
    try {
        if (auto sealed = captured::seal_request(record); sealed) {
            auto written = co_await disk::write_json_atomic(run.record_path, record);
            if (written) {
                auto discarded = co_await store.neighbours.discard_context(store, record);
                durable = discarded.has_value();
            }
        }
        if (durable) {
            latency::mark(run.trace_key, "mode_result_durable");
            const bool succeeded = std::holds_alternative<AttemptSucceeded>(record.state) && !record.diagnostics.original_used;
            co_await update_latency(store, record, run.started, succeeded);
        }
    } catch (...) {
    }
    if (!durable && store.log) store.log(jobs::LogLevel::error, log_target, persistence_failed_message);
    guard.running().erase(record.id);
    {
        std::lock_guard lock(store.live_mutex);
        store.live.erase(record.id);
    }
    store.changed.notify_waiters();
    guard.unlock();
}

// The `.json` files of a job's folder with their bytes; a missing folder has none. Entries that
// are not files (a folder, a link) are no records; a file that does not read goes to `unreadable`.
struct Gathered {
    enum Failure { none, folder, file } failure = none;
    std::error_code error;
    std::vector<std::pair<fs::path, std::string>> files;
    std::vector<fs::path> unreadable;
};

Gathered gather_records(const fs::path& dir) {
    Gathered out;
    auto there = files::exists(dir);
    if (!there) {
        out.failure = Gathered::folder;
        return out;
    }
    if (!*there) return out;
    auto entries = files::list_dir(dir);
    if (!entries) {
        out.failure = Gathered::folder;
        return out;
    }
    for (const auto& entry : *entries) {
        fs::path file = dir / entry.name;
        if (file.extension() != ".json" || entry.type != files::FileType::regular) continue;
        auto bytes = files::read_file(file);
        if (!bytes) {
            if (bytes.error() == std::errc::no_such_file_or_directory) continue;
            if (disk::passing_failure(bytes.error())) {
                out.failure = Gathered::file;
                out.error = bytes.error();
                return out;
            }
            out.unreadable.push_back(std::move(file));
            continue;
        }
        out.files.emplace_back(std::move(file), std::move(*bytes));
    }
    return out;
}

}  // namespace

// ---- records that need no store ---------------------------------------------------------------

std::vector<ModeProfile> builtin_profiles(const std::vector<BuiltinRow>& rows) {
    std::vector<ModeProfile> profiles;
    profiles.reserve(rows.size());
    for (const auto& row : rows) {
        ModeProfile profile;
        profile.id = row.id;
        profile.name = row.name;
        profile.kind = row.kind;
        profile.instructions = row.instructions;
        profile.revision = 1;
        profile.context.selected_text = row.kind == ModeKind::command;
        profile.process_while_speaking = row.kind == ModeKind::super;
        profile.fast_processing = true;
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

ModeSettings default_settings() {
    ModeSettings settings;
    settings.revision = 1;
    settings.active = "regular";
    settings.profiles = builtin_profiles({{"regular", "Regular", ModeKind::regular, ""},
                                          {"super", "Super", ModeKind::super, super_instructions},
                                          {"command", "Command", ModeKind::command, command_instructions}});
    return settings;
}

api::Result<void> identifier_model_check(const ModelSelection& selection) {
    const auto refused = [] {
        return base::fail(ApiError::make(ErrorCode::unsupported_capability, "Choose a supported text-processing model.", false));
    };
    const std::string_view model = selection.model;
    const bool openrouter = selection.provider == providers::ProviderId::openrouter;
    if (model.empty() || model.size() > 128) return refused();
    const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(model.front()) && !(openrouter && model.front() == '~')) return refused();
    for (char c : model) {
        const bool allowed = alnum(c) || c == '.' || c == '_' || c == ':' || c == '-' || (openrouter && (c == '/' || c == '~'));
        if (!allowed) return refused();
    }
    if (model.find("..") != std::string_view::npos) return refused();
    if (openrouter) {
        if (model.find('/') == std::string_view::npos || model.back() == '/' || model.find("//") != std::string_view::npos)
            return refused();
    }
    return {};
}

api::Result<void> validate_profile(const ModeProfile& profile, const ModelCheck& check) {
    const auto generic = [] { return base::fail(invalid(stable_profile_message)); };
    if (!is_stable_id(profile.id)) return generic();
    if (is_blank(profile.name) || profile.name.size() > 160) return generic();
    if (profile.revision == 0) return generic();
    if (profile.instructions.size() > 16'384 || has_nul(profile.instructions)) return generic();
    if (profile.shortcut) {
        const std::string_view shortcut = *profile.shortcut;
        if (shortcut.empty() || shortcut.size() > 80) return generic();
        for (char c : shortcut) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) return generic();
        }
    }
    if (profile.kind != ModeKind::regular && is_blank(profile.instructions))
        return base::fail(invalid(super_command_message));
    if (profile.text_model) {
        if (auto checked = check(*profile.text_model); !checked) return checked;
    }
    if (profile.fallback_model) {
        if (auto checked = check(*profile.fallback_model); !checked) return checked;
        if (profile.fallback_model->provider == providers::ProviderId::local)
            return base::fail(invalid(local_fallback_message));
        if (profile.text_model && *profile.text_model == *profile.fallback_model)
            return base::fail(invalid(same_fallback_message));
    }
    if (profile.polish_timeout_ms && (*profile.polish_timeout_ms < 1'000 || *profile.polish_timeout_ms > 30'000))
        return base::fail(invalid(polish_wait_message));
    if (profile.prompt_versions.size() > 10) return base::fail(invalid(prompt_count_message));
    for (std::size_t i = 0; i < profile.prompt_versions.size(); ++i) {
        const auto& version = profile.prompt_versions[i];
        bool repeated = false;
        for (std::size_t k = 0; k < i; ++k) repeated = repeated || profile.prompt_versions[k].id == version.id;
        const bool bad = !is_stable_id(version.id) || repeated || is_blank(version.name) || version.name.size() > 80 ||
                         is_blank(version.instructions) || version.instructions.size() > 16'384 ||
                         has_nul(version.instructions);
        if (bad) return base::fail(invalid(prompt_version_message));
    }
    if (profile.fallback_after_ms && (*profile.fallback_after_ms < 250 || *profile.fallback_after_ms > 15'000))
        return base::fail(invalid(fallback_wait_message));
    return {};
}

api::Result<ContextSnapshot> apply_context_policy(const ModeProfile& profile, const ContextSnapshot& captured) {
    if (profile.kind == ModeKind::regular) return ContextSnapshot{};
    const std::size_t total = captured.application.size() + captured.selected_text.size() + captured.clipboard.size();
    if (total > 65'536) return base::fail(invalid(context_size_message));
    ContextSnapshot allowed;
    if (profile.context.application) allowed.application = captured.application;
    if (profile.context.selected_text) allowed.selected_text = captured.selected_text;
    if (profile.context.clipboard) allowed.clipboard = captured.clipboard;
    if (profile.kind == ModeKind::command && is_blank(allowed.selected_text))
        return base::fail(invalid(command_target_message));
    return allowed;
}

const ModeProfile* find_profile_by_id_revision(const std::vector<ModeProfile>& profiles, std::string_view id,
                                               std::uint64_t revision) {
    for (const auto& profile : profiles)
        if (profile.id == id && profile.revision == revision) return &profile;
    return nullptr;
}

std::chrono::milliseconds run_deadline(const ModeProfile& profile, provider::LatencyTable& latency) {
    using std::chrono::milliseconds;
    if (profile.kind == ModeKind::super) return processing::planned_run_budget(profile, latency);
    if (profile.text_model && profile.text_model->provider == providers::ProviderId::local) return milliseconds(900'000);
    return milliseconds(120'000);
}

// ---- the store --------------------------------------------------------------------------------

rt::Task<ModeLock::Guard> ModeLock::lock() {
    auto guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &running_);
}

std::size_t ModeStore::live_count() {
    std::lock_guard lock(live_mutex);
    return live.size();
}

void fill_standins(Neighbours& neighbours, custom::StoreHandle models) {
    if (!neighbours.check_model) {
        if (!models) models = std::make_shared<custom::CustomModelStore>();
        neighbours.check_model = [models](const ModelSelection& selection) {
            return custom::check_mode_model(*models, selection);
        };
    }
    if (!neighbours.replacement_pass) neighbours.replacement_pass = replacement_text;
    if (!neighbours.read_learning) neighbours.read_learning = learned_mishearings;
    if (!neighbours.discard_context) neighbours.discard_context = retention::discard_context;
    if (!neighbours.sweep) neighbours.sweep = retention::sweep;
}

rt::Task<api::Result<ModeSettings>> load_settings(ModeStore& store) {
    const fs::path path = store.settings_path();
    auto there = co_await disk::exists(path);
    if (!there) co_return base::fail(mode_storage());
    if (!*there) co_return default_settings();
    auto bytes = co_await disk::read_file(path);
    if (!bytes) co_return base::fail(std::move(bytes.error()));

    // A repeated key keeps its last value: the file is read as a value tree first.
    nlohmann::json tree = nlohmann::json::parse(*bytes, nullptr, false);
    std::optional<ModeSettings> read;
    SettingsFlags flags;
    if (!tree.is_discarded()) {
        flags = upgrade_flags(tree);
        if (auto settings = json_records::read_value<ModeSettings>(std::move(tree))) read = std::move(*settings);
    }
    if (!read) {
        co_await set_aside(store, path, corrupt_settings_message);
        co_return default_settings();
    }

    ModeSettings settings = std::move(*read);
    bool upgraded = false;
    for (auto& profile : settings.profiles) {
        if (profile.id != "super" || profile.kind != ModeKind::super || profile.instructions != former_super_instructions)
            continue;
        if (profile.revision == max_revision) co_return base::fail(invalid(mode_revision_message));
        profile.instructions = super_instructions;
        if (flags.missing_speaking) profile.process_while_speaking = true;
        if (flags.missing_fast) profile.fast_processing = true;
        profile.revision += 1;
        upgraded = true;
    }
    if (!upgraded) co_return settings;
    if (settings.revision == max_revision) co_return base::fail(invalid(settings_revision_message));
    settings.revision += 1;
    if (auto written = co_await disk::write_json_atomic(path, settings); !written)
        co_return base::fail(std::move(written.error()));
    co_return settings;
}

rt::Task<api::Result<ModeSettings>> shared_settings(ModeStore& store) {
    auto guard = co_await store.mode_lock.lock();
    co_return co_await load_settings(store);
}

rt::Task<api::Result<ModeSettings>> save_settings(ModeStore& store, ModeSettings submitted) {
    auto guard = co_await store.mode_lock.lock();
    auto current = co_await load_settings(store);
    if (!current) co_return base::fail(std::move(current.error()));
    if (submitted.revision != current->revision) co_return base::fail(conflict(stale_settings_message));
    const auto& profiles = submitted.profiles;
    const bool active_known = std::any_of(profiles.begin(), profiles.end(),
                                          [&](const ModeProfile& p) { return p.id == submitted.active; });
    if (profiles.empty() || profiles.size() > 100 || !active_known) co_return base::fail(invalid(profile_count_message));
    for (std::size_t i = 0; i < submitted.profiles.size(); ++i) {
        ModeProfile& profile = submitted.profiles[i];
        if (auto valid = validate_profile(profile, store.neighbours.check_model); !valid)
            co_return base::fail(std::move(valid.error()));
        for (std::size_t k = 0; k < i; ++k)
            if (submitted.profiles[k].id == profile.id) co_return base::fail(invalid(duplicate_id_message));
        const auto stored = std::find_if(current->profiles.begin(), current->profiles.end(),
                                         [&](const ModeProfile& q) { return q.id == profile.id; });
        if (stored == current->profiles.end()) {
            profile.revision = 1;
            continue;
        }
        if (profile.revision != stored->revision) co_return base::fail(conflict(stale_profile_message));
        if (json_records::to_compact(profile) == json_records::to_compact(*stored)) continue;
        if (stored->revision == max_revision) co_return base::fail(invalid(mode_revision_message));
        profile.revision = stored->revision + 1;
    }
    if (current->revision == max_revision) co_return base::fail(invalid(settings_revision_message));
    submitted.revision = current->revision + 1;
    if (auto written = co_await disk::write_json_atomic(store.settings_path(), submitted); !written)
        co_return base::fail(std::move(written.error()));
    co_return submitted;
}

rt::Task<api::Result<ProcessingAttempt>> start_processing(std::shared_ptr<ModeStore> handle, base::Uuid job_id,
                                                          std::optional<ModeProfile> given, ProcessRequest request) {
    ModeStore& store = *handle;
    auto guard = co_await store.mode_lock.lock();
    auto job = co_await store.jobs->load_job(job_id);
    if (!job) co_return base::fail(std::move(job.error()));
    const fs::path record_path = store.record_path(job_id, request.operation_id);
    auto there = co_await disk::exists(record_path);
    if (!there) co_return base::fail(mode_storage());

    if (*there) {
        auto stored = co_await disk::read_json<ProcessingAttempt>(record_path);
        if (!stored) co_return base::fail(std::move(stored.error()));
        // A pending record whose run is gone never finishes by itself: settled first, as a read does.
        if (std::holds_alternative<AttemptPending>(stored->state) && !guard.running().contains(stored->id)) {
            if (auto settled = co_await settle_interrupted(store, record_path, *stored); !settled)
                co_return base::fail(std::move(settled.error()));
        }
        auto allowed = apply_context_policy(stored->profile, request.context);
        if (!allowed) co_return base::fail(std::move(allowed.error()));
        request.context = std::move(*allowed);
        bool same = false;
        if (!stored->request_digest) {
            same = request == stored->request;
        } else {
            auto digest = captured::request_digest(request);
            if (!digest) co_return base::fail(std::move(digest.error()));
            same = *digest == *stored->request_digest;
        }
        if (!same) co_return base::fail(conflict(operation_reused_message));
        co_return std::move(*stored);
    }

    const base::Uuid recording_id = job->request.recording_id;
    if (given) {
        const fs::path snapshot = store.root / "captures" / (recording_id.to_string() + ".json");
        auto captured_there = co_await disk::exists(snapshot);
        if (!captured_there) co_return base::fail(mode_storage());
        if (!*captured_there) co_return base::fail(invalid(context_discarded_message));
    }

    auto limits = limits::setting::Limits::from_environment(*store.env);
    if (!limits) co_return base::fail(std::move(limits.error()));
    if (guard.running().size() >= limits->device_work_concurrency)
        co_return base::fail(ApiError::make(ErrorCode::rate_limited, std::string(busy_message), true));

    limits::storage::StorageReservation reservation;
    if (store.ledger) {
        auto reserved = co_await limits::storage::reserve(store.ledger, store.root, record_path, run_reservation_bytes);
        if (!reserved) co_return base::fail(std::move(reserved.error()));
        reservation = std::move(*reserved);
    }

    ModeProfile profile;
    if (given) {
        profile = std::move(*given);
    } else {
        auto settings = co_await load_settings(store);
        if (!settings) co_return base::fail(std::move(settings.error()));
        const auto* found = find_profile_by_id_revision(settings->profiles, request.profile_id, request.profile_revision);
        if (!found) co_return base::fail(conflict(mode_changed_message));
        profile = *found;
    }
    const bool explicit_operation = request.operation_id != job_id;
    const auto started = std::chrono::steady_clock::now();
    latency::mark(recording_id, "cleanup_requested");

    if (auto valid = validate_profile(profile, store.neighbours.check_model); !valid)
        co_return base::fail(std::move(valid.error()));
    auto allowed = apply_context_policy(profile, request.context);
    if (!allowed) co_return base::fail(std::move(allowed.error()));
    request.context = std::move(*allowed);

    const auto* succeeded = std::get_if<jobs::Succeeded>(&job->status);
    if (!succeeded) co_return base::fail(invalid(transcript_required_message));
    const std::string& raw_text = succeeded->result.transcript.raw_text;
    const auto& vocabulary = job->request.options.vocabulary;
    auto input_text = store.neighbours.replacement_pass(raw_text, vocabulary);
    if (!input_text) co_return base::fail(std::move(input_text.error()));
    const std::uint64_t created_at_ms = now_ms(store);

    std::vector<Mishearing> mishearings;
    {
        auto learned = co_await store.neighbours.read_learning(store.learning);
        if (learned) mishearings = std::move(*learned);
    }

    ProcessingAttempt record;
    record.id = request.operation_id;
    record.job_id = job_id;
    record.created_at_ms = created_at_ms;
    record.profile = std::move(profile);
    record.request = std::move(request);
    record.raw_text = raw_text;
    record.input_text = std::move(*input_text);
    record.prompt_version = current_prompt_version;
    record.state = AttemptPending{};
    record.glossary = vocabulary::collect_unique_strings(vocabulary.hints, mishearings);

    if (auto made = co_await disk::create_dir_all(store.job_dir(job_id)); !made) co_return base::fail(std::move(made.error()));
    const fs::path marker = store.job_dir(job_id) / "selected";

    if (record.profile.kind != ModeKind::regular) {
        latency::mark(recording_id, "mode_processing_start");
        if (auto written = co_await disk::write_json_atomic(record_path, record); !written)
            co_return base::fail(std::move(written.error()));
        if (explicit_operation) {
            if (auto marked = co_await disk::write_json_atomic(marker, record.id); !marked)
                co_return base::fail(std::move(marked.error()));
        }
        guard.running().insert(record.id);
        auto cell = std::make_shared<diagnostics::Cell>();
        {
            std::lock_guard lock(store.live_mutex);
            store.live[record.id] = cell;
        }
        RunHandoff run{handle, record, cell, std::move(reservation), record_path, vocabulary, recording_id, started};
        auto executor = co_await asio::this_coro::executor;
        rt::spawn(executor, finish_processing(std::move(run)), "mode processing run");
        co_return record;
    }

    record.state = AttemptSucceeded{record.input_text};
    if (auto sealed = captured::seal_request(record); !sealed) co_return base::fail(std::move(sealed.error()));
    if (auto written = co_await disk::write_json_atomic(record_path, record); !written)
        co_return base::fail(std::move(written.error()));
    if (explicit_operation) {
        if (auto marked = co_await disk::write_json_atomic(marker, record.id); !marked)
            co_return base::fail(std::move(marked.error()));
    }
    if (auto discarded = co_await store.neighbours.discard_context(store, record); !discarded)
        co_return base::fail(std::move(discarded.error()));
    latency::mark(recording_id, "mode_result_durable");
    co_await update_latency(store, record, started, true);
    store.changed.notify_waiters();
    co_return record;
}

rt::Task<api::Result<std::vector<ProcessingAttempt>>> read_processing(ModeStore& store, base::Uuid job_id) {
    auto job = co_await store.jobs->load_job(job_id);
    if (!job) co_return base::fail(std::move(job.error()));
    auto guard = co_await store.mode_lock.lock();
    const fs::path dir = store.job_dir(job_id);
    // The folder's test, listing and reads in one blocking task; parsing stays on the executor.
    auto gather = [dir] { return gather_records(dir); };
    auto gathered = co_await rt::blocking(std::move(gather));
    if (gathered.failure == Gathered::folder) co_return base::fail(mode_storage());
    if (gathered.failure == Gathered::file) co_return base::fail(disk::storage_failed(gathered.error));
    for (auto& file : gathered.unreadable)
        co_await set_aside(store, std::move(file), retention::corrupt_record_message);

    std::vector<ProcessingAttempt> records;
    records.reserve(gathered.files.size());
    for (auto& [file, bytes] : gathered.files) {
        auto read = json_records::read_bytes<ProcessingAttempt>(bytes);
        if (!read) {
            co_await set_aside(store, file, retention::corrupt_record_message);
            continue;
        }
        ProcessingAttempt record = std::move(*read);
        if (std::holds_alternative<AttemptPending>(record.state)) {
            if (guard.running().contains(record.id)) {
                std::lock_guard lock(store.live_mutex);
                if (auto live = store.live.find(record.id); live != store.live.end())
                    record.diagnostics = live->second->copy();
            } else if (auto settled = co_await settle_interrupted(store, file, record); !settled) {
                co_return base::fail(std::move(settled.error()));
            }
        }
        records.push_back(std::move(record));
    }
    std::sort(records.begin(), records.end(), [](const ProcessingAttempt& a, const ProcessingAttempt& b) {
        return std::tie(a.created_at_ms, a.id) < std::tie(b.created_at_ms, b.id);
    });
    co_return records;
}

rt::Task<api::Result<ModeLock::Guard>> guard_history_delete(ModeStore& store) {
    auto guard = co_await store.mode_lock.lock();
    if (!guard.running().empty())
        co_return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(history_busy_message), true));
    if (store.neighbours.clear_drafts) store.neighbours.clear_drafts();
    co_await drafts::clear_drafts(store);
    co_return std::move(guard);
}

// ---- opening ----------------------------------------------------------------------------------

rt::Task<api::Result<std::shared_ptr<ModeStore>>> open(OpenOptions options) {
    if (auto made = co_await disk::create_dir_all(options.modes_dir); !made) co_return base::fail(std::move(made.error()));
    auto limits = limits::setting::Limits::from_environment(*options.env);
    if (!limits) co_return base::fail(std::move(limits.error()));
    auto store = std::make_shared<ModeStore>();
    store->root = options.modes_dir;
    store->jobs = std::move(options.jobs);
    store->learning = std::move(options.learning);
    store->pipeline = std::move(options.pipeline);
    store->neighbours = std::move(options.neighbours);
    custom::StoreHandle models;
    if (!store->neighbours.check_model) models = co_await custom::shared_store();
    fill_standins(store->neighbours, std::move(models));
    store->env = options.env;
    store->log = std::move(options.log);
    if (auto swept = co_await store->neighbours.sweep(*store); !swept) co_return base::fail(std::move(swept.error()));
    if (options.ledger) options.ledger->register_root(store->root);
    store->ledger = std::move(options.ledger);
    co_return store;
}

}  // namespace cleanup::modes::store
