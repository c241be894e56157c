#include "shell/tray/tray.h"

#include "app_support.h"
#include "cleanup/modes/store.h"
#include "scratch_dir.h"
#include "shell/modes/modes.h"
#include "fake_clipboard.h"
#include "fake_tray.h"
#include "shell/delivery/delivery.h"
#include "shell/ducking/notify.h"
#include "runtime/runtime.h"
#include "shell/delivery/targets.h"
#include "shell/tray/tray_mark.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace shell::tray {
namespace {

using platform::tray::Button;
using platform::tray::ButtonState;
using platform::tray::EventKind;
using platform::tray::IconEvent;
using testing::main_page;
using testing::tray_page;

platform::shell::Monitor tray_test_tray_monitor(double scale) {
    platform::shell::Monitor monitor;
    monitor.geometry = {0, 0, 1920, 1080};
    monitor.work_area = {0, 0, 1920, 1040};
    monitor.scale = scale;
    monitor.primary = true;
    return monitor;
}

// tray_test_Counts what the tray asks of its neighbours; every answer is in memory.
struct tray_test_Counts {
    std::atomic<int> recorder{0}, microphones{0}, choices{0}, jobs{0}, modes{0};
};

class TrayTest : public ::testing::Test, protected testing::AppFixture {
protected:
    TrayTest() {
        shell_state = register_shell();
        fake.create_window({.label = "main"});
        fake.create_window({.label = "tray-menu"});
        fake.monitor_list = {tray_test_tray_monitor(1.0)};
        install_tray_commands(app.commands);
        app.show_dialog = [this](std::string_view title, std::string_view text) {
            std::lock_guard lock(dialog_mutex);
            dialogs.emplace_back(title, text);
        };
    }

    Neighbours counting_neighbours() {
        Neighbours n = default_neighbours();
        n.install_icon = [this](platform::shell::Application&, std::string_view tooltip,
                                const platform::tray::Image& image, platform::tray::EventHandler handler)
            -> base::Expected<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
            auto made = std::make_unique<platform::testing::FakeTrayIcon>();
            made->images.push_back(image);
            made->tooltips.emplace_back(tooltip);
            made->handler = std::move(handler);
            icon = made.get();
            return std::unique_ptr<platform::tray::TrayIcon>(std::move(made));
        };
        n.recorder_status = [this](App&) -> base::Expected<RecorderFacts, std::string> {
            ++counts.recorder;
            return RecorderFacts{recorder_active.load()};
        };
        n.list_microphones = [this](App&) -> base::Expected<MicrophoneListing, std::string> {
            ++counts.microphones;
            return MicrophoneListing{{{"usb", "USB"}}, std::nullopt};
        };
        n.read_choices = [this](App&) -> rt::Task<base::Expected<TrayChoices, std::string>> {
            ++counts.choices;
            TrayChoices choices;
            choices.engines = {{"local:a", "A", "A", "", true, true}};
            co_return choices;
        };
        n.interface_is_rtl = [](App&) -> rt::Task<bool> { co_return false; };
        n.list_jobs = [this](App&) -> rt::Task<base::Expected<std::vector<jobs::Job>, std::string>> {
            ++counts.jobs;
            co_return std::vector<jobs::Job>{};
        };
        n.read_modes = [this](App&) -> rt::Task<base::Expected<std::vector<TrayModeChoice>, std::string>> {
            ++counts.modes;
            co_return std::vector<TrayModeChoice>{};
        };
        n.refresh_period = std::chrono::hours(1);
        return n;
    }

    // A tray record without its tasks, for tests that drive the refresh themselves.
    std::shared_ptr<Tray> bare_tray(Neighbours n) {
        auto tray = std::make_shared<Tray>();
        tray->neighbours = std::make_shared<Neighbours>(std::move(n));
        app.state.manage(tray->neighbours);
        app.state.manage(tray);
        return tray;
    }

    // Runs the main thread's posted work until `done` or a few seconds passed.
    template <class F>
    bool pump_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            fake.run_posted();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::vector<std::pair<std::string, std::string>> dialog_list() {
        std::lock_guard lock(dialog_mutex);
        return dialogs;
    }

    std::shared_ptr<Shell> shell_state;
    tray_test_Counts counts;
    std::atomic<bool> recorder_active{false};
    platform::testing::FakeTrayIcon* icon = nullptr;
    std::mutex dialog_mutex;
    std::vector<std::pair<std::string, std::string>> dialogs;
};

TEST(TrayIconSize, FollowsThePrimaryMonitorsScaleWithinSixteenToSixtyFour) {
    const std::pair<std::optional<double>, std::uint32_t> cases[] = {
        {1.0, 16}, {1.5, 24}, {4.0, 64}, {0.5, 16}, {std::nullopt, 16}, {2.0, 32}};
    for (const auto& [scale, size] : cases) EXPECT_EQ(icon_size_for(scale), size) << scale.value_or(-1);
}

