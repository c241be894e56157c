#include "shell/context/reconcile.h"

#include "cleanup/modes/routes.h"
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

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace shell {
namespace {

namespace fs = std::filesystem;

// Last write time in milliseconds since the Unix epoch, of the entry itself (never a link's target);
// none when it cannot be read or the entry is not a regular file.
std::optional<std::uint64_t> reconcile_regular_file_mtime_ms(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000u +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000u;
}

// The recording a snapshot file names: `<uuid>.json`, extension exactly lower case.
std::optional<base::Uuid> reconcile_snapshot_id(const fs::path& name) {
    if (name.extension() != ".json") return std::nullopt;
    return base::uuid_from_text(name.stem().string());
}

struct ReconcileListing {
    bool failed = false;
    std::vector<fs::path> candidates;
};

}  // namespace

rt::Task<base::Expected<std::size_t, std::string>> remove_unknown_captures(
    std::shared_ptr<cleanup::modes::store::ModeStore> store, std::set<base::Uuid> known, std::uint64_t launch_ms) {
    if (launch_ms < reconcile_time_margin_ms) co_return std::size_t{0};
    const std::uint64_t cutoff = launch_ms - reconcile_time_margin_ms;
    const fs::path captures = store->root / "captures";

    auto list = [captures, known = std::move(known), cutoff] {
        ReconcileListing listing;
        std::error_code error;
        const auto status = fs::symlink_status(captures, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            listing.failed = true;
            return listing;
        }
        if (!fs::exists(status)) return listing;
        fs::directory_iterator it(captures, error), end;
        if (error) {
            listing.failed = true;
            return listing;
        }
        for (; it != end; it.increment(error)) {
            const fs::path path = it->path();
            const auto id = reconcile_snapshot_id(path.filename());
            if (!id || known.contains(*id)) continue;
            const auto written = reconcile_regular_file_mtime_ms(path);
            if (!written || *written >= cutoff) continue;
            listing.candidates.push_back(path);
        }
        if (error) listing.failed = true;
        return listing;
    };
    ReconcileListing listing;
    try {
        listing = co_await rt::blocking(std::move(list));
    } catch (...) {
        co_return base::fail(std::string("the captures folder could not be listed"));
    }
    if (listing.failed) co_return base::fail(std::string("the captures folder could not be listed"));

    std::size_t removed = 0;
    bool failed = false;
    for (const auto& path : listing.candidates) {
        // Under the lock the snapshot is looked at again: one rewritten since the listing is spared.
        auto guard = co_await store->mode_lock.lock();
        auto remove = [path, cutoff]() -> int {
            const auto written = reconcile_regular_file_mtime_ms(path);
            if (!written || *written >= cutoff) return 0;
            if (::unlink(path.c_str()) == 0) return 1;
            return errno == ENOENT ? 0 : -1;
        };
        int outcome = -1;
        try {
            outcome = co_await rt::blocking(std::move(remove));
        } catch (...) {
            outcome = -1;
        }
        guard.unlock();
        if (outcome > 0) ++removed;
        if (outcome < 0) failed = true;
    }
    if (failed) co_return base::fail(std::string("a snapshot could not be removed"));
    co_return removed;
}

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
        auto removed = co_await remove_unknown_captures(*store, std::move(known), launch_ms);
        if (!removed) co_return base::fail(std::move(removed.error()));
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
        auto ids = co_await (*runtime)->jobs->recordings_with_jobs();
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
