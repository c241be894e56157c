// The shell's windows and monitors on a real X server under openbox: what the server and the
// window manager report back over a connection of the test's own (shapes, stacking, focus, grabs,
// pixels) after each call of the shell.
#include "platform/shell.h"
#include "shell_gui_support.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <xcb/shape.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace {

using namespace std::chrono_literals;
using platform::shell::Color;
using platform::shell::Rect;
using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;
using platform::shell::WindowOptions;
using shell_gui::pump_for;
using shell_gui::pump_until;

constexpr const char* plain_page = "<!doctype html><html><body style='margin:0'>page</body></html>";

class ShellWindowGui : public ::testing::Test {
protected:
    void SetUp() override {
        SHELL_GUI_NEED_DISPLAY();
        platform::shell::Handlers handlers;
        handlers.window_event = [this](const std::string& label, const WindowEvent& event) {
            events.emplace_back(label, event);
            return false;
        };
        handlers.invoke = [this](platform::shell::Invocation invocation, platform::shell::InvokeReply reply) {
            invocations.push_back(std::move(invocation));
            reply.resolve("null");
        };
        auto created = platform::shell::create_application(std::move(handlers));
        ASSERT_TRUE(created) << created.error();
        app = std::move(*created);
        server.pages["/plain.html"] = plain_page;
        x = std::make_unique<shell_gui::XConnection>();
    }

    void TearDown() override {
        if (app)
            for (const auto& label : labels)
                if (auto* window = app->find_window(label)) window->destroy();
        pump_for(100ms);
    }

    WindowOptions options(const std::string& label, std::string path = "/plain.html") {
        WindowOptions out;
        out.label = label;
        out.title = label;
        out.url = shell_gui::page_url(path);
        out.resources = server.handler();
        return out;
    }

    platform::shell::Window* open(WindowOptions window_options) {
        labels.push_back(window_options.label);
        auto created = app->create_window(std::move(window_options));
        EXPECT_TRUE(created) << created.error();
        return created ? *created : nullptr;
    }

    bool mapped(const std::string& label) {
        for (const auto& [which, event] : events)
            if (which == label && event.kind == WindowEventKind::mapped) return true;
        return false;
    }

    // Opens a window and waits until it is on the screen.
    platform::shell::Window* open_mapped(WindowOptions window_options) {
        const auto label = window_options.label;
        auto* window = open(std::move(window_options));
        if (!window) return nullptr;
        EXPECT_TRUE(pump_until([&] { return mapped(label); })) << label << " never mapped";
        pump_for(150ms);
        return window;
    }

    std::optional<Rect> settled_outer(platform::shell::Window* window, int width, int height) {
        std::optional<Rect> outer;
        pump_until([&] {
            outer = window->outer_rect();
            return outer && outer->width == width && outer->height == height;
        });
        return outer;
    }

    std::unique_ptr<platform::shell::Application> app;
    shell_gui::PageServer server;
    std::unique_ptr<shell_gui::XConnection> x;
    std::vector<std::pair<std::string, WindowEvent>> events;
    std::vector<platform::shell::Invocation> invocations;
    std::vector<std::string> labels;
};

// ---- monitors ---------------------------------------------------------------------------------

TEST_F(ShellWindowGui, monitors_describe_the_screen_and_its_work_area) {
    const auto monitors = app->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].geometry, (Rect{0, 0, 1280, 900}));
    EXPECT_EQ(monitors[0].work_area, (Rect{0, 0, 1280, 900}));
    EXPECT_DOUBLE_EQ(monitors[0].scale, 1.0);
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(app->primary_monitor(), monitors[0]);
    EXPECT_EQ(app->monitor_at({1279, 899}), monitors[0]);
    EXPECT_EQ(app->monitor_at({1280, 10}), std::nullopt);
    EXPECT_EQ(app->monitor_at({-1, 10}), std::nullopt);

    // A dock along the bottom reserves 40 pixels: the work area ends above it.
    GtkWidget* dock = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(dock), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_default_size(GTK_WINDOW(dock), 1280, 40);
    gtk_window_move(GTK_WINDOW(dock), 0, 860);
    gtk_widget_realize(dock);
    const long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1279};
    gdk_property_change(gtk_widget_get_window(dock), gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(strut), 12);
    gtk_widget_show(dock);
    std::optional<Rect> work;
    EXPECT_TRUE(pump_until([&] {
        const auto now = app->monitors();
        work = now.empty() ? std::nullopt : std::optional<Rect>(now[0].work_area);
        return work == Rect{0, 0, 1280, 860};
    })) << "work area " << (work ? std::to_string(work->height) : "none");
    EXPECT_EQ(app->monitors()[0].geometry, (Rect{0, 0, 1280, 900}));
    gtk_widget_destroy(dock);
}

