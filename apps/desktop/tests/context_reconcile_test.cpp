// Saved-context reconciliation on a scratch modes folder whose snapshot times are set with
// utimensat: which entries of `captures` go, and what the start-up log says.
#include "shell/context/reconcile.h"

#include "cleanup/modes/retention.h"
#include "cleanup/modes/store.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "startup_log_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The mode store's removal pass as the launch runs it.
rt::Task<api::Result<std::size_t>> launch_pass(std::shared_ptr<cleanup::modes::store::ModeStore> store,
                                               std::set<base::Uuid> known, std::uint64_t launch) {
    co_return co_await cleanup::modes::retention::reconcile_captures(
        *store, std::move(known), std::chrono::system_clock::time_point(std::chrono::milliseconds(launch)));
}
using platform::testing::ScratchDir;

const std::uint64_t launch_ms = 1'800'000'000'000;  // a fixed launch instant

base::Uuid id_of(std::string_view text) { return *base::uuid_from_text(text); }
const std::string known = "abcdef12-2222-4333-8444-555555555555";
const std::string unknown = "99999999-8888-4777-8666-555555555555";

void set_mtime_ms(const fs::path& path, std::uint64_t ms) {
    timespec times[2];
    for (auto& t : times) {
        t.tv_sec = static_cast<time_t>(ms / 1000);
        t.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Modes {
    ScratchDir root{"sorvane-reconcile"};
    std::shared_ptr<cleanup::modes::store::ModeStore> store = std::make_shared<cleanup::modes::store::ModeStore>();
    fs::path captures;
    Modes() {
        store->root = root / "Data" / "modes";
        captures = store->root / "captures";
        fs::create_directories(captures);
        fs::create_directories(root / "State");
    }
    fs::path file(const std::string& name, std::uint64_t written_ms) {
        const fs::path path = captures / name;
        platform::testing::put_file(path, "{}");
        set_mtime_ms(path, written_ms);
        return path;
    }
};

TEST(SavedContextReconciliation, removes_only_old_snapshots_of_unknown_recordings) {
    struct Case {
        std::string name;
        std::function<fs::path(Modes&)> plant;
        bool removed;
    };
    const std::uint64_t old = launch_ms - 60'000;
    const std::vector<Case> cases = {
        {"a known recording's snapshot", [&](Modes& m) { return m.file(known + ".json", old); }, false},
        {"an unknown recording's old snapshot", [&](Modes& m) { return m.file(unknown + ".json", old); }, true},
        {"the stem in capitals, known by value",
         [&](Modes& m) { return m.file("ABCDEF12-2222-4333-8444-555555555555.json", old); }, false},
        {"the stem in capitals, unknown",
         [&](Modes& m) { return m.file("99999999-8888-4777-8666-55555555555A.json", old); }, true},
        {"the stem in braces, unknown", [&](Modes& m) { return m.file("{" + unknown + "}.json", old); }, true},
        {"the stem in braces, known", [&](Modes& m) { return m.file("{" + known + "}.json", old); }, false},
        {"written just over the margin before the launch",
         [&](Modes& m) { return m.file(unknown + ".json", launch_ms - 1'001); }, true},
        {"written exactly the margin before the launch",
         [&](Modes& m) { return m.file(unknown + ".json", launch_ms - 1'000); }, false},
        // A coarse file time can come out just before the launch for a snapshot written after it.
        {"a time just before the launch", [&](Modes& m) { return m.file(unknown + ".json", launch_ms - 10); }, false},
        {"written after the launch", [&](Modes& m) { return m.file(unknown + ".json", launch_ms + 5'000); }, false},
        {"upper-case extension", [&](Modes& m) { return m.file(unknown + ".JSON", old); }, false},
        {"a temporary file", [&](Modes& m) { return m.file(unknown + ".json.tmp", old); }, false},
        {"a set-aside record", [&](Modes& m) { return m.file(unknown + ".json.corrupt", old); }, false},
        {"a stem that is no UUID", [&](Modes& m) { return m.file("settings.json", old); }, false},
        {"a folder named like a snapshot",
         [&](Modes& m) {
             const fs::path dir = m.captures / (unknown + ".json");
             fs::create_directories(dir / "inside");
             set_mtime_ms(dir, old);
             return dir;
         },
         false},
        {"a link named like a snapshot",
         [&](Modes& m) {
             const fs::path target = m.root / "elsewhere.json";
             platform::testing::put_file(target, "{}");
             set_mtime_ms(target, old);
             const fs::path link = m.captures / (unknown + ".json");
             fs::create_symlink(target, link);
             set_mtime_ms(link, old);
             return link;
         },
         false},
    };
    rt::Runtime runtime(1);
    for (const auto& c : cases) {
        Modes modes;
        const fs::path planted = c.plant(modes);
        // Every case has a removable neighbour too: one entry left alone never stops the pass.
        const fs::path neighbour = modes.file("77777777-6666-4555-8444-333333333333.json", launch_ms - 90'000);
        auto removed = rt::block_on(runtime, launch_pass(modes.store, {id_of(known)}, launch_ms));
        ASSERT_TRUE(removed) << c.name << ": " << removed.error().message;
        EXPECT_EQ(*removed, c.removed ? 2u : 1u) << c.name;
        std::error_code error;
        EXPECT_EQ(fs::exists(fs::symlink_status(planted, error)), !c.removed) << c.name;
        EXPECT_FALSE(fs::exists(neighbour)) << c.name;
    }
}

TEST(SavedContextReconciliation, links_and_folders_are_left_with_what_they_reach) {
    Modes modes;
    const fs::path target = modes.root / "elsewhere.json";
    platform::testing::put_file(target, "{}");
    set_mtime_ms(target, launch_ms - 60'000);
    fs::create_symlink(target, modes.captures / (unknown + ".json"));
    rt::Runtime runtime(1);
    ASSERT_TRUE(rt::block_on(runtime, launch_pass(modes.store, {}, launch_ms)));
    EXPECT_TRUE(fs::exists(target));
}

TEST(SavedContextReconciliation, without_a_captures_folder_nothing_is_done) {
    Modes modes;
    fs::remove_all(modes.captures);
    rt::Runtime runtime(1);
    auto removed = rt::block_on(runtime, launch_pass(modes.store, {}, launch_ms));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0u);
}

using IdsTask = rt::Task<base::Expected<std::set<base::Uuid>, std::string>>;

shell::ReconcileSources sources_with(std::shared_ptr<cleanup::modes::store::ModeStore> store,
                                     std::set<base::Uuid> desktop, std::set<base::Uuid> api, std::set<base::Uuid> jobs,
                                     int failing = -1) {
    shell::ReconcileSources sources;
    const auto answer = [failing](int index, std::set<base::Uuid> ids) {
        return [failing, index, ids]() -> IdsTask {
            if (index == failing) co_return base::fail(std::string("cannot list"));
            co_return ids;
        };
    };
    sources.desktop_recordings = answer(0, std::move(desktop));
    sources.api_recordings = answer(1, std::move(api));
    sources.job_recordings = answer(2, std::move(jobs));
    sources.mode_store =
        [store, failing]() -> rt::Task<base::Expected<std::shared_ptr<cleanup::modes::store::ModeStore>, std::string>> {
        if (failing == 3) co_return base::fail(std::string("Mode storage is unavailable."));
        co_return store;
    };
    return sources;
}

TEST(SavedContextReconciliation, a_recording_any_store_knows_keeps_its_snapshot) {
    const std::string in_desktop = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string in_api = "aaaaaaaa-0000-4000-8000-000000000002";
    const std::string in_jobs = "aaaaaaaa-0000-4000-8000-000000000003";
    Modes modes;
    for (const auto& id : {in_desktop, in_api, in_jobs, unknown}) modes.file(id + ".json", launch_ms - 60'000);
    rt::Runtime runtime(1);
    rt::block_on(runtime, shell::reconcile_saved_context(
                              modes.root.path(),
                              sources_with(modes.store, {id_of(in_desktop)}, {id_of(in_api)}, {id_of(in_jobs)}),
                              launch_ms));
    for (const auto& id : {in_desktop, in_api, in_jobs}) EXPECT_TRUE(fs::exists(modes.captures / (id + ".json"))) << id;
    EXPECT_FALSE(fs::exists(modes.captures / (unknown + ".json")));
    EXPECT_EQ(shell::testing::log_texts(modes.root.path()), std::vector<std::string>{"saved context reconciled"});
}

TEST(SavedContextReconciliation, a_failing_step_removes_nothing_and_logs_only_the_fact) {
    for (int failing = 0; failing < 4; ++failing) {
        Modes modes;
        modes.file(unknown + ".json", launch_ms - 60'000);
        rt::Runtime runtime(1);
        rt::block_on(runtime, shell::reconcile_saved_context(modes.root.path(),
                                                             sources_with(modes.store, {}, {}, {}, failing), launch_ms));
        EXPECT_TRUE(fs::exists(modes.captures / (unknown + ".json"))) << failing;
        EXPECT_EQ(shell::testing::log_texts(modes.root.path()),
                  std::vector<std::string>{"saved context reconciliation failed; retried next launch"})
            << failing;
    }
}

TEST(SavedContextReconciliation, a_folder_named_like_a_snapshot_does_not_fail_every_launch) {
    Modes modes;
    fs::create_directories(modes.captures / (unknown + ".json"));
    set_mtime_ms(modes.captures / (unknown + ".json"), launch_ms - 60'000);
    rt::Runtime runtime(1);
    for (int launch = 0; launch < 2; ++launch)
        rt::block_on(runtime, shell::reconcile_saved_context(modes.root.path(), sources_with(modes.store, {}, {}, {}),
                                                             launch_ms + static_cast<std::uint64_t>(launch) * 60'000));
    EXPECT_EQ(shell::testing::log_texts(modes.root.path()),
              (std::vector<std::string>{"saved context reconciled", "saved context reconciled"}));
}

}  // namespace
