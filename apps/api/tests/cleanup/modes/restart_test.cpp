// A real restart: a process with a Command run and Super and Command snapshot runs in flight is
// killed with SIGKILL; the next process reads the Command records as interrupted and the Super one
// as the original transcript, every record sealed and the recordings' captured context erased.
#include "cleanup/modes/captured.h"
#include "mode_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace modes_test {
namespace {

using platform::testing::file_content;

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

bool start_child(Child& child, const fs::path& data_dir) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    const std::string program = MODES_RESTART_CHILD;
    const std::string dir = data_dir.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    child.out = ends[0];
    return spawned == 0;
}

// The child's "ready" line, without its end.
std::string ready_line(const Child& child) {
    std::string seen;
    while (seen.find('\n') == std::string::npos) {
        pollfd wait{child.out, POLLIN, 0};
        if (::poll(&wait, 1, 20'000) <= 0) return {};
        char buffer[128];
        const auto got = ::read(child.out, buffer, sizeof buffer);
        if (got <= 0) return {};
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen.substr(0, seen.find('\n'));
}

TEST(ModeRestart, runs_killed_in_flight_read_as_interrupted) {
    platform::testing::ScratchDir data{"sorvane-mode-restart"};
    Uuid command_job;
    Uuid super_job;
    Uuid live_command_job;
    {
        Child child;
        ASSERT_TRUE(start_child(child, data.path()));
        std::istringstream line(ready_line(child));
        std::string word, command_text, super_text, live_command_text;
        line >> word >> command_text >> super_text >> live_command_text;
        ASSERT_EQ(word, "ready");
        command_job = *base::uuid_from_text(command_text);
        super_job = *base::uuid_from_text(super_text);
        live_command_job = *base::uuid_from_text(live_command_text);
        ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        child.pid = -1;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    rt::Runtime runtime(2);
    jobs::disk::JobStoreConfig config;
    config.jobs_dir = data / "jobs";
    auto jobs = std::make_shared<jobs::disk::JobStore>(std::move(config));
    store::OpenOptions options;
    options.modes_dir = data / "modes";
    options.jobs = jobs;
    auto opened = rt::block_on(runtime, store::open(std::move(options)));
    ASSERT_TRUE(opened.has_value());
    auto modes = *opened;

    auto command = rt::block_on(runtime, store::read_processing(*modes, command_job));
    ASSERT_TRUE(command.has_value()) << command.error().message;
    ASSERT_EQ(command->size(), 1u);
    const auto& failed = std::get<cleanup::modes::AttemptFailed>(command->front().state).error;
    EXPECT_EQ(failed.code, api::ErrorCode::interrupted);
    EXPECT_EQ(failed.message, "Processing was interrupted. Retry explicitly; the original transcript is available.");
    EXPECT_TRUE(failed.retryable);
    // Final, so sealed: the selection it was given is not kept.
    EXPECT_TRUE(command->front().request_digest.has_value());
    EXPECT_EQ(command->front().request.context, cleanup::modes::ContextSnapshot{});

    auto super = rt::block_on(runtime, store::read_processing(*modes, super_job));
    ASSERT_TRUE(super.has_value()) << super.error().message;
    ASSERT_EQ(super->size(), 1u);
    const auto& record = super->front();
    EXPECT_EQ(std::get<cleanup::modes::AttemptSucceeded>(record.state).text, "the spoken words");
    EXPECT_TRUE(record.diagnostics.original_used);
    EXPECT_EQ(record.diagnostics.original_reason, api::ErrorCode::interrupted);
    EXPECT_TRUE(record.request_digest.has_value());
    EXPECT_EQ(record.request.context, cleanup::modes::ContextSnapshot{});
    EXPECT_EQ(cleanup::modes::captured::polish_failure_message(record.diagnostics),
              "Polishing was interrupted, so your original was used.");

    auto job = rt::block_on(runtime, jobs->load_job(super_job));
    ASSERT_TRUE(job.has_value());
    const auto capture = modes->root / "captures" / (job->request.recording_id.to_string() + ".json");
    auto captured = json_records::read_bytes<cleanup::modes::CapturedMode>(file_content(capture));
    ASSERT_TRUE(captured.has_value());
    EXPECT_TRUE(captured->context_erased);
    EXPECT_EQ(captured->context, cleanup::modes::ContextSnapshot{});

    auto live_command = rt::block_on(runtime, store::read_processing(*modes, live_command_job));
    ASSERT_TRUE(live_command.has_value()) << live_command.error().message;
    ASSERT_EQ(live_command->size(), 1u);
    EXPECT_EQ(std::get<cleanup::modes::AttemptFailed>(live_command->front().state).error.code,
              api::ErrorCode::interrupted);
    EXPECT_EQ(live_command->front().request.context, cleanup::modes::ContextSnapshot{});
    auto command_owner = rt::block_on(runtime, jobs->load_job(live_command_job));
    ASSERT_TRUE(command_owner.has_value());
    const auto command_capture = modes->root / "captures" / (command_owner->request.recording_id.to_string() + ".json");
    EXPECT_EQ(file_content(command_capture).find("secret selection"), std::string::npos);
    EXPECT_TRUE(json_records::read_bytes<cleanup::modes::CapturedMode>(file_content(command_capture))->context_erased);

    // The rewrite is durable: a second read finds nothing pending.
    EXPECT_EQ(*rt::block_on(runtime, store::read_processing(*modes, command_job)), *command);
    runtime.stop();
}

}  // namespace
}  // namespace modes_test
