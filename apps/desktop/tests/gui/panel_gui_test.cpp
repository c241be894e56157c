// The overlay panel of a real program on the display (scripts/test-display: Xvfb and openbox): a
// capturing dictation shows it at the bottom centre of the work area, kept above and cut to its
// pill, while a GTK program of another process (platform/tests/paste_target_helper.cpp) keeps the
// keyboard; a window raised over it is put back; a page that stops answering is reloaded; and the
// desktop probe finds the colour the page paints for a presentation check. Each test runs its own
// program; the watchdog's real two-second cycle paces them, and every wait is bounded.
#include "gui_support.h"
#include "scratch_dir.h"
#include "shell/panel/panel_state.h"
#include "shell/panel/surface.h"
#include "shell/program.h"
#include "shell/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace shell {
namespace {

using namespace std::chrono_literals;
using platform::shell::Rect;

// Longer than the watchdog's escalation: 8 s of silence before the reload, with cycles 2 s apart.
constexpr auto panel_gui_wait = 30s;

// The test's own connection to the X server, reading what the server and the window manager know.
class PanelX {
public:
    PanelX() : connection_(xcb_connect(nullptr, nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~PanelX() { xcb_disconnect(connection_); }
    PanelX(const PanelX&) = delete;
    PanelX& operator=(const PanelX&) = delete;

    xcb_window_t root() const { return screen_->root; }

    xcb_atom_t atom(std::string_view name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t window, std::string_view name, xcb_atom_t type) {
        std::vector<std::uint32_t> out;
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom(name), type, 0, 4096), nullptr);
        if (reply && reply->format == 32) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }

    // The first desktop's work area as the window manager announces it.
    std::optional<Rect> work_area() {
        const auto values = cardinals(root(), "_NET_WORKAREA", XCB_ATOM_CARDINAL);
        if (values.size() < 4) return std::nullopt;
        return Rect{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                    static_cast<int>(values[3])};
    }

    // Bottom first.
    std::vector<std::uint32_t> stacking() { return cardinals(root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW); }

    bool stacked_above(std::uint32_t upper, std::uint32_t lower) {
        const auto list = stacking();
        const auto up = std::find(list.begin(), list.end(), upper);
        const auto low = std::find(list.begin(), list.end(), lower);
        return up != list.end() && low != list.end() && up > low;
    }

    bool has_state(xcb_window_t window, std::string_view state) {
        const auto wanted = atom(state);
        for (const auto value : cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM))
            if (value == wanted) return true;
        return false;
    }

    bool viewable(xcb_window_t window) {
        auto* reply = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool out = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return out;
    }

