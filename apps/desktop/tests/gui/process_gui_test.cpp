// The program as a process of its own: its windows on the display, its start-up log, a second
// start on the same data root, and a probe run on a damaged installation.
#include "gui_support.h"
#include "../scoped_variable.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace shell {
namespace {

using namespace std::chrono_literals;
using platform::testing::file_content;
using platform::testing::put_file;
using platform::testing::ScratchDir;

// A child process with its standard error read by the test. Its start-up failures are printed and
// end it, unless the test looks for the dialog itself.
enum class Dialogs { printed, shown };

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& data_home,
          Dialogs dialogs = Dialogs::printed) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
        started_ = std::chrono::steady_clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipe_fds[1], 2);
            ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            if (dialogs == Dialogs::printed)
                ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
            else
                ::unsetenv("SORVANE_ERRORS_TO_STDERR");
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        stderr_fd_ = pipe_fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stderr_fd_);
    }

    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

    // Reads standard error until it holds `text` or the time is up.
    bool stderr_contains(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (errors_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{stderr_fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(stderr_fd_, buffer, sizeof buffer);
            if (got <= 0) return errors_.find(text) != std::string::npos;
            errors_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    const std::string& errors() const { return errors_; }

    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_code_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return exit_code_;
    }
    bool ended() { return wait(std::chrono::milliseconds(0)).has_value(); }

private:
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string errors_;
    std::optional<int> exit_code_;
    std::chrono::steady_clock::time_point started_;
};

std::vector<std::string> log_texts(const std::filesystem::path& root) {
    std::vector<std::string> texts;
    std::istringstream lines(file_content(root / "State" / "startup.log"));
    for (std::string line; std::getline(lines, line);) texts.push_back(line.substr(line.find(' ') + 1));
    return texts;
}

// Polls until `done` holds: the subject here is another process, which sends no events to us.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::optional<gui::XWindow> window_with_role(pid_t pid, std::string_view role) {
    for (const auto& window : gui::windows_of(pid))
        if (window.role == role) return window;
    return std::nullopt;
}

class ProgramProcess : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
    }
    ScratchDir root{"sorvane-process"};
    ScratchDir data_home{"sorvane-home"};
};

TEST_F(ProgramProcess, starts_shows_its_three_windows_and_keeps_its_data_to_itself) {
    Child first(SORVANE_PROGRAM, {"--user-root", root.path().string()}, data_home.path());

    // Start-up to the main window on the screen, as the user sees it.
    ASSERT_TRUE(eventually([&] { return first.ended() || window_with_role(first.pid(), "main").value_or(gui::XWindow{}).viewable; }, 60s))
        << first.errors();
    ASSERT_FALSE(first.ended()) << first.errors();
    const auto mapped = std::chrono::steady_clock::now();
    std::cout << "start-up to main window mapped: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(mapped - first.started()).count() << " ms\n";

    // The saved-context reconciliation runs beside the setup: its one line comes after the saved
    // jobs, wherever it falls among the later ones.
    const auto has = [&](std::string_view text) {
        const auto now = log_texts(root.path());
        return std::find(now.begin(), now.end(), text) != now.end();
    };
    ASSERT_TRUE(eventually([&] { return first.ended() || (has("setup complete") && has("saved context reconciled")); },
                           60s))
        << file_content(root / "State" / "startup.log");
    auto lines = log_texts(root.path());
    const auto jobs_ready = std::find(lines.begin(), lines.end(), "saved jobs ready");
    const auto reconciled = std::find(lines.begin(), lines.end(), "saved context reconciled");
    ASSERT_LT(jobs_ready, reconciled) << file_content(root / "State" / "startup.log");
    lines.erase(reconciled);
    ASSERT_EQ(lines.size(), 9u) << file_content(root / "State" / "startup.log");
    EXPECT_TRUE(lines[0].starts_with("launch hidden=false autostart=false probe=false shell_entry_to_root_protect_ms="));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"packaged runtime verified", "data lease acquired", "saved jobs ready",
                                        "panel build starting", "panel build returned", "panel surface refresh returned",
                                        "main window and panel created", "setup complete"}));

    std::set<std::string> roles;
    for (const auto& window : gui::windows_of(first.pid())) roles.insert(window.role);
    EXPECT_TRUE(roles.count("main") && roles.count("overlay") && roles.count("tray-menu")) << roles.size();
    EXPECT_FALSE(window_with_role(first.pid(), "overlay")->viewable);
    EXPECT_FALSE(window_with_role(first.pid(), "tray-menu")->viewable);

    // A second start on the same root stops at the data lease and says so.
    Child second(SORVANE_PROGRAM, {"--user-root", root.path().string()}, data_home.path(), Dialogs::shown);
    EXPECT_TRUE(second.stderr_contains("Velloran Sorvane data is already in use.", 60s)) << second.errors();
    std::optional<gui::XWindow> dialog;
    ASSERT_TRUE(eventually([&] { return (dialog = window_with_role(second.pid(), "message")) && dialog->viewable; }, 30s));
    EXPECT_EQ(dialog->title, "Velloran Sorvane");
    gui::request_close(dialog->id);
    EXPECT_EQ(second.wait(30s), 0);
    EXPECT_EQ(log_texts(root.path()).back(), "failed: Velloran Sorvane data is already in use.");

    // An end signal while the box is shown closes it, and the failed start ends with its code.
    for (const int end_signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(end_signal));
        Child refused(SORVANE_PROGRAM, {"--user-root", root.path().string()}, data_home.path(), Dialogs::shown);
        std::optional<gui::XWindow> box;
        ASSERT_TRUE(eventually([&] { return refused.ended() || ((box = window_with_role(refused.pid(), "message")) && box->viewable); },
                               60s))
            << refused.errors();
        ASSERT_FALSE(refused.ended()) << refused.errors();
        ::kill(refused.pid(), end_signal);
        EXPECT_EQ(refused.wait(30s), 0) << "the box held the failed start: " << refused.errors();
    }

    // The first one runs on and keeps its lease.
    EXPECT_FALSE(first.wait(0ms));
    // An end signal is an orderly quit: the page does not answer, so it ends after its wait, with 0.
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(30s), 0) << first.errors();
}