TEST_F(ShellWindowGui, scale_is_the_gdk_scale_times_xft_dpi_over_96) {
    auto* window = open_mapped(options("scaled"));
    ASSERT_NE(window, nullptr);
    struct Case {
        std::optional<std::string_view> resources;
        double scale;
    };
    const Case cases[] = {
        {"Xft.dpi:\t144\n", 1.5},
        {"Xcursor.size:\t24\nXft.dpi:\t120\n", 1.25},
        {"Xft.dpi:\t192.0\nXft.antialias:\t1\n", 2.0},
        {"Xft.dpi:\tnone\n", 1.0},
        {std::nullopt, 1.0},
    };
    for (const auto& c : cases) {
        x->set_root_text("RESOURCE_MANAGER", c.resources);
        double seen = 0;
        EXPECT_TRUE(pump_until([&] {
            seen = app->monitors().at(0).scale;
            return seen == c.scale && window->scale() == c.scale;
        }, 3s)) << (c.resources ? *c.resources : "no resources") << ": scale " << seen << ", window " << window->scale();
    }
}

TEST_F(ShellWindowGui, pointer_is_where_the_pointer_is) {
    for (const auto& [px, py] : {std::pair{321, 234}, std::pair{0, 0}, std::pair{1279, 899}}) {
        x->warp_pointer(px, py);
        EXPECT_EQ(app->pointer(), (platform::shell::Point{px, py}));
    }
}

// ---- size, shape, colour ------------------------------------------------------------------------

TEST_F(ShellWindowGui, set_size_sets_the_outer_size) {
    struct Case {
        const char* label;
        bool decorations;
        bool resizable;
    };
    for (const auto& c : {Case{"bare-fixed", false, false}, Case{"framed", true, true}, Case{"bare", false, true}}) {
        auto window_options = options(c.label);
        window_options.size = {112, 44};
        window_options.decorations = c.decorations;
        window_options.resizable = c.resizable;
        auto* window = open_mapped(std::move(window_options));
        ASSERT_NE(window, nullptr);
        window->set_size(300, 200);
        const auto outer = settled_outer(window, 300, 200);
        ASSERT_TRUE(outer) << c.label;
        EXPECT_EQ(outer->width, 300) << c.label;
        EXPECT_EQ(outer->height, 200) << c.label;
    }
}

TEST_F(ShellWindowGui, outer_rect_is_the_frame_on_the_screen_wherever_it_goes) {
    for (const bool decorated : {true, false}) {
        const std::string label = decorated ? "framed" : "bare";
        auto window_options = options(label);
        window_options.size = {240, 160};
        window_options.decorations = decorated;
        auto* window = open_mapped(std::move(window_options));
        ASSERT_NE(window, nullptr);
        const auto id = static_cast<xcb_window_t>(window->native_id().value_or(0));
        for (const auto& [to_x, to_y] : {std::pair{200, 150}, std::pair{640, 420}}) {
            // Moved by someone else, as a user drags it.
            ASSERT_EQ(shell_gui::run_pumping("xdotool windowmove " + std::to_string(id) + " " + std::to_string(to_x) +
                                             " " + std::to_string(to_y)),
                      0);
            std::optional<Rect> outer, frame;
            EXPECT_TRUE(pump_until([&] {
                outer = window->outer_rect();
                frame = x->frame_of(id);
                return outer && frame && *outer == *frame && frame->x != 0;
            })) << label << " at " << to_x << "," << to_y << ": outer " << (outer ? std::to_string(outer->x) + "," + std::to_string(outer->y) + " " + std::to_string(outer->width) + "x" + std::to_string(outer->height) : "none")
                << ", frame " << (frame ? std::to_string(frame->x) + "," + std::to_string(frame->y) + " " + std::to_string(frame->width) + "x" + std::to_string(frame->height) : "none");
        }
        window->destroy();
    }
}

