// The program's tray as a user meets it: the program runs as a process of its own on the display
// and the session bus, with the test watcher (platform_sni_watcher) or trayer as its tray host, or
// with none. The test plays the host's side over the bus and the user's with xdotool, and reads
// what happened from the X server.
#include "dbusmenu_reader.h"
#include "gui_support.h"
#include "scratch_dir.h"
#include "shell/tray/tray_mark.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib's macros (None, Bool, Status) come after every header that uses those words as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace shell {
namespace {

using namespace std::chrono_literals;
using platform::testing::ScratchDir;

constexpr auto start_limit = 60s;
constexpr auto host_limit = 20s;
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* dbusmenu_interface = "com.canonical.dbusmenu";

template <class F>
bool tray_gui_within(std::chrono::milliseconds limit, F done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A program the test starts: stdout and stderr go to `log` (or nowhere), the environment is this
// one with `extra` added. Killed at the end unless it ended by itself.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
          std::optional<std::filesystem::path> log = std::nullopt) {
        // Everything the child needs is built before the fork: between fork and exec it only
        // calls what is safe there.
        std::vector<std::string> env;
        for (char** at = environ; *at; ++at) {
            const std::string entry(*at);
            bool replaced = false;
            for (const auto& e : extra_env)
                replaced = replaced || entry.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0;
            if (!replaced) env.push_back(entry);
        }
        for (auto& e : extra_env) env.push_back(std::move(e));
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log_path = log ? log->string() : std::string("/dev/null");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(SIGKILL); }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }
    // The exit code once it ended by itself with one.
    std::optional<int> exit_code() {
        if (running() || !status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }
    bool ended_within(std::chrono::milliseconds limit) {
        return tray_gui_within(limit, [&] { return !running(); });
    }
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        if (running()) {
            ::kill(pid_, signal);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

int xdotool(const std::string& words) {
    return std::system(("timeout -s KILL 10 xdotool " + words + " >/dev/null 2>&1").c_str());
}

// ---- the session bus, from the host's side --------------------------------------------------------

struct Variant {
    GVariant* value = nullptr;
    Variant() = default;
    explicit Variant(GVariant* owned) : value(owned) {}
    Variant(Variant&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    Variant& operator=(Variant&& other) noexcept {
        std::swap(value, other.value);
        return *this;
    }
    ~Variant() {
        if (value) g_variant_unref(value);
    }
    explicit operator bool() const { return value != nullptr; }
};

class Bus {
public:
    Bus() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus() {
        if (bus_) g_object_unref(bus_);
    }
    explicit operator bool() const { return bus_ != nullptr; }

    // The reply, or the error's text.
    std::pair<Variant, std::string> call(const std::string& destination, const char* path, const char* interface,
                                         const char* method, GVariant* arguments) {
        GError* error = nullptr;
        Variant reply(g_dbus_connection_call_sync(bus_, destination.c_str(), path, interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error));
        std::string text;
        if (error) {
            text = error->message;
            g_error_free(error);
        }
        return {std::move(reply), text};
    }

    Variant property(const std::string& destination, const char* path, const char* interface, const char* name) {
        auto [reply, error] =
            call(destination, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
        if (!reply) return {};
        GVariant* inner = nullptr;
        g_variant_get(reply.value, "(v)", &inner);
        return Variant(inner);
    }

    bool name_has_owner(const char* name) {
        auto [reply, error] = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", name));
        gboolean owned = FALSE;
        if (reply) g_variant_get(reply.value, "(b)", &owned);
        return owned;
    }

    std::vector<std::string> registered_items() {
        std::vector<std::string> items;
        Variant list = property(watcher_name, "/StatusNotifierWatcher", watcher_name, "RegisteredStatusNotifierItems");
        if (!list) return items;
        GVariantIter iter;
        g_variant_iter_init(&iter, list.value);
        const gchar* item = nullptr;
        while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
        return items;
    }

private:
    GDBusConnection* bus_ = nullptr;
};

// The bus name of `pid`'s item at the watcher, or empty.
std::string item_of(Bus& bus, pid_t pid) {
    const std::string ours = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
    const std::string_view path(item_path);
    for (const auto& item : bus.registered_items())
        if (item.rfind(ours, 0) == 0 && item.size() > path.size() &&
            item.compare(item.size() - path.size(), std::string::npos, path) == 0)
            return item.substr(0, item.size() - path.size());
    return {};
}

using platform::testing::MenuNode;
using platform::testing::menu_node;

// GetLayout of the whole menu, as a host asks for it; none when the menu does not answer.
std::optional<MenuNode> menu_layout(Bus& bus, const std::string& item, const std::string& menu) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    auto [reply, error] =
        bus.call(item, menu.c_str(), dbusmenu_interface, "GetLayout", g_variant_new("(iias)", 0, -1, &names));
    if (!reply) return std::nullopt;
    Variant layout(g_variant_get_child_value(reply.value, 1));
    return menu_node(layout.value);
}

// The entry with that label, or with that label followed by " · " and a detail.
const MenuNode* menu_entry(const MenuNode& node, std::string_view label) {
    const std::string with_detail = std::string(label) + " \xC2\xB7 ";
    for (const auto& child : node.children) {
        if (child.label == label || child.label.rfind(with_detail, 0) == 0) return &child;
        if (const auto* found = menu_entry(child, label)) return found;
    }
    return nullptr;
}

struct Pixmap {
    int width = 0, height = 0;
    std::string bytes;
};

std::vector<Pixmap> pixmaps(const Variant& value) {
    std::vector<Pixmap> out;
    if (!value || !g_variant_is_of_type(value.value, G_VARIANT_TYPE("a(iiay)"))) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value.value);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
        out.push_back({width, height, std::string(data, size)});
        g_variant_unref(bytes);
    }
    return out;
}

std::string tooltip_title(const Variant& value) {
    if (!value || !g_variant_is_of_type(value.value, G_VARIANT_TYPE("(sa(iiay)ss)"))) return "<not a tooltip>";
    Variant title(g_variant_get_child_value(value.value, 2));
    return g_variant_get_string(title.value, nullptr);
}

// ARGB32 in network byte order, as IconPixmap carries a picture.
std::string argb_bytes(const platform::tray::Image& image) {
    std::string out;
    for (std::size_t at = 0; at + 3 < image.rgba.size(); at += 4) {
        out.push_back(static_cast<char>(image.rgba[at + 3]));
        out.push_back(static_cast<char>(image.rgba[at]));
        out.push_back(static_cast<char>(image.rgba[at + 1]));
        out.push_back(static_cast<char>(image.rgba[at + 2]));
    }
    return out;
}

// ---- the X server's view ----------------------------------------------------------------------

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << " at " << r.x << "," << r.y;
}

