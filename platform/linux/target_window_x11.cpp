// The target window on X11: the window manager's active window and activation (EWMH), the owning
// process from X-Resource, the input focus, the key state and the XTest paste. One Xlib connection
// on a thread of its own carries every request, and an XCB connection beside it asks X-Resource;
// a foreign window that vanishes mid-request gives an X error, caught and answered as a value.
#include "platform/target_window.h"

#include "x11_client_pid.h"
#include "x11_connection.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>

namespace platform::target {
namespace {

// The keyboard mapping as the server has it now.
class ServerKeymap {
public:
    explicit ServerKeymap(Display* display) {
        XDisplayKeycodes(display, &min_, &max_);
        map_ = XGetKeyboardMapping(display, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_keycode_);
    }
    ~ServerKeymap() {
        if (map_) XFree(map_);
    }
    ServerKeymap(const ServerKeymap&) = delete;
    ServerKeymap& operator=(const ServerKeymap&) = delete;

    // The first keycode that gives `keysym`, looking at every key's first column before any second
    // one (as XKeysymToKeycode does); 0 when none does.
    KeyCode keycode_of(KeySym keysym) const {
        if (!map_) return 0;
        for (int column = 0; column < per_keycode_; ++column)
            for (int keycode = min_; keycode <= max_; ++keycode)
                if (map_[(keycode - min_) * per_keycode_ + column] == keysym) return static_cast<KeyCode>(keycode);
        return 0;
    }

private:
    int min_ = 0;
    int max_ = 0;
    int per_keycode_ = 0;
    KeySym* map_ = nullptr;
};

class X11TargetWindows final : public TargetWindows {
public:
    ~X11TargetWindows() override { connection_.reset(); }

    std::optional<WindowId> active_window() override {
        std::optional<WindowId> answer;
        connection_->run([&](Display* display) {
            x11::ErrorTrap trap(display);
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            const int status = XGetWindowProperty(display, DefaultRootWindow(display), net_active_window_, 0, 1, False,
                                                  XA_WINDOW, &type, &format, &count, &after, &data);
            if (status == Success && data && type == XA_WINDOW && format == 32 && count == 1) {
                const auto window = static_cast<WindowId>(*reinterpret_cast<unsigned long*>(data));
                if (window != 0) answer = window;
            }
            if (data) XFree(data);
            if (trap.sync() != 0) answer.reset();
            // The window manager names a window that has just been destroyed until it notices.
            XWindowAttributes attributes{};
            if (answer && (!XGetWindowAttributes(display, static_cast<::Window>(*answer), &attributes) || trap.sync() != 0))
                answer.reset();
        });
        return answer;
    }

    bool activate(WindowId window) override {
        bool sent = false;
        connection_->run([&](Display* display) {
            x11::ErrorTrap trap(display);
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, static_cast<::Window>(window), &attributes) || trap.sync() != 0) return;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = static_cast<::Window>(window);
            event.xclient.message_type = net_active_window_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // the source is a pager: the user asked for it
            event.xclient.data.l[1] = CurrentTime;
            event.xclient.data.l[2] = 0;
            XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
            sent = trap.sync() == 0;
        });
        return sent;
    }

    base::Expected<std::uint32_t, std::string> window_pid(WindowId window) override {
        base::Expected<std::uint32_t, std::string> answer = base::fail(std::string("The window is gone."));
        connection_->run([&](Display* display) {
            {
                // X-Resource names the client that holds the id's range, window or not: ask for the
                // window itself first.
                x11::ErrorTrap trap(display);
                XWindowAttributes attributes{};
                if (!XGetWindowAttributes(display, static_cast<::Window>(window), &attributes) || trap.sync() != 0)
                    return;
            }
            if (!has_xres_) {
                answer = base::fail(std::string("The X server cannot name a window's process."));
                return;
            }
            if (const std::uint32_t pid = x11::local_client_pid(xcb_, static_cast<std::uint32_t>(window)); pid != 0)
                answer = pid;
            if (!answer && answer.error() == "The window is gone.")
                answer = base::fail(std::string("The X server does not know the window's process."));
        });
        return answer;
    }

    bool focus_within(WindowId window) override {
        bool inside = false;
        connection_->run([&](Display* display) {
            x11::ErrorTrap trap(display);
            ::Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            const ::Window root = DefaultRootWindow(display);
            // None and PointerRoot are no window of the target's.
            for (int depth = 0; focus > PointerRoot && focus != root && depth < 64; ++depth) {
                if (focus == static_cast<::Window>(window)) {
                    inside = true;
                    break;
                }
                ::Window tree_root = 0, parent = 0;
                ::Window* children = nullptr;
                unsigned int count = 0;
                if (!XQueryTree(display, focus, &tree_root, &parent, &children, &count)) break;
                if (children) XFree(children);
                focus = parent;
            }
            if (trap.sync() != 0) inside = false;
        });
        return inside;
    }

    base::Expected<WindowClass, std::string> window_class(WindowId window) override {
        base::Expected<WindowClass, std::string> answer = base::fail(std::string("The window has no class."));
        connection_->run([&](Display* display) {
            x11::ErrorTrap trap(display);
            XClassHint hint{};
            const bool found = XGetClassHint(display, static_cast<::Window>(window), &hint) != 0;
            WindowClass cls;
            if (hint.res_name) cls.instance = hint.res_name;
            if (hint.res_class) cls.name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (trap.sync() != 0) answer = base::fail(std::string("The window is gone."));
            else if (found) answer = std::move(cls);
        });
        return answer;
    }