// The pixels a list of rectangles covers, as (x, y) pairs.
std::set<std::pair<int, int>> coverage(const std::vector<Rect>& rects) {
    std::set<std::pair<int, int>> out;
    for (const auto& r : rects)
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) out.emplace(x, y);
    return out;
}

std::vector<Rect> server_shape(xcb_connection_t* connection, xcb_window_t window, xcb_shape_kind_t kind) {
    std::vector<Rect> out;
    auto* reply = xcb_shape_get_rectangles_reply(connection, xcb_shape_get_rectangles(connection, window, kind), nullptr);
    if (!reply) return out;
    const auto* rects = xcb_shape_get_rectangles_rectangles(reply);
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
        out.push_back(Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    std::free(reply);
    return out;
}

bool bounding_shaped(xcb_connection_t* connection, xcb_window_t window) {
    auto* reply = xcb_shape_query_extents_reply(connection, xcb_shape_query_extents(connection, window), nullptr);
    const bool shaped = reply && reply->bounding_shaped;
    std::free(reply);
    return shaped;
}

TEST_F(ShellWindowGui, set_shape_gives_the_server_the_visible_and_input_region) {
    auto window_options = options("shaped");
    window_options.size = {200, 48};
    window_options.decorations = false;
    window_options.resizable = false;
    auto* window = open_mapped(std::move(window_options));
    ASSERT_NE(window, nullptr);
    const auto id = window->native_id();
    ASSERT_TRUE(id);
    struct Case {
        const char* name;
        std::vector<Rect> region;
    };
    const Case cases[] = {
        {"pill body", {{3, 3, 194, 42}}},
        {"body and a corner circle's box", {{3, 3, 194, 42}, {170, 0, 30, 20}}},
        {"two apart", {{0, 0, 50, 20}, {60, 10, 40, 30}}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(window->set_shape(c.region)) << c.name;
        pump_for(50ms);
        x->xcb_aux_sync();
        const auto want = coverage(c.region);
        EXPECT_EQ(coverage(server_shape(x->get(), *id, XCB_SHAPE_SK_BOUNDING)), want) << c.name << ": bounding";
        EXPECT_EQ(coverage(server_shape(x->get(), *id, XCB_SHAPE_SK_INPUT)), want) << c.name << ": input";
    }
    // The same region again keeps the shape; an empty one gives the whole window back.
    ASSERT_TRUE(window->set_shape(cases[2].region));
    pump_for(50ms);
    EXPECT_EQ(coverage(server_shape(x->get(), *id, XCB_SHAPE_SK_BOUNDING)), coverage(cases[2].region));
    ASSERT_TRUE(window->set_shape({}));
    pump_for(50ms);
    EXPECT_TRUE(pump_until([&] { return !bounding_shaped(x->get(), *id); }, 2s)) << "the shape stayed";
    // After a cleared shape, the earlier region applies again.
    ASSERT_TRUE(window->set_shape(cases[2].region));
    EXPECT_TRUE(pump_until([&] { return bounding_shaped(x->get(), *id); }, 2s));
    EXPECT_EQ(coverage(server_shape(x->get(), *id, XCB_SHAPE_SK_BOUNDING)), coverage(cases[2].region));
}

TEST_F(ShellWindowGui, background_is_on_the_screen_before_the_page_paints) {
    server.hanging = {"/never.html"};
    struct Case {
        const char* label;
        bool transparent;  // no compositing manager here: the window stays opaque
        Color colour;
    };
    const Case cases[] = {
        {"opaque", false, Color{200, 40, 90, 255}},
        {"asked-transparent", true, Color{20, 140, 60, 255}},
    };
    for (const auto& c : cases) {
        auto window_options = options(c.label, "/never.html");
        window_options.size = {160, 100};
        window_options.decorations = false;
        window_options.transparent = c.transparent;
        window_options.background = c.colour;
        auto* window = open_mapped(std::move(window_options));
        ASSERT_NE(window, nullptr);
        const auto outer = window->outer_rect();
        ASSERT_TRUE(outer);
        std::optional<Color> seen;
        EXPECT_TRUE(pump_until([&] {
            seen = x->pixel(outer->x + outer->width / 2, outer->y + outer->height / 2);
            return seen == c.colour;
        }, 5s)) << c.label << ": saw " << (seen ? std::to_string(seen->red) + "," + std::to_string(seen->green) + "," +
                                                      std::to_string(seen->blue)
                                                : "nothing");
        // A new colour reaches the screen too, still without a page.
        const Color next{c.colour.blue, c.colour.red, c.colour.green, 255};
        ASSERT_TRUE(window->set_background(next));
        EXPECT_TRUE(pump_until([&] {
            seen = x->pixel(outer->x + outer->width / 2, outer->y + outer->height / 2);
            return seen == next;
        }, 5s)) << c.label << ": the new colour never showed";
        window->destroy();
    }
}

// ---- stacking and focus -----------------------------------------------------------------------

// A plain GTK window with an entry that has the keyboard focus, as another program's would.
struct FocusedEntry {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    FocusedEntry() {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
        gtk_window_move(GTK_WINDOW(window), 100, 100);
        entry = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window), entry);
        // Another program's window is in a window group of its own: the window manager keeps a
        // utility window above the windows of its own group.
        gtk_widget_realize(window);
        gdk_window_set_group(gtk_widget_get_window(window), gtk_widget_get_window(window));
        gtk_widget_show_all(window);
    }
    ~FocusedEntry() { gtk_widget_destroy(window); }
    xcb_window_t id() const { return static_cast<xcb_window_t>(GDK_WINDOW_XID(gtk_widget_get_window(window))); }
    void present() {
        GdkWindow* gdk = gtk_widget_get_window(window);
        gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(gdk));
    }
};