TEST_F(ProgramProcess, a_second_start_on_the_default_root_brings_the_first_one_forward) {
    ScratchDir runtime_dir{"sorvane-runtime"};
    testing::ScopedVariable runtime_variable("XDG_RUNTIME_DIR", runtime_dir.path().string());
    const auto default_root = data_home / "com.velloran.sorvane";
    Child first(SORVANE_PROGRAM, {}, data_home.path());
    ASSERT_TRUE(eventually([&] { return first.ended() || (!log_texts(default_root).empty() && log_texts(default_root).back() == "setup complete"); },
                           60s))
        << first.errors();
    ASSERT_FALSE(first.ended()) << first.errors();
    EXPECT_EQ(log_texts(default_root)[1], "identity carry-over: Fresh");
    std::optional<gui::XWindow> main;
    ASSERT_TRUE(eventually([&] { return (main = window_with_role(first.pid(), "main")) && main->viewable; }, 30s));

    // Closing the main window only hides it; the program runs on.
    gui::request_close(main->id);
    ASSERT_TRUE(eventually([&] { return !window_with_role(first.pid(), "main").value_or(gui::XWindow{}).viewable; }, 30s));
    EXPECT_FALSE(first.wait(0ms));

    Child second(SORVANE_PROGRAM, {}, data_home.path());
    EXPECT_EQ(second.wait(60s), 0) << second.errors();
    EXPECT_TRUE(eventually([&] { return window_with_role(first.pid(), "main").value_or(gui::XWindow{}).viewable; }, 30s));
    EXPECT_FALSE(first.wait(0ms));
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(30s), 0) << first.errors();
}

// Under test a start-up failure is printed and ends the program: a dialog would hold the test
// until its time-out.
TEST_F(ProgramProcess, a_failed_start_under_test_is_printed_and_ends_without_a_dialog) {
    Child run(SORVANE_PROGRAM, {"--user-root", "relative-root"}, data_home.path());
    EXPECT_EQ(run.wait(60s), 0) << run.errors();
    EXPECT_TRUE(run.stderr_contains("Velloran Sorvane: User root must be absolute.", 10s)) << run.errors();
}

TEST_F(ProgramProcess, a_probe_run_reports_its_checks_in_probe_json_and_exits_with_their_outcome) {
    ScratchDir probe{"sorvane-probe"};
    Child run(SORVANE_PROGRAM, {"--probe", probe.path().string()}, data_home.path());
    const auto code = run.wait(120s);
    ASSERT_TRUE(code) << run.errors();
    ASSERT_TRUE(std::filesystem::exists(probe / "probe.json")) << "exit code " << *code << "\n" << run.errors();
    const auto result = nlohmann::json::parse(file_content(probe / "probe.json"), nullptr, false);
    ASSERT_TRUE(result.is_object()) << file_content(probe / "probe.json");
    bool passed = true;
    for (const auto& [key, value] : result.items()) {
        EXPECT_TRUE(value.is_boolean()) << key;
        passed = passed && value == true;
    }
    // The checks that run before any desktop command, in the page as it is.
    for (const char* key : {"owner_ready", "react_mounted", "api_health", "desktop_setup"})
        EXPECT_TRUE(result.contains(key)) << key << " in " << result.dump();
    EXPECT_EQ(result.value("api_health", false), true) << result.dump();
    EXPECT_EQ(result.value("desktop_setup", false), true) << result.dump();
    EXPECT_EQ(*code, passed ? 0 : 1) << result.dump();
    // A probe run writes no line after its windows: no tray, no shortcuts. (The saved-context
    // reconciliation runs in probe mode too, beside the setup; its line may fall anywhere after
    // the saved jobs.)
    auto probe_lines = log_texts(probe.path());
    std::erase(probe_lines, "saved context reconciled");
    ASSERT_FALSE(probe_lines.empty());
    EXPECT_EQ(probe_lines.back(), "main window and panel created");
}

// Fails before the shell is built, so it needs no display.
TEST(ProgramProbe, a_probe_run_on_a_damaged_runtime_exits_2_with_startup_false) {
    ScratchDir data_home{"sorvane-home"};
    // A copy of the program beside a damaged manifest.
    ScratchDir install{"sorvane-install"};
    const auto copy = install / "velloran-sorvane";
    std::filesystem::copy_file(SORVANE_PROGRAM, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(install / "runtime" / "whisper");
    put_file(install / "runtime" / "whisper" / "model.bin", "weights");
    put_file(install / "runtime-manifest.json",
             R"([{"path":"runtime/whisper/model.bin","bytes":7,"sha256":")" + std::string(64, 'a') + R"("}])");
    ScratchDir probe{"sorvane-probe"};

    Child run(copy.string(), {"--probe", probe.path().string()}, data_home.path());
    EXPECT_EQ(run.wait(60s), 2) << run.errors();
    EXPECT_EQ(file_content(probe / "probe.json"), R"({"startup":false})");
    // The failure line goes to the default data root, never into the probe folder.
    EXPECT_EQ(log_texts(data_home / "com.velloran.sorvane").back(),
              "failed: A packaged runtime file is damaged. Repair the installation; saved data is retained.");
}

}  // namespace
}  // namespace shell
