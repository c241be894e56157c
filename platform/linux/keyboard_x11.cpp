// The keyboard as raw XInput2 events on the root window: they reach every client that asks,
// whoever holds a grab, and are never swallowed. The mask key is an XTest press of a keycode that
// types nothing; its own events, and the keys of this process's pastes, are written in a ledger and
// left out when they come back, while every other program's synthetic keys still count.
#include "platform/keyboard.h"

#include "x11_connection.h"

#include <X11/extensions/XInput2.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

namespace platform::keyboard {
namespace {

std::uint32_t keyboard_code_of(KeySym keysym, int keycode) {
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R: return code_shift;
    case XK_Control_L:
    case XK_Control_R: return code_control;
    case XK_Alt_L:
    case XK_Alt_R: return code_alt;
    case XK_Super_L: return code_super_left;
    case XK_Super_R: return code_super_right;
    default: return static_cast<std::uint32_t>(keycode) + 256;
    }
}

class X11Keyboard final : public KeyboardObserver {
public:
    X11Keyboard(KeyHandler handler, IdleCheck check) : handler_(std::move(handler)), check_(std::move(check)) {}
    ~X11Keyboard() override { connection_.reset(); }

    std::vector<std::uint32_t> keys_down() override {
        std::vector<std::uint32_t> codes;
        connection_->run([&](Display* display) { codes = query_keys_down(display); });
        return codes;
    }

    // On the connection's thread, so no key event is being handled meanwhile.
    void check_idle(Display* display) {
        if (check_) check_(query_keys_down(display));
    }

    void inject_mask_key() override {
        // The caller may be the hook's own consumer: never wait for the connection's thread here.
        connection_->post([this](Display* display) { inject(display); });
    }