    // Where the window's own area lies on the screen.
    std::optional<Rect> placed(xcb_window_t window) {
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        auto* origin = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root(), 0, 0), nullptr);
        std::optional<Rect> out;
        if (geometry && origin) out = Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
        std::free(geometry);
        std::free(origin);
        return out;
    }

    // The window's frame: its ancestor just below the root.
    std::optional<Rect> frame(xcb_window_t window) {
        xcb_window_t at = window;
        for (int depth = 0; depth < 16; ++depth) {
            auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr);
            if (!tree) return std::nullopt;
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == root()) break;
            at = parent;
        }
        return placed(at);
    }

    // Whether the keyboard focus is on `window` or one of its descendants.
    bool focus_within(xcb_window_t window) {
        auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        xcb_window_t at = reply ? reply->focus : 0;
        std::free(reply);
        while (at && at != root()) {
            if (at == window) return true;
            auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr);
            if (!tree) return false;
            at = tree->parent;
            std::free(tree);
        }
        return false;
    }

    // The window's bounding shape as the pixels it keeps, row by row over width × height.
    std::optional<std::vector<bool>> bounding_shape(xcb_window_t window, int width, int height) {
        auto* reply = xcb_shape_get_rectangles_reply(
            connection_, xcb_shape_get_rectangles(connection_, window, XCB_SHAPE_SK_BOUNDING), nullptr);
        if (!reply) return std::nullopt;
        std::vector<bool> kept(static_cast<std::size_t>(width * height), false);
        const auto* rects = xcb_shape_get_rectangles_rectangles(reply);
        for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
            for (int y = std::max(0, int(rects[i].y)); y < std::min(height, rects[i].y + rects[i].height); ++y)
                for (int x = std::max(0, int(rects[i].x)); x < std::min(width, rects[i].x + rects[i].width); ++x)
                    kept[static_cast<std::size_t>(y * width + x)] = true;
        std::free(reply);
        return kept;
    }

    // As another client would: the window manager takes the window out of the kept-above layer.
    void drop_keep_above(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("_NET_WM_STATE");
        message.data.data32[0] = 0;  // remove
        message.data.data32[1] = atom("_NET_WM_STATE_ABOVE");
        message.data.data32[3] = 2;  // from a pager
        xcb_send_event(connection_, 0, root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
};

bool overlap(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The GTK program with the focused entry, in a process of its own; killed at the end of the test.
class EntryProgram {
public:
    EntryProgram() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        char* argv[] = {const_cast<char*>(PASTE_TARGET_HELPER), nullptr};
        if (posix_spawn(&pid_, PASTE_TARGET_HELPER, &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdout_ = out[0];
    }
    ~EntryProgram() {
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    EntryProgram(const EntryProgram&) = delete;
    EntryProgram& operator=(const EntryProgram&) = delete;

    // Its window once its entry has the focus (it says "ready <id>"); the main loop runs meanwhile.
    std::optional<xcb_window_t> wait_ready() {
        std::optional<xcb_window_t> window;
        gui::pump_until(
            [&] {
                pollfd fd{stdout_, POLLIN, 0};
                if (stdout_ < 0 || ::poll(&fd, 1, 0) <= 0) return false;
                char chunk[512];
                const auto got = ::read(stdout_, chunk, sizeof chunk);
                if (got <= 0) return true;  // it ended
                buffer_.append(chunk, static_cast<std::size_t>(got));
                for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, end + 1))
                    if (buffer_.starts_with("ready ")) window = static_cast<xcb_window_t>(std::stoul(buffer_.substr(6, end - 6)));
                return window.has_value();
            },
            10s);
        return window;
    }

private:
    pid_t pid_ = 0;
    int stdout_ = -1;
    std::string buffer_;
};

// Runs a command with the main loop going, so that the program's windows answer meanwhile.
int run_pumping(const std::string& command) {
    std::atomic<int> status{-1};
    std::atomic<bool> done{false};
    std::thread runner([&] {
        status = std::system(("timeout -s KILL 10 " + command).c_str());
        done = true;
    });
    gui::pump_until([&] { return done.load(); }, 15s);
    runner.join();
    return status;
}

class PanelGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gui::have_display()) return;
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        panel_root = new platform::testing::ScratchDir("sorvane-panel-gui");
        auto started = Program::start({"--user-root", panel_root->path().string()}, {});
        if (!started) {
            panel_failure = "the program did not start: exit code " + std::to_string(started.error());
            return;
        }
        panel_program = started->release();
        if (auto done = panel_program->setup(); !done) {
            panel_failure = "the setup step failed: exit code " + std::to_string(done.error());
            return;
        }
        for (const char* label : {"main", "overlay"}) {
            if (!gui::pump_until([&] { return page_ready(label); })) {
                panel_failure = std::string(label) + " never became ready";
                return;
            }
        }
    }
    static void TearDownTestSuite() {
        delete panel_program;
        panel_program = nullptr;
        delete panel_root;
        panel_root = nullptr;
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
    }
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        if (!panel_failure.empty()) FAIL() << panel_failure;
    }

    static platform::shell::Window* window(std::string_view label) {
        return panel_program->app().shell->find_window(label);
    }
    static nlohmann::json evaluate(std::string_view label, std::string body) {
        return gui::evaluate_in(window(label), std::move(body));
    }
    static bool page_ready(std::string_view label) {
        return evaluate(label, "return document.readyState === 'complete' && document.body.dataset.ready === 'true';") ==
               true;
    }

    // The main page reports a dictation that is listening, as its session engine does.
    static bool send_capturing() {
        return evaluate("main", R"(
            await window.sorvane.core.invoke('session_event', { message: {
              kind: 'snapshot', version: 1, epoch: '0e1d3c4b-5a69-4788-9aab-bccddeeff0e1', revision: 1,
              session_id: '0e1d3c4b-5a69-4788-9aab-bccddeeff5e5', state: 'capturing' } });
            return true;)") == true;
    }

    // Counts the answers to health checks that the overlay page hears from now on.
    static bool count_checked() {
        return evaluate("overlay", R"(
            window.checkedByTest = 0;
            window.sorvane.event.listen('tamble-panel-checked', () => { window.checkedByTest += 1; });
            return true;)") == true;
    }
    static bool checked_at_least(int count) {
        const auto seen = evaluate("overlay", "return window.checkedByTest ?? 0;");
        return seen.is_number() && seen.get<int>() >= count;
    }

    // Whether the panel's last answered check found its colour missing from the screen.
    static bool surface_blank() {
        return panel::panel_state(panel_program->app())->health.get().blank_surface;
    }

    // The panel's X window once the capturing dictation has it shown.
    std::optional<xcb_window_t> shown_panel() {
        std::optional<xcb_window_t> id;
        gui::pump_until([&] {
            auto* overlay = window("overlay");
            const auto native = overlay ? overlay->native_id() : std::nullopt;
            if (!native) return false;
            id = static_cast<xcb_window_t>(*native);
            const auto list = x.stacking();
            return x.viewable(*id) && std::find(list.begin(), list.end(), *id) != list.end();
        });
        if (id && x.viewable(*id)) return id;
        return std::nullopt;
    }

    // The reasons of the recovery history, oldest first.
    static std::vector<std::string> recorded() {
        std::ifstream in(panel_root->path() / "State" / "panel-diagnostics.json");
        const auto history = nlohmann::json::parse(in, nullptr, false);
        std::vector<std::string> reasons;
        if (history.is_array())
            for (const auto& entry : history)
                if (entry.is_object() && entry.contains("reason") && entry["reason"].is_string())
                    reasons.push_back(entry["reason"].get<std::string>());
        return reasons;
    }
    static long times_recorded(std::string_view reason) {
        const auto reasons = recorded();
        return std::count(reasons.begin(), reasons.end(), reason);
    }
    static std::string history_text() {
        std::string out;
        for (const auto& reason : recorded()) out += (out.empty() ? "" : " ") + reason;
        return out;
    }

    PanelX x;
    static inline platform::testing::ScratchDir* panel_root = nullptr;
    static inline Program* panel_program = nullptr;
    static inline std::string panel_failure;
};

