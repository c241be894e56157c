#pragma once
// The GTK 3 target program of the accessibility tests (platform/tests/atspi_target_app.cpp), run
// and spoken to over its standard input and output, and the bounded runs of xdotool around it.
// Every wait is bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace platform::testing {

// What is missing for a test on the display and the session's accessibility bus.
inline std::optional<std::string> missing_atspi_services() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no display: DISPLAY is not set (scripts/test-display provides one)";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return "no session bus (run under dbus-run-session)";
    return std::nullopt;
}

inline bool services_promised() {
    const char* value = std::getenv("SORVANE_TEST_DISPLAY");
    return value && std::string_view(value) == "1";
}

// Runs a program for at most 10 s; its exit status, -1 when it did not exit normally. With `out`,
// its standard output is collected there.
inline int run_bounded(std::vector<std::string> words, std::string* out = nullptr) {
    words.insert(words.begin(), {"timeout", "-s", "KILL", "10"});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipe_ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out) ::close(pipe_ends[1]);
    if (spawned != 0) {
        if (out) ::close(pipe_ends[0]);
        return -1;
    }
    if (out) {
        char chunk[512];
        for (ssize_t got; (got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) out->append(chunk, static_cast<std::size_t>(got));
        ::close(pipe_ends[0]);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The target program: it prints "ready" once its window is shown and answers "ok" to each command.
class AtspiTargetApp {
public:
    AtspiTargetApp(std::string program, bool accessible) {
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::vector<std::string> env_words;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("NO_AT_BRIDGE=", 0) != 0) env_words.emplace_back(*e);
        // GTK leaves the accessibility bus alone with this: a program without an accessible.
        if (!accessible) env_words.emplace_back("NO_AT_BRIDGE=1");
        std::vector<char*> env;
        for (auto& word : env_words) env.push_back(word.data());
        env.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        input = to_child[1];
        output = from_child[0];
    }
    ~AtspiTargetApp() {
        if (input >= 0) close(input);
        if (output >= 0) close(output);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    AtspiTargetApp(const AtspiTargetApp&) = delete;
    AtspiTargetApp& operator=(const AtspiTargetApp&) = delete;

    // The next line it printed, waiting at most 10 s.
    std::optional<std::string> line() {
        using namespace std::chrono_literals;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            if (auto end = buffer.find('\n'); end != std::string::npos) {
                std::string out = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd ready{output, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[256];
            const ssize_t got = read(output, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    bool tell(const std::string& command) {
        const std::string text = command + "\n";
        if (write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        return line() == "ok";
    }
    // Waits for the window, then brings it to the front as a click would.
    bool show() {
        if (line() != "ready") return false;
        return activate();
    }
    bool activate() {
        return run_bounded({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                            "accessibility target", "windowactivate", "--sync"}) == 0;
    }
    // Its window's X id; 0 when it is not found.
    std::uint64_t window() {
        std::string out;
        if (run_bounded({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                         "accessibility target"},
                        &out) != 0)
            return 0;
        return std::strtoull(out.c_str(), nullptr, 10);
    }

    pid_t pid = 0;
    int input = -1;
    int output = -1;
    std::string buffer;
};

}  // namespace platform::testing