    std::string setup(Display* display) {
        int event = 0, error = 0;
        if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event, &error))
            return "The X server has no input extension.";
        // 2.1 or later delivers raw events to every client that selects them, grabs or not.
        int major = 2, minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
            return "The X server's input extension is too old.";
        int test_event = 0, test_error = 0, test_major = 0, test_minor = 0;
        has_xtest_ = XTestQueryExtension(display, &test_event, &test_error, &test_major, &test_minor);
        int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
        if (!XkbQueryExtension(display, &xkb_opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor))
            return "The X server has no keyboard extension.";
        // With the keyboard extension in use, keymap changes come only as its own events.
        const unsigned long changes = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        XkbSelectEvents(display, XkbUseCoreKbd, changes, changes);
        read_keymap(display);
        find_xtest_devices(display);

        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        x11::ErrorTrap trap(display);
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        if (trap.sync() != 0) return "The keyboard's raw events could not be selected.";
        char keys[32] = {};
        XQueryKeymap(display, keys);
        for (int keycode = 0; keycode < 256; ++keycode) held_[keycode] = keys[keycode / 8] & (1 << (keycode % 8));
        return {};
    }

    void on_event(Display* display, XEvent& event) {
        if (xkb_event_ >= 0 && event.type == xkb_event_) {
            // Keys change meaning, and free keycodes are taken (xdotool borrows one to type).
            const auto* xkb = reinterpret_cast<const XkbAnyEvent*>(&event);
            if (xkb->xkb_type == XkbMapNotify || xkb->xkb_type == XkbNewKeyboardNotify) read_keymap(display);
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
        if (event.xcookie.evtype != XI_RawKeyPress && event.xcookie.evtype != XI_RawKeyRelease) return;
        if (!XGetEventData(display, &event.xcookie)) return;
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        const int keycode = raw->detail;
        const int source = raw->sourceid;
        const bool down = event.xcookie.evtype == XI_RawKeyPress;
        XFreeEventData(display, &event.xcookie);
        if (is_own(keycode, down, source) || keycode < 0 || keycode >= 256) return;
        const std::uint32_t code = code_of(keycode);
        if (down) {
            held_[keycode] = true;
        } else {
            // Raw events include releases of keys that are not down (xdotool sends some twice),
            // and the two keys of one code are one key to the tracker: it goes up with the last.
            if (!held_[keycode]) return;
            held_[keycode] = false;
            for (int other = 0; other < 256; ++other)
                if (held_[other] && code_of(other) == code) return;
        }
        if (handler_) handler_({code, down});
    }

    void attach(std::unique_ptr<x11::ConnectionThread> connection) { connection_ = std::move(connection); }

private:
    std::vector<std::uint32_t> query_keys_down(Display* display) const {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        std::set<std::uint32_t> down;
        for (int keycode = 0; keycode < 256; ++keycode)
            if (keys[keycode / 8] & (1 << (keycode % 8))) down.insert(code_of(keycode));
        return {down.begin(), down.end()};
    }

    std::uint32_t code_of(int keycode) const {
        if (keycode < 0 || keycode >= static_cast<int>(keysyms_.size())) return static_cast<std::uint32_t>(keycode) + 256;
        return keyboard_code_of(keysyms_[keycode], keycode);
    }

    void read_keymap(Display* display) {
        keysyms_.assign(256, NoSymbol);
        free_keycodes_.clear();
        int first = 0, last = 0;
        XDisplayKeycodes(display, &first, &last);
        int per_keycode = 0;
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &per_keycode);
        if (!map) return;
        for (int keycode = first; keycode <= last && keycode < 256; ++keycode) {
            const KeySym* syms = map + static_cast<std::ptrdiff_t>(keycode - first) * per_keycode;
            keysyms_[keycode] = per_keycode > 0 ? syms[0] : NoSymbol;
            if (std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; }))
                free_keycodes_.push_back(keycode);
        }
        XFree(map);
    }

    // The slave devices XTest input comes from: the ledger only ever matches their events.
    void find_xtest_devices(Display* display) {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        if (!devices) return;
        for (int i = 0; i < count; ++i)
            if (devices[i].use == XISlaveKeyboard && devices[i].name && std::strstr(devices[i].name, "XTEST"))
                xtest_devices_.insert(devices[i].deviceid);
        XIFreeDeviceInfo(devices);
    }

    void inject(Display* display) {
        // The highest free keycode: tools that borrow a free keycode to type take the lowest.
        if (!has_xtest_ || free_keycodes_.empty()) return;
        const int keycode = free_keycodes_.back();
        ledger_->note(keycode, true);
        ledger_->note(keycode, false);
        XTestFakeKeyEvent(display, static_cast<unsigned int>(keycode), True, CurrentTime);
        XTestFakeKeyEvent(display, static_cast<unsigned int>(keycode), False, CurrentTime);
        XFlush(display);
    }

    bool is_own(int keycode, bool down, int source) {
        if (!xtest_devices_.empty() && !xtest_devices_.contains(source)) return false;
        return ledger_->take(keycode, down);
    }

    KeyHandler handler_;
    IdleCheck check_;
    std::unique_ptr<x11::ConnectionThread> connection_;
    // Everything below belongs to the connection's thread.
    int xi_opcode_ = 0;
    int xkb_event_ = -1;
    bool has_xtest_ = false;
    std::vector<KeySym> keysyms_ = std::vector<KeySym>(256, NoSymbol);
    std::vector<int> free_keycodes_;
    std::set<int> xtest_devices_;
    std::array<bool, 256> held_{};  // by keycode, as the events told
    // Its own mask key, and the keys of this process's pastes.
    std::shared_ptr<x11::OwnKeyLedger> ledger_ = x11::register_own_key_ledger();
};

}  // namespace

base::Expected<std::unique_ptr<KeyboardObserver>, std::string> observe_x11_keyboard(KeyHandler handler) {
    return observe_x11_keyboard(std::move(handler), {}, std::chrono::milliseconds(0));
}

base::Expected<std::unique_ptr<KeyboardObserver>, std::string> observe_x11_keyboard(KeyHandler handler, IdleCheck check,
                                                                                    std::chrono::milliseconds period) {
    const bool checking = static_cast<bool>(check);
    auto observer = std::make_unique<X11Keyboard>(std::move(handler), std::move(check));
    X11Keyboard* self = observer.get();
    x11::ConnectionThread::Work tick;
    if (checking) tick = [self](Display* display) { self->check_idle(display); };
    auto connection = x11::ConnectionThread::start([self](Display* display) { return self->setup(display); },
                                                   [self](Display* display, XEvent& event) { self->on_event(display, event); },
                                                   {}, std::move(tick), period);
    if (!connection) return base::fail(connection.error());
    observer->attach(std::move(*connection));
    return std::unique_ptr<KeyboardObserver>(std::move(observer));
}

}  // namespace platform::keyboard
