#pragma once
// What the desktop shows around a window of ours: which ordinary windows are stacked above it and
// overlap it, which window holds a point, and the pixels the screen shows in an area. On an X
// connection of its own, so any thread may ask; every answer about a foreign window is a value.
#include "base/result.h"
#include "platform/shell.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct StackedWindow {
    std::uint64_t id = 0;
    shell::Rect frame;     // on the screen, physical pixels
    bool cloaked = false;  // on another desktop: not shown now
    bool operator==(const StackedWindow&) const = default;
};

class DesktopProbe {
public:
    virtual ~DesktopProbe() = default;
    // The window manager's stacking list (_NET_CLIENT_LIST_STACKING, at most 1024) above `window`:
    // mapped windows that are neither hidden (_NET_WM_STATE_HIDDEN) nor kept above others
    // (_NET_WM_STATE_ABOVE), top first. An error when `window` is not in the list.
    virtual base::Expected<std::vector<StackedWindow>, std::string> windows_above(std::uint64_t window) = 0;
    // The topmost managed window that holds the point, none over the bare root.
    virtual std::optional<std::uint64_t> window_at(shell::Point point) = 0;
    // The screen's pixels in `area` (root window contents), row by row.
    virtual base::Expected<std::vector<shell::Color>, std::string> pixels(shell::Rect area) = 0;
};

// The display of DISPLAY. Defined in the GTK platform target.
base::Expected<std::unique_ptr<DesktopProbe>, std::string> open_x11_desktop_probe();

}  // namespace platform::desktop
