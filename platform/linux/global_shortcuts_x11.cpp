// Global shortcuts as passive key grabs on the root window. Xlib matches a grab's modifiers
// exactly, so each hotkey is grabbed once for every combination of Caps Lock, Num Lock and Scroll
// Lock; with detectable auto-repeat a held key sends repeated presses and one release, and only the
// first press is reported. A pause lets go of the grabs on the server and keeps the registrations,
// so that a page recording a new shortcut sees the keys; resuming grabs them again.
#include "platform/global_shortcuts.h"

#include "x11_connection.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

namespace platform::shortcuts {
namespace {

struct ShortcutGrab {
    Hotkey hotkey;
    KeyCode keycode = 0;
    unsigned int modifiers = 0;  // X modifier mask, without the lock bits
    bool grabbed = false;        // the server holds this combination for us
};

struct ShortcutHeld {
    KeyCode keycode = 0;
    Hotkey hotkey;
};

// The modifier bit that holds one of `keysyms` in the server's modifier map, or `fallback`.
unsigned int shortcut_modifier_of(Display* display, const XModifierKeymap* map, std::initializer_list<KeySym> keysyms,
                                  unsigned int fallback) {
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
            if (keycode == 0) continue;
            for (int level = 0; level < 2; ++level) {
                const KeySym keysym = XkbKeycodeToKeysym(display, keycode, 0, level);
                if (std::find(keysyms.begin(), keysyms.end(), keysym) != keysyms.end()) return 1u << modifier;
            }
        }
    }
    return fallback;
}

class X11Shortcuts final : public GlobalShortcuts {
public:
    explicit X11Shortcuts(HotkeyHandler handler) : handler_(std::move(handler)) {}
    // The thread's teardown still reads the grabs, so it ends before any member goes.
    ~X11Shortcuts() override { connection_.reset(); }

    base::Expected<void, std::string> register_hotkey(const Hotkey& hotkey) override {
        base::Expected<void, std::string> result;
        connection_->run([&](Display* display) { result = grab(display, hotkey); });
        return result;
    }

    void unregister_hotkey(const Hotkey& hotkey) override {
        connection_->run([&](Display* display) { ungrab(display, hotkey); });
    }

    bool is_registered(const Hotkey& hotkey) const override {
        bool found = false;
        connection_->run([&](Display*) { found = find(hotkey) != grabs_.end(); });
        return found;
    }

    void pause() override {
        connection_->run([&](Display* display) { let_go(display); });
    }

    std::vector<Hotkey> resume() override {
        std::vector<Hotkey> lost;
        connection_->run([&](Display* display) { lost = take_back(display); });
        return lost;
    }

    bool is_paused() const override {
        bool paused = false;
        connection_->run([&](Display*) { paused = paused_; });
        return paused;
    }

    // Runs on the connection's thread, before any event.
    std::string setup(Display* display) {
        int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor))
            return "The X server has no keyboard extension.";
        // Without it every auto-repeat arrives as a release and a press: a held shortcut would
        // stop and start again.
        Bool supported = False;
        if (!XkbSetDetectableAutoRepeat(display, True, &supported) || !supported)
            return "The X server cannot report held keys without auto-repeat.";
        root_ = DefaultRootWindow(display);
        read_modifier_map(display);
        return {};
    }

    void on_event(Display*, XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease) return;
        // A grab that was active when the pause began still delivers its key's release here.
        if (paused_) return;
        const auto keycode = static_cast<KeyCode>(event.xkey.keycode);
        auto held = std::find_if(held_.begin(), held_.end(), [&](const ShortcutHeld& h) { return h.keycode == keycode; });
        if (event.type == KeyRelease) {
            // The release comes with whatever modifiers are still down; the press decided which hotkey it is.
            if (held == held_.end()) return;
            const Hotkey hotkey = held->hotkey;
            held_.erase(held);
            if (handler_) handler_(hotkey, false);
            return;
        }
        if (held != held_.end()) return;  // auto-repeat of a held hotkey
        const unsigned int modifiers = event.xkey.state & (ShiftMask | ControlMask | alt_ | super_);
        auto grab = std::find_if(grabs_.begin(), grabs_.end(), [&](const ShortcutGrab& g) {
            return g.keycode == keycode && g.modifiers == modifiers;
        });
        if (grab == grabs_.end()) return;
        held_.push_back({keycode, grab->hotkey});
        if (handler_) handler_(grab->hotkey, true);
    }

    void teardown(Display* display) {
        for (const auto& grab : grabs_)
            if (grab.grabbed)
                for (unsigned int locks : lock_combinations())
                    XUngrabKey(display, grab.keycode, grab.modifiers | locks, root_);
        XSync(display, False);
        grabs_.clear();
    }

    void attach(std::unique_ptr<x11::ConnectionThread> connection) { connection_ = std::move(connection); }

