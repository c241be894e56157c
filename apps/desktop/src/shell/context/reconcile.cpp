#include "shell/context/reconcile.h"

#include "cleanup/modes/routes.h"
#include "cleanup/modes/retention.h"
#include "cleanup/modes/store.h"
#include "jobs/disk.h"
#include "jobs/runtime.h"
#include "recordings/folders.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/app.h"
#include "shell/capture/recorder_tasks.h"
#include "shell/capture/store.h"
#include "shell/startup_log.h"
#include "shell/state.h"

#include <chrono>
#include <utility>

namespace shell {
rt::Task<void> reconcile_saved_context(std::filesystem::path data_root, ReconcileSources sources,
                                       std::uint64_t launch_ms) {
    auto pass = [&]() -> rt::Task<ReconcileResult> {
        std::set<base::Uuid> known;
        for (auto* source : {&sources.desktop_recordings, &sources.api_recordings, &sources.job_recordings}) {
            if (!*source) co_return base::fail(std::string("a recording source is missing"));
            auto ids = co_await (*source)();
            if (!ids) co_return base::fail(std::move(ids.error()));
            known.insert(ids->begin(), ids->end());
        }
        if (!sources.mode_store) co_return base::fail(std::string("no mode store"));
        auto store = co_await sources.mode_store();
        if (!store) co_return base::fail(std::move(store.error()));
        const auto launch = std::chrono::system_clock::time_point(std::chrono::milliseconds(launch_ms));
        auto removed = co_await cleanup::modes::retention::reconcile_captures(**store, std::move(known), launch);
        if (!removed) co_return base::fail(std::move(removed.error().message));
        co_return ReconcileResult{};
    };
    ReconcileResult outcome = base::fail(std::string("the pass did not run"));
    try {
        outcome = co_await pass();
    } catch (...) {
        outcome = base::fail(std::string("the pass ended abnormally"));
    }
    // Only the fact of failure is written; the log write itself is file work.
    const std::string_view line = outcome ? saved_context_reconciled_line : saved_context_failed_line;
    auto log = [data_root, line] {
        append_startup_log(data_root, line);
        return true;
    };
    try {
        co_await rt::blocking(std::move(log));
    } catch (...) {
    }
}

ReconcileSources program_reconcile_sources(App& app) {
    ReconcileSources sources;
    const auto shell = app.state.try_get<Shell>();
    auto recorder = shell ? shell->recorder : recorder::RecorderHandle{};
    sources.desktop_recordings = [recorder]() -> rt::Task<base::Expected<std::set<base::Uuid>, std::string>> {
        auto list = [recorder] {
            storage::RecordingRequest repair = [recorder](const base::Uuid& id) {
                return recorder::request_recording(recorder, id);
            };
            return storage::list_recording_ids(recorder.store, repair);
        };
        auto listed = co_await recorder::off_executor(std::move(list));
        if (!listed) co_return base::fail(std::string("the capture store listing did not run"));
        if (!*listed) co_return base::fail(std::move(listed->error()));
        co_return std::set<base::Uuid>((*listed)->begin(), (*listed)->end());
    };
    sources.api_recordings = []() -> rt::Task<base::Expected<std::set<base::Uuid>, std::string>> {
        auto runtime = co_await jobs::runtime::shared();
        if (!runtime) co_return base::fail(runtime.error().message);
        auto entries = co_await recordings::folders::list_recording_entries(*(*runtime)->recordings);
        if (!entries) co_return base::fail(entries.error().message);
        std::set<base::Uuid> ids;
        for (const auto& entry : *entries) ids.insert(entry.metadata.id);
        co_return ids;
    };
    sources.job_recordings = []() -> rt::Task<base::Expected<std::set<base::Uuid>, std::string>> {
        auto runtime = co_await jobs::runtime::shared();
        if (!runtime) co_return base::fail(runtime.error().message);
        auto ids = co_await (*runtime)->jobs->recording_ids();
        if (!ids) co_return base::fail(ids.error().message);
        co_return std::move(*ids);
    };
    sources.mode_store =
        []() -> rt::Task<base::Expected<std::shared_ptr<cleanup::modes::store::ModeStore>, std::string>> {
        auto runtime = co_await jobs::runtime::shared();
        if (!runtime) co_return base::fail(runtime.error().message);
        auto store = co_await cleanup::modes::routes::mode_store(*runtime);
        if (!store) co_return base::fail(store.error().message);
        co_return std::move(*store);
    };
    return sources;
}

void install_reconcile(App& app) {
    app.hooks.reconcile_saved_context = [](App& a, std::uint64_t launch_ms) {
        const auto shell = a.state.try_get<Shell>();
        if (!shell) return;
        rt::spawn(a.executor, reconcile_saved_context(shell->root, program_reconcile_sources(a), launch_ms),
                  "saved-context reconciliation");
    };
}

}  // namespace shell
