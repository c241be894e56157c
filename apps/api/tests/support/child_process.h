#pragma once
// A helper program started by a test with its standard output on a pipe, for tests that kill a
// process from outside (SIGKILL) and look at what it left behind. The child is killed and reaped
// when the handle goes, whatever the test did.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace test_child {

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Starts `program` with `arguments` and this process's environment; false when it cannot.
    bool start(const std::string& program, const std::vector<std::string>& arguments) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        out_ = ends[0];
        if (spawned != 0) pid_ = -1;
        return spawned == 0;
    }

    // The next line the child writes, without its end; empty when it ends or stays silent for
    // `limit_ms`.
    std::string read_line(int limit_ms = 20'000) {
        while (buffered_.find('\n') == std::string::npos) {
            pollfd wait{out_, POLLIN, 0};
            if (::poll(&wait, 1, limit_ms) <= 0) return {};
            char buffer[256];
            const auto got = ::read(out_, buffer, sizeof buffer);
            if (got <= 0) return {};
            buffered_.append(buffer, static_cast<std::size_t>(got));
        }
        const auto end = buffered_.find('\n');
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
    }

    // SIGKILL and reap; true when the child was still running and died of that signal.
    bool kill_now() {
        if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
        int status = 0;
        const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

}  // namespace test_child