TEST_F(ShellWindowGui, raise_above_stacks_over_the_focused_window_and_leaves_it_the_focus) {
    auto panel_options = options("overlay");
    panel_options.size = {112, 44};
    panel_options.decorations = false;
    panel_options.resizable = false;
    panel_options.focused = false;
    panel_options.accepts_focus = false;
    panel_options.skip_taskbar = true;
    panel_options.shadow = false;
    auto* panel = open_mapped(std::move(panel_options));
    ASSERT_NE(panel, nullptr);
    panel->move(300, 300);
    const auto panel_id = panel->native_id();
    ASSERT_TRUE(panel_id);

    FocusedEntry other;
    other.present();
    ASSERT_TRUE(pump_until([&] { return x->focus_within(other.id()); })) << "the entry never took the focus";
    ASSERT_TRUE(pump_until([&] { return x->stacked_above(other.id(), static_cast<std::uint32_t>(*panel_id)); }))
        << "the entry's window did not open above the panel";

    ASSERT_TRUE(panel->raise_above());
    EXPECT_TRUE(pump_until([&] { return x->stacked_above(static_cast<std::uint32_t>(*panel_id), other.id()); }))
        << "the panel stayed below";
    EXPECT_TRUE(pump_until([&] { return x->has_state(static_cast<xcb_window_t>(*panel_id), "_NET_WM_STATE_ABOVE"); }))
        << "the panel is not kept above";
    pump_for(300ms);
    EXPECT_TRUE(x->focus_within(other.id())) << "the focus moved to " << x->input_focus();

    // Showing the panel again after it was hidden does not take the focus either.
    panel->hide();
    pump_for(200ms);
    panel->show();
    ASSERT_TRUE(panel->raise_above());
    pump_for(400ms);
    EXPECT_TRUE(x->focus_within(other.id())) << "the focus moved to " << x->input_focus();
    EXPECT_TRUE(x->stacked_above(static_cast<std::uint32_t>(*panel_id), other.id()));

    // Not even a click on the panel takes the focus.
    const auto outer = panel->outer_rect();
    ASSERT_TRUE(outer);
    EXPECT_EQ(shell_gui::run_pumping("xdotool mousemove " + std::to_string(outer->x + outer->width / 2) + " " +
                                     std::to_string(outer->y + outer->height / 2) + " click 1"),
              0);
    pump_for(400ms);
    EXPECT_TRUE(x->focus_within(other.id())) << "a click gave the focus to " << x->input_focus();
}