TEST_F(PanelGui, a_capturing_dictation_shows_the_pill_at_the_bottom_centre_kept_above_without_taking_the_focus) {
    EntryProgram entry;
    const auto entry_window = entry.wait_ready();
    ASSERT_TRUE(entry_window) << "the entry program never had the focus";
    ASSERT_TRUE(x.focus_within(*entry_window));
    ASSERT_TRUE(count_checked());

    ASSERT_TRUE(send_capturing());
    const auto panel = shown_panel();
    ASSERT_TRUE(panel) << "the panel was never shown";
    EXPECT_TRUE(gui::pump_until([&] { return x.has_state(*panel, "_NET_WM_STATE_ABOVE"); }, 10s))
        << "the panel is not kept above";

    // 112 × 44 at the panel scale 1, 24 pixels above the bottom of the work area, centred.
    const auto area = x.work_area();
    ASSERT_TRUE(area);
    const auto monitor = panel_program->app().shell->primary_monitor();
    const double scale = monitor ? monitor->scale : 1.0;
    const int width = static_cast<int>(std::lround(112 * scale));
    const int height = static_cast<int>(std::lround(44 * scale));
    const Rect expected{area->x + (area->width - width) / 2, area->y + area->height - height - 24, width, height};
    std::optional<Rect> placed;
    EXPECT_TRUE(gui::pump_until([&] {
        placed = x.placed(*panel);
        return placed == expected;
    }, 10s)) << "the panel lies at " << (placed ? placed->x : -1) << "," << (placed ? placed->y : -1) << " "
             << (placed ? placed->width : -1) << "×" << (placed ? placed->height : -1) << ", not at " << expected.x
             << "," << expected.y << " " << expected.width << "×" << expected.height;

    // Cut to the pill: the server holds the pill's region, with its round ends and its inset.
    const auto region = panel::panel_region(width, height, scale, false);
    ASSERT_TRUE(region);
    std::vector<bool> pill(static_cast<std::size_t>(width * height), false);
    for (const auto& rect : panel::region_rects(*region, width, height))
        for (int row = rect.y; row < rect.y + rect.height; ++row)
            for (int column = rect.x; column < rect.x + rect.width; ++column)
                pill[static_cast<std::size_t>(row * width + column)] = true;
    std::optional<std::vector<bool>> shape;
    EXPECT_TRUE(gui::pump_until([&] {
        shape = x.bounding_shape(*panel, width, height);
        return shape == pill;
    }, 10s)) << "the panel's bounding shape is not the pill";
    if (shape) {
        const int inset = static_cast<int>(std::lround(3 * scale));
        const auto kept = [&](int column, int row) { return (*shape)[static_cast<std::size_t>(row * width + column)]; };
        EXPECT_TRUE(kept(width / 2, height / 2));
        EXPECT_TRUE(kept(inset, height / 2));
        EXPECT_TRUE(kept(width - inset - 1, height / 2));
        EXPECT_FALSE(kept(inset - 1, height / 2));
        EXPECT_FALSE(kept(width / 2, inset - 1));
        // Round ends: the corners of the inset box are cut away.
        EXPECT_FALSE(kept(inset, inset));
        EXPECT_FALSE(kept(width - inset - 1, height - inset - 1));
    }

    // Shown, raised and checked by the watchdog: the entry has kept the keyboard throughout.
    EXPECT_TRUE(gui::pump_until([] { return checked_at_least(1); }, panel_gui_wait)) << "no health check was answered";
    EXPECT_TRUE(x.focus_within(*entry_window)) << "the panel took the focus";
    EXPECT_TRUE(x.stacked_above(*panel, *entry_window));
}

