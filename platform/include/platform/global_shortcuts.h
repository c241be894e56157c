#pragma once
// Global shortcuts with a main key: a key grab on the root window for every combination of the
// lock modifiers, so that Caps Lock or Num Lock never hide a press. The facility owns an X
// connection and a thread of its own; presses and releases reach the one handler on that thread,
// in order, without auto-repeat (a held key reports one press and one release).
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::shortcuts {

// Modifier bits of a hotkey.
inline constexpr std::uint32_t modifier_alt = 1;
inline constexpr std::uint32_t modifier_control = 8;
inline constexpr std::uint32_t modifier_shift = 512;
inline constexpr std::uint32_t modifier_super = 8192;

struct Hotkey {
    std::uint32_t modifiers = 0;  // the bits above
    std::uint32_t keysym = 0;     // an X keysym (XK_F9, XK_a, ...)
    std::uint32_t id = 0;         // the caller's name for it; equal hotkeys have equal ids
    bool operator==(const Hotkey&) const = default;
};

inline constexpr const char* refused_message = "The shortcut is already used by another application.";

// Called on the facility's thread; `pressed` false is the release.
using HotkeyHandler = std::function<void(const Hotkey& hotkey, bool pressed)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Grabs the hotkey; refused_message when another client holds any of its grabs (then none of
    // them is kept). Registering a registered hotkey again succeeds and changes nothing.
    virtual base::Expected<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
    virtual void unregister_hotkey(const Hotkey& hotkey) = 0;
    virtual bool is_registered(const Hotkey& hotkey) const = 0;

    // Lets go of every grab on the server while the registrations stay, so that the keys reach the
    // focused window (a page that records a new shortcut); nothing is reported meanwhile. A hotkey
    // registered while paused is still refused when another client holds it, and is grabbed only
    // on resume. Pausing twice is pausing once.
    virtual void pause() = 0;
    // Grabs the registered hotkeys again; returns those another client took meanwhile. They stay
    // registered, without a grab, and are tried again at the next resume.
    virtual std::vector<Hotkey> resume() = 0;
    virtual bool is_paused() const = 0;
};

// On the display of DISPLAY; fails when it cannot be opened or detectable auto-repeat is missing.
// Defined in the GTK platform target.
base::Expected<std::unique_ptr<GlobalShortcuts>, std::string> open_x11_shortcuts(HotkeyHandler handler);

}  // namespace platform::shortcuts
