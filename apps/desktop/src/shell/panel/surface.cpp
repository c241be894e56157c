#include "shell/panel/surface.h"

#include "platform/desktop_probe.h"
#include "shell/panel/panel_state.h"
#include "shell/panel/recovery.h"
#include "shell/preferences/colour.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace shell::panel {
namespace {

using platform::shell::Color;
using platform::shell::Rect;

// The pixels of one row of a rounded box, [first, last) in window columns; empty when none.
std::pair<int, int> round_box_row(const RoundBox& box, int y) {
    const double width = box.right - box.left;
    const double height = box.bottom - box.top;
    if (width <= 0 || height <= 0 || y < box.top || y >= box.bottom) return {0, 0};
    const double radius = std::min({static_cast<double>(box.corner), width, height}) / 2.0;
    const double centre = y + 0.5 - box.top;
    double dy = 0;
    if (centre < radius) dy = radius - centre;
    else if (centre > height - radius) dy = centre - (height - radius);
    double inset = 0;
    if (radius > 0) {
        if (dy > radius) return {0, 0};
        inset = radius - std::sqrt(radius * radius - dy * dy);
    }
    // A pixel belongs to the row when its centre lies inside the box's outline.
    const int first = static_cast<int>(std::ceil(box.left + inset - 0.5));
    const int last = static_cast<int>(std::floor(box.right - inset - 0.5)) + 1;
    if (last <= first) return {0, 0};
    return {first, last};
}

bool same_surface(const AppliedSurface& a, const AppliedSurface& b) {
    return a.window == b.window && a.width == b.width && a.height == b.height && a.scale == b.scale &&
           a.red == b.red && a.green == b.green && a.blue == b.blue && a.marker == b.marker;
}

bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool near(std::uint8_t a, std::uint8_t b) { return std::abs(int(a) - int(b)) <= 6; }

}  // namespace

Color surface_colour(const Shell& shell) {
    const auto preferences = shell.preferences.get();
    const auto theme = shell.theme.get();
    std::optional<std::string> text;
    if (preferences.panel_colors) text = preferences.panel_colors->background;
    else if (theme) text = theme->bg;
    if (!text) return default_surface_colour;
    const auto parsed = preferences::parse_hex_colour(*text);
    // The surface is opaque: an alpha part of the colour text is not used.
    return parsed ? Color{parsed->red, parsed->green, parsed->blue, 255} : default_surface_colour;
}