int tray_gui_ignore_errors(Display*, XErrorEvent*) { return 0; }

// A connection of the test's own; the windows it asks about may go at any time.
class Screen {
public:
    Screen() {
        display_ = XOpenDisplay(nullptr);
        if (display_) XSetErrorHandler(tray_gui_ignore_errors);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    ~Screen() {
        if (display_) XCloseDisplay(display_);
    }
    explicit operator bool() const { return display_ != nullptr; }

    ::Window root() const { return DefaultRootWindow(display_); }

    // Where the window is on the screen, or none when it is gone.
    std::optional<Rect> geometry(::Window window) {
        XSync(display_, False);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
        int x = 0, y = 0;
        ::Window child = 0;
        if (!XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child)) return std::nullopt;
        return Rect{x, y, attributes.width, attributes.height};
    }

    bool viewable(::Window window) {
        XSync(display_, False);
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }

    // The window manager's frame around a client: the client's ancestor just below the root.
    ::Window frame_of(::Window window) {
        for (::Window at = window;;) {
            ::Window root_return = 0, parent = 0;
            ::Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display_, at, &root_return, &parent, &children, &count)) return window;
            if (children) XFree(children);
            if (parent == root_return || parent == 0) return at;
            at = parent;
        }
    }

    // Whether `window` or one of its descendants has the keyboard focus.
    bool focus_within(::Window window) {
        XSync(display_, False);
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        while (focus && focus != PointerRoot && focus != root()) {
            if (focus == window) return true;
            ::Window root_return = 0, parent = 0;
            ::Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display_, focus, &root_return, &parent, &children, &count)) return false;
            if (children) XFree(children);
            focus = parent;
        }
        return false;
    }

    // Whether another client holds the pointer: a grab of the test's own is refused. A grab that
    // succeeds is released at once; asked only every 100 ms, so it never keeps the other out.
    bool pointer_held_elsewhere(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const int status = XGrabPointer(display_, root(), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0, 0,
                                            CurrentTime);
            if (status == GrabSuccess) XUngrabPointer(display_, CurrentTime);
            XSync(display_, False);
            if (status == AlreadyGrabbed) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    }

    ::Window focus_window() {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        return focus;
    }

    // The work area of the current desktop.
    std::optional<Rect> work_area() {
        const auto values = cardinals(root(), "_NET_WORKAREA");
        const auto current = cardinals(root(), "_NET_CURRENT_DESKTOP");
        const std::size_t desktop = current.empty() ? 0 : current[0];
        if (values.size() < 4 * (desktop + 1)) return std::nullopt;
        const auto* at = &values[4 * desktop];
        return Rect{static_cast<int>(at[0]), static_cast<int>(at[1]), static_cast<int>(at[2]), static_cast<int>(at[3])};
    }

    // The viewable windows of `pid` anywhere below `top` (embedded ones too).
    std::vector<::Window> viewable_windows_of(pid_t pid, ::Window top) {
        XSync(display_, False);
        std::vector<::Window> found;
        collect(top, pid, found, 0);
        return found;
    }

    // The first window of `pid` anywhere on the screen, shown or not.
    std::optional<::Window> first_window_of(pid_t pid) {
        std::vector<::Window> found;
        collect(root(), pid, found, 0, false);
        if (found.empty()) return std::nullopt;
        return found.front();
    }

    bool selection_owned(const char* name) {
        return XGetSelectionOwner(display_, XInternAtom(display_, name, False)) != 0;
    }