TEST(TrayMenuPlacement, OpensBesideThePointerInsideTheWorkArea) {
    struct Case {
        std::string name;
        MenuAnchor anchor;
        double width, height;
        MenuPlacement expected;
    };
    const Case cases[] = {
        {"left of the pointer at the right edge", {1900, 500, 1.0, 0, 0, 1920, 1040}, 300, 200, {1600, 500, 300, 200}},
        {"scaled", {1900, 500, 1.5, 0, 0, 1920, 1040}, 300, 200, {1450, 500, 450, 300}},
        {"upwards at the bottom", {800, 1030, 1.0, 0, 0, 1920, 1040}, 300, 400, {800, 630, 300, 400}},
        {"taller than the area", {800, 900, 1.0, 0, 0, 1920, 1040}, 300, 2000, {800, 0, 300, 2000}},
        {"right of the pointer with room", {100, 100, 1.0, 0, 0, 1920, 1040}, 300, 200, {100, 100, 300, 200}},
        {"second monitor", {1930, 50, 1.0, 1920, 0, 3840, 1040}, 300, 200, {1930, 50, 300, 200}},
        {"wider than the area", {1900, 100, 1.0, 0, 0, 1920, 1040}, 3000, 200, {0, 100, 3000, 200}},
        {"tiny size rounds up to one pixel", {10, 10, 1.0, 0, 0, 1920, 1040}, 0.1, 0.1, {10, 10, 1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(place_menu(c.anchor, c.width, c.height), c.expected) << c.name;
}

TEST(TrayMenuPlacement, AnchorsSaturateAndNeedAMonitor) {
    EXPECT_FALSE(anchor_at(10, 10, std::nullopt));
    const auto anchor = anchor_at(std::nan(""), 1e12, tray_test_tray_monitor(1.25));
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->x, 0);
    EXPECT_EQ(anchor->y, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(anchor->right, 1920);
    EXPECT_EQ(anchor->bottom, 1040);
    EXPECT_EQ(anchor->scale, 1.25);
}

TEST(TrayCommandIds, ParseOnlyTheIdsTheMenuIssues) {
    using Kind = TrayCommand::Kind;
    struct Case {
        std::string id;
        std::optional<Kind> kind;
        std::string value = {};
        std::optional<std::string> device = std::nullopt;
        providers::ProviderId provider = providers::ProviderId::openai;
    };
    const Case cases[] = {
        {"dictate", Kind::dictate},
        {"copy-raw", Kind::copy},
        {"quit", Kind::quit},
        {"data-folder", Kind::data_folder},
        {"mic:", Kind::microphone},
        {"mic:alsa_input.usb:2", Kind::microphone, "", "alsa_input.usb:2"},
        {"lang:", Kind::language, ""},
        {"lang:he", Kind::language, "he"},
        {"mode:", std::nullopt},
        {"mode:super", Kind::mode, "super"},
        {"model:local:", Kind::engine, "", std::nullopt, providers::ProviderId::local},
        {"model:openai:gpt-4o-transcribe", Kind::engine, "gpt-4o-transcribe"},
        {"model:openrouter:a:b", Kind::engine, "a:b", std::nullopt, providers::ProviderId::openrouter},
        {"model:local", std::nullopt},
        {"model:azure:x", std::nullopt},
        {"toggle:sounds", Kind::toggle},
        {"toggle:volume", std::nullopt},
        {"key-set:openai", Kind::key_set, "openai"},
        {"key-clear:", Kind::key_clear, ""},
        {"settings:engine", Kind::settings_section, "engine"},
        {"Quit", std::nullopt},
        {"quit:", std::nullopt},
        {"settingsx:engine", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command(c.id);
        ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.id;
        if (!parsed) continue;
        EXPECT_EQ(parsed->kind, *c.kind) << c.id;
        EXPECT_EQ(parsed->value, c.value) << c.id;
        EXPECT_EQ(parsed->device_id, c.device) << c.id;
        if (parsed->kind == Kind::engine) {
            EXPECT_EQ(parsed->provider, c.provider) << c.id;
        }
    }
    EXPECT_TRUE(parse_command("copy-raw")->copy_spoken);
    EXPECT_FALSE(parse_command("copy-pasted")->copy_spoken);
    EXPECT_EQ(parse_command("toggle:startup")->toggle, Toggle::startup);
}

TEST(TrayStatusRules, SessionSnapshotsMapToTrayStatuses) {
    struct Case {
        std::string name;
        bool active, pending;
        std::optional<std::string> snapshot;
        std::optional<std::string> acknowledged;
        TrayStatus status;
        bool audio_saved = false;
    };
    const Case cases[] = {
        {"no snapshot", false, false, std::nullopt, std::nullopt, TrayStatus::starting},
        {"no snapshot while capturing", true, false, std::nullopt, std::nullopt, TrayStatus::recording},
        {"state not text", false, true, R"({"state":3})", std::nullopt, TrayStatus::opening},
        {"state not text, idle", false, false, R"({})", std::nullopt, TrayStatus::ready},
        {"active recorder", true, false, R"({"state":"idle"})", std::nullopt, TrayStatus::recording},
        {"capturing", false, false, R"({"state":"capturing"})", std::nullopt, TrayStatus::recording},
        {"requesting", false, false, R"({"state":"requesting"})", std::nullopt, TrayStatus::opening},
        {"pending start", false, true, R"({"state":"idle"})", std::nullopt, TrayStatus::opening},
        {"error", false, false, R"({"state":"error","session_id":"s1","audio_saved":true})", std::nullopt,
         TrayStatus::failed, true},
        {"error acknowledged", false, false, R"({"state":"error","session_id":"s1"})", "s1", TrayStatus::ready},
        {"error of another session", false, false, R"({"state":"error","session_id":"s2"})", "s1", TrayStatus::failed},
        {"transcribing, pasted", false, false, R"({"state":"transcribing","session_id":"pasted"})", std::nullopt,
         TrayStatus::ready},
        {"transcribing", false, false, R"({"state":"transcribing","session_id":"s1"})", std::nullopt,
         TrayStatus::transcribing},
        {"queued", false, false, R"({"state":"queued"})", std::nullopt, TrayStatus::transcribing},
        {"success", false, false, R"({"state":"success","audio_saved":"yes"})", std::nullopt, TrayStatus::ready},
        {"broken JSON", false, false, "{", std::nullopt, TrayStatus::ready},
    };
    for (const auto& c : cases) {
        SessionFacts facts;
        facts.shell = true;
        facts.active = c.active;
        facts.pending = c.pending;
        facts.snapshot = c.snapshot;
        facts.acknowledged_session = c.acknowledged;
        facts.paste_sent = [](std::string_view id) { return id == "pasted"; };
        const auto status = session_status_from(facts);
        EXPECT_EQ(status.status, c.status) << c.name;
        EXPECT_EQ(status.audio_saved, c.audio_saved) << c.name;
    }
    EXPECT_EQ(session_status_from(SessionFacts{}).status, TrayStatus::starting);
    EXPECT_TRUE(session_is_active(std::string(R"({"state":"requesting"})")));
    EXPECT_FALSE(session_is_active(std::string(R"({"state":"transcribing"})")));
    EXPECT_FALSE(session_is_active(std::nullopt));
}

TEST(TrayLastDictation, TheNewestSucceededJobWithTextIsShown) {
    auto job = [](std::uint64_t at, jobs::JobStatus status) {
        jobs::Job made;
        made.id = base::Uuid::random_v4();
        made.request.recording_id = base::Uuid::random_v4();
        made.created_at_ms = made.updated_at_ms = at;
        made.status = std::move(status);
        return made;
    };
    auto succeeded = [](std::string text) {
        jobs::Succeeded done;
        done.result.transcript.raw_text = std::move(text);
        return done;
    };
    std::vector<jobs::Job> listed = {job(1, succeeded("first words")), job(2, succeeded("  teh newest  ")),
                                     job(3, succeeded(" \n ")), job(4, jobs::Queued{})};
    // The corrections of the job's own request, not those of today's vocabulary.
    listed[1].request.options.vocabulary.corrections = {{"teh", "the"}};
    const auto last = latest_dictation(listed);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->spoken_text, "teh newest");
    EXPECT_EQ(last->text, "the newest");
    EXPECT_EQ(last->at_ms, 2u);
    EXPECT_EQ(last->session_id, listed[1].request.recording_id.to_string());
    EXPECT_EQ(last->job_id, listed[1].id.to_string());
    EXPECT_FALSE(latest_dictation({job(5, jobs::Queued{})}));
}

TEST_F(TrayTest, WithoutATrayHostTheProgramGoesOnWithoutATray) {
    Neighbours none = default_neighbours();
    install_tray_hooks(app, none);
    auto installed = app.hooks.install_tray(app);
    ASSERT_TRUE(installed);
    EXPECT_FALSE(*installed);
    EXPECT_FALSE(app.state.try_get<Tray>());

    Neighbours refusing = default_neighbours();
    refusing.install_icon = [](auto&&...) -> base::Expected<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
        return base::fail(std::string(platform::tray::no_host_message));
    };
    installed = install(app);  // the registered neighbours are the first ones
    ASSERT_TRUE(installed);
    EXPECT_FALSE(*installed);
    // Without the record the tray's services do nothing, and hiding still hides the window.
    notify_status_changed(app);
    set_recording(app, true);
    record_anchor(app, 10, 10);
    fake.window("tray-menu")->show();
    hide_menu(app);
    EXPECT_FALSE(fake.window("tray-menu")->is_visible());
}

TEST_F(TrayTest, InstallDrawsTheIdleMarkAtTheMonitorsScale) {
    fake.monitor_list = {tray_test_tray_monitor(1.5)};
    install_tray_hooks(app, counting_neighbours());
    auto installed = install(app);
    ASSERT_TRUE(installed && *installed);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->images.front(), tray_mark::render(24, 0));
    EXPECT_EQ(icon->tooltips.front(), "Velloran Sorvane");
    const auto tray = app.state.try_get<Tray>();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->icon_state.get(), (IconState{TrayIconState::idle, 24}));
    // The first snapshot is built at once.
    EXPECT_TRUE(pump_until([&] { return tray->last_menu_state.get().has_value(); }));
}

