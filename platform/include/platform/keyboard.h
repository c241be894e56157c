#pragma once
// The physical keyboard as a low-level observer sees it: every key going down and up anywhere on
// the display (raw XInput2 events of all master devices), never swallowed, on a thread and an X
// connection of the observer's own. Events this observer injected itself are left out, so that
// other programs' synthetic input (xdotool in tests) still counts.
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::keyboard {

// Key codes as the chord tracker counts them: the generic modifier codes, and every other key
// above 255 (its X keycode + 256), so that no key is mistaken for a modifier.
inline constexpr std::uint32_t code_shift = 16;
inline constexpr std::uint32_t code_control = 17;
inline constexpr std::uint32_t code_alt = 18;
inline constexpr std::uint32_t code_super_left = 91;
inline constexpr std::uint32_t code_super_right = 92;

struct KeyEvent {
    std::uint32_t code = 0;
    bool down = false;
    bool operator==(const KeyEvent&) const = default;
};

// Called on the observer's thread, in the order the keys moved; an auto-repeat arrives as another
// down of a key that is down.
using KeyHandler = std::function<void(const KeyEvent& event)>;

// Called on the observer's thread every so often, between two key events (never while the key
// handler runs), with the codes of the keys the server has down at that moment.
using IdleCheck = std::function<void(const std::vector<std::uint32_t>& keys_down)>;

class KeyboardObserver {
public:
    virtual ~KeyboardObserver() = default;
    // The codes of the keys that are down now, as the server knows them.
    virtual std::vector<std::uint32_t> keys_down() = 0;
    // A press and release of a key that types nothing, so that a window manager's action on a
    // modifier pressed alone does not fire; nothing when the keyboard has no free key.
    virtual void inject_mask_key() = 0;
};

// Watches the display of DISPLAY. Defined in the GTK platform target.
base::Expected<std::unique_ptr<KeyboardObserver>, std::string> observe_x11_keyboard(KeyHandler handler);
// The same, with `check` run every `period` (a zero period: as often as the thread turns).
base::Expected<std::unique_ptr<KeyboardObserver>, std::string> observe_x11_keyboard(KeyHandler handler, IdleCheck check,
                                                                                    std::chrono::milliseconds period);

}  // namespace platform::keyboard