private:
    std::vector<unsigned long> cardinals(::Window window, const char* name) {
        std::vector<unsigned long> out;
        Atom property = XInternAtom(display_, name, True);
        if (property == 0) return out;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, property, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32)
            out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        if (data) XFree(data);
        return out;
    }

    void collect(::Window window, pid_t pid, std::vector<::Window>& out, int depth, bool viewable_only = true) {
        const auto owner = cardinals(window, "_NET_WM_PID");
        if (!owner.empty() && static_cast<pid_t>(owner[0]) == pid) {
            XWindowAttributes attributes{};
            if (!viewable_only ||
                (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable))
                out.push_back(window);
        }
        if (depth > 12) return;
        ::Window root_return = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) collect(children[i], pid, out, depth + 1, viewable_only);
        if (children) XFree(children);
    }

    Display* display_ = nullptr;
};

// ---- the program --------------------------------------------------------------------------------

class TrayGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        ASSERT_TRUE(screen) << "the test's own X connection did not open";
        ASSERT_TRUE(bus) << "no session bus (scripts/test starts one)";
        ASSERT_FALSE(bus.name_has_owner(watcher_name)) << "another watcher runs on the test bus";
        ASSERT_FALSE(screen.selection_owned("_NET_SYSTEM_TRAY_S0")) << "a system tray runs on the test display";
    }

    void TearDown() override {
        if (HasFailure() && program)
            std::cerr << "the program said:\n" << platform::testing::file_content(stderr_log()) << '\n';
    }

    std::filesystem::path startup_log() const { return root / "State" / "startup.log"; }
    std::filesystem::path stderr_log() const { return data_home / "program.log"; }

    // Starts the program and waits until its setup step is done.
    void start_program() {
        program = std::make_unique<Child>(
            std::vector<std::string>{SORVANE_PROGRAM, "--user-root", root.path().string()},
            std::vector<std::string>{"XDG_DATA_HOME=" + data_home.path().string(), "SORVANE_ERRORS_TO_STDERR=1"},
            stderr_log());
        ASSERT_TRUE(tray_gui_within(start_limit, [&] {
            return !program->running() || platform::testing::file_content(startup_log()).find("setup complete") !=
                                              std::string::npos;
        })) << "the setup step never completed:\n"
            << platform::testing::file_content(startup_log());
        ASSERT_TRUE(program->running()) << "the program ended during its start:\n"
                                        << platform::testing::file_content(stderr_log());
    }

    void start_watcher(bool with_host = true) {
        std::vector<std::string> argv = {SNI_WATCHER};
        if (!with_host) argv.emplace_back("--no-host");
        watcher = std::make_unique<Child>(std::move(argv));
        ASSERT_TRUE(tray_gui_within(host_limit, [&] { return bus.name_has_owner(watcher_name); }))
            << "the test watcher did not take its name";
    }

    void start_trayer() {
        trayer = std::make_unique<Child>(std::vector<std::string>{
            "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
            "--SetDockType", "true", "--expand", "false", "--transparent", "false"});
        ASSERT_TRUE(tray_gui_within(host_limit, [&] { return screen.selection_owned("_NET_SYSTEM_TRAY_S0"); }))
            << "trayer did not take the tray selection";
    }

    // The program's window with that role, once the X server has it.
    std::optional<::Window> window_with_role(const std::string& role) {
        std::optional<::Window> found;
        tray_gui_within(host_limit, [&] {
            for (const auto& window : gui::windows_of(program->pid()))
                if (window.role == role) found = window.id;
            return found.has_value();
        });
        return found;
    }

    // The item's bus name once it registered with the watcher.
    std::string wait_for_item() {
        std::string item;
        tray_gui_within(host_limit, [&] { return !(item = item_of(bus, program->pid())).empty(); });
        return item;
    }

    // Asks for the menu as a host does after a right-button press at (x, y).
    void context_menu(const std::string& item, int x, int y) {
        auto [reply, error] = bus.call(item, item_path, item_interface, "ContextMenu", g_variant_new("(ii)", x, y));
        ASSERT_TRUE(reply) << error;
    }

    // Waits until the menu is on the screen with the keyboard focus; its place then.
    std::optional<Rect> wait_for_open_menu(::Window menu) {
        std::optional<Rect> placed;
        tray_gui_within(host_limit, [&] {
            placed = screen.geometry(menu);
            return screen.viewable(menu) && screen.focus_within(menu);
        });
        if (!screen.viewable(menu) || !screen.focus_within(menu)) {
            ADD_FAILURE() << "the menu is " << (screen.viewable(menu) ? "shown" : "hidden") << " at "
                          << placed.value_or(Rect{}) << (screen.focus_within(menu) ? " with" : " without")
                          << " the focus; the focus is on " << screen.focus_window();
            return std::nullopt;
        }
        // The menu takes the seat, so that its keys and a click anywhere else reach it.
        if (!screen.pointer_held_elsewhere(5s)) {
            ADD_FAILURE() << "the open menu does not hold the pointer";
            return std::nullopt;
        }
        return placed;
    }

    ScratchDir root{"sorvane-tray-gui"};
    ScratchDir data_home{"sorvane-tray-gui-home"};
    Screen screen;
    Bus bus;
    // Declared last, so the program ends before its hosts do.
    std::unique_ptr<Child> watcher, trayer, program;
};