std::int32_t round_pixels(double x) {
    if (std::isnan(x)) return 0;
    const double rounded = std::round(x);  // halves away from zero
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

std::optional<PanelRegion> panel_region(int width, int height, double scale, bool counter) {
    if (width <= 0 || height <= 0) return std::nullopt;
    const std::int64_t inset = round_pixels(3 * scale);
    std::int64_t corner = std::int64_t(height) - 2 * inset;
    if (corner < 2) corner = 1;
    PanelRegion region;
    const auto clamp = [](std::int64_t v) {
        return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    region.pill = {clamp(inset), clamp(inset), clamp(width - inset + 1), clamp(height - inset + 1), clamp(corner)};
    if (counter) {
        const std::int64_t d = round_pixels(20 * scale);
        region.counter = RoundBox{clamp(width - d), clamp(-std::int64_t(round_pixels(2 * scale))), clamp(std::int64_t(width) + 1),
                                  clamp(std::int64_t(round_pixels(18 * scale)) + 1), clamp(d)};
    }
    return region;
}

std::vector<Rect> region_rects(const PanelRegion& region, int width, int height) {
    std::vector<Rect> rects;
    // Rows with the same spans become one rectangle per span.
    std::vector<std::pair<int, int>> run_spans;
    int run_top = 0;
    const auto flush = [&](int end) {
        for (const auto& [first, last] : run_spans) rects.push_back({first, run_top, last - first, end - run_top});
    };
    for (int y = 0; y < height; ++y) {
        std::vector<std::pair<int, int>> spans;
        const auto add = [&](std::pair<int, int> span) {
            span.first = std::max(span.first, 0);
            span.second = std::min(span.second, width);
            if (span.second > span.first) spans.push_back(span);
        };
        add(round_box_row(region.pill, y));
        if (region.counter) add(round_box_row(*region.counter, y));
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<int, int>> merged;
        for (const auto& span : spans) {
            if (!merged.empty() && span.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, span.second);
            else
                merged.push_back(span);
        }
        if (merged != run_spans) {
            flush(y);
            run_spans = std::move(merged);
            run_top = y;
        }
    }
    flush(height);
    return rects;
}

void configure_surface(App& app, platform::shell::Window& panel) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    const auto native = panel.native_id();
    if (!native) return;
    const auto frame = panel.outer_rect();
    if (!frame) return;
    const double preference_scale = shell->preferences.get().scale;
    // A display below 96 dpi is taken as 96.
    const double scale = preference_scale * std::max(panel.scale(), 1.0);
    const Color colour = surface_colour(*shell);
    const bool marker = shell->waiting_count.load() != 0;
    const AppliedSurface next{*native, frame->width, frame->height, scale, colour.red, colour.green, colour.blue, marker};

    const auto state = panel_state(app);
    const bool unchanged = state->surface.with([&](std::optional<AppliedSurface>& applied) {
        if (applied && same_surface(*applied, next)) return true;
        applied = next;
        return false;
    });
    if (unchanged) return;

    const bool coloured = panel.set_background(colour);
    const auto region = panel_region(frame->width, frame->height, scale, marker);
    const bool shaped = region && panel.set_shape(region_rects(*region, frame->width, frame->height));
    if (coloured && shaped) return;
    state->surface.set(std::nullopt);
    record_outcome(app, "opaque_surface_configuration_failed", false);
}

void schedule_refresh(App& app) {
    on_main(app, [&app] {
        if (auto* panel = app.shell->find_window("overlay")) configure_surface(app, *panel);
    });
}

void reset_surface(App& app) { panel_state(app)->surface.set(std::nullopt); }

bool is_covered(App& app, platform::shell::Window& panel) {
    const auto& probe = panel_state(app)->services.probe;
    if (!probe) return false;
    const auto native = panel.native_id();
    if (!native || !panel.is_visible()) return false;
    const auto frame = panel.outer_rect();
    if (!frame) return false;
    const auto above = probe->windows_above(*native);
    if (!above) return false;
    std::size_t steps = 0;
    for (const auto& window : *above) {
        if (++steps > 1024) break;
        if (window.cloaked || window.id == *native) continue;
        if (overlaps(window.frame, *frame)) return true;
    }
    return false;
}

Color challenge_colour(std::uint64_t nonce) {
    const unsigned n = static_cast<unsigned>(nonce & 0xFF);
    return {static_cast<std::uint8_t>(128 + (n & 7) * 16), static_cast<std::uint8_t>(32 + ((n >> 3) & 7) * 16),
            static_cast<std::uint8_t>(128 + ((n >> 6) & 3) * 32), 255};
}

Presentation sample_presentation(App& app, platform::shell::Window& panel, std::uint64_t nonce) {
    const auto native = panel.native_id();
    if (!native) return Presentation::undetermined;
    if (!panel.webview_presenting()) return Presentation::missing;
    if (!panel.is_visible()) return Presentation::undetermined;
    const auto frame = panel.outer_rect();
    if (!frame) return Presentation::undetermined;
    if (frame->width < 16 || frame->height < 16) return Presentation::missing;
    const auto& probe = panel_state(app)->services.probe;
    if (!probe) return Presentation::undetermined;

    const Color target = challenge_colour(nonce);
    const double window_scale = panel.scale();
    const int k = window_scale > 0 && std::isfinite(window_scale) ? static_cast<int>(std::ceil(2 * window_scale)) : 2;
    int sampled = 0;
    bool all_seen = true;
    for (const int across : {35, 65}) {
        const platform::shell::Point point{frame->x + frame->width * across / 100, frame->y + frame->height * 18 / 100};
        // The point must show the panel: its window, or one the panel lies above.
        const auto at = probe->window_at(point);
        bool ours = at && *at == *native;
        if (at && !ours) {
            if (const auto above = probe->windows_above(*at)) {
                for (std::size_t i = 0; i < above->size() && i < 256; ++i)
                    if ((*above)[i].id == *native) ours = true;
            }
        }
        if (!ours) continue;
        const auto pixels = probe->pixels({point.x - 1, point.y - 1, k + 2, k + 2});
        if (!pixels || pixels->empty()) continue;
        ++sampled;
        const bool seen = std::any_of(pixels->begin(), pixels->end(), [&](const Color& c) {
            return near(c.red, target.red) && near(c.green, target.green) && near(c.blue, target.blue);
        });
        all_seen = all_seen && seen;
    }
    if (sampled == 0) return Presentation::undetermined;
    return all_seen ? Presentation::seen : Presentation::missing;
}

}  // namespace shell::panel