TEST_F(TrayTest, ClicksShowTheMainWindowOrOpenTheMenuOnce) {
    install_tray_hooks(app, counting_neighbours());
    ASSERT_TRUE(install(app));
    const auto tray = app.state.try_get<Tray>();
    auto* menu = fake.window("tray-menu");
    auto* main = fake.window("main");
    ASSERT_TRUE(pump_until([&] { return tray->last_menu_state.get().has_value(); }));

    const IconEvent ignored[] = {{EventKind::click, Button::right, ButtonState::up, 5, 5},
                                 {EventKind::double_click, Button::right, ButtonState::down, 5, 5},
                                 {EventKind::click, Button::middle, ButtonState::down, 5, 5},
                                 {EventKind::click, Button::left, ButtonState::down, 5, 5},
                                 {EventKind::enter, Button::left, ButtonState::up, 5, 5}};
    for (const auto& event : ignored) icon->handler(event);
    EXPECT_FALSE(tray->menu_requested.load());
    EXPECT_TRUE(main->calls.empty());

    icon->handler({EventKind::click, Button::left, ButtonState::up, 5, 5});
    EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));

    icon->handler({EventKind::click, Button::right, ButtonState::down, 1900, 1035});
    EXPECT_EQ(tray->menu_anchor.get(), (MenuAnchor{1900, 1035, 1.0, 0, 0, 1920, 1040}));
    ASSERT_TRUE(pump_until([&] { return !menu->emitted.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake.run_posted();
    ASSERT_EQ(menu->emitted.size(), 1u);
    EXPECT_EQ(menu->emitted[0].first, "tamble-tray-menu");
    const auto payload = nlohmann::json::parse(menu->emitted[0].second);
    EXPECT_EQ(payload.at("platform"), "linux");
    EXPECT_EQ(payload.at("direction"), "ltr");
    EXPECT_EQ(payload.at("max_width"), 1920.0);
    EXPECT_EQ(payload.at("max_height"), 1040.0);
    EXPECT_EQ(payload.at("theme"), nullptr);
    EXPECT_EQ(payload.at("rows").at(0).at("kind"), "status");
    EXPECT_TRUE(tray->menu_visible.load());

    // The page draws it, measures and is placed above the click, then shown with the focus.
    const auto ready = invoke("tray-menu", tray_page, "tray_menu_ready");
    EXPECT_EQ(nlohmann::json::parse(ready.text), payload);
    const auto measured = invoke("tray-menu", tray_page, "tray_menu_measured", R"({"width":300,"height":400})");
    ASSERT_TRUE(measured.ok) << measured.text;
    const std::vector<std::string> placed = {"set_size 300 400", "move 1600 635", "present_focused"};
    EXPECT_EQ(std::vector<std::string>(menu->calls.end() - 3, menu->calls.end()), placed);
}

const platform::tray::MenuEntry* tray_test_entry_labelled(const std::vector<platform::tray::MenuEntry>& entries,
                                                          std::string_view label) {
    for (const auto& entry : entries) {
        if (entry.label == label) return &entry;
        if (const auto* found = tray_test_entry_labelled(entry.children, label)) return found;
    }
    return nullptr;
}

TEST(TrayHostMenu, RowsBecomeEntriesWithTheirChecksSeparatorsAndEnabledStates) {
    using Entry = platform::tray::MenuEntry;
    using Kind = Entry::Kind;
    TrayMenuState state;
    state.status = TrayStatus::ready;
    state.microphones = {{"System default", std::nullopt, true}, {"USB", "usb", false}};
    state.modes = {{"regular", "Regular", "Ctrl+Alt+1", true, true}, {"super", "Super", "", false, false}};
    state.panel_enabled = false;
    state.sounds = true;
    const auto rows = build_menu_model(state);
    const auto entries = host_menu_entries(rows);
    ASSERT_EQ(entries.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(entries[i].kind == Kind::separator, rows[i].kind == RowKind::divider) << rows[i].label;

    const std::string dot = " \xC2\xB7 ";
    struct Case {
        std::string label;
        Kind kind;
        std::string id;
        bool enabled, checked;
    };
    const Case cases[] = {
        {"Ready to dictate" + dot + "Regular", Kind::item, "open", true, false},
        {"Start dictation", Kind::item, "dictate", false, false},
        {"Last dictation", Kind::item, "", false, false},
        {"Nothing dictated yet", Kind::item, "", false, false},
        {"Microphone" + dot + "System default", Kind::submenu, "", true, false},
        {"System default", Kind::check, "mic:", true, true},
        {"USB", Kind::check, "mic:usb", true, false},
        {"Mode" + dot + "Regular", Kind::submenu, "", true, false},
        {"Regular" + dot + "Ctrl+Alt+1", Kind::check, "mode:regular", true, true},
        {"Super" + dot + "Needs a text model", Kind::check, "mode:super", false, false},
        {"Restore floating panel", Kind::item, "restore-panel", false, false},
        {"Floating panel", Kind::check, "toggle:overlay", true, false},
        {"Start and stop sounds", Kind::check, "toggle:sounds", true, true},
        {"Quit Velloran Sorvane", Kind::item, "quit", true, false},
    };
    for (const auto& c : cases) {
        const auto* entry = tray_test_entry_labelled(entries, c.label);
        ASSERT_TRUE(entry) << "no entry " << c.label;
        EXPECT_EQ(entry->kind, c.kind) << c.label;
        EXPECT_EQ(entry->id, c.id) << c.label;
        EXPECT_EQ(entry->enabled, c.enabled) << c.label;
        EXPECT_EQ(entry->checked, c.checked) << c.label;
    }
    const auto* microphones = tray_test_entry_labelled(entries, "Microphone" + dot + "System default");
    ASSERT_EQ(microphones->children.size(), 5u);
    EXPECT_EQ(microphones->children[1].kind, Kind::separator) << "the default device stands apart";
}

TEST_F(TrayTest, TheHostDrawnMenuFollowsTheSnapshotAndItsRowsRunTheirCommands) {
    install_tray_hooks(app, counting_neighbours());
    ASSERT_TRUE(install(app));
    const auto tray = app.state.try_get<Tray>();
    ASSERT_TRUE(pump_until([&] { return !icon->menus.empty(); })) << "no menu for the host";
    EXPECT_EQ(icon->menus.back(), host_menu_entries(build_menu_model(*tray->last_menu_state.get())));
    const auto published = icon->menus.size();

    // A new snapshot reaches the host's menu.
    shell_state->session_snapshot.set(R"({"state":"capturing","session_id":"s1"})");
    tray->refresh_requested->notify_one();
    ASSERT_TRUE(pump_until([&] { return icon->menus.size() > published; }));
    const auto& dictate = icon->menus.back().at(1);
    EXPECT_EQ(dictate.id, "dictate");
    EXPECT_EQ(dictate.label.rfind("Stop and paste", 0), 0u) << "the menu did not follow the session: " << dictate.label;

    // The host is about to show its menu: the listings are read again; the menu window stays shut.
    const int listed = counts.microphones.load();
    icon->handler({EventKind::menu_opening, Button::left, ButtonState::up, 0, 0});
    ASSERT_TRUE(pump_until([&] { return counts.microphones.load() > listed; }));
    EXPECT_FALSE(tray->menu_visible.load());
    EXPECT_TRUE(fake.window("tray-menu")->emitted.empty());

    // A chosen row runs the menu window's command for its id.
    icon->handler({EventKind::menu_item, Button::left, ButtonState::up, 0, 0, "no-such-row"});
    EXPECT_FALSE(shell_state->quitting.load());
    icon->handler({EventKind::menu_item, Button::left, ButtonState::up, 0, 0, "quit"});
    EXPECT_TRUE(shell_state->quitting.load());
}

TEST_F(TrayTest, MeasuredRefusesBadSizesAndStaysHiddenAfterADismissal) {
    const auto tray = bare_tray(counting_neighbours());
    auto* menu = fake.window("tray-menu");
    EXPECT_EQ(invoke("tray-menu", tray_page, "tray_menu_ready").text, "null");
    EXPECT_EQ(invoke("tray-menu", tray_page, "tray_menu_measured", R"({"width":300,"height":200})").text,
              "The tray menu has no anchor.");
    tray->menu_anchor.set(MenuAnchor{100, 100, 1.0, 0, 0, 1920, 1040});
    for (const auto* bad : {R"({"width":0,"height":200})", R"({"width":300,"height":-1})"}) {
        const auto reply = invoke("tray-menu", tray_page, "tray_menu_measured", bad);
        EXPECT_EQ(reply.text, "Invalid menu size.") << bad;
    }
    EXPECT_TRUE(menu->calls.empty());
    // Values JSON cannot carry, as the check sees them.
    EXPECT_FALSE(valid_menu_size(std::numeric_limits<double>::infinity(), 10));
    EXPECT_FALSE(valid_menu_size(10, std::nan("")));

    // Hidden by the shell (a command, the window's loss of focus) before the page measured: the
    // late size report moves the window but leaves it hidden.
    tray->menu_visible.store(true);
    hide_menu(app);
    EXPECT_FALSE(tray->menu_visible.load());
    EXPECT_TRUE(invoke("tray-menu", tray_page, "tray_menu_measured", R"({"width":300,"height":200})").ok);
    EXPECT_EQ(menu->outer.x, 100);
    EXPECT_FALSE(menu->is_visible());
    EXPECT_EQ(std::count(menu->calls.begin(), menu->calls.end(), "present_focused"), 0);

    // The page's dismissal of a window that is not shown is the late echo of the last menu's
    // loss of focus: the menu published since still opens once measured.
    tray->menu_visible.store(true);
    EXPECT_TRUE(invoke("tray-menu", tray_page, "tray_menu_dismiss").ok);
    EXPECT_TRUE(tray->menu_visible.load());
    EXPECT_TRUE(invoke("tray-menu", tray_page, "tray_menu_measured", R"({"width":300,"height":200})").ok);
    EXPECT_EQ(std::count(menu->calls.begin(), menu->calls.end(), "present_focused"), 1);
    // Shown, the page's dismissal closes it.
    menu->show();
    EXPECT_TRUE(invoke("tray-menu", tray_page, "tray_menu_dismiss").ok);
    EXPECT_FALSE(tray->menu_visible.load());
    EXPECT_FALSE(menu->is_visible());

    // Another window's page is refused and changes nothing.
    tray->menu_visible.store(true);
    EXPECT_EQ(invoke("main", main_page, "tray_menu_dismiss").text, "Untrusted document.");
    EXPECT_EQ(invoke("tray-menu", main_page, "tray_menu_command", R"({"id":"quit"})").text, "Untrusted document.");
    EXPECT_TRUE(tray->menu_visible.load());
    EXPECT_FALSE(shell_state->quitting.load());
}

TEST_F(TrayTest, MenuCommandsHideTheMenuAndReportFailuresAsDialogs) {
    auto n = counting_neighbours();
    n.toggle = [](App&, Toggle which) -> rt::Task<base::Expected<void, std::string>> {
        co_return base::fail(std::string(which == Toggle::duck ? "Cannot save duck." : "Cannot save that."));
    };
    n.set_key = [](App&, std::string provider) -> rt::Task<base::Expected<void, std::string>> {
        co_return base::fail("No key store for " + provider + ".");
    };
    const auto tray = bare_tray(std::move(n));
    auto* menu = fake.window("tray-menu");
    auto* main = fake.window("main");
    const auto command = [&](std::string id) {
        menu->show();
        tray->menu_visible.store(true);
        const auto reply = invoke("tray-menu", tray_page, "tray_menu_command", nlohmann::json{{"id", id}}.dump());
        EXPECT_TRUE(reply.ok) << id << ": " << reply.text;
        EXPECT_FALSE(menu->is_visible()) << id;
        EXPECT_FALSE(tray->menu_visible.load()) << id;
    };

    command("no-such-row");
    command("copy-raw");
    ASSERT_TRUE(pump_until([&] { return dialog_list().size() == 1; }));
    EXPECT_EQ(dialog_list()[0], (std::pair<std::string, std::string>{
                                    "Transcript", "That transcript is no longer current. Copy it from history."}));

    command("show-last");
    EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_TRUE(main->emitted.empty());

    TrayMenuState state;
    state.last_dictation = LastDictation{"session-7", "spoken", "text", 5, "job"};
    tray->last_menu_state.set(state);
    command("show-last");
    command("settings:keys");
    const std::vector<std::pair<std::string, std::string>> emitted = {{"tamble-open-session", "\"session-7\""},
                                                                       {"tamble-open-settings", "\"keys\""}};
    EXPECT_EQ(main->emitted, emitted);

    command("toggle:duck");
    command("key-set:openai");
    ASSERT_TRUE(pump_until([&] { return dialog_list().size() == 3; }));
    // Both run as tasks of their own: either may answer first.
    auto shown = dialog_list();
    std::sort(shown.begin() + 1, shown.end());
    EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"API key", "No key store for openai."}));
    EXPECT_EQ(shown[2], (std::pair<std::string, std::string>{"Settings", "Cannot save duck."}));

    command("quit");
    EXPECT_TRUE(shell_state->quitting.load());
}

