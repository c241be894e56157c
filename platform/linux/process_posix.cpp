#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace platform::process {
namespace {

using files::File;

base::IoResult<File> open_null(int flags) {
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return base::fail(base::last_os_error());
    return File(fd);
}

struct Pipe {
    File read;
    File write;
};

base::IoResult<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::last_os_error());
    return Pipe{File(fds[0]), File(fds[1])};
}

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
    return ExitStatus{WEXITSTATUS(status), 0};
}

// Runs each start on one thread that lives as long as the process: PR_SET_PDEATHSIG fires when the
// thread that forked a child ends, so a short-lived pool thread would take its children along.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: its thread may still run at exit
        return *spawner;
    }

    base::IoResult<Child> run(std::function<base::IoResult<Child>()> work) {
        std::packaged_task<base::IoResult<Child>()> task(std::move(work));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result.get();
    }

private:
    Spawner() : thread_([this] { loop(); }) { thread_.detach(); }

    void loop() {
        for (;;) {
            std::packaged_task<base::IoResult<Child>()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<base::IoResult<Child>()>> queue_;
    std::thread thread_;
};

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, const char* dir, int in, int out,
                             int err, int report, pid_t parent) {
    auto fail = [report](int code) {
        [[maybe_unused]] auto ignored = ::write(report, &code, sizeof code);
        ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent went before the signal was armed
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // ignored signals would stay ignored
    // Lift the three descriptors above the standard range first, so none overwrites another.
    const int high_in = ::fcntl(in, F_DUPFD_CLOEXEC, 10);
    const int high_out = ::fcntl(out, F_DUPFD_CLOEXEC, 10);
    const int high_err = ::fcntl(err, F_DUPFD_CLOEXEC, 10);
    if (high_in < 0 || high_out < 0 || high_err < 0) fail(errno);
    if (::dup2(high_in, 0) < 0 || ::dup2(high_out, 1) < 0 || ::dup2(high_err, 2) < 0) fail(errno);
    // Everything else goes; the report pipe closes itself on exec.
    if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    ::execve(program, argv, envp);
    fail(errno);
    ::_exit(127);
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), status_(other.status_), pidfd_(std::move(other.pidfd_)), stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        reset();
        pid_ = other.pid_;
        status_ = other.status_;
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
    if (pid_ > 0) {
        if (!status_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    pid_ = -1;
    status_.reset();
    pidfd_ = File();
    stdin_ = File();
    stdout_ = File();
    stderr_ = File();
}

void Child::kill_group() {
    // Once reaped, the id may belong to someone else.
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

base::IoResult<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return base::fail(std::make_error_code(std::errc::no_such_process));
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return base::fail(base::last_os_error());
    if (got == 0) return std::optional<ExitStatus>{};
    status_ = decode(status);
    return status_;
}

base::IoResult<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return base::fail(std::make_error_code(std::errc::no_such_process));
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return base::fail(base::last_os_error());
    status_ = decode(status);
    return *status_;
}

base::IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pidfd_.is_open()) {
        pollfd p{pidfd_.fd(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return base::fail(base::last_os_error());
    }
    return try_wait();
}

base::IoResult<Child> spawn(const Command& command) {
    auto start = [&command]() -> base::IoResult<Child> {
        std::vector<std::string> arg_text;
        arg_text.reserve(command.args.size() + 1);
        arg_text.push_back(command.program.string());
        for (const auto& a : command.args) arg_text.push_back(a);
        std::vector<char*> argv;
        for (auto& a : arg_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = command.env;
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string program = command.program.string();
        const std::string dir = command.working_dir ? command.working_dir->string() : std::string();

        Child child;
        File child_in, child_out, child_err;
        auto stdio = [](Stdio mode, int null_flags, bool child_reads, File& child_end, File& parent_end) -> base::IoResult<void> {
            if (mode == Stdio::null) {
                auto null = open_null(null_flags);
                if (!null) return base::fail(null.error());
                child_end = std::move(*null);
                return {};
            }
            auto pipe = make_pipe();
            if (!pipe) return base::fail(pipe.error());
            child_end = child_reads ? std::move(pipe->read) : std::move(pipe->write);
            parent_end = child_reads ? std::move(pipe->write) : std::move(pipe->read);
            return {};
        };
        if (auto r = stdio(command.in, O_RDONLY, true, child_in, child.stdin_); !r) return base::fail(r.error());
        if (auto r = stdio(command.out, O_WRONLY, false, child_out, child.stdout_); !r) return base::fail(r.error());
        if (auto r = stdio(command.err, O_WRONLY, false, child_err, child.stderr_); !r) return base::fail(r.error());
        auto report = make_pipe();
        if (!report) return base::fail(report.error());

        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return base::fail(base::last_os_error());
        if (pid == 0)
            exec_child(program.c_str(), argv.data(), envp.data(), dir.empty() ? nullptr : dir.c_str(), child_in.fd(),
                       child_out.fd(), child_err.fd(), report->write.fd(), parent);
        child.pid_ = pid;
        ::setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
        report->write = File();
        child_in = File();
        child_out = File();
        child_err = File();
        int exec_errno = 0;
        ssize_t got;
        do {
            got = ::read(report->read.fd(), &exec_errno, sizeof exec_errno);
        } while (got < 0 && errno == EINTR);
        if (got == sizeof exec_errno) {
            auto reaped = child.wait();
            (void)reaped;
            return base::fail(std::error_code(exec_errno, std::generic_category()));
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) child.pidfd_ = File(pidfd);
        return child;
    };
    return Spawner::instance().run(std::move(start));
}

}  // namespace platform::process
