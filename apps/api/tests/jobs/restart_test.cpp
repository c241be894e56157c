// A real restart: the process that runs a job is killed with SIGKILL while the job is being
// transcribed and while another job file is being rewritten; every job file is whole afterwards,
// and the next worker pass takes the interrupted job up again.
#include "../providers/scripted_provider.h"
#include "../support/child_process.h"
#include "job_support.h"
#include "jobs/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace jobs_test {
namespace {

class RestartTest : public StoreTest {};

TEST_F(RestartTest, a_job_killed_while_transcribing_leaves_whole_files) {
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(jobs_dir());
        fs::create_directories(jobs_dir());
        {
            test_child::Child child;
            ASSERT_TRUE(child.start(JOBS_RESTART_CHILD, {data_dir_.string()})) << round;
            ASSERT_EQ(child.read_line(), "ready") << round;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
            ASSERT_TRUE(child.kill_now()) << "the child ended by itself, round " << round;
        }

        std::size_t transcribing = 0;
        std::size_t records = 0;
        for (const auto& entry : fs::directory_iterator(jobs_dir())) {
            const auto name = entry.path().filename().string();
            if (!name.ends_with(".json")) continue;  // at most a temporary file of the write cut off
            ++records;
            auto job = json_records::read_bytes<jobs::Job>(read_text(entry.path()));
            ASSERT_TRUE(job) << round << " " << name << ": " << json_records::full_message(job.error());
            if (std::holds_alternative<jobs::Transcribing>(job->status)) {
                ++transcribing;
                EXPECT_EQ(job->recovery->attempts_started, 1u);
            } else {
                EXPECT_TRUE(std::holds_alternative<jobs::Succeeded>(job->status)) << name;
            }
        }
        EXPECT_EQ(records, 2u) << round;
        EXPECT_EQ(transcribing, 1u) << round;
    }

    // The next process's worker finds the cut-off attempt and schedules its retry.
    jobs::runtime::Worker worker;
    worker.jobs = std::shared_ptr<jobs::disk::JobStore>(&store(), [](jobs::disk::JobStore*) {});
    worker.providers = {std::make_shared<providers_test::ScriptedProvider>()};
    ASSERT_TRUE(run(jobs::runtime::run_pass(worker)));
    auto jobs = run(jobs::disk::list_job_files(jobs_dir()));
    ASSERT_TRUE(jobs);
    std::size_t retried = 0;
    for (const auto& job : *jobs) {
        if (!std::holds_alternative<jobs::Queued>(job.status)) continue;
        ++retried;
        ASSERT_TRUE(job.recovery);
        EXPECT_EQ(job.recovery->next_retry_at_ms, start_ms + 2000);
        ASSERT_EQ(job.recovery->failures.size(), 1u);
        EXPECT_EQ(job.recovery->failures[0].error.code, api::ErrorCode::interrupted);
    }
    EXPECT_EQ(retried, 1u);
}

}  // namespace
}  // namespace jobs_test
