#pragma once
// Child processes started with an explicit argument vector and environment, no shell. Each child
// leads its own process group, dies with the thread that started it (PR_SET_PDEATHSIG; all starts
// go through one long-lived spawner thread), gains no privileges, and inherits no descriptor
// but the three standard ones. Closing the handle kills the whole group and reaps the child.
#include "base/result.h"
#include "platform/files.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

enum class Stdio { null, pipe };

struct Command {
    std::filesystem::path program;  // absolute; never looked up in PATH
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // "NAME=value" entries, exactly what the child sees
    std::optional<std::filesystem::path> working_dir;
    Stdio in = Stdio::null;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
};

struct ExitStatus {
    int code = 0;    // exit code when the child exited
    int signal = 0;  // the signal that ended it, else 0

    bool success() const { return signal == 0 && code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills the group and reaps the child.
    ~Child();

    int pid() const { return pid_; }
    // The parent's ends of the pipes asked for; each can be taken once.
    files::File take_stdin() { return std::move(stdin_); }
    files::File take_stdout() { return std::move(stdout_); }
    files::File take_stderr() { return std::move(stderr_); }
    // A descriptor that becomes readable when the child exits (pidfd), owned by the handle.
    int exit_descriptor() const { return pidfd_.fd(); }

    // SIGKILL to the whole group; harmless after the child is gone.
    void kill_group();
    // The exit status once the child has exited, else nothing; never waits.
    base::IoResult<std::optional<ExitStatus>> try_wait();
    // Waits for the exit.
    base::IoResult<ExitStatus> wait();
    // Waits at most `limit`; nothing when the child still runs.
    base::IoResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

private:
    friend base::IoResult<Child> spawn(const Command& command);
    void reset() noexcept;

    int pid_ = -1;
    std::optional<ExitStatus> status_;
    files::File pidfd_;
    files::File stdin_;
    files::File stdout_;
    files::File stderr_;
};

// Starts the command. A program that cannot be executed (missing, not executable) fails here
// with the errno of execve, and no child is left behind.
base::IoResult<Child> spawn(const Command& command);

}  // namespace platform::process
