#include "gui_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>

#include <cstdlib>
#include <string_view>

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
