// The desktop probe on a real X server under openbox: the windows the window manager stacks above
// one of ours, the window at a point, and the screen's pixels, against plain GTK windows whose
// place, state and colour the test sets.
#include "platform/desktop_probe.h"
#include "shell_gui_support.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::desktop::StackedWindow;
using platform::shell::Color;
using platform::shell::Rect;
using shell_gui::pump_for;
using shell_gui::pump_until;

// A top-level GTK window of one colour at a place on the screen.
struct Painted {
    GtkWidget* window = nullptr;
    GtkCssProvider* css = nullptr;
    Painted(int x, int y, int width, int height, Color colour, bool decorated = true) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(window), decorated);
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_window_move(GTK_WINDOW(window), x, y);
        css = gtk_css_provider_new();
        char text[128];
        std::snprintf(text, sizeof text, "window { background-color: rgb(%u,%u,%u); background-image: none; }",
                      colour.red, colour.green, colour.blue);
        gtk_css_provider_load_from_data(css, text, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        gtk_widget_show(window);
    }
    ~Painted() {
        gtk_widget_destroy(window);
        g_object_unref(css);
    }
    Painted(const Painted&) = delete;
    Painted& operator=(const Painted&) = delete;
    std::uint64_t id() const { return GDK_WINDOW_XID(gtk_widget_get_window(window)); }
    bool mapped() const { return gtk_widget_get_mapped(window); }
};

class DesktopProbeGui : public ::testing::Test {
protected:
    void SetUp() override {
        SHELL_GUI_NEED_DISPLAY();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        auto opened = platform::desktop::open_x11_desktop_probe();
        ASSERT_TRUE(opened) << opened.error();
        probe = std::move(*opened);
        x = std::make_unique<shell_gui::XConnection>();
    }

    // Waits until the window manager lists the window and it is on the screen.
    void settle(const Painted& window) {
        ASSERT_TRUE(pump_until([&] {
            const auto list = x->stacking();
            return window.mapped() && std::find(list.begin(), list.end(), window.id()) != list.end();
        })) << "the window was never managed";
        pump_for(200ms);
    }

    std::vector<std::uint64_t> ids_above(std::uint64_t window) {
        auto above = probe->windows_above(window);
        EXPECT_TRUE(above) << above.error();
        std::vector<std::uint64_t> ids;
        if (above)
            for (const auto& stacked : *above) ids.push_back(stacked.id);
        return ids;
    }

    std::unique_ptr<platform::desktop::DesktopProbe> probe;
    std::unique_ptr<shell_gui::XConnection> x;
};

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_F(DesktopProbeGui, windows_above_lists_normal_windows_over_ours_top_first) {
    Painted ours(500, 500, 112, 44, Color{10, 10, 10, 255}, false);
    settle(ours);
    EXPECT_TRUE(ids_above(ours.id()).empty());

    Painted lower(100, 100, 200, 150, Color{50, 50, 50, 255});
    settle(lower);
    Painted upper(700, 100, 200, 150, Color{90, 90, 90, 255});
    settle(upper);
    EXPECT_EQ(ids_above(ours.id()), (std::vector<std::uint64_t>{upper.id(), lower.id()}));

    // Dragged over ours, as a user would: its frame holds our window's place.
    ASSERT_EQ(shell_gui::run_pumping("xdotool windowmove " + std::to_string(lower.id()) + " 450 450"), 0);
    std::vector<StackedWindow> above;
    EXPECT_TRUE(pump_until([&] {
        auto now = probe->windows_above(ours.id());
        if (!now) return false;
        above = *now;
        return !above.empty() && above.back().id == lower.id() && above.back().frame.x <= 450 &&
               above.back().frame.y <= 450 && above.back().frame.x + above.back().frame.width > 500;
    })) << "the dragged window's frame never covered ours";
    for (const auto& stacked : above) EXPECT_FALSE(stacked.cloaked);

    // Kept above others, hidden (iconified), or unmapped: not counted.
    gtk_window_set_keep_above(GTK_WINDOW(upper.window), TRUE);
    EXPECT_TRUE(pump_until([&] { return !contains(ids_above(ours.id()), upper.id()); })) << "a kept-above window counted";
    gtk_window_iconify(GTK_WINDOW(lower.window));
    EXPECT_TRUE(pump_until([&] { return !contains(ids_above(ours.id()), lower.id()); })) << "an iconified window counted";
    gtk_window_deiconify(GTK_WINDOW(lower.window));
    EXPECT_TRUE(pump_until([&] { return contains(ids_above(ours.id()), lower.id()); }));
    gtk_widget_hide(lower.window);
    EXPECT_TRUE(pump_until([&] { return !contains(ids_above(ours.id()), lower.id()); })) << "a hidden window counted";
}