TEST_F(TrayTest, CopiesGoThroughTheDeliverysClipboardOwnerAndSayCopiedInTheTooltip) {
    const auto tray = bare_tray(counting_neighbours());
    auto made = std::make_unique<platform::testing::FakeTrayIcon>();
    auto* fake_icon = made.get();
    tray->icon = std::move(made);
    auto clipboard = std::make_shared<platform::testing::FakeClipboard>();
    auto services = std::make_shared<delivery::DeliveryServices>();
    services->clipboard = clipboard;
    delivery::install_delivery(app, services);
    TrayMenuState state;
    state.last_dictation = LastDictation{"s", "teh words", "the words", 5, "j"};
    tray->last_menu_state.set(state);

    for (const auto* id : {"copy-pasted", "copy-raw"})
        EXPECT_TRUE(invoke("tray-menu", tray_page, "tray_menu_command", nlohmann::json{{"id", id}}.dump()).ok);
    ASSERT_TRUE(pump_until([&] { return clipboard->writes().size() == 2 && fake_icon->tooltips.size() == 2; }));
    // Two tasks: either may reach the delivery thread first.
    auto written = clipboard->writes();
    std::sort(written.begin(), written.end());
    const std::vector<std::pair<std::string, bool>> expected = {{"teh words", false}, {"the words", false}};
    EXPECT_EQ(written, expected);
    EXPECT_EQ(fake_icon->tooltips.back(), copied_tooltip);
    EXPECT_TRUE(dialog_list().empty());
}