// One program for the item and its menu: what a host reads, then the menu's rows chosen.
TEST_F(TrayGui, the_host_sees_the_idle_mark_and_the_tooltip_and_its_own_menu_chooses_super_and_quits) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(start_program());
    // The watcher keeps the item only once it has read its Id and Menu, as GNOME's host does.
    const std::string item = wait_for_item();
    ASSERT_FALSE(item.empty()) << "the watcher did not keep the program's item";
    EXPECT_NE(platform::testing::file_content(startup_log()).find("tray installed"), std::string::npos);

    const auto pictures = pixmaps(bus.property(item, item_path, item_interface, "IconPixmap"));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 16);
    EXPECT_EQ(pictures[0].height, 16);
    EXPECT_EQ(pictures[0].bytes, argb_bytes(tray_mark::render(16, 0))) << "the icon is not the idle mark";
    EXPECT_EQ(tooltip_title(bus.property(item, item_path, item_interface, "ToolTip")), "Velloran Sorvane");

    Variant id = bus.property(item, item_path, item_interface, "Id");
    ASSERT_TRUE(id);
    EXPECT_STREQ(g_variant_get_string(id.value, nullptr), "velloran-sorvane");
    Variant path = bus.property(item, item_path, item_interface, "Menu");
    ASSERT_TRUE(path && g_variant_is_of_type(path.value, G_VARIANT_TYPE_OBJECT_PATH));
    const std::string menu = g_variant_get_string(path.value, nullptr);

    const std::string dot = " \xC2\xB7 ";
    std::optional<MenuNode> layout;
    ASSERT_TRUE(tray_gui_within(host_limit, [&] {
        layout = menu_layout(bus, item, menu);
        return layout && menu_entry(*layout, "Mode" + dot + "Regular") && menu_entry(*layout, "Quit Velloran Sorvane");
    })) << "the menu never listed the modes and the quit row";
    EXPECT_TRUE(menu_entry(*layout, "Start dictation"));
    EXPECT_TRUE(menu_entry(*layout, "Nothing dictated yet"));
    const auto* modes = menu_entry(*layout, "Mode" + dot + "Regular");
    ASSERT_EQ(modes->children.size(), 5u) << "Regular, Super, Command, a divider and Mode settings";
    EXPECT_EQ(modes->children[0].label, "Regular");
    EXPECT_EQ(modes->children[0].toggle_state, 1);
    EXPECT_EQ(modes->children[3].type, "separator");
    const auto super_row = std::find_if(modes->children.begin(), modes->children.end(),
                                        [](const MenuNode& row) { return row.label.rfind("Super", 0) == 0; });
    ASSERT_NE(super_row, modes->children.end());
    EXPECT_EQ(super_row->toggle_state, 0);

    const auto click = [&](int entry) {
        auto [reply, error] = bus.call(item, menu.c_str(), dbusmenu_interface, "Event",
                                       g_variant_new("(isvu)", entry, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(reply) << error;
    };
    // Choosing Super makes it the active mode, in the saved modes and in the menu.
    ASSERT_NO_FATAL_FAILURE(click(super_row->id));
    const auto saved = root / "Data" / "modes" / "settings.json";
    EXPECT_TRUE(tray_gui_within(host_limit, [&] {
        return platform::testing::file_content(saved).find("\"active\":\"super\"") != std::string::npos;
    })) << "the saved modes are:\n" << platform::testing::file_content(saved);
    EXPECT_TRUE(tray_gui_within(host_limit, [&] {
        layout = menu_layout(bus, item, menu);
        return layout && menu_entry(*layout, "Mode" + dot + "Super");
    })) << "the menu does not show Super as the mode";

    layout = menu_layout(bus, item, menu);
    ASSERT_TRUE(layout);
    const auto* quit = menu_entry(*layout, "Quit Velloran Sorvane");
    ASSERT_TRUE(quit);
    ASSERT_NO_FATAL_FAILURE(click(quit->id));
    ASSERT_TRUE(program->ended_within(30s)) << "the program runs on";
    EXPECT_EQ(program->exit_code(), 0);
}

TEST_F(TrayGui, a_context_menu_near_the_corner_opens_the_menu_focused_at_the_click_and_each_dismissal_hides_it) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(start_program());
    const std::string item = wait_for_item();
    ASSERT_FALSE(item.empty());
    const auto menu = window_with_role("tray-menu");
    const auto main = window_with_role("main");
    ASSERT_TRUE(menu && main);
    const auto area = screen.work_area();
    ASSERT_TRUE(area);
    // Near the bottom-right corner of the work area: the menu opens up and to the left.
    const int click_x = area->x + area->width - 10, click_y = area->y + area->height - 10;

    struct Dismissal {
        const char* how;
        std::function<void()> act;
    };
    // A point on the desktop: outside the menu and outside the main window's frame.
    const auto on_the_desktop = [&]() -> std::pair<int, int> {
        const auto frame = screen.geometry(screen.frame_of(*main)).value_or(Rect{});
        for (const auto& [x, y] : {std::pair{5, 5}, {area->width - 5, 5}, {5, area->height - 5}})
            if (!frame.contains(x, y)) return {x, y};
        return {-1, -1};
    };
    const Dismissal dismissals[] = {
        {"Escape", [] { ASSERT_EQ(xdotool("key Escape"), 0); }},
        {"a click on the desktop",
         [&] {
             const auto [x, y] = on_the_desktop();
             ASSERT_GE(x, 0) << "the main window covers every corner";
             ASSERT_EQ(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
         }},
        {"a click on the main window",
         [&] {
             const auto frame = screen.geometry(*main);
             ASSERT_TRUE(frame);
             const int x = frame->x + frame->width / 2, y = frame->y + frame->height / 3;
             ASSERT_EQ(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
         }},
    };
    for (const auto& dismissal : dismissals) {
        SCOPED_TRACE(dismissal.how);
        ASSERT_NO_FATAL_FAILURE(context_menu(item, click_x, click_y));
        const auto placed = wait_for_open_menu(*menu);
        ASSERT_TRUE(placed) << "the menu did not open with the focus";
        // The page measured itself first, so the window has its size when it shows; its
        // bottom-right corner is where the user clicked.
        std::optional<Rect> at = placed;
        EXPECT_TRUE(tray_gui_within(5s, [&] {
            at = screen.geometry(*menu);
            return at && at->x + at->width == click_x && at->y + at->height == click_y;
        })) << "the menu is " << at.value_or(Rect{}) << ", the click at " << click_x << "," << click_y;
        ASSERT_TRUE(at);
        EXPECT_GT(at->width, 100);
        EXPECT_GT(at->height, 100);
        EXPECT_GE(at->x, area->x);
        EXPECT_GE(at->y, area->y);

        ASSERT_NO_FATAL_FAILURE(dismissal.act());
        EXPECT_TRUE(tray_gui_within(host_limit, [&] { return !screen.viewable(*menu); })) << "the menu stayed open";
    }
    EXPECT_TRUE(program->running());
}

TEST_F(TrayGui, activate_brings_the_closed_main_window_back) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(start_program());
    const std::string item = wait_for_item();
    ASSERT_FALSE(item.empty());
    const auto main = window_with_role("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(tray_gui_within(host_limit, [&] { return screen.viewable(*main); }));
    // Closing the main window leaves the program in the tray.
    gui::request_close(*main);
    ASSERT_TRUE(tray_gui_within(host_limit, [&] { return !screen.viewable(*main); })) << "the window did not close";
    ASSERT_TRUE(program->running());

    auto [reply, error] = bus.call(item, item_path, item_interface, "Activate", g_variant_new("(ii)", 1200, 880));
    ASSERT_TRUE(reply) << error;
    EXPECT_TRUE(tray_gui_within(host_limit, [&] { return screen.viewable(*main) && screen.focus_within(*main); }))
        << "the main window is " << (screen.viewable(*main) ? "shown without the focus" : "still hidden");
}

TEST_F(TrayGui, the_quit_row_chosen_with_the_keys_ends_the_program) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(start_program());
    const std::string item = wait_for_item();
    ASSERT_FALSE(item.empty());
    const auto menu = window_with_role("tray-menu");
    ASSERT_TRUE(menu);
    const auto area = screen.work_area();
    ASSERT_TRUE(area);
    ASSERT_NO_FATAL_FAILURE(context_menu(item, area->x + area->width - 10, area->y + area->height - 10));
    ASSERT_TRUE(wait_for_open_menu(*menu)) << "the menu did not open with the focus";

    // The last row is "Quit Velloran Sorvane".
    ASSERT_EQ(xdotool("key End Return"), 0);
    // The main page is asked to save what it holds and given a few seconds to answer.
    ASSERT_TRUE(program->ended_within(30s)) << "the program runs on";
    EXPECT_EQ(program->exit_code(), 0);
    EXPECT_TRUE(tray_gui_within(host_limit, [&] { return item_of(bus, program->pid()).empty(); }))
        << "the item stayed at the watcher";
}

TEST_F(TrayGui, beside_a_watcher_without_a_host_the_icon_goes_to_the_xembed_tray_and_a_click_opens_the_menu) {
    // A watcher that says no host shows its items is no tray at all.
    ASSERT_NO_FATAL_FAILURE(start_watcher(false));
    ASSERT_NO_FATAL_FAILURE(start_trayer());
    ASSERT_NO_FATAL_FAILURE(start_program());
    EXPECT_NE(platform::testing::file_content(startup_log()).find("tray installed"), std::string::npos);
    const auto menu = window_with_role("tray-menu");
    ASSERT_TRUE(menu);
    const auto tray_window = screen.first_window_of(trayer->pid());
    ASSERT_TRUE(tray_window) << "trayer's window is not on the screen";

    // The icon: the program's window inside trayer's, once embedded and laid out (the tray gives
    // its icons their size after embedding them).
    std::optional<Rect> icon, before;
    ASSERT_TRUE(tray_gui_within(host_limit, [&] {
        before = icon;
        icon.reset();
        for (const auto window : screen.viewable_windows_of(program->pid(), screen.frame_of(*tray_window)))
            if (auto found = screen.geometry(window); found && found->width > 1 && found->height > 1) icon = found;
        std::this_thread::sleep_for(100ms);
        return icon && before == icon;
    })) << "trayer did not embed the icon";

    const int x = icon->x + icon->width / 2, y = icon->y + icon->height / 2;
    ASSERT_EQ(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3"), 0);
    const auto placed = wait_for_open_menu(*menu);
    ASSERT_TRUE(placed) << "the menu did not open with the focus";
    const auto area = screen.work_area();
    ASSERT_TRUE(area);
    std::optional<Rect> at = placed;
    // Sized and placed before it shows; inside the work area by the time it settled.
    EXPECT_TRUE(tray_gui_within(5s, [&] {
        at = screen.geometry(*menu);
        return at && at->x >= area->x && at->y >= area->y && at->x + at->width <= area->x + area->width &&
               at->y + at->height <= area->y + area->height && at->width > 100;
    })) << "the menu is " << at.value_or(Rect{}) << ", the work area " << *area;
    ASSERT_EQ(xdotool("key Escape"), 0);
    EXPECT_TRUE(tray_gui_within(host_limit, [&] { return !screen.viewable(*menu); }));
    EXPECT_TRUE(item_of(bus, program->pid()).empty()) << "an item registered with the host-less watcher too";
}

TEST_F(TrayGui, without_a_tray_host_the_program_runs_and_says_so_once) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    const auto log = platform::testing::file_content(startup_log());
    EXPECT_EQ(log.find("tray installed"), std::string::npos) << log;
    const auto main = window_with_role("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(tray_gui_within(host_limit, [&] { return screen.viewable(*main); }));
    EXPECT_TRUE(window_with_role("tray-menu"));
    EXPECT_TRUE(window_with_role("overlay"));

    const std::string said = platform::testing::file_content(stderr_log());
    const std::string sentence(platform::tray::no_host_message);
    const auto first = said.find(sentence);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(sentence, first + 1), std::string::npos) << "said more than once:\n" << said;
    EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace shell