constexpr const char* key_page = R"(<!doctype html><html><body style="margin:0;width:100vw;height:100vh">
<script>
  document.addEventListener('keydown', (event) => window.sorvane.core.invoke('key', { key: event.key }));
</script></body></html>)";

TEST_F(ShellWindowGui, present_focused_takes_the_focus_and_the_seat_until_hidden) {
    server.pages["/keys.html"] = key_page;
    FocusedEntry other;
    other.present();
    ASSERT_TRUE(pump_until([&] { return x->focus_within(other.id()); }));

    auto menu_options = options("tray-menu", "/keys.html");
    menu_options.size = {260, 320};
    menu_options.decorations = false;
    menu_options.visible = false;
    menu_options.skip_taskbar = true;
    auto* menu = open(std::move(menu_options));
    ASSERT_NE(menu, nullptr);
    std::optional<base::Expected<std::string, std::string>> ready;
    ASSERT_TRUE(pump_until([&] {
        ready.reset();
        menu->evaluate("return document.readyState;", [&](auto result) { ready = std::move(result); });
        pump_until([&] { return ready.has_value(); }, 3s);
        return ready && *ready && **ready == "\"complete\"";
    })) << "the menu's page never loaded";
    menu->move(900, 500);

    for (int round = 0; round < 2; ++round) {
        events.clear();
        invocations.clear();
        menu->present_focused();
        const auto id = menu->native_id();
        ASSERT_TRUE(id);
        EXPECT_TRUE(pump_until([&] { return x->focus_within(static_cast<xcb_window_t>(*id)); }))
            << "round " << round << ": the menu never took the focus";
        EXPECT_TRUE(x->seat_taken(true)) << "round " << round << ": no seat grab";

        // The page itself has the focus, as a user sees it once the menu is up.
        EXPECT_TRUE(pump_until([&] {
            std::optional<base::Expected<std::string, std::string>> focused;
            menu->evaluate("return document.hasFocus();", [&](auto result) { focused = std::move(result); });
            pump_until([&] { return focused.has_value(); }, 3s);
            return focused && *focused && **focused == "true";
        })) << "round " << round << ": the page never had the focus";
        EXPECT_EQ(shell_gui::run_pumping("xdotool key Escape"), 0);
        EXPECT_TRUE(pump_until([&] {
            for (const auto& call : invocations)
                if (call.command == "key" && call.arguments_json.find("\"Escape\"") != std::string::npos) return true;
            return false;
        })) << "round " << round << ": Escape never reached the page";

        if (round == 0) {
            // A click elsewhere on the screen is the menu's loss of focus, and ends the grab.
            EXPECT_EQ(shell_gui::run_pumping("xdotool mousemove 50 850 click 1"), 0);
            EXPECT_TRUE(pump_until([&] {
                for (const auto& [label, event] : events)
                    if (label == "tray-menu" && event.kind == WindowEventKind::focused && !event.focused) return true;
                return false;
            })) << "the click outside was not reported";
            EXPECT_TRUE(x->seat_taken(false)) << "the grab outlived the click";
            menu->hide();
        } else {
            menu->hide();
            EXPECT_TRUE(x->seat_taken(false)) << "the grab outlived the menu";
        }
        pump_for(200ms);
    }
}