TEST_F(TrayTest, ACopyIsNotHeldBackByADeliveryWaitingOnTheDeliveryThread) {
    const auto tray = bare_tray(counting_neighbours());
    auto clipboard = std::make_shared<platform::testing::FakeClipboard>();
    auto services = std::make_shared<delivery::DeliveryServices>();
    services->clipboard = clipboard;
    delivery::install_delivery(app, services);
    TrayMenuState state;
    state.last_dictation = LastDictation{"s", "spoken", "the text", 5, "j"};
    tray->last_menu_state.set(state);

    // A delivery waits for the keys to come up, on the one delivery thread.
    std::promise<void> keys_up;
    auto released = keys_up.get_future().share();
    asio::post(*services->thread, [released] { released.wait(); });
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } release{keys_up};

    EXPECT_TRUE(invoke("tray-menu", tray_page, "tray_menu_command", R"({"id":"copy-pasted"})").ok);
    EXPECT_TRUE(pump_until([&] { return clipboard->writes().size() == 1; }))
        << "the copy waited behind the delivery";
    EXPECT_EQ(clipboard->writes(), (std::vector<std::pair<std::string, bool>>{{"the text", false}}));
}

TEST_F(TrayTest, TheTrayListsTheSavedModesAndChoosingSuperMakesItActive) {
    namespace mode_store = cleanup::modes::store;
    platform::testing::ScratchDir data{"sorvane-tray-modes"};
    auto store = std::make_shared<mode_store::ModeStore>();
    store->root = data.path();
    mode_store::fill_standins(store->neighbours);
    modes::ModeServices services;
    services.store = [store]() -> rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> { co_return store; };
    modes::install_mode_services(app, std::move(services));
    const auto stored = [&] { return *rt::block_on(runtime, mode_store::shared_settings(*store)); };

    auto n = counting_neighbours();
    const auto defaults = default_neighbours();
    n.read_modes = defaults.read_modes;
    n.choose_mode = defaults.choose_mode;
    // Only Regular needs no text model here.
    n.mode_readiness = [](std::vector<cleanup::modes::ModeProfile> profiles) -> rt::Task<std::vector<bool>> {
        std::vector<bool> ready;
        for (const auto& profile : profiles) ready.push_back(profile.kind == cleanup::modes::ModeKind::regular);
        co_return ready;
    };
    const auto tray = bare_tray(std::move(n));
    auto* main = fake.window("main");
    const auto choose = [&](const char* id, std::size_t events) {
        EXPECT_TRUE(invoke("tray-menu", tray_page, "tray_menu_command", nlohmann::json{{"id", id}}.dump()).ok);
        EXPECT_TRUE(pump_until([&] { return main->emitted.size() == events || !dialog_list().empty(); })) << id;
    };

    const auto listed = rt::block_on(runtime, refresh(app, std::nullopt, true));
    const std::vector<TrayModeChoice> expected = {{"regular", "Regular", "", true, true},
                                                  {"super", "Super", "", false, false},
                                                  {"command", "Command", "", false, false}};
    EXPECT_EQ(listed.modes, expected);
    const auto rows = build_menu_model(listed);
    const auto mode_menu = std::find_if(rows.begin(), rows.end(), [](const TrayRow& row) { return row.label == "Mode"; });
    ASSERT_NE(mode_menu, rows.end()) << "no Mode submenu";
    EXPECT_EQ(mode_menu->detail, "Regular");

    choose("mode:super", 1);
    EXPECT_EQ(main->emitted.back(), (std::pair<std::string, std::string>{"tamble-modes-changed", "null"}));
    auto settings = stored();
    EXPECT_EQ(settings.active, "super");
    EXPECT_EQ(settings.revision, 2u);
    const auto after = rt::block_on(runtime, refresh(app, listed, true));
    ASSERT_EQ(after.modes.size(), 3u);
    EXPECT_FALSE(after.modes[0].active);
    EXPECT_TRUE(after.modes[1].active) << "Super is not the active mode";

    // The active mode chosen again writes nothing and still tells the main window.
    choose("mode:super", 2);
    EXPECT_EQ(stored().revision, 2u);
    EXPECT_TRUE(dialog_list().empty());

    choose("mode:no-such-mode", 3);
    ASSERT_TRUE(pump_until([&] { return !dialog_list().empty(); }));
    EXPECT_EQ(dialog_list()[0], (std::pair<std::string, std::string>{
                                    "Mode", "Choose an existing mode; at most 100 profiles are supported."}));
    EXPECT_EQ(stored(), settings);
    EXPECT_EQ(main->emitted.size(), 2u);
}

