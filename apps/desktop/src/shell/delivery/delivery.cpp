#include "shell/delivery/delivery.h"

#include "jobs/disk.h"
#include "jobs/runtime.h"
#include "json_records/records.h"
#include "latency/active.h"
#include "latency/trace.h"
#include "local_stt/text.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "shell/commands.h"
#include "shell/delivery/hint_usage.h"
#include "shell/delivery/last_delivery.h"
#include "shell/shortcut/session.h"
#include "shell/state.h"
#include "vocabulary/scope.h"
#include "vocabulary/storage.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <utility>
#include <variant>

namespace shell::delivery {
namespace {

using namespace std::chrono_literals;

// The notice after a delivery only picks its words from the preparation: it waits no longer.
constexpr auto delivery_notice_preparation_limit = 5s;
constexpr std::uint64_t delivery_copied_hold_ms = 2600;
constexpr std::uint64_t delivery_pasted_hold_ms = 350;

std::shared_ptr<DeliveryServices> delivery_services_or_default(App& app) {
    if (auto services = delivery_services(app)) return services;
    static const auto fallback = std::make_shared<DeliveryServices>();
    return fallback;
}

// The page's latest report names another session that is recording or starting.
bool delivery_other_session_active(App& app, const std::string& session_id) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return false;
    const auto snapshot = shell->session_snapshot.get();
    if (!snapshot) return false;
    const auto parsed = nlohmann::json::parse(*snapshot, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto id = parsed.find("session_id");
    if (id != parsed.end() && id->is_string() && id->get<std::string>() == session_id) return false;
    return session_is_busy(*snapshot);
}

rt::Task<base::Expected<jobs::Job, std::string>> delivery_load_job(DeliveryServices& services, base::Uuid job_id,
                                                                  std::string_view unavailable) {
    if (services.load_job) {
        auto loaded = services.load_job(job_id);
        co_return co_await std::move(loaded);
    }
    auto runtime = co_await jobs::runtime::shared();
    if (!runtime) co_return base::fail(std::string(unavailable));
    auto loaded = (*runtime)->jobs->load_job(job_id);
    auto job = co_await std::move(loaded);
    if (!job) co_return base::fail(std::string(job_unavailable_message));
    co_return std::move(*job);
}

// Without a mode store, the job's own transcript: cleaned when its cleanup succeeded.
rt::Task<base::Expected<PreparedDelivery, std::string>> delivery_plain_preparation(DeliveryServices& services,
                                                                                  base::Uuid job_id) {
    auto job = co_await delivery_load_job(services, job_id, jobs_unavailable_message);
    if (!job) co_return base::fail(std::move(job.error()));
    const auto* succeeded = std::get_if<jobs::Succeeded>(&job->status);
    if (!succeeded) co_return base::fail(std::string(transcription_incomplete_message));
    PreparedDelivery prepared;
    if (const auto* cleaned = std::get_if<cleanup::ResultSucceeded>(&succeeded->result.cleanup))
        prepared.text = cleaned->cleaned_text;
    else
        prepared.text = succeeded->result.transcript.raw_text;
    co_return prepared;
}

rt::Task<base::Expected<PreparedDelivery, std::string>> delivery_prepare(App& app, DeliveryServices& services,
                                                                        base::Uuid job_id) {
    if (services.prepare) {
        auto prepared = services.prepare(app, job_id);
        co_return co_await std::move(prepared);
    }
    co_return co_await delivery_plain_preparation(services, job_id);
}

rt::Task<CommandResult> prepare_delivery_command(App& app, CommandCall, commands::Arguments args) {
    const auto services = delivery_services_or_default(app);
    const auto job_id = args.get<base::Uuid>("jobId");
    auto prepared = co_await rt::with_timeout(services->preparation_limit, delivery_prepare(app, *services, job_id));
    if (!prepared) co_return base::fail(std::string(preparation_timeout_message));
    if (!*prepared) co_return base::fail(std::move(prepared->error()));
    co_return json_records::to_compact(**prepared);
}

// The enabled hints found in the delivered text count for the application that received it; a
// dictionary that cannot be read, or a failed write, only leaves the counts as they were.
rt::Task<void> count_delivered_hints(App& app, std::string text, std::string application) {
    const auto shell = app.state.try_get<Shell>();
    const auto services = delivery_services_or_default(app);
    const auto dictionary = services->dictionary ? services->dictionary : vocabulary::storage::shared();
    const auto& location = dictionary->path;
    if (!shell || !location) co_return;
    auto document = co_await vocabulary::storage::load(*location);
    if (!document) co_return;
    auto used = vocabulary::scope::terms_in_text(vocabulary::collect_string_pieces(*document).hints, text);
    if (used.empty()) co_return;
    auto count = [update = HintUsageUpdate{shell->root, std::move(application), std::move(used)}]() mutable {
        (void)record_hint_usage(std::move(update));
        return true;
    };
    try {
        co_await rt::blocking(std::move(count));
    } catch (...) {
    }
}

rt::Task<CommandResult> deliver_transcript_command(App& app, CommandCall, commands::Arguments args) {
    const auto services = delivery_services_or_default(app);
    const auto session_text = args.get<std::string>("sessionId");
    const auto job_text = args.get<std::string>("jobId");
    const auto text = args.get<std::string>("text");

    if (!usable_delivery_text(text)) co_return base::fail(std::string(unusable_text_message));
    const auto recording_id = base::uuid_from_text(session_text);
    if (!recording_id) co_return base::fail(std::string(invalid_session_message));
    const auto job_id = base::uuid_from_text(job_text);
    if (!job_id) co_return base::fail(std::string(invalid_job_message));

    bool replaces_selection = false;
    if (services->read_outcome) {
        auto read = services->read_outcome(app, *job_id);
        auto outcome = co_await std::move(read);
        if (!outcome) co_return base::fail(std::move(outcome.error()));
        if (outcome->bound) {
            if (!outcome->attempt) co_return base::fail(std::string(mode_pending_message));
            replaces_selection = outcome->command_kind;
            if (!outcome->succeeded_text || *outcome->succeeded_text != text)
                co_return base::fail(std::string(mode_mismatch_message));
        }
    }

    auto job = co_await delivery_load_job(*services, *job_id, jobs_unavailable_message);
    if (!job) co_return base::fail(std::move(job.error()));
    if (job->request.recording_id != *recording_id || !std::holds_alternative<jobs::Succeeded>(job->status))
        co_return base::fail(std::string(not_this_dictation_message));

    const bool prefer_stop = !replaces_selection && services->preferences().paste_into == "stop";

    const auto state = delivery_state(app);
    if (!state) co_return base::fail(std::string(not_this_run_message));
    const auto claimed = state->targets.claim_delivery(session_text, job_text, prefer_stop);
    if (!claimed) co_return base::fail(std::string(claimed.error() == ClaimRefusal::not_deliverable
                                                       ? not_this_run_message
                                                       : already_delivered_message));
    // From here on the job counts as delivered, whatever happens below.
    if (!services->clipboard) co_return base::fail(std::string(owner_unavailable_message));

    DeliveryRun run{&app, claimed->target, text, session_text, *recording_id, claimed->stamp, replaces_selection};
    const auto target = run.target;
    auto deliver = [run = std::move(run)]() mutable -> std::optional<base::Expected<DeliveryOutcome, std::string>> {
        try {
            return run_delivery(std::move(run));
        } catch (...) {
            return std::nullopt;
        }
    };
    std::optional<base::Expected<DeliveryOutcome, std::string>> delivered;
    try {
        delivered = co_await rt::blocking_on(*services->thread, std::move(deliver));
    } catch (...) {
        delivered.reset();
    }
    if (!delivered) co_return base::fail(std::string(delivery_unavailable_message));

    std::optional<std::string> app_name;
    if (target && state->windows) {
        auto name_it = [windows = state->windows, target = *target, dirs = services->desktop_dirs] {
            return platform::target::identify(*windows, target, dirs());
        };
        try {
            app_name = co_await rt::blocking(std::move(name_it));
        } catch (...) {
            app_name.reset();
        }
    }
    if (!*delivered) co_return base::fail(std::move(delivered->error()));
    DeliveryOutcome outcome = **delivered;
    outcome.app = app_name;

    // The follow-up never changes the answer.
    if (services->record_delivery) {
        const auto shell = app.state.try_get<Shell>();
        std::optional<std::uint64_t> stop_ms;
        if (const auto stopped = shell ? shell->recent_stops.find(*recording_id) : std::nullopt)
            stop_ms = whole_ms_since(*stopped, std::chrono::steady_clock::now());
        auto recorded = services->record_delivery(app, *job_id, {outcome.copied, outcome.pasted, stop_ms, app_name});
        co_await std::move(recorded);
    }
    if (app_name && (outcome.copied || outcome.pasted)) co_await count_delivered_hints(app, text, *app_name);
    if (outcome.copied || outcome.pasted) {
        auto prepared =
            co_await rt::with_timeout(delivery_notice_preparation_limit, delivery_prepare(app, *services, *job_id));
        if (prepared && *prepared && (*prepared)->notice) {
            show_notice(app, {session_text, std::string(result_notice_title((*prepared)->original_used, outcome.pasted)),
                              *(*prepared)->notice, delivery_copied_hold_ms, std::nullopt});
        }
    }
    co_return json_records::to_compact(outcome);
}

}  // namespace

std::shared_ptr<DeliveryServices> delivery_services(App& app) { return app.state.try_get<DeliveryServices>(); }

void install_delivery(App& app, std::shared_ptr<DeliveryServices> services) { app.state.manage(std::move(services)); }

bool usable_delivery_text(std::string_view text) {
    if (text.size() > delivery_text_limit) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    return !local_stt::trim_white_space(text).empty();
}

std::string_view result_notice_title(bool original_used, bool pasted) {
    if (original_used) return pasted ? "Original inserted" : "Original copied";
    return pasted ? "Inserted" : "Copied";
}

PasteChecks delivery_checks(const DeliveryRun& run) {
    App& app = *run.app;
    PasteChecks checks;
    checks.still_deliverable = [&app, &run] {
        const auto shell = app.state.try_get<Shell>();
        if (shell && shell->quitting.load()) return false;
        const auto state = delivery_state(app);
        return state && state->targets.is_deliverable(run.session_id);
    };
    checks.newer_dictation_elsewhere = [&app, &run] {
        const auto state = delivery_state(app);
        return state && state->targets.newer_than(run.stamp);
    };
    checks.another_session_active = [&app, &run] { return delivery_other_session_active(app, run.session_id); };
    checks.release_keys_notice = [&app, &run] {
        show_notice(app, {run.session_id, std::string(release_keys_title), std::string(release_keys_detail), 0,
                          std::nullopt});
    };
    checks.selection_unchanged = [&app, &run] {
        if (!run.replaces_selection) return true;
        const auto services = delivery_services_or_default(app);
        return services->check_selection && services->check_selection(app, run.session_id);
    };
    checks.mark = [&app, &run](std::string_view stage) {
        latency::mark(run.recording_id, stage);
        if (stage != "paste_sent") return;
        if (const auto state = delivery_state(app)) state->targets.mark_paste_sent(run.session_id);
        show_notice(app, {run.session_id, "Pasted", "Your text is in.", delivery_pasted_hold_ms, std::string("done")});
        const auto services = delivery_services_or_default(app);
        if (services->restore_topmost_order && app.shell) {
            auto restore = services->restore_topmost_order;
            app.shell->post([&app, restore] { restore(app); });
        }
    };
    return checks;
}

base::Expected<DeliveryOutcome, std::string> run_delivery(DeliveryRun run) {
    App& app = *run.app;
    const auto services = delivery_services_or_default(app);
    const auto state = delivery_state(app);
    const auto shell = app.state.try_get<Shell>();
    latency::mark(run.recording_id, "delivery_started");
    const auto preferences = services->preferences();

    base::Expected<DeliveryOutcome, std::string> result = base::fail(std::string(owner_unavailable_message));
    if (services->clipboard && state && state->windows) {
        const PasteEnvironment env{*services->clipboard, *state->windows, services->accessibility.get(),
                                   static_cast<std::uint32_t>(::getpid())};
        const PasteRequest request{run.target, run.text, preferences.preserve_clipboard, preferences.private_clipboard};
        const auto checks = delivery_checks(run);
        result = paste_into_target(env, request, checks);
    }
    if (services->forget_capture) services->forget_capture(app, run.session_id);

    LastDelivery record;
    if (result) {
        record = {result->copied, result->message, result->pasted, std::nullopt};
    } else {
        record = {false, result.error(), false, std::nullopt};
    }
    const auto stopped = shell ? shell->recent_stops.find(run.recording_id) : std::nullopt;
    if (stopped) {
        latency::mark(run.recording_id, "delivery_finished");
        LastDelivery::Timing timing;
        timing.stop_to_delivery_ms = whole_ms_since(*stopped, std::chrono::steady_clock::now());
        timing.stages = latency::delivery_summary(run.recording_id);
        record.timing = std::move(timing);
        latency::finish_record(run.recording_id);
    }
    if (shell) (void)write_last_delivery(shell->root, record);

    if (result && result->copied && !result->pasted)
        show_notice(app, {run.session_id, "Copied", result->message, delivery_copied_hold_ms, std::nullopt});
    return result;
}

void register_delivery_commands(CommandTable& table) {
    commands::add_task(table, "deliver_transcript", deliver_transcript_command);
    commands::add_task(table, "prepare_delivery", prepare_delivery_command);
}

}  // namespace shell::delivery
