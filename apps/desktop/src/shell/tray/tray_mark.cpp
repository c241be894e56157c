#include "shell/tray/tray_mark.h"

#include <algorithm>
#include <cmath>

namespace shell::tray_mark {
namespace {

constexpr std::array<double, 7> mark_bar_fractions = {0.198, 0.385, 0.658, 1.0, 0.608, 0.368, 0.19};
constexpr double mark_width_divisor = 827.0 / 77.0;
constexpr double mark_gap_ratio = 48.0 / 77.0;
constexpr std::array<std::uint8_t, 3> mark_bar_colour = {178, 91, 41};
constexpr std::array<std::uint8_t, 3> mark_recording_dot = {229, 72, 77};
constexpr std::array<std::uint8_t, 3> mark_failed_dot = {245, 165, 36};
constexpr double mark_faded_bar = 0.45;
constexpr int samples = 8;

// Halves away from zero, as std::round does.
int mark_round_int(double value) { return static_cast<int>(std::round(value)); }

std::uint8_t mark_byte_of(double value) { return static_cast<std::uint8_t>(std::clamp(mark_round_int(value), 0, 255)); }

struct mark_Capsule {
    double x0, y0, x1, y1, radius;
    bool contains(double x, double y) const {
        const double cx = std::clamp(x, x0 + radius, x1 - radius);
        const double cy = std::clamp(y, y0 + radius, y1 - radius);
        const double dx = x - cx, dy = y - cy;
        return dx * dx + dy * dy <= radius * radius;
    }
};

struct mark_Disc {
    double cx, cy, radius;
    bool contains(double x, double y) const {
        const double dx = x - cx, dy = y - cy;
        return dx * dx + dy * dy <= radius * radius;
    }
};

// Adds `weight` × the shape's coverage of every pixel of the box to `out` (side × side values).
template <class Shape>
void mark_accumulate(std::vector<double>& out, int side, const Shape& shape, double bx0, double by0, double bx1,
                double by1, double weight) {
    const int x_first = std::max(0, static_cast<int>(std::floor(bx0)));
    const int y_first = std::max(0, static_cast<int>(std::floor(by0)));
    const int x_last = std::min(side - 1, static_cast<int>(std::ceil(bx1)));
    const int y_last = std::min(side - 1, static_cast<int>(std::ceil(by1)));
    for (int py = y_first; py <= y_last; ++py) {
        for (int px = x_first; px <= x_last; ++px) {
            int inside = 0;
            for (int sy = 0; sy < samples; ++sy) {
                const double y = py + (sy + 0.5) / samples;
                for (int sx = 0; sx < samples; ++sx)
                    if (shape.contains(px + (sx + 0.5) / samples, y)) ++inside;
            }
            if (inside != 0) out[static_cast<std::size_t>(py) * side + px] += weight * inside / (samples * samples);
        }
    }
}

}  // namespace

Layout layout(std::uint32_t requested_size) {
    Layout l;
    l.side = static_cast<int>(std::clamp<std::uint32_t>(requested_size, 8, 256));
    const int p = l.side;
    l.margin = std::max(0, mark_round_int(0.08 * p));
    l.inner = p - 2 * l.margin;
    const int s = l.inner;
    int n = mark_round_int(s / mark_width_divisor);
    n = std::max(std::min(n, s / 7), 1);
    int g = std::max(1, mark_round_int(n * mark_gap_ratio));
    while (g > 1 && 7 * n + 6 * g > s) --g;
    while (7 * n + 6 * g > s && n > 1) {
        --n;
        g = std::min(g, std::max(1, mark_round_int(n * mark_gap_ratio)));
    }
    l.bar_width = n;
    l.gap = g;
    l.left = (p - 6 * g - 7 * n) / 2;
    for (std::size_t i = 0; i < mark_bar_fractions.size(); ++i) {
        l.heights[i] = std::max(1, mark_round_int(s * mark_bar_fractions[i]));
        l.tops[i] = (p - l.heights[i]) / 2;
    }
    return l;
}

platform::tray::Image render(std::uint32_t requested_size, VisualState state) {
    const Layout l = layout(requested_size);
    const int p = l.side;
    const auto pixels = static_cast<std::size_t>(p) * p;
    std::vector<double> bars(pixels, 0.0);
    for (std::size_t i = 0; i < mark_bar_fractions.size(); ++i) {
        const double x0 = l.left + static_cast<double>(i) * (l.bar_width + l.gap);
        const double y0 = l.tops[i];
        const double x1 = x0 + l.bar_width, y1 = y0 + l.heights[i];
        const mark_Capsule bar{x0, y0, x1, y1, std::min(l.bar_width, l.heights[i]) / 2.0};
        const double opacity = (state == 2 && i % 2 == 1) ? mark_faded_bar : 1.0;
        mark_accumulate(bars, p, bar, x0, y0, x1, y1, opacity);
    }

    platform::tray::Image image;
    image.width = image.height = p;
    image.rgba.assign(pixels * 4, 0);
    const bool with_dot = state == 1 || state == 3;
    if (!with_dot) {
        for (std::size_t i = 0; i < pixels; ++i) {
            if (bars[i] <= 0) continue;
            image.rgba[i * 4 + 0] = mark_bar_colour[0];
            image.rgba[i * 4 + 1] = mark_bar_colour[1];
            image.rgba[i * 4 + 2] = mark_bar_colour[2];
            image.rgba[i * 4 + 3] = mark_byte_of(255.0 * bars[i]);
        }
        return image;
    }

    const double centre = 0.8 * p;
    const mark_Disc dot{centre, centre, 0.2 * p};
    const mark_Disc ring{centre, centre, dot.radius + std::max(p / 16.0, 1.0)};
    std::vector<double> ring_cover(pixels, 0.0), dot_cover(pixels, 0.0);
    mark_accumulate(ring_cover, p, ring, centre - ring.radius, centre - ring.radius, centre + ring.radius,
               centre + ring.radius, 1.0);
    mark_accumulate(dot_cover, p, dot, centre - dot.radius, centre - dot.radius, centre + dot.radius, centre + dot.radius,
               1.0);
    const auto& dot_colour = state == 1 ? mark_recording_dot : mark_failed_dot;
    for (std::size_t i = 0; i < pixels; ++i) {
        const double t = bars[i] * (1.0 - ring_cover[i]);
        const double u = dot_cover[i];
        const double a = t * (1.0 - u) + u;
        if (a <= 0) continue;
        for (int c = 0; c < 3; ++c)
            image.rgba[i * 4 + c] = mark_byte_of((t * mark_bar_colour[c] * (1.0 - u) + dot_colour[c] * u) / a);
        image.rgba[i * 4 + 3] = mark_byte_of(255.0 * a);
    }
    return image;
}

}  // namespace shell::tray_mark
