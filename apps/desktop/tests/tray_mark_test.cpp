#include "shell/tray/tray_mark.h"

#include <gtest/gtest.h>

#include <cmath>

namespace shell::tray_mark {
namespace {

struct mark_test_Pixel {
    std::uint8_t r, g, b, a;
};

mark_test_Pixel mark_test_pixel_at(const platform::tray::Image& image, int x, int y) {
    const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(TrayMark, LaysOutTheBarsAtSixteenAndThirtyTwoPixels) {
    struct Case {
        std::uint32_t size;
        int margin, inner, width, gap, left;
        std::array<int, 7> heights;
    };
    const Case cases[] = {
        {16, 1, 14, 1, 1, 1, {3, 5, 9, 14, 9, 5, 3}},
        {32, 3, 26, 2, 1, 6, {5, 10, 17, 26, 16, 10, 5}},
    };
    for (const auto& c : cases) {
        const auto l = layout(c.size);
        EXPECT_EQ(l.side, static_cast<int>(c.size)) << c.size;
        EXPECT_EQ(l.margin, c.margin) << c.size;
        EXPECT_EQ(l.inner, c.inner) << c.size;
        EXPECT_EQ(l.bar_width, c.width) << c.size;
        EXPECT_EQ(l.gap, c.gap) << c.size;
        EXPECT_EQ(l.left, c.left) << c.size;
        EXPECT_EQ(l.heights, c.heights) << c.size;
    }
}

TEST(TrayMark, ClampsTheRequestedSizeAndKeepsTheMiddleBarAsTallAsTheInnerSize) {
    const std::pair<std::uint32_t, int> cases[] = {{0, 8}, {4, 8}, {8, 8}, {17, 17}, {64, 64}, {1000, 256}};
    for (const auto& [requested, side] : cases) {
        const auto image = render(requested, 0);
        EXPECT_EQ(image.width, side) << requested;
        EXPECT_EQ(image.height, side) << requested;
        EXPECT_EQ(image.rgba.size(), static_cast<std::size_t>(side) * side * 4) << requested;
        const auto l = layout(requested);
        EXPECT_EQ(l.heights[3], l.inner) << requested;
    }
}

TEST(TrayMark, IdleBarsAreOpaqueBrandColourOnTransparency) {
    const auto image = render(32, 0);
    const auto l = layout(32);
    // The middle of the middle bar, and a corner outside every shape.
    const int x = l.left + 3 * (l.bar_width + l.gap);
    const auto inside = mark_test_pixel_at(image, x, 16);
    EXPECT_EQ(inside.r, 178);
    EXPECT_EQ(inside.g, 91);
    EXPECT_EQ(inside.b, 41);
    EXPECT_EQ(inside.a, 255);
    const auto outside = mark_test_pixel_at(image, 0, 0);
    EXPECT_EQ(outside.r + outside.g + outside.b + outside.a, 0);
}

TEST(TrayMark, TranscribingFadesEveryOtherBarToFortyFivePercent) {
    const auto image = render(64, 2);
    const auto l = layout(64);
    for (int i = 0; i < 7; ++i) {
        const int x = l.left + i * (l.bar_width + l.gap) + l.bar_width / 2;
        const auto centre = mark_test_pixel_at(image, x, 32);
        const int expected = i % 2 == 1 ? static_cast<int>(std::round(255 * 0.45)) : 255;
        EXPECT_EQ(centre.a, expected) << "bar " << i;
    }
}

TEST(TrayMark, StatusDotStandsInAClearRingWithAnAntiAliasedEdge) {
    const std::uint32_t size = 64;
    for (const std::uint8_t state : {std::uint8_t{1}, std::uint8_t{3}}) {
        const auto image = render(size, state);
        const double centre = 0.8 * size, r = 0.2 * size, ring = r + size / 16.0;
        const auto dot = mark_test_pixel_at(image, static_cast<int>(centre), static_cast<int>(centre));
        EXPECT_EQ(dot.a, 255) << int(state);
        EXPECT_EQ(dot.r, state == 1 ? 229 : 245) << int(state);
        bool partial_edge = false;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
                const double d = std::sqrt(dx * dx + dy * dy);
                const auto p = mark_test_pixel_at(image, x, y);
                // Wholly inside the ring but outside the dot: nothing of the bars shows.
                if (d > r + 1 && d < ring - 1) {
                    EXPECT_EQ(p.a, 0) << x << "," << y;
                }
                if (std::abs(d - r) < 0.5 && p.a > 0 && p.a < 255) partial_edge = true;
            }
        }
        EXPECT_TRUE(partial_edge) << int(state);
    }
}

}  // namespace
}  // namespace shell::tray_mark