    std::optional<std::string> window_title(WindowId window) override {
        std::optional<std::string> answer;
        connection_->run([&](Display* display) {
            x11::ErrorTrap trap(display);
            const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
            const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // 4096 longs: far more than the 511 units a title is cut to.
            if (XGetWindowProperty(display, static_cast<::Window>(window), net_wm_name, 0, 4096, False, utf8_string,
                                   &type, &format, &count, &after, &data) == Success &&
                data && type == utf8_string && format == 8)
                answer.emplace(reinterpret_cast<const char*>(data), count);
            if (data) XFree(data);
            if (!answer) {
                // WM_NAME is Latin-1 (STRING) or compound text: converted, never passed on as bytes.
                XTextProperty name{};
                if (XGetWMName(display, static_cast<::Window>(window), &name) && name.value) {
                    char** list = nullptr;
                    int count = 0;
                    if (Xutf8TextPropertyToTextList(display, &name, &list, &count) >= Success && list && count > 0)
                        answer.emplace(list[0]);
                    if (list) XFreeStringList(list);
                }
                if (name.value) XFree(name.value);
            }
            if (trap.sync() != 0) answer.reset();
        });
        return answer;
    }

    bool modifiers_down() override {
        bool down = false;
        connection_->run([&](Display* display) {
            char keys[32] = {};
            XQueryKeymap(display, keys);
            int first = 0, last = 0;
            XDisplayKeycodes(display, &first, &last);
            for (int keycode = first; keycode <= last && keycode < 256 && !down; ++keycode) {
                if (!(keys[keycode / 8] & (1 << (keycode % 8)))) continue;
                switch (XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0)) {
                case XK_Shift_L:
                case XK_Shift_R:
                case XK_Control_L:
                case XK_Control_R:
                case XK_Alt_L:
                case XK_Alt_R:
                case XK_Meta_L:
                case XK_Meta_R:
                case XK_Super_L:
                case XK_Super_R: down = true; break;
                default: break;
                }
            }
        });
        return down;
    }

    PasteResult send_paste(PasteKeys keys) override {
        PasteResult result = PasteResult::blocked;
        connection_->run([&](Display* display) {
            if (!has_xtest_) return;
            // Read from the server at each paste: Xlib's cached keymap follows a change only once
            // the change's notice has been read, and a paste is rare enough to ask.
            const ServerKeymap keymap(display);
            const KeyCode control = keymap.keycode_of(XK_Control_L);
            const KeyCode shift = keymap.keycode_of(XK_Shift_L);
            const KeyCode letter = keymap.keycode_of(XK_v);
            if (control == 0 || letter == 0 || (keys == PasteKeys::ctrl_shift_v && shift == 0)) return;
            std::vector<std::pair<KeyCode, bool>> sequence = {{control, true}};
            if (keys == PasteKeys::ctrl_shift_v) sequence.push_back({shift, true});
            sequence.push_back({letter, true});
            sequence.push_back({letter, false});
            if (keys == PasteKeys::ctrl_shift_v) sequence.push_back({shift, false});
            sequence.push_back({control, false});
            x11::ErrorTrap trap(display);
            for (const auto& [keycode, down] : sequence) {
                x11::note_own_key(keycode, down);
                XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
            }
            if (trap.sync() == 0) result = PasteResult::sent;
        });
        return result;
    }

    std::optional<std::uint64_t> process_start(std::uint32_t process_id) override {
        return read_process_start(process_id);
    }

    std::filesystem::path process_executable(std::uint32_t process_id) override {
        std::error_code error;
        auto exe = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(process_id) / "exe", error);
        return error ? std::filesystem::path() : exe;
    }

    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(Clock::duration duration) override { std::this_thread::sleep_for(duration); }

    std::string setup(Display* display) {
        net_active_window_ = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        int event = 0, error = 0, major = 0, minor = 0;
        has_xtest_ = XTestQueryExtension(display, &event, &error, &major, &minor);
        xcb_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(xcb_)) return "The display's X-Resource connection could not be opened.";
        xcb_generic_error_t* version_error = nullptr;
        auto* version = xcb_res_query_version_reply(xcb_, xcb_res_query_version(xcb_, 1, 2), &version_error);
        std::free(version_error);
        // Client ids came with version 1.2.
        has_xres_ = version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
        std::free(version);
        return {};
    }

    void teardown() {
        if (xcb_) xcb_disconnect(xcb_);
        xcb_ = nullptr;
    }

    void attach(std::unique_ptr<x11::ConnectionThread> connection) { connection_ = std::move(connection); }

private:
    std::unique_ptr<x11::ConnectionThread> connection_;
    // Everything below belongs to the connection's thread.
    Atom net_active_window_ = 0;
    bool has_xtest_ = false;
    bool has_xres_ = false;
    xcb_connection_t* xcb_ = nullptr;
};

}  // namespace

base::Expected<std::unique_ptr<TargetWindows>, std::string> open_x11_target_windows() {
    auto windows = std::make_unique<X11TargetWindows>();
    X11TargetWindows* self = windows.get();
    auto connection = x11::ConnectionThread::start([self](Display* display) { return self->setup(display); },
                                                   [](Display*, XEvent&) {},
                                                   [self](Display*) { self->teardown(); });
    if (!connection) {
        self->teardown();
        return base::fail(connection.error());
    }
    windows->attach(std::move(*connection));
    return std::unique_ptr<TargetWindows>(std::move(windows));
}

}  // namespace platform::target
