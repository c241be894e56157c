#include "shell/delivery/targets.h"
#include "shell/panel/placement.h"
#include "shell/panel/records.h"
#include "shell/panel/recovery.h"
#include "shell/panel/surface.h"
#include "shell/preferences/colour.h"

#include "json_records/value_tree.h"
#include "panel_support.h"

#include <gtest/gtest.h>

namespace shell::panel {
namespace {

using platform::shell::Color;
using platform::shell::Monitor;
using platform::shell::Rect;

TEST(PanelColour, reads_the_four_hex_forms_and_ignores_alpha) {
    struct Case {
        const char* text;
        std::optional<Color> colour;
    };
    const Case cases[] = {
        {"#fff", Color{255, 255, 255, 255}},
        {"#abc8", Color{0xaa, 0xbb, 0xcc, 255}},
        {"#08090B", Color{8, 9, 11, 255}},
        {"#10203040", Color{0x10, 0x20, 0x30, 255}},
        {"#12345", std::nullopt},
        {"123456", std::nullopt},
        {"#ggg", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto shell = std::make_shared<Shell>();
        shell->preferences.with([&](auto& p) { p.panel_colors = preferences::PanelColors{c.text, "#000"}; });
        EXPECT_EQ(surface_colour(*shell), c.colour.value_or(default_surface_colour)) << c.text;
    }
}

TEST(PanelColour, the_panel_background_wins_and_a_bad_one_falls_to_the_default_not_the_theme) {
    struct Case {
        const char* name;
        std::optional<std::string> background;
        std::optional<std::string> theme_bg;
        Color colour;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, default_surface_colour},
        {"theme only", std::nullopt, "#102030", Color{0x10, 0x20, 0x30, 255}},
        {"panel over theme", "#ffffff", "#102030", Color{255, 255, 255, 255}},
        {"unparsable panel colour", "white", "#102030", default_surface_colour},
        {"unparsable theme colour", std::nullopt, "dark", default_surface_colour},
    };
    for (const auto& c : cases) {
        Shell shell;
        auto prefs = shell.preferences.get();
        if (c.background) prefs.panel_colors = preferences::PanelColors{*c.background, "#000000"};
        shell.preferences.set(prefs);
        if (c.theme_bg) {
            preferences::OverlayTheme theme;
            theme.bg = *c.theme_bg;
            shell.theme.set(theme);
        }
        EXPECT_EQ(surface_colour(shell), c.colour) << c.name;
    }
}

TEST(PanelRegion, insets_the_pill_and_puts_the_counter_over_the_top_right_corner) {
    struct Case {
        int width, height;
        double scale;
        bool counter;
        std::optional<PanelRegion> region;
    };
    const Case cases[] = {
        {200, 48, 1.0, false, PanelRegion{{3, 3, 198, 46, 42}, std::nullopt}},
        {168, 66, 1.5, true, PanelRegion{{5, 5, 164, 62, 56}, RoundBox{138, -3, 169, 28, 30}}},
        // Too low for a corner: it becomes 1.
        {100, 6, 1.0, false, PanelRegion{{3, 3, 98, 4, 1}, std::nullopt}},
        {0, 44, 1.0, false, std::nullopt},
        {112, -1, 1.0, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panel_region(c.width, c.height, c.scale, c.counter), c.region) << c.width << "x" << c.height;
}

bool shape_holds(const std::vector<Rect>& rects, int x, int y) {
    for (const auto& r : rects)
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    return false;
}

TEST(PanelRegion, the_shape_has_round_ends_and_the_counter_circle) {
    const auto pill = region_rects(*panel_region(200, 48, 1.0, false), 200, 48);
    EXPECT_TRUE(shape_holds(pill, 100, 24));
    EXPECT_TRUE(shape_holds(pill, 3, 24));    // the left end's middle
    EXPECT_TRUE(shape_holds(pill, 197, 24));  // the right end's middle
    EXPECT_FALSE(shape_holds(pill, 198, 24));
    EXPECT_FALSE(shape_holds(pill, 3, 3));    // cut away by the round end
    EXPECT_FALSE(shape_holds(pill, 196, 44));
    EXPECT_TRUE(shape_holds(pill, 100, 3));   // the straight top edge
    EXPECT_FALSE(shape_holds(pill, 100, 2));
    EXPECT_FALSE(shape_holds(pill, 199, 0));

    const auto counted = region_rects(*panel_region(200, 48, 1.0, true), 200, 48);
    EXPECT_TRUE(shape_holds(counted, 191, 3));  // inside the circle, outside the pill's round end
    EXPECT_FALSE(shape_holds(pill, 191, 3));
    for (const auto& r : counted) {
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        EXPECT_LE(r.x + r.width, 200);
        EXPECT_LE(r.y + r.height, 48);
    }
}

class PanelSurface : public ::testing::Test, protected testing::PanelFixture {
protected:
    std::size_t surface_calls() const {
        std::size_t n = 0;
        for (const auto& call : panel->calls) n += call == "set_background" || call == "set_shape";
        return n;
    }
};

TEST_F(PanelSurface, applies_once_and_again_only_when_something_drawn_changes) {
    configure_surface(app, *panel);
    EXPECT_EQ(surface_calls(), 2u);
    EXPECT_EQ(panel->background, default_surface_colour);
    EXPECT_FALSE(panel->shape.empty());

    configure_surface(app, *panel);
    EXPECT_EQ(surface_calls(), 2u) << "nothing changed";

    // Only the alpha of the colour text differs: the same surface.
    auto prefs = shell->preferences.get();
    prefs.panel_colors = preferences::PanelColors{"#08090b80", "#ffffff"};
    shell->preferences.set(prefs);
    configure_surface(app, *panel);
    EXPECT_EQ(surface_calls(), 2u);

    shell->waiting_count = 2;
    configure_surface(app, *panel);
    EXPECT_EQ(surface_calls(), 4u) << "the counter appears";
    panel->set_size(140, 44);
    configure_surface(app, *panel);
    EXPECT_EQ(surface_calls(), 6u);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(PanelSurface, the_effective_scale_never_goes_below_the_preference) {
    struct Case {
        double window_scale;
        double expected;
    };
    for (const auto& c : {Case{0.75, 1.25}, Case{1.0, 1.25}, Case{1.5, 1.875}}) {
        auto prefs = shell->preferences.get();
        prefs.scale = 1.25;
        shell->preferences.set(prefs);
        panel->window_scale = c.window_scale;
        configure_surface(app, *panel);
        const auto applied = panel::panel_state(app)->surface.get();
        ASSERT_TRUE(applied);
        EXPECT_DOUBLE_EQ(applied->scale, c.expected) << c.window_scale;
    }
}

TEST_F(PanelSurface, a_refused_surface_is_recorded_and_applied_again_next_time) {
    panel->refuse_surface = true;
    configure_surface(app, *panel);
    EXPECT_EQ(recorded(), std::vector<std::string>{"opaque_surface_configuration_failed"});
    panel->refuse_surface = false;
    panel->calls.clear();
    configure_surface(app, *panel);
    EXPECT_EQ(surface_calls(), 2u) << "nothing changed, yet all is applied again";
    EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(PanelSurface, a_panel_without_a_window_id_or_frame_is_left_alone_silently) {
    panel->native.reset();
    configure_surface(app, *panel);
    panel->native = 0x4000001;
    panel->has_outer = false;
    configure_surface(app, *panel);
    EXPECT_EQ(surface_calls(), 0u);
    EXPECT_TRUE(recorded().empty());
}

TEST(PanelPlace, places_the_panel_on_the_work_area_by_the_preference) {
    const Monitor screen{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true};
    const Monitor hidpi{{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 1.5, true};
    const Monitor narrow{{0, 0, 100, 800}, {0, 0, 100, 800}, 1.0, true};
    const Monitor right{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}, 1.0, false};
    const auto only = [](std::vector<Monitor> list) {
        return [list](platform::shell::Point p) -> std::optional<Monitor> {
            for (const auto& m : list) {
                const auto& g = m.geometry;
                if (p.x >= g.x && p.y >= g.y && p.x < g.x + g.width && p.y < g.y + g.height) return m;
            }
            return std::nullopt;
        };
    };
    const auto prefs = [](std::string placement, double scale = 1.0,
                          std::optional<std::pair<std::int32_t, std::int32_t>> position = std::nullopt) {
        preferences::Preferences p;
        p.placement = std::move(placement);
        p.scale = scale;
        p.position = position;
        return p;
    };
    struct Case {
        const char* name;
        Monitor monitor;
        preferences::Preferences preferences;
        MonitorAt monitor_at;
        Rect frame;
    };
    const Case cases[] = {
        {"bottom", screen, prefs("bottom"), only({screen}), {904, 972, 112, 44}},
        {"top", screen, prefs("top"), only({screen}), {904, 24, 112, 44}},
        {"large scale on a scaled monitor", hidpi, prefs("bottom", 2.5), only({hidpi}), {1230, 1371, 420, 165}},
        {"narrower than the panel", narrow, prefs("bottom"), only({narrow}), {0, 732, 112, 44}},
        {"remembered on a monitor that is gone", screen, prefs("remembered", 1.0, std::pair{2500, 500}),
         only({screen}), {904, 972, 112, 44}},
        {"remembered without a position", screen, prefs("remembered"), only({screen}), {904, 972, 112, 44}},
        // Touching the bottom right corner of the other monitor's work area: the same corner here.
        {"remembered corner on another monitor", screen, prefs("remembered", 1.0, std::pair{1920 + 1280 - 112, 1000 - 44}),
         only({screen, right}), {1808, 996, 112, 44}},
        {"remembered centre", screen, prefs("remembered", 1.0, std::pair{904, 498}), only({screen}), {904, 498, 112, 44}},
    };
    for (const auto& c : cases) EXPECT_EQ(panel_place(c.monitor, c.preferences, c.monitor_at).frame, c.frame) << c.name;
}

class PanelWanted : public ::testing::Test, protected testing::PanelFixture {};

TEST_F(PanelWanted, follows_the_visibility_preference_the_session_and_the_dismissal) {
    constexpr auto id = "11111111-1111-4111-8111-111111111111";
    struct Case {
        const char* name;
        std::string visibility;
        std::string state;
        bool delivered = false;
        bool dismissed = false;
        bool notice = false;
        bool probe = false;
        bool wanted = false;
    };
    const Case cases[] = {
        {"recording while capturing", "recording", "capturing", false, false, false, false, true},
        {"recording after success", "recording", "success", false, false, false, false, false},
        {"always after success", "always", "success", false, false, false, false, true},
        {"recording while transcribing", "recording", "transcribing", false, false, false, false, true},
        {"recording once the text was pasted", "recording", "transcribing", true, false, false, false, false},
        {"always once the text was pasted", "always", "transcribing", true, false, false, false, true},
        {"dismissed session", "recording", "capturing", false, true, false, false, false},
        {"a notice holds it", "recording", "idle", false, false, true, false, true},
        {"off even with a notice", "off", "capturing", false, false, true, false, false},
        {"probe even with a notice", "always", "capturing", false, false, true, true, false},
    };
    for (const auto& c : cases) {
        auto prefs = shell->preferences.get();
        prefs.visibility = c.visibility;
        shell->preferences.set(prefs);
        shell->probe = c.probe;
        auto register_state = std::make_shared<delivery::DeliveryState>();
        register_state->targets.mark_capturing(id);
        if (c.delivered) register_state->targets.mark_paste_sent(id);
        shell->delivery = register_state;
        shell->panel_hidden_session.set(c.dismissed ? std::optional<std::string>(std::string("\"") + id + "\"")
                                                    : std::nullopt);
        shell->notice_until.set(c.notice ? std::optional(Clock::now() + std::chrono::hours(1)) : std::nullopt);
        set_snapshot(c.state, id);
        EXPECT_EQ(panel_wanted(*shell), c.wanted) << c.name;
    }
    shell->session_snapshot.set(std::nullopt);
    shell->probe = false;
    EXPECT_FALSE(panel_wanted(*shell)) << "no snapshot";
}

TEST(PanelHistory, keeps_the_64_latest_records_and_replaces_what_is_no_array) {
    const auto array_of = [](std::size_t n) {
        auto history = nlohmann::json::array();
        for (std::size_t i = 0; i < n; ++i) history.push_back({{"accepted", true}, {"at_ms", i}, {"reason", "old"}});
        return history.dump();
    };
    struct Case {
        const char* name;
        std::string old;
        std::size_t size;
        std::uint64_t oldest_at;
    };
    const Case cases[] = {
        {"empty", "", 1, 7},
        {"64 entries", array_of(64), 64, 1},
        {"100 entries", array_of(100), 64, 37},
        {"an object", R"({"reason":"old"})", 1, 7},
        {"not JSON", "[{", 1, 7},
    };
    for (const auto& c : cases) {
        const auto history = nlohmann::json::parse(append_history(c.old, {false, 7, "manual_restore"}));
        ASSERT_TRUE(history.is_array()) << c.name;
        EXPECT_EQ(history.size(), c.size) << c.name;
        EXPECT_EQ(history.front()["at_ms"], c.oldest_at) << c.name;
        EXPECT_EQ(history.back().dump(), R"({"accepted":false,"at_ms":7,"reason":"manual_restore"})") << c.name;
    }
}

TEST(PanelHistory, writes_the_latest_record_and_the_history_beside_it) {
    platform::testing::ScratchDir root;
    write_outcome(root / "State", {true, 1, "watchdog_started"});
    write_outcome(root / "State", {false, 2, "unresponsive_reload"});
    EXPECT_EQ(platform::testing::file_content(root / "State" / "panel-recovery.json"),
              R"({"accepted":false,"at_ms":2,"reason":"unresponsive_reload"})");
    EXPECT_EQ(platform::testing::file_content(root / "State" / "panel-diagnostics.json"),
              R"([{"accepted":true,"at_ms":1,"reason":"watchdog_started"},)"
              R"({"accepted":false,"at_ms":2,"reason":"unresponsive_reload"}])");
}

TEST(PanelRecords, the_theme_reader_takes_nine_texts_and_an_optional_window_colour) {
    constexpr auto nine = R"("dark","#000","#111","#222","#333","#444","#555","#666","#777")";
    struct Case {
        const char* name;
        std::string json;
        bool read;
        std::optional<std::string> window;
        std::string refusal;  // a part of the refusal
    };
    const Case cases[] = {
        {"all ten keys",
         R"({"kind":"dark","bg":"#000","border":"#111","text":"#222","text_muted":"#333","accent":"#444",)"
         R"("accent_text":"#555","surface":"#666","danger":"#777","window":"#888"})",
         true, "#888", ""},
        {"window null",
         R"({"kind":"dark","bg":"#000","border":"#111","text":"#222","text_muted":"#333","accent":"#444",)"
         R"("accent_text":"#555","surface":"#666","danger":"#777","window":null})",
         true, std::nullopt, ""},
        {"any kind and an empty colour", R"({"kind":"sepia","bg":"","border":"#111","text":"#222","text_muted":"#333",)"
                                         R"("accent":"#444","accent_text":"#555","surface":"#666","danger":"#777"})",
         true, std::nullopt, ""},
        {"bg as a number", R"({"kind":"dark","bg":1})", false, std::nullopt, "a string"},
        {"kind null", R"({"kind":null})", false, std::nullopt, "a string"},
        {"window as a number", R"({"kind":"dark","window":5})", false, std::nullopt, "a string"},
        {"without danger", R"({"kind":"dark","bg":"#000","border":"#111","text":"#222","text_muted":"#333",)"
                           R"("accent":"#444","accent_text":"#555","surface":"#666"})",
         false, std::nullopt, "`danger`"},
        {"without kind and bg", R"({"border":"#111"})", false, std::nullopt, "`kind`"},
        {"an undeclared key", R"({"kind":"dark","extra":1})", false, std::nullopt,
         "`kind`, `bg`, `border`, `text`, `text_muted`, `accent`, `accent_text`, `surface`, `danger`, `window`"},
        {"nine elements", std::string("[") + nine + "]", true, std::nullopt, ""},
        {"ten with null", std::string("[") + nine + ",null]", true, std::nullopt, ""},
        {"eight elements", R"(["dark","#000","#111","#222","#333","#444","#555","#666"])", false, std::nullopt,
         "struct OverlayTheme with 10 elements"},
        {"eleven elements", std::string("[") + nine + R"(,"#888","#999"])", false, std::nullopt,
         "fewer elements in array"},
    };
    for (const auto& c : cases) {
        const auto read = json_records::read_value<preferences::OverlayTheme>(nlohmann::json::parse(c.json));
        ASSERT_EQ(read.has_value(), c.read) << c.name << (read ? "" : ": " + read.error().message);
        if (read) EXPECT_EQ(read->window, c.window) << c.name;
        else EXPECT_NE(read.error().message.find(c.refusal), std::string::npos) << c.name << ": " << read.error().message;
    }
}

TEST(PanelRecords, the_shown_reader_takes_any_number_and_skips_unknown_keys) {
    struct Case {
        const char* name;
        std::string json;
        bool read;
        double received_ms = 0;
        std::string refusal;
    };
    const Case cases[] = {
        {"an integer", R"({"session_id":"s","state":"x","received_ms":5,"painted_ms":6,"via":"poll"})", true, 5},
        {"a fraction", R"({"session_id":"s","state":"x","received_ms":5.5,"painted_ms":6,"via":""})", true, 5.5},
        {"negative", R"({"session_id":"s","state":"x","received_ms":-3,"painted_ms":6,"via":"e"})", true, -3},
        {"above 2^53", R"({"session_id":"s","state":"x","received_ms":9007199254740993,"painted_ms":6,"via":"e"})",
         true, 9007199254740992.0},
        {"an extra key", R"({"session_id":"s","extra":{"a":[1]},"state":"x","received_ms":1,"painted_ms":6,"via":"e"})",
         true, 1},
        {"the array form", R"(["s","x",2,6,"event"])", true, 2},
        {"digits as text", R"({"session_id":"s","state":"x","received_ms":"5","painted_ms":6,"via":"e"})", false, 0,
         "f64"},
        {"without via", R"({"session_id":"s","state":"x","received_ms":5,"painted_ms":6})", false, 0, "`via`"},
        {"a null state", R"({"session_id":"s","state":null,"received_ms":5,"painted_ms":6,"via":"e"})", false, 0,
         "a string"},
    };
    for (const auto& c : cases) {
        const auto read = json_records::read_value<PanelShown>(nlohmann::json::parse(c.json));
        ASSERT_EQ(read.has_value(), c.read) << c.name << (read ? "" : ": " + read.error().message);
        if (read) EXPECT_EQ(read->received_ms, c.received_ms) << c.name;
        else EXPECT_NE(read.error().message.find(c.refusal), std::string::npos) << c.name << ": " << read.error().message;
    }
}

}  // namespace
}  // namespace shell::panel
