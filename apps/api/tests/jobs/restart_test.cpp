// A real restart: the process that runs a job is killed with SIGKILL while the job is being
// transcribed and while another job file is being rewritten; every job file is whole afterwards,
// and the next worker pass takes the interrupted job up again.
#include "../providers/scripted_provider.h"
#include "job_support.h"
#include "jobs/worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

extern char** environ;

namespace jobs_test {
namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

bool start(Child& child, const fs::path& data_dir) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    const std::string program = JOBS_RESTART_CHILD;
    const std::string dir = data_dir.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    child.out = ends[0];
    return spawned == 0;
}

// Waits for the child's "ready" line.
bool ready(const Child& child) {
    std::string seen;
    while (seen.find("ready\n") == std::string::npos) {
        pollfd wait{child.out, POLLIN, 0};
        if (::poll(&wait, 1, 20'000) <= 0) return false;
        char buffer[64];
        const auto got = ::read(child.out, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

class RestartTest : public StoreTest {};

TEST_F(RestartTest, a_job_killed_while_transcribing_leaves_whole_files) {
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(jobs_dir());
        fs::create_directories(jobs_dir());
        {
            Child child;
            ASSERT_TRUE(start(child, data_dir_)) << round;
            ASSERT_TRUE(ready(child)) << round;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
            ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
            child.pid = -1;
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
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