TEST_F(PanelGui, a_window_raised_over_the_panel_is_put_back_under_it_within_a_cycle) {
    EntryProgram entry;
    const auto entry_window = entry.wait_ready();
    ASSERT_TRUE(entry_window) << "the entry program never had the focus";
    ASSERT_TRUE(count_checked());
    ASSERT_TRUE(send_capturing());
    const auto panel = shown_panel();
    ASSERT_TRUE(panel) << "the panel was never shown";
    ASSERT_TRUE(gui::pump_until([&] { return x.has_state(*panel, "_NET_WM_STATE_ABOVE"); }, 10s));
    ASSERT_TRUE(gui::pump_until([] { return checked_at_least(1); }, panel_gui_wait));
    const auto panel_rect = x.placed(*panel);
    ASSERT_TRUE(panel_rect);
    const long restored_before = times_recorded("topmost_order_restored");

    // The panel has lost its place in the kept-above layer, and the user drags the other program's
    // window over it and raises it.
    x.drop_keep_above(*panel);
    ASSERT_TRUE(gui::pump_until([&] { return !x.has_state(*panel, "_NET_WM_STATE_ABOVE"); }, 10s));
    const auto id = std::to_string(*entry_window);
    ASSERT_EQ(run_pumping("xdotool windowmove " + id + " " + std::to_string(panel_rect->x - 60) + " " +
                          std::to_string(panel_rect->y - 70)),
              0);
    ASSERT_EQ(run_pumping("xdotool windowactivate " + id), 0);

    // One cycle later the panel is above it again, kept above, and the repair is on record.
    EXPECT_TRUE(gui::pump_until([&] {
        return times_recorded("topmost_order_restored") > restored_before && x.stacked_above(*panel, *entry_window) &&
               x.has_state(*panel, "_NET_WM_STATE_ABOVE");
    }, 10s)) << "history: " << history_text();
    const auto entry_frame = x.frame(*entry_window);
    ASSERT_TRUE(entry_frame);
    EXPECT_TRUE(overlap(*entry_frame, *panel_rect)) << "the other window never lay over the panel";
    EXPECT_TRUE(x.focus_within(*entry_window)) << "the panel took the focus";
}