TEST_F(DesktopProbeGui, a_window_on_another_desktop_is_cloaked_and_one_on_every_desktop_is_not) {
    Painted ours(500, 500, 112, 44, Color{10, 10, 10, 255}, false);
    settle(ours);
    Painted sticky(400, 400, 300, 200, Color{90, 90, 90, 255});
    settle(sticky);
    Painted elsewhere(450, 450, 200, 150, Color{50, 50, 50, 255});
    settle(elsewhere);
    gtk_window_stick(GTK_WINDOW(sticky.window));
    ASSERT_EQ(shell_gui::run_pumping("xdotool set_desktop_for_window " + std::to_string(elsewhere.id()) + " 1"), 0);
    std::vector<StackedWindow> above;
    auto cloaked = [&](std::uint64_t id) -> std::optional<bool> {
        for (const auto& stacked : above)
            if (stacked.id == id) return stacked.cloaked;
        return std::nullopt;
    };
    EXPECT_TRUE(pump_until([&] {
        auto now = probe->windows_above(ours.id());
        if (!now) return false;
        above = *now;
        return cloaked(elsewhere.id()) == true && cloaked(sticky.id()) == false &&
               x->cardinals(sticky.id(), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL) == std::vector<std::uint32_t>{0xFFFFFFFF};
    })) << "elsewhere " << cloaked(elsewhere.id()).value_or(-1) << ", sticky " << cloaked(sticky.id()).value_or(-1);
    // The topmost window there is on another desktop: the point shows the one below it.
    EXPECT_EQ(probe->window_at({460, 460}), std::optional<std::uint64_t>(sticky.id()));
}

TEST_F(DesktopProbeGui, windows_above_refuses_a_window_the_manager_does_not_list) {
    auto root = probe->windows_above(x->root());
    EXPECT_FALSE(root);
    auto none = probe->windows_above(0x7ffffff);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The window is not in the stacking list.");
}

TEST_F(DesktopProbeGui, window_at_finds_the_topmost_frame_holding_the_point) {
    Painted bottom(100, 100, 300, 200, Color{1, 2, 3, 255});
    settle(bottom);
    Painted top(250, 150, 300, 200, Color{4, 5, 6, 255});
    settle(top);
    struct Case {
        platform::shell::Point point;
        std::optional<std::uint64_t> window;
    };
    const Case cases[] = {
        {{150, 150}, bottom.id()},
        {{300, 200}, top.id()},   // where both are, the upper one
        {{500, 300}, top.id()},
        {{1200, 850}, std::nullopt},  // the bare root
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe->window_at(c.point), c.window) << c.point.x << "," << c.point.y;
    }
}

TEST_F(DesktopProbeGui, pixels_are_what_the_screen_shows) {
    const Color witness{0x12, 0x80, 0xE0, 255};
    Painted painted(400, 300, 120, 80, witness, false);
    settle(painted);
    Rect area{410, 310, 7, 5};
    std::vector<Color> seen;
    EXPECT_TRUE(pump_until([&] {
        auto now = probe->pixels(area);
        if (!now) return false;
        seen = *now;
        return std::all_of(seen.begin(), seen.end(), [&](const Color& c) { return c == witness; });
    })) << "the witness colour never showed";
    EXPECT_EQ(seen.size(), 35u);

    // A probe is usable from any thread.
    std::atomic<bool> matched{false};
    std::thread other([&] {
        auto pixels = probe->pixels({420, 320, 2, 2});
        matched = pixels && pixels->size() == 4 && (*pixels)[3] == witness;
    });
    other.join();
    EXPECT_TRUE(matched);

    auto outside = probe->pixels({1279, 899, 2, 2});
    EXPECT_FALSE(outside);
    auto empty = probe->pixels({10, 10, 0, 3});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
