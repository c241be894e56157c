#pragma once
// The tray icon: an image and a tooltip in the session's tray host, and the clicks on it with the
// pointer position, so that the program's own menu window can open where the user clicked. Hosts
// that never pass the click on and draw the menu themselves are given the same menu as entries;
// an entry chosen there comes back as an event with its id. Every call and every event belongs to
// the main thread.
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {
class Application;
}

namespace platform::tray {

// A square or rectangular picture, 4 bytes a pixel (R, G, B, A, not premultiplied), rows top down.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const Image&) const = default;
};

enum class Button : std::uint8_t { left, right, middle };
enum class ButtonState : std::uint8_t { down, up };
// menu_item: an entry of the host-drawn menu was chosen; menu_opening: the host is about to show
// that menu (its entries may be refreshed).
enum class EventKind : std::uint8_t { click, double_click, enter, move, leave, menu_item, menu_opening };

// One event on the icon; x and y are the pointer's position on the screen in physical pixels.
struct IconEvent {
    EventKind kind = EventKind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::up;
    double x = 0;
    double y = 0;
    std::string item;  // menu_item: the chosen entry's id
    bool operator==(const IconEvent&) const = default;
};

// One entry of the menu a host draws itself. Labels are plain text.
struct MenuEntry {
    enum class Kind : std::uint8_t { item, check, separator, submenu };
    Kind kind = Kind::item;
    std::string id;  // what a menu_item event carries; empty: choosing it does nothing
    std::string label;
    bool enabled = true;
    bool checked = false;             // check
    std::vector<MenuEntry> children;  // submenu
    bool operator==(const MenuEntry&) const = default;
};
using EventHandler = std::function<void(const IconEvent&)>;

// Which host shows the icon.
enum class Host : std::uint8_t { status_notifier, xembed };

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual bool set_image(const Image& image) = 0;
    virtual bool set_tooltip(std::string_view text) = 0;
    // The entries of the host-drawn menu, replacing the ones before; a host that passes the
    // clicks on (an X system tray) has no use for them.
    virtual bool set_menu(const std::vector<MenuEntry>& entries) = 0;
    virtual Host host() const = 0;
};

inline constexpr std::string_view no_host_message = "No tray host: Velloran Sorvane runs without a tray icon.";

// Puts the icon in the tray: through a StatusNotifierWatcher on the session bus when one runs with
// a host, else as an XEmbed tray icon when a system tray owns the X selection, else through a
// watcher without a host yet (one may come); no_host_message when there is neither. The icon goes
// with the object. Defined in the GTK platform target.
base::Expected<std::unique_ptr<TrayIcon>, std::string> install_icon(shell::Application& app, std::string_view tooltip,
                                                                    const Image& image, EventHandler on_event);

}  // namespace platform::tray
