#pragma once
// The tray icon: an image and a tooltip in the session's tray host, and the clicks on it with the
// pointer position, so that the program's own menu window can open where the user clicked. No
// native menu is attached. Every call and every event belongs to the main thread.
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
enum class EventKind : std::uint8_t { click, double_click, enter, move, leave };

// One event on the icon; x and y are the pointer's position on the screen in physical pixels.
struct IconEvent {
    EventKind kind = EventKind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::up;
    double x = 0;
    double y = 0;
    bool operator==(const IconEvent&) const = default;
};
using EventHandler = std::function<void(const IconEvent&)>;

// Which host shows the icon.
enum class Host : std::uint8_t { status_notifier, xembed };

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual bool set_image(const Image& image) = 0;
    virtual bool set_tooltip(std::string_view text) = 0;
    virtual Host host() const = 0;
};

inline constexpr std::string_view no_host_message = "No tray host: Velloran Sorvane runs without a tray icon.";

// Puts the icon in the tray: through a StatusNotifierWatcher on the session bus when one runs,
// else as an XEmbed tray icon when a system tray owns the X selection; no_host_message when
// there is neither. The icon goes with the object. Defined in the GTK platform target.
base::Expected<std::unique_ptr<TrayIcon>, std::string> install_icon(shell::Application& app, std::string_view tooltip,
                                                                    const Image& image, EventHandler on_event);

}  // namespace platform::tray