TEST_F(ShellWindowGui, a_press_on_another_of_our_windows_ends_the_grab_as_a_loss_of_focus) {
    // The grab hands our own windows their events, so the window manager never sees this press.
    auto main_options = options("main");
    main_options.size = {400, 300};
    auto* main = open_mapped(std::move(main_options));
    ASSERT_NE(main, nullptr);
    main->move(100, 100);
    auto menu_options = options("tray-menu");
    menu_options.size = {260, 320};
    menu_options.decorations = false;
    menu_options.visible = false;
    auto* menu = open(std::move(menu_options));
    ASSERT_NE(menu, nullptr);
    menu->move(900, 500);
    ASSERT_TRUE(pump_until([&] {
        const auto outer = main->outer_rect();
        return outer && outer->x == 100 && outer->y == 100;
    }));

    events.clear();
    menu->present_focused();
    ASSERT_TRUE(x->seat_taken(true)) << "no seat grab";
    // A point of the other window that the menu does not cover, wherever the window manager put it.
    const auto menu_at = menu->outer_rect();
    ASSERT_TRUE(menu_at);
    std::optional<std::pair<int, int>> target;
    for (const auto& [px, py] : {std::pair{150, 150}, {450, 150}, {150, 350}, {450, 350}})
        if (!(px >= menu_at->x && px < menu_at->x + menu_at->width && py >= menu_at->y &&
              py < menu_at->y + menu_at->height))
            target = std::pair{px, py};
    ASSERT_TRUE(target) << "the menu covers the other window";
    EXPECT_EQ(shell_gui::run_pumping("xdotool mousemove " + std::to_string(target->first) + " " +
                                     std::to_string(target->second) + " click 1"),
              0);
    EXPECT_TRUE(pump_until([&] {
        for (const auto& [label, event] : events)
            if (label == "tray-menu" && event.kind == WindowEventKind::focused && !event.focused) return true;
        return false;
    })) << "the press at " << target->first << "," << target->second
        << " on the other window was not the menu's loss of focus; the menu at " << menu_at->x << "," << menu_at->y;
    EXPECT_TRUE(x->seat_taken(false)) << "the grab outlived the press";
    menu->hide();
}

