#pragma once
// The tray icon's picture, drawn at the exact pixel size the tray needs: seven rounded bars shaped
// like a sound level in the brand colour, with a round status dot at the lower right for the
// recording and failed states. Drawing costs 64 samples a pixel per shape, so callers draw again
// only when the state or the size changed.
#include "platform/tray.h"

#include <array>
#include <cstdint>

namespace shell::tray_mark {

// 0 idle, 1 recording (red dot), 2 transcribing (every other bar faded), 3 failed (amber dot).
using VisualState = std::uint8_t;

// The mark's geometry in whole pixels for one requested size.
struct Layout {
    int side = 0;
    int margin = 0;
    int inner = 0;
    int bar_width = 0;
    int gap = 0;
    int left = 0;  // the first bar's left edge
    std::array<int, 7> heights{};
    std::array<int, 7> tops{};
    bool operator==(const Layout&) const = default;
};

Layout layout(std::uint32_t requested_size);

// A square RGBA picture (straight alpha) of layout(requested_size).side pixels.
platform::tray::Image render(std::uint32_t requested_size, VisualState state);

}  // namespace shell::tray_mark