private:
    void read_modifier_map(Display* display) {
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) return;
        alt_ = shortcut_modifier_of(display, map, {XK_Alt_L, XK_Alt_R}, Mod1Mask);
        super_ = shortcut_modifier_of(display, map, {XK_Super_L, XK_Super_R}, Mod4Mask);
        num_lock_ = shortcut_modifier_of(display, map, {XK_Num_Lock}, Mod2Mask);
        scroll_lock_ = shortcut_modifier_of(display, map, {XK_Scroll_Lock}, 0);
        XFreeModifiermap(map);
    }

    // Every combination of the lock modifiers, each once (Scroll Lock is often on no modifier).
    std::vector<unsigned int> lock_combinations() const {
        std::vector<unsigned int> out;
        const unsigned int locks[3] = {LockMask, num_lock_, scroll_lock_};
        for (unsigned int pick = 0; pick < 8; ++pick) {
            unsigned int mask = 0;
            for (unsigned int bit = 0; bit < 3; ++bit)
                if (pick & (1u << bit)) mask |= locks[bit];
            if (std::find(out.begin(), out.end(), mask) == out.end()) out.push_back(mask);
        }
        return out;
    }

    unsigned int x_modifiers(std::uint32_t bits) const {
        unsigned int mask = 0;
        if (bits & modifier_alt) mask |= alt_;
        if (bits & modifier_control) mask |= ControlMask;
        if (bits & modifier_shift) mask |= ShiftMask;
        if (bits & modifier_super) mask |= super_;
        return mask;
    }

    std::vector<ShortcutGrab>::const_iterator find(const Hotkey& hotkey) const {
        return std::find_if(grabs_.begin(), grabs_.end(), [&](const ShortcutGrab& g) { return g.hotkey == hotkey; });
    }

    // Whether the server holds the combination for us through some registered hotkey.
    bool key_grabbed(KeyCode keycode, unsigned int modifiers) const {
        return std::any_of(grabs_.begin(), grabs_.end(), [&](const ShortcutGrab& g) {
            return g.grabbed && g.keycode == keycode && g.modifiers == modifiers;
        });
    }

    // Grabs the combination with every lock combination, or none of them; 0 or the X error.
    int grab_keys(Display* display, KeyCode keycode, unsigned int modifiers) {
        x11::ErrorTrap trap(display);
        for (unsigned int locks : lock_combinations())
            XGrabKey(display, keycode, modifiers | locks, root_, False, GrabModeAsync, GrabModeAsync);
        const int error = trap.sync();
        if (error != 0) {
            // Ungrabbing a combination another client holds leaves that client's grab alone.
            for (unsigned int locks : lock_combinations()) XUngrabKey(display, keycode, modifiers | locks, root_);
            trap.sync();
        }
        return error;
    }

    void ungrab_keys(Display* display, KeyCode keycode, unsigned int modifiers) {
        x11::ErrorTrap trap(display);
        for (unsigned int locks : lock_combinations()) XUngrabKey(display, keycode, modifiers | locks, root_);
        trap.sync();
    }

    base::Expected<void, std::string> grab(Display* display, const Hotkey& hotkey) {
        if (find(hotkey) != grabs_.end()) return {};
        const KeyCode keycode = XKeysymToKeycode(display, hotkey.keysym);
        if (keycode == 0) return base::fail(std::string("The shortcut's key is not on this keyboard."));
        const unsigned int modifiers = x_modifiers(hotkey.modifiers);
        if (!key_grabbed(keycode, modifiers)) {
            if (const int error = grab_keys(display, keycode, modifiers); error != 0) {
                if (error == BadAccess) return base::fail(std::string(refused_message));
                return base::fail(std::string("The shortcut could not be registered."));
            }
            // Paused: the grab only proved the keys free; it is taken for good on resume.
            if (paused_) ungrab_keys(display, keycode, modifiers);
        }
        grabs_.push_back({hotkey, keycode, modifiers, !paused_});
        return {};
    }

    void ungrab(Display* display, const Hotkey& hotkey) {
        auto grab = find(hotkey);
        if (grab == grabs_.end()) return;
        const ShortcutGrab gone = *grab;
        grabs_.erase(grab);
        std::erase_if(held_, [&](const ShortcutHeld& h) { return h.hotkey == hotkey; });
        if (!gone.grabbed || key_grabbed(gone.keycode, gone.modifiers)) return;  // nothing held, or kept for another
        ungrab_keys(display, gone.keycode, gone.modifiers);
    }

    void let_go(Display* display) {
        if (paused_) return;
        paused_ = true;
        held_.clear();
        for (auto& grab : grabs_) {
            if (!grab.grabbed) continue;
            // Every registration of the same keys lets go together, so each combination once.
            if (std::none_of(grabs_.begin(), grabs_.end(), [&](const ShortcutGrab& other) {
                    return &other < &grab && other.keycode == grab.keycode && other.modifiers == grab.modifiers;
                }))
                ungrab_keys(display, grab.keycode, grab.modifiers);
        }
        for (auto& grab : grabs_) grab.grabbed = false;
    }

    std::vector<Hotkey> take_back(Display* display) {
        paused_ = false;
        std::vector<Hotkey> lost;
        for (auto& grab : grabs_) {
            if (grab.grabbed) continue;
            if (key_grabbed(grab.keycode, grab.modifiers) || grab_keys(display, grab.keycode, grab.modifiers) == 0)
                grab.grabbed = true;
            else
                lost.push_back(grab.hotkey);
        }
        return lost;
    }

    HotkeyHandler handler_;
    std::unique_ptr<x11::ConnectionThread> connection_;
    // Everything below belongs to the connection's thread.
    Window root_ = 0;
    unsigned int alt_ = Mod1Mask, super_ = Mod4Mask, num_lock_ = Mod2Mask, scroll_lock_ = 0;
    std::vector<ShortcutGrab> grabs_;
    std::vector<ShortcutHeld> held_;
    bool paused_ = false;
};

}  // namespace

base::Expected<std::unique_ptr<GlobalShortcuts>, std::string> open_x11_shortcuts(HotkeyHandler handler) {
    auto shortcuts = std::make_unique<X11Shortcuts>(std::move(handler));
    X11Shortcuts* self = shortcuts.get();
    auto connection = x11::ConnectionThread::start([self](Display* display) { return self->setup(display); },
                                                   [self](Display* display, XEvent& event) { self->on_event(display, event); },
                                                   [self](Display* display) { self->teardown(display); });
    if (!connection) return base::fail(connection.error());
    shortcuts->attach(std::move(*connection));
    return std::unique_ptr<GlobalShortcuts>(std::move(shortcuts));
}

}  // namespace platform::shortcuts