TEST_F(ShellWindowGui, present_focused_takes_the_seat_once_another_client_lets_it_go) {
    auto menu_options = options("tray-menu");
    menu_options.size = {260, 320};
    menu_options.decorations = false;
    menu_options.visible = false;
    auto* menu = open(std::move(menu_options));
    ASSERT_NE(menu, nullptr);
    pump_for(300ms);
    // The tray host still holds the pointer from the press that asked for the menu.
    auto* held = xcb_grab_pointer_reply(
        x->get(),
        xcb_grab_pointer(x->get(), 0, x->root(), XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    ASSERT_TRUE(held && held->status == XCB_GRAB_STATUS_SUCCESS);
    std::free(held);
    menu->present_focused();
    pump_for(300ms);
    xcb_ungrab_pointer(x->get(), XCB_CURRENT_TIME);
    x->xcb_aux_sync();
    EXPECT_TRUE(x->seat_taken(true)) << "the menu never took the seat";
    menu->hide();
    EXPECT_TRUE(x->seat_taken(false));
}

// ---- pages ------------------------------------------------------------------------------------

TEST_F(ShellWindowGui, init_script_runs_in_every_frame_before_the_page) {
    server.pages["/framed.html"] =
        "<!doctype html><html><body><script>window.seen = typeof window.early;</script>"
        "<iframe src='/inner.html'></iframe></body></html>";
    server.pages["/inner.html"] = "<!doctype html><html><body><script>window.seen = typeof window.early;</script></body></html>";
    auto window_options = options("scripted", "/framed.html");
    window_options.init_script = "window.early = document.readyState;";
    auto* window = open_mapped(std::move(window_options));
    ASSERT_NE(window, nullptr);
    std::optional<base::Expected<std::string, std::string>> result;
    ASSERT_TRUE(pump_until([&] {
        result.reset();
        window->evaluate(
            "const frame = document.querySelector('iframe');"
            "if (!frame || !frame.contentWindow || frame.contentWindow.seen === undefined) return null;"
            "return [window.seen, window.early, frame.contentWindow.seen];",
            [&](base::Expected<std::string, std::string> r) { result = std::move(r); });
        pump_until([&] { return result.has_value(); }, 3s);
        return result && *result && **result != "null";
    })) << (result && !*result ? result->error() : "no answer");
    EXPECT_EQ(**result, R"(["string","loading","string"])");
}

std::vector<pid_t> web_processes_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && name.rfind("WebKitWebProces", 0) == 0) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

TEST_F(ShellWindowGui, webview_presenting_follows_the_loads_and_the_web_process) {
    server.hanging = {"/never.html"};
    auto* window = open_mapped(options("presenting"));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(pump_until([&] { return window->webview_presenting(); })) << "the page never presented";

    // A load that never commits: nothing new is presented.
    window->evaluate("location.href = '/never.html'; return null;", [](auto) {});
    EXPECT_TRUE(pump_until([&] { return !window->webview_presenting(); })) << "a pending load still counts as presented";
    pump_for(300ms);
    EXPECT_FALSE(window->webview_presenting());

    server.hanging.clear();
    window->evaluate("location.href = '/plain.html'; return null;", [](auto) {});
    EXPECT_TRUE(pump_until([&] { return window->webview_presenting(); })) << "the next page never presented";

    // The web process dies: the page is gone until a new load.
    const auto processes = web_processes_of(::getpid());
    ASSERT_FALSE(processes.empty()) << "no web process found";
    for (const pid_t pid : processes) ::kill(pid, SIGKILL);
    EXPECT_TRUE(pump_until([&] { return !window->webview_presenting(); })) << "a dead web process still presents";
    window->reload();
    EXPECT_TRUE(pump_until([&] { return window->webview_presenting(); }, 20s)) << "the reloaded page never presented";
}

TEST_F(ShellWindowGui, reload_replaces_a_page_caught_in_an_endless_script) {
    auto* window = open_mapped(options("spinning"));
    ASSERT_NE(window, nullptr);
    const auto answer = [&](const std::string& body) {
        // Shared: an answer may come after the wait for it ended.
        auto result = std::make_shared<std::optional<base::Expected<std::string, std::string>>>();
        window->evaluate(body, [result](base::Expected<std::string, std::string> r) { *result = std::move(r); });
        pump_until([&] { return result->has_value(); }, 2s);
        return *result && **result ? std::optional<std::string>(***result) : std::nullopt;
    };
    ASSERT_TRUE(pump_until([&] { return window->webview_presenting(); })) << "the page never presented";
    ASSERT_EQ(answer("window.before = true; return location.pathname;"), "\"/plain.html\"");

    window->evaluate("for (;;) {}", [](auto) {});
    EXPECT_EQ(answer("return 1;"), std::nullopt) << "the script did not hold the page";
    window->reload();
    EXPECT_TRUE(pump_until([&] { return answer("return typeof window.before;") == "\"undefined\""; }, 20s))
        << "the page was never loaded again";
    EXPECT_TRUE(pump_until([&] { return window->webview_presenting(); }));
}

TEST_F(ShellWindowGui, destroy_removes_the_window) {
    auto* window = open_mapped(options("doomed"));
    ASSERT_NE(window, nullptr);
    const auto id = window->native_id();
    ASSERT_TRUE(id);
    window->destroy();
    EXPECT_TRUE(pump_until([&] {
        for (const auto& [label, event] : events)
            if (label == "doomed" && event.kind == WindowEventKind::destroyed) return app->find_window("doomed") == nullptr;
        return false;
    }));
    EXPECT_TRUE(pump_until([&] {
        auto* attributes = xcb_get_window_attributes_reply(
            x->get(), xcb_get_window_attributes(x->get(), static_cast<xcb_window_t>(*id)), nullptr);
        std::free(attributes);
        return attributes == nullptr;
    })) << "the X window still exists";
    // Its label is free again.
    EXPECT_NE(open_mapped(options("doomed")), nullptr);
}

}  // namespace