TEST_F(PanelGui, a_page_stopped_by_script_is_reloaded_and_answers_again) {
    ASSERT_TRUE(count_checked());
    ASSERT_TRUE(send_capturing());
    ASSERT_TRUE(shown_panel()) << "the panel was never shown";
    // Answered, and with the check's colour seen: a silence from now on is the page's alone.
    ASSERT_TRUE(gui::pump_until([] { return checked_at_least(1) && !surface_blank(); }, panel_gui_wait))
        << "history: " << history_text();

    // The page's script never returns: it answers no check from now on.
    window("overlay")->evaluate("window.stoppedByTest = true; for (;;) {}", [](auto) {});
    EXPECT_TRUE(gui::pump_until([] { return times_recorded("unresponsive_reload") == 1; }, panel_gui_wait))
        << "history: " << history_text();
    // A new document, which answers the watchdog again before a second recovery is due.
    EXPECT_TRUE(gui::pump_until([] {
        return evaluate("overlay", "return window.stoppedByTest === undefined && document.body.dataset.ready === 'true';") ==
               true;
    }, panel_gui_wait));
    // Its first check may be judged before the new frame reaches the screen; a later one is seen.
    ASSERT_TRUE(count_checked());
    EXPECT_TRUE(gui::pump_until([] { return checked_at_least(1) && !surface_blank(); }, panel_gui_wait))
        << "history: " << history_text();
    EXPECT_TRUE(window("overlay")->webview_presenting());
    EXPECT_EQ(times_recorded("unresponsive_destroy"), 0) << "history: " << history_text();
    EXPECT_EQ(times_recorded("missing_window_recreate"), 0) << "history: " << history_text();
}

TEST_F(PanelGui, the_desktop_probe_finds_the_check_colour_on_the_screen_and_misses_it_when_unpainted) {
    ASSERT_TRUE(count_checked());
    ASSERT_TRUE(send_capturing());
    ASSERT_TRUE(shown_panel()) << "the panel was never shown";
    ASSERT_TRUE(gui::pump_until([] { return checked_at_least(1) && !surface_blank(); }, panel_gui_wait))
        << "history: " << history_text();

    // The page paints its check marks, but nothing of them reaches the screen.
    ASSERT_EQ(evaluate("overlay", R"(
        for (const mark of document.querySelectorAll('.witness')) mark.style.setProperty('visibility', 'hidden', 'important');
        return document.querySelectorAll('.witness').length;)"),
              2);
    EXPECT_TRUE(gui::pump_until([] { return surface_blank(); }, panel_gui_wait)) << "the probe never missed the colour";
    EXPECT_TRUE(gui::pump_until([] {
        const auto reasons = recorded();
        return !reasons.empty() && reasons.back() == "presentation_challenge_missing";
    }, panel_gui_wait)) << "history: " << history_text();

    // Painted again: the same check's colour is seen on its next round, and the panel counts as
    // presenting once more.
    ASSERT_EQ(evaluate("overlay", R"(
        for (const mark of document.querySelectorAll('.witness')) mark.style.removeProperty('visibility');
        return true;)"),
              true);
    EXPECT_TRUE(gui::pump_until([] { return !surface_blank(); }, panel_gui_wait)) << "the probe never saw the colour";
    EXPECT_TRUE(gui::pump_until([] {
        const auto reasons = recorded();
        return !reasons.empty() && reasons.back() == "presentation_challenge_recovered";
    }, panel_gui_wait)) << "history: " << history_text();
    for (const char* recovery : {"blank_surface_reload", "unresponsive_reload", "blank_surface_destroy"})
        EXPECT_EQ(times_recorded(recovery), 0) << recovery << " in " << history_text();
}

}  // namespace
}  // namespace shell