TEST_F(TrayTest, DictateStopsASessionThatIsOpeningTheMicrophone) {
    bare_tray(counting_neighbours());
    shell_state->session_snapshot.set(R"({"state":"requesting","session_id":"s1","epoch":"e1"})");
    EXPECT_TRUE(invoke("tray-menu", tray_page, "tray_menu_command", R"({"id":"dictate"})").ok);
    auto* main = fake.window("main");
    ASSERT_TRUE(pump_until([&] { return !main->emitted.empty(); }));
    EXPECT_NE(main->emitted.back().second.find("\"stop\""), std::string::npos) << main->emitted.back().second;
}

TEST_F(TrayTest, LanguageAndModelChoicesGoThroughTheSettingsSave) {
    auto n = counting_neighbours();
    std::mutex saved_mutex;
    std::vector<desktop_settings::Settings> saved;
    n.change_settings = [&](App&, std::function<base::Expected<void, std::string>(desktop_settings::Settings&)> change)
        -> rt::Task<base::Expected<void, std::string>> {
        desktop_settings::Settings settings;
        if (auto changed = change(settings); !changed) co_return base::fail(std::move(changed.error()));
        std::lock_guard lock(saved_mutex);
        saved.push_back(settings);
        co_return base::Expected<void, std::string>{};
    };
    bare_tray(std::move(n));
    rt::block_on(runtime, save_language_task(app, "klingon"));
    rt::block_on(runtime, save_language_task(app, "he"));
    rt::block_on(runtime, save_model_task(app, {providers::ProviderId::grok, "grok-voice-transcribe-2.0"}));
    ASSERT_TRUE(pump_until([&] { return !dialog_list().empty(); }));
    EXPECT_EQ(dialog_list()[0], (std::pair<std::string, std::string>{"Settings", "Unknown language preset."}));
    std::lock_guard lock(saved_mutex);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].transcription.input_language, providers::InputLanguage::he);
    EXPECT_EQ(saved[1].transcription.selection,
              (providers::ModelSelection{providers::ProviderId::grok, "grok-voice-transcribe-2.0"}));
}

