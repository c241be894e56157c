#pragma once
// The panel's opaque surface: its colour, the pill-shaped window region (with the counter's circle
// while earlier dictations wait), the step that applies both when something changed, and the two
// probes of the recovery: whether an ordinary window covers the panel and whether the screen shows
// the colour the page was asked to paint.
#include "platform/shell.h"
#include "shell/app.h"
#include "shell/state.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace shell::panel {

inline constexpr platform::shell::Color default_surface_colour{8, 9, 11, 255};

// The panel colours' background, else the theme's bg, else "#08090b"; alpha always 255. A panel
// background that does not parse gives the default, not the theme.
platform::shell::Color surface_colour(const Shell& shell);

// x rounded half away from zero, limited to the 32-bit range; 0 for NaN.
std::int32_t round_pixels(double x);

// A rounded box, right and bottom exclusive, whose corners are ellipses `corner` pixels across.
struct RoundBox {
    int left = 0, top = 0, right = 0, bottom = 0;
    int corner = 0;
    bool operator==(const RoundBox&) const = default;
};

struct PanelRegion {
    RoundBox pill;
    std::optional<RoundBox> counter;  // the circle at the top right corner
    bool operator==(const PanelRegion&) const = default;
};

// The pill inset by round(3 × scale), its ends half circles, and with `counter` the circle of
// diameter round(20 × scale) over the top right corner. None when the size is not positive.
std::optional<PanelRegion> panel_region(int width, int height, double scale, bool counter);
// The region as rectangles for the window's shape, clipped to the window.
std::vector<platform::shell::Rect> region_rects(const PanelRegion& region, int width, int height);

// Main thread: applies colour and region when the window, its size, the effective scale, the
// colour or the counter changed since the last application; a failure is recorded and the next
// call applies everything again.
void configure_surface(App& app, platform::shell::Window& panel);
// Any thread: configure_surface for the panel window on the main loop.
void schedule_refresh(App& app);
// Forgets what was applied: the next refresh applies everything (a new panel window).
void reset_surface(App& app);

// Main thread: an ordinary window above the panel overlaps it. False whenever it cannot tell.
bool is_covered(App& app, platform::shell::Window& panel);

// The colour the page paints for a presentation check with this nonce (its low byte counts).
platform::shell::Color challenge_colour(std::uint64_t nonce);

enum class Presentation : std::uint8_t { seen = 0, missing = 1, undetermined = 2 };
// Main thread: samples the screen at 35 % and 65 % across, 18 % down the panel.
Presentation sample_presentation(App& app, platform::shell::Window& panel, std::uint64_t nonce);

}  // namespace shell::panel
