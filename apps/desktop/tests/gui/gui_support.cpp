#include "gui_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

extern char** environ;

namespace shell::gui {
namespace {

Display* display() {
    static Display* shared = XOpenDisplay(nullptr);
    return shared;
}

std::optional<unsigned long> cardinal(Display* x, Window window, const char* name) {
    Atom property = XInternAtom(x, name, True);
    if (property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(x, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
}

std::string text_property(Display* x, Window window, const char* name) {
    Atom property = XInternAtom(x, name, True);
    if (property == None) return {};
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(x, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 8)
        value.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return value;
}

void collect(Display* x, Window window, pid_t pid, std::vector<XWindow>& out, int depth) {
    if (auto owner = cardinal(x, window, "_NET_WM_PID"); owner && static_cast<pid_t>(*owner) == pid) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(x, window, &attributes);
        out.push_back({window, text_property(x, window, "WM_WINDOW_ROLE"), text_property(x, window, "_NET_WM_NAME"),
                       attributes.map_state == IsViewable});
        return;
    }
    if (depth > 3) return;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, window, &root_return, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) collect(x, children[i], pid, out, depth + 1);
    if (children) XFree(children);
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool have_display() {
    const char* value = std::getenv("DISPLAY");
    return value && *value && display();
}

bool display_promised() {
    const char* value = std::getenv("SORVANE_TEST_DISPLAY");
    return value && std::string_view(value) == "1";
}

std::optional<std::string> missing_display() {
    if (have_display()) return std::nullopt;
    const char* value = std::getenv("DISPLAY");
    if (!value || !*value) return "no display: DISPLAY is not set (scripts/test-display provides one)";
    return "no display: DISPLAY=" + std::string(value) + " does not open";
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each iteration waits for the next event; the ticking source bounds that wait, so the deadline
    // is kept even when nothing happens.
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            held = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return held;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        pump_until([&] { return std::chrono::steady_clock::now() >= next; });
    }
    return true;
}

nlohmann::json invoke_in(platform::shell::Window* window, const std::string& command, const nlohmann::json& args) {
    return evaluate_in(window, "try { return await window.sorvane.core.invoke(" + nlohmann::json(command).dump() + ", " +
                                   args.dump() + "); } catch (error) { return { refused: String(error) }; }");
}

nlohmann::json fetch_in(platform::shell::Window* window, const std::string& method, const std::string& path,
                        const std::string& body) {
    std::string init = "{ method: " + nlohmann::json(method).dump();
    if (!body.empty()) init += ", headers: { 'content-type': 'application/json' }, body: " + nlohmann::json(body).dump();
    init += " }";
    return evaluate_in(window, "const response = await fetch(" + nlohmann::json(path).dump() + ", " + init +
                                   ");\nconst text = await response.text();\n"
                                   "let body = text; try { body = JSON.parse(text); } catch {}\n"
                                   "return { status: response.status, body };");
}

int run_pumping(const std::string& command, std::chrono::seconds limit) {
    const std::string bounded =
        "timeout -s KILL " + std::to_string(limit.count()) + " sh -c '" + command + "' >/dev/null 2>&1";
    std::atomic<bool> finished{false};
    int status = -1;
    std::thread runner([&] {
        status = std::system(bounded.c_str());
        finished = true;
    });
    pump_until([&] { return finished.load(); }, limit + std::chrono::seconds(5));
    runner.join();
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void clear_tamble_variables() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("TAMBLE_")) names.emplace_back(text.substr(0, text.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::vector<std::int16_t>> wav_samples(const std::string& wav) {
    auto little = [&](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(wav[at + i]);
        return value;
    };
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return std::nullopt;
    bool format_fits = false;
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::string id = wav.substr(at, 4);
        const std::uint32_t size = little(at + 4, 4);
        if (id == "fmt " && at + 24 <= wav.size())
            format_fits = little(at + 8, 2) == 1 && little(at + 10, 2) == 1 && little(at + 12, 4) == 16000 &&
                          little(at + 22, 2) == 16;
        if (id == "data") {
            if (!format_fits) return std::nullopt;
            const std::size_t bytes = std::min<std::size_t>(size, wav.size() - at - 8);
            std::vector<std::int16_t> samples(bytes / 2);
            std::memcpy(samples.data(), wav.data() + at + 8, samples.size() * 2);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

LineChild::LineChild(std::vector<std::string> words) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
}

LineChild::~LineChild() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    kill();
}

void LineChild::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

bool LineChild::say(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool LineChild::tell(std::string_view line) { return say(line) && next_line(std::chrono::seconds(10)) == "ok"; }

std::optional<std::string> LineChild::next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (stdout_ < 0) return std::nullopt;
        pollfd fd{stdout_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return std::nullopt;
        char chunk[4096];
        const auto got = ::read(stdout_, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::vector<std::string>> LineChild::lines_until(std::string_view wanted) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = next_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        if (*line == wanted) return seen;
        seen.push_back(*line);
    }
    return std::nullopt;
}

LiveMicrophone::LiveMicrophone(std::filesystem::path fifo, int noise_floor) : fifo_(std::move(fifo)), noise_floor_(noise_floor) {
    thread_ = std::thread([this] { run(); });
}

LiveMicrophone::~LiveMicrophone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void LiveMicrophone::say(const std::vector<std::int16_t>& samples) {
    std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), samples.begin(), samples.end());
}

bool LiveMicrophone::quiet() const {
    std::lock_guard lock(mutex_);
    return queued_.empty();
}

void LiveMicrophone::run() {
    constexpr std::size_t block = 320;  // 20 ms at 16 kHz
    // The pipe source holds the FIFO open for reading, so this open does not wait.
    const int fifo = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
        working_ = false;
        return;
    }
    constexpr int most_unread = 3200;  // bytes: 100 ms
    std::int16_t samples[block];
    std::uint32_t noise = 0x9e3779b9u;
    auto due = std::chrono::steady_clock::now();
    while (!stop_.load()) {
        {
            std::lock_guard lock(mutex_);
            const std::size_t spoken = std::min(block, queued_.size());
            std::copy_n(queued_.begin(), spoken, samples);
            std::fill(samples + spoken, samples + block, std::int16_t{0});
            queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(spoken));
        }
        if (noise_floor_ > 0)
            for (auto& sample : samples) {
                noise = noise * 1664525u + 1013904223u;
                const int added = static_cast<int>((noise >> 16) % static_cast<std::uint32_t>(2 * noise_floor_ + 1)) - noise_floor_;
                sample = static_cast<std::int16_t>(std::clamp(sample + added, -32768, 32767));
            }
        int unread = 0;
        if (::ioctl(fifo, FIONREAD, &unread) != 0 || unread <= most_unread) {
            // One block is below PIPE_BUF: written whole or not at all.
            const auto written = ::write(fifo, samples, sizeof samples);
            if (written < 0 && errno != EAGAIN) working_ = false;
        }
        fed_ += block;
        due += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
    }
    ::close(fifo);
}

std::vector<XWindow> windows_of(pid_t pid) {
    std::vector<XWindow> out;
    Display* x = display();
    if (!x) return out;
    XSetErrorHandler(ignore_errors);
    XSync(x, False);
    collect(x, DefaultRootWindow(x), pid, out, 0);
    return out;
}

void request_close(unsigned long window) {
    Display* x = display();
    if (!x) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
    XFlush(x);
}

namespace {
int foreign_grab_error = 0;
int foreign_grab_trap(Display*, XErrorEvent* event) {
    foreign_grab_error = event->error_code;
    return 0;
}
}  // namespace

ForeignKeyGrab::ForeignKeyGrab(const char* keysym_name) {
    Display* x = XOpenDisplay(nullptr);
    display_ = x;
    if (!x) return;
    keycode_ = XKeysymToKeycode(x, XStringToKeysym(keysym_name));
    if (keycode_ == 0) return;
    XSync(x, False);
    foreign_grab_error = 0;
    auto* previous = XSetErrorHandler(foreign_grab_trap);
    XGrabKey(x, static_cast<int>(keycode_), ControlMask | ShiftMask, DefaultRootWindow(x), False, GrabModeAsync,
             GrabModeAsync);
    XSync(x, False);
    XSetErrorHandler(previous);
    held_ = foreign_grab_error == 0;
}

ForeignKeyGrab::~ForeignKeyGrab() {
    auto* x = static_cast<Display*>(display_);
    if (!x) return;
    if (held_) XUngrabKey(x, static_cast<int>(keycode_), ControlMask | ShiftMask, DefaultRootWindow(x));
    XCloseDisplay(x);
}

bool keycode_types_nothing(unsigned int keycode) {
    Display* x = display();
    if (!x || keycode < 8 || keycode > 255) return false;
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(x, static_cast<KeyCode>(keycode), 1, &per_keycode);
    if (!syms) return true;
    bool none = true;
    for (int i = 0; i < per_keycode; ++i)
        if (syms[i] != NoSymbol) none = false;
    XFree(syms);
    return none;
}

}  // namespace shell::gui