TEST_F(TrayTest, IconIsRedrawnOnlyWhenTheStateOrTheSizeChanges) {
    install_tray_hooks(app, counting_neighbours());
    ASSERT_TRUE(install(app));
    const auto tray = app.state.try_get<Tray>();
    ASSERT_TRUE(pump_until([&] { return tray->last_menu_state.get().has_value(); }));
    fake.run_posted();
    const auto drawn = icon->images.size();
    apply_icon_state(app, TrayIconState::idle);
    EXPECT_EQ(icon->images.size(), drawn);
    apply_icon_state(app, TrayIconState::failed);
    ASSERT_EQ(icon->images.size(), drawn + 1);
    EXPECT_EQ(icon->images.back(), tray_mark::render(16, 3));
    EXPECT_EQ(icon->tooltips.back(), "Velloran Sorvane \xE2\x80\x94 the last dictation failed");
    fake.monitor_list = {tray_test_tray_monitor(2.0)};
    apply_icon_state(app, TrayIconState::failed);
    ASSERT_EQ(icon->images.size(), drawn + 2);
    EXPECT_EQ(icon->images.back().width, 32);
}

TEST_F(TrayTest, TheIconFollowsThePastedSessionBackToIdle) {
    install_tray_hooks(app, counting_neighbours());
    ASSERT_TRUE(install(app));
    shell_state->session_snapshot.set(R"({"state":"transcribing","session_id":"s1"})");
    notify_status_changed(app);
    ASSERT_TRUE(pump_until([&] { return icon->tooltips.back() == "Velloran Sorvane \xE2\x80\x94 transcribing"; }));
    auto register_ = std::make_shared<shell::delivery::DeliveryState>();
    register_->targets.mark_capturing("s1");
    register_->targets.mark_paste_sent("s1");
    app.state.manage(register_);
    notify_status_changed(app);
    EXPECT_TRUE(pump_until([&] { return icon->tooltips.back() == "Velloran Sorvane"; }));
}

TEST_F(TrayTest, RecordingKeepsTheFirstStartTime) {
    const auto tray = bare_tray(counting_neighbours());
    set_recording(app, true);
    const auto first = tray->recording_since_ms.get();
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    set_recording(app, true);
    EXPECT_EQ(tray->recording_since_ms.get(), first);
    set_recording(app, false);
    EXPECT_FALSE(tray->recording_since_ms.get());
    // The shell's worker-and-tray update is how the session reaches it.
    audio::notify_worker_and_tray(app, true, false);
    EXPECT_TRUE(tray->recording_since_ms.get());
    audio::notify_worker_and_tray(app, false, false);
    EXPECT_FALSE(tray->recording_since_ms.get());
}

