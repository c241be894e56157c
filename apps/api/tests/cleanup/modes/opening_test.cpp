// The runtime's mode store: one opening however many callers race, the sweep inside it, and a
// fresh attempt after a failure.
#include "cleanup/modes/routes.h"
#include "jobs/runtime.h"
#include "limits/storage.h"
#include "mode_support.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

namespace modes_test {
namespace {

struct SweepScript {
    std::atomic<int> sweeps{0};
    std::atomic<int> failures_left{0};
};

SweepScript& sweep_script() {
    static SweepScript script;
    return script;
}

// The process-wide opening options of this test binary: a sweep that counts, fails when told to,
// and takes a moment so that racing callers meet at the cell.
bool configured = [] {
    cleanup::modes::routes::OpeningOptions options;
    options.neighbours.sweep = [](store::ModeStore&) -> rt::Task<api::Result<void>> {
        sweep_script().sweeps += 1;
        co_await rt::sleep_for(std::chrono::milliseconds(50));
        if (sweep_script().failures_left.load() > 0) {
            sweep_script().failures_left -= 1;
            co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed, storage_message(), true));
        }
        co_return api::Result<void>{};
    };
    return cleanup::modes::routes::configure(std::move(options));
}();

class Opening : public ::testing::Test {
protected:
    platform::testing::ScratchDir scratch{"sorvane-mode-opening"};
    rt::Runtime runtime{2};
    std::shared_ptr<jobs::runtime::JobsRuntime> jobs_runtime = std::make_shared<jobs::runtime::JobsRuntime>();

    void SetUp() override {
        ASSERT_TRUE(configured);
        sweep_script().sweeps = 0;
        sweep_script().failures_left = 0;
        jobs_runtime->data_dir = scratch / "Data";
        jobs_runtime->modes_dir = jobs_runtime->data_dir / "modes";
        jobs_runtime->ledger = limits::storage::StorageLedger::create(jobs_runtime->data_dir, {});
        jobs_runtime->jobs = std::make_shared<jobs::disk::JobStore>(jobs::disk::JobStoreConfig{jobs_runtime->data_dir / "jobs"});
    }
    ~Opening() override { runtime.stop(); }

    std::future<api::Result<cleanup::modes::routes::StoreHandle>> ask() {
        return asio::co_spawn(runtime.executor(), cleanup::modes::routes::mode_store(jobs_runtime), asio::use_future);
    }
};

TEST_F(Opening, concurrent_callers_share_one_opening_and_one_sweep) {
    auto first = ask();
    auto second = ask();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(sweep_script().sweeps.load(), 1);
    EXPECT_EQ((*a)->root, scratch / "Data" / "modes");
    EXPECT_TRUE(fs::is_directory(scratch / "Data" / "modes"));
    // Later callers get the same store without another sweep.
    EXPECT_EQ(ask().get()->get(), a->get());
    EXPECT_EQ(sweep_script().sweeps.load(), 1);
}

TEST_F(Opening, a_failed_opening_is_run_again_by_the_next_caller) {
    sweep_script().failures_left = 1;
    auto failed = ask().get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, api::ErrorCode::storage_failed);
    EXPECT_EQ(jobs_runtime->mode_store.get(), nullptr);
    auto opened = ask().get();
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(sweep_script().sweeps.load(), 2);
}

TEST_F(Opening, a_modes_folder_that_cannot_be_made_fails_before_the_sweep) {
    fs::create_directories(jobs_runtime->data_dir);
    platform::testing::put_file(jobs_runtime->modes_dir, "a file");
    auto failed = ask().get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, storage_message());
    EXPECT_EQ(sweep_script().sweeps.load(), 0);
}

}  // namespace
}  // namespace modes_test
