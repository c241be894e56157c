// The main window's placement in the program as a process of its own: a window moved by another
// program is written once and reopens there, and a saved frame off every monitor opens at the
// default size.
#include "gui_support.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace shell {
namespace {

using namespace std::chrono_literals;
using platform::testing::ScratchDir;

// The program on a data root of its own; killed at the end, as a crash would end it.
class PlacedProgram {
public:
    PlacedProgram(const std::filesystem::path& root, const std::filesystem::path& data_home) {
        const auto log = root.parent_path() / (root.filename().string() + "-stderr.log");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) ::dup2(out, 2);
            ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
            const std::string root_text = root.string();
            ::execl(SORVANE_PROGRAM, SORVANE_PROGRAM, "--user-root", root_text.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    PlacedProgram(const PlacedProgram&) = delete;
    PlacedProgram& operator=(const PlacedProgram&) = delete;
    ~PlacedProgram() { stop(); }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        return ::waitpid(pid_, nullptr, WNOHANG) == 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::optional<unsigned long> main_window_of(PlacedProgram& program) {
    std::optional<unsigned long> found;
    const bool shown = within(60s, [&] {
        if (!program.running()) return true;
        for (const auto& window : gui::windows_of(program.pid()))
            if (window.role == "main" && window.viewable) found = window.id;
        return found.has_value();
    });
    if (!shown) return std::nullopt;
    return found;
}

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// Where the X server has the window: its position on the screen and its size, as xdotool reads them.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << " at " << g.x << "," << g.y;
}

std::optional<Geometry> geometry_of(unsigned long window) {
    std::map<std::string, int> values;
    const auto text = command_output("xdotool getwindowgeometry --shell " + std::to_string(window));
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!values.count("X") || !values.count("WIDTH")) return std::nullopt;
    return Geometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// Counts the complete writes of window.json: each replaces it by renaming a temporary file.
class WindowFileWrites {
public:
    explicit WindowFileWrites(const std::filesystem::path& state_dir) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0) ::inotify_add_watch(fd_, state_dir.c_str(), IN_MOVED_TO);
    }
    WindowFileWrites(const WindowFileWrites&) = delete;
    WindowFileWrites& operator=(const WindowFileWrites&) = delete;
    ~WindowFileWrites() {
        if (fd_ >= 0) ::close(fd_);
    }
    int count() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return count_;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name) == "window.json") ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    // Waits until no write came for `quiet`; the number of writes then.
    int settled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int seen = count();
        auto last_change = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            if (const int now = count(); now != seen) seen = now, last_change = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - last_change >= quiet) break;
        }
        return seen;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

nlohmann::json saved_memory(const std::filesystem::path& root) {
    return nlohmann::json::parse(platform::testing::file_content(root / "State" / "window.json"), nullptr, false);
}

class WindowPlaceGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        std::filesystem::create_directories(root / "State");
        ::chmod((root / "State").c_str(), 0700);
    }
    ScratchDir root{"sorvane-place"};
    ScratchDir data_home{"sorvane-place-home"};
};

TEST_F(WindowPlaceGui, a_moved_main_window_is_written_once_and_reopens_there) {
    WindowFileWrites writes(root / "State");
    std::optional<Geometry> moved;
    {
        PlacedProgram first(root.path(), data_home.path());
        const auto window = main_window_of(first);
        ASSERT_TRUE(window) << "the main window never showed";
        // The window's first placement on the screen is written too; wait until that is done.
        ASSERT_GE(writes.settled(1500ms), 1);
        const int before = writes.count();

        // A burst of moves, as a drag gives them, from one xdotool run so that they come closer
        // together than the write's delay even on a busy machine: one write after the last.
        std::string moves = "xdotool";
        for (const char* place : {"40 30", "70 45", "100 60"}) moves += " windowmove " + std::to_string(*window) + " " + place;
        ASSERT_EQ(std::system(moves.c_str()), 0);
        ASSERT_TRUE(within(10s, [&] {
            const auto memory = saved_memory(root.path());
            return memory.is_object() && memory["frame"].is_object() && memory["frame"]["x"] == 100;
        })) << platform::testing::file_content(root / "State" / "window.json");
        EXPECT_EQ(writes.settled(1500ms) - before, 1);
        const auto memory = saved_memory(root.path());
        EXPECT_EQ(memory["frame"]["y"], 60) << memory.dump();
        EXPECT_EQ(memory["maximized"], false);
        moved = geometry_of(*window);
        ASSERT_TRUE(moved);
    }

    PlacedProgram second(root.path(), data_home.path());
    const auto window = main_window_of(second);
    ASSERT_TRUE(window) << "the main window never showed again";
    std::optional<Geometry> reopened;
    // The window manager may still be settling it: wait for it to come to rest where it was.
    EXPECT_TRUE(within(10s, [&] { return (reopened = geometry_of(*window)) == moved; }))
        << "reopened " << reopened.value_or(Geometry{}) << ", left " << *moved;
}

TEST_F(WindowPlaceGui, a_frame_off_every_monitor_opens_at_the_default_size_on_the_screen) {
    platform::testing::put_file(root / "State" / "window.json",
                                R"({"frame":{"x":-20000,"y":-20000,"width":900,"height":700},"maximized":true,"background":null})");
    PlacedProgram program(root.path(), data_home.path());
    const auto window = main_window_of(program);
    ASSERT_TRUE(window) << "the main window never showed";
    std::optional<Geometry> shown;
    EXPECT_TRUE(within(10s, [&] {
        shown = geometry_of(*window);
        return shown && shown->width == 1120 && shown->height == 800;
    })) << shown.value_or(Geometry{});
    ASSERT_TRUE(shown);
    EXPECT_GE(shown->x, 0);
    EXPECT_GE(shown->y, 0);
    EXPECT_LT(shown->x, 1280);
    EXPECT_LT(shown->y, 900);
}

}  // namespace
}  // namespace shell