TEST_F(TrayTest, AnIdleRefreshReadsNoFile) {
    const auto tray = bare_tray(counting_neighbours());
    // The first pass lists everything once.
    auto first = rt::block_on(runtime, refresh(app, std::nullopt, false));
    EXPECT_EQ(counts.microphones.load(), 1);
    EXPECT_EQ(counts.choices.load(), 1);
    EXPECT_EQ(counts.jobs.load(), 1);
    EXPECT_TRUE(tray->refresh_primed.load());
    ASSERT_EQ(first.microphones.size(), 2u);

    const auto idle = rt::block_on(runtime, refresh(app, first, false));
    EXPECT_EQ(counts.microphones.load(), 1);
    EXPECT_EQ(counts.choices.load(), 1);
    EXPECT_EQ(counts.jobs.load(), 1);
    EXPECT_EQ(counts.modes.load(), 1);
    EXPECT_EQ(idle, first);

    // Opening the menu lists microphones and choices again, but not while the microphone is busy.
    (void)rt::block_on(runtime, refresh(app, first, true));
    EXPECT_EQ(counts.microphones.load(), 2);
    EXPECT_EQ(counts.choices.load(), 2);
    recorder_active = true;
    const auto busy = rt::block_on(runtime, refresh(app, first, true));
    EXPECT_EQ(counts.microphones.load(), 2);
    EXPECT_TRUE(busy.microphone_busy);
    EXPECT_TRUE(busy.recording);
    EXPECT_EQ(busy.microphones, first.microphones);

    // A reported success of another dictation lists the jobs once more, then not again.
    shell_state->session_snapshot.set(R"({"state":"success","session_id":"s9","job_id":"j9"})");
    recorder_active = false;
    (void)rt::block_on(runtime, refresh(app, first, false));
    (void)rt::block_on(runtime, refresh(app, first, false));
    EXPECT_EQ(counts.jobs.load(), 2);
}

TEST_F(TrayTest, RefreshFillsTheSnapshotFromTheShell) {
    bare_tray(counting_neighbours());
    auto preferences = shell_state->preferences.get();
    preferences.visibility = "off";
    preferences.recording = "Ctrl+Alt+R";
    shell_state->preferences.set(preferences);
    shell_state->system.set(system::Settings{true, false, true});
    shell_state->session_snapshot.set(R"({"state":"saving"})");
    const auto state = rt::block_on(runtime, refresh(app, std::nullopt, false));
    EXPECT_FALSE(state.panel_enabled);
    EXPECT_EQ(state.recording_shortcut, "Ctrl+Alt+R");
    EXPECT_TRUE(state.start_with_windows);
    EXPECT_TRUE(state.duck);
    EXPECT_FALSE(state.sounds);
    EXPECT_TRUE(state.can_cancel);
    EXPECT_FALSE(state.recording);
    EXPECT_TRUE(state.start_stop_enabled);
    EXPECT_EQ(state.status, TrayStatus::transcribing);
}

TEST_F(TrayTest, MicrophoneListingFailuresBecomeTheNotice) {
    auto n = counting_neighbours();
    n.list_microphones = [](App&) -> base::Expected<MicrophoneListing, std::string> {
        return base::fail(std::string("Cannot list microphones."));
    };
    bare_tray(n);
    auto state = rt::block_on(runtime, refresh(app, std::nullopt, true));
    EXPECT_EQ(state.microphone_notice, "Cannot list microphones.");
    EXPECT_TRUE(state.microphones.empty());
    app.state.try_get<Tray>()->neighbours->list_microphones = [](App&) -> base::Expected<MicrophoneListing, std::string> {
        throw std::runtime_error("gone");
    };
    state = rt::block_on(runtime, refresh(app, std::nullopt, true));
    EXPECT_EQ(state.microphone_notice, "Microphone list unavailable.");
}

TEST_F(TrayTest, ASlowRecorderIsTreatedAsInactiveWithoutBeingAwaited) {
    // The recorder answers only once the test lets it, after the facts were read: it is asked on
    // a pool thread that outlives the read, so it shares the gate rather than borrow the test's.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        bool answered = false;
    };
    auto gate = std::make_shared<Gate>();
    auto n = counting_neighbours();
    n.recorder_status = [gate](App&) -> base::Expected<RecorderFacts, std::string> {
        std::unique_lock lock(gate->mutex);
        // Not for ever: a read that waited for this answer would then see it and fail.
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
        gate->answered = true;
        gate->changed.notify_all();
        return RecorderFacts{true};
    };
    n.recorder_bound = std::chrono::milliseconds(20);
    bare_tray(std::move(n));
    // Opened and answered however the test ends, so no call is left running against the fixture.
    struct Release {
        std::shared_ptr<Gate> gate;
        ~Release() {
            std::unique_lock lock(gate->mutex);
            gate->open = true;
            gate->changed.notify_all();
            gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->answered; });
        }
    } release{gate};

    const auto facts = rt::block_on(runtime, recorder_facts(app));
    EXPECT_FALSE(facts.active);
}

TEST_F(TrayTest, TheRefreshPausesWhileQuittingAndResumesAfterAnAbandonedQuit) {
    auto n = counting_neighbours();
    n.refresh_period = std::chrono::milliseconds(10);
    install_tray_hooks(app, std::move(n));
    ASSERT_TRUE(install(app));
    ASSERT_TRUE(pump_until([&] { return counts.recorder.load() > 2; }));
    shell_state->quitting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int paused = counts.recorder.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(counts.recorder.load(), paused);
    shell_state->quitting = false;
    EXPECT_TRUE(pump_until([&] { return counts.recorder.load() > paused + 2; }));
}

}  // namespace
}  // namespace shell::tray
