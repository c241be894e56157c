// The desktop preferences: the stored record and its rules, the start-up load with the older
// files, and the commands that change it against in-memory key grabs.
#include "app_support.h"
#include "fake_shortcuts.h"
#include "files_faults.h"
#include "json_records/records.h"
#include "lib/router.h"
#include "json_records/value_tree.h"
#include "shell/atomic_file.h"
#include "shell/preferences/colour.h"
#include "shell/preferences/commands.h"
#include "shell/preferences/preferences.h"
#include "shell/setup.h"
#include "shell/shortcut/mode_shortcuts.h"
#include "shell/shortcut/session.h"
#include "shell/shortcut/shortcut_text.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sstream>

namespace shell::preferences {
namespace {

namespace fs = std::filesystem;
using platform::shortcuts::Hotkey;

constexpr const char* defaults_json =
    R"({"recording":"Ctrl+Shift+F9","cancel":"Ctrl+Shift+F10","toggle":false,"paste_into":"stop",)"
    R"("preserve_clipboard":false,"private_clipboard":false,"visibility":"recording","placement":"bottom",)"
    R"("position":null,"scale":1.0,"reduced_motion":false,"completion_hold_ms":1200,"auto_dismiss":true,)"
    R"("panel_colors":null})";

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The record with one change made by `edit`, as compact JSON.
template <class Edit>
std::string defaults_with(Edit edit) {
    auto record = default_preferences();
    edit(record);
    return json_records::to_compact(record);
}

Hotkey hotkey(const char* text) { return *plugin_shortcut(text); }

TEST(PreferencesRecord, defaults_are_written_in_their_order) {
    EXPECT_EQ(json_records::to_compact(default_preferences()), defaults_json);
    EXPECT_TRUE(default_preferences().validate());
}

TEST(PreferencesRecord, reader_takes_missing_keys_from_the_defaults_and_refuses_wrong_shapes) {
    struct Case {
        const char* input;
        const char* expected;  // compact record, or the refusal
    };
    const std::string scale_two = defaults_with([](Preferences& p) { p.scale = 2.0; });
    const std::string at_10_20 = defaults_with([](Preferences& p) { p.position = std::pair{10, -20}; });
    const std::string only_recording = defaults_with([](Preferences& p) { p.recording = "Ctrl+Alt+R"; });
    const Case cases[] = {
        {"{}", defaults_json},
        {"[]", defaults_json},
        {R"({"scale":2})", scale_two.c_str()},
        {R"({"position":[10,-20]})", at_10_20.c_str()},
        {R"(["Ctrl+Alt+R"])", only_recording.c_str()},
        {R"({"position":null,"panel_colors":null})", defaults_json},
        {R"({"scale":"2"})", R"(invalid type: string "2", expected f64)"},
        {R"({"completion_hold_ms":1500.0})", "invalid type: floating point `1500.0`, expected u64"},
        {R"({"completion_hold_ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"position":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
        {R"({"position":[1]})", "invalid length 1, expected an array of length 2"},
        {R"({"position":[2147483648,0]})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"position":{"x":1,"y":2}})", "invalid type: map, expected an array of length 2"},
        {R"({"panel_colors":{"background":"#000000"}})", "missing field `wave`"},
        {R"({"toggle":null})", "invalid type: null, expected a boolean"},
        {R"([null])", "invalid type: null, expected a string"},
        {R"(["Ctrl+Shift+F9","Ctrl+Shift+F10",false,"stop",false,false,"recording","bottom",null,1.0,false,1200,true,null,0])",
         "invalid length 15, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto tree = json_records::read_bytes<nlohmann::json>(c.input);
        ASSERT_TRUE(tree) << c.input;
        auto read = json_records::read_value<Preferences>(*tree);
        EXPECT_EQ(read ? json_records::to_compact(*read) : read.error().message, c.expected) << c.input;
    }
    // An undeclared key is refused, naming the fourteen keys.
    auto tree = json_records::read_bytes<nlohmann::json>(R"({"compact":true})");
    auto refused = json_records::read_value<Preferences>(*tree);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("unknown field `compact`, expected one of `recording`"))
        << refused.error().message;
}

TEST(PreferencesRecord, validation_names_the_first_broken_rule) {
    struct Case {
        const char* name;
        void (*edit)(Preferences&);
        std::string_view expected;  // empty: valid
    };
    const Case cases[] = {
        {"defaults", [](Preferences&) {}, ""},
        {"paste_into", [](Preferences& p) { p.paste_into = "Stop"; }, invalid_preferences_message},
        {"recording text", [](Preferences& p) { p.recording = "F9"; }, need_modifier_message},
        {"cancel text", [](Preferences& p) { p.cancel = "Ctrl+Shift+F12"; }, wrong_key_message},
        {"same key set", [](Preferences& p) { p.cancel = "shift+ctrl+f9"; }, invalid_preferences_message},
        {"placement", [](Preferences& p) { p.placement = "left"; }, invalid_preferences_message},
        {"visibility", [](Preferences& p) { p.visibility = "never"; }, invalid_preferences_message},
        {"scale below", [](Preferences& p) { p.scale = 0.74; }, invalid_preferences_message},
        {"scale lowest", [](Preferences& p) { p.scale = 0.75; }, ""},
        {"scale highest", [](Preferences& p) { p.scale = 2.5; }, ""},
        {"scale above", [](Preferences& p) { p.scale = 3; }, invalid_preferences_message},
        {"scale NaN", [](Preferences& p) { p.scale = std::nan(""); }, invalid_preferences_message},
        {"hold 299", [](Preferences& p) { p.completion_hold_ms = 299; }, invalid_preferences_message},
        {"hold 300", [](Preferences& p) { p.completion_hold_ms = 300; }, ""},
        {"hold 60000", [](Preferences& p) { p.completion_hold_ms = 60000; }, ""},
        {"hold 60001", [](Preferences& p) { p.completion_hold_ms = 60001; }, invalid_preferences_message},
        {"hold u64 max", [](Preferences& p) { p.completion_hold_ms = UINT64_MAX; }, invalid_preferences_message},
        {"short colour", [](Preferences& p) { p.panel_colors = PanelColors{"#fff", "#000000"}; }, invalid_preferences_message},
        {"mixed case colour", [](Preferences& p) { p.panel_colors = PanelColors{"#0A0b0C", "#000000"}; }, ""},
        {"wave colour", [](Preferences& p) { p.panel_colors = PanelColors{"#000000", "#00000g"}; }, invalid_preferences_message},
    };
    for (const auto& c : cases) {
        auto record = default_preferences();
        c.edit(record);
        const auto valid = record.validate();
        EXPECT_EQ(valid ? std::string() : valid.error(), c.expected) << c.name;
    }
}

TEST(PreferencesRecord, colour_rules_of_the_panel_and_the_theme) {
    struct Case {
        const char* text;
        bool panel;
        bool theme;
    };
    const Case cases[] = {
        {"#0A0b0C", true, true}, {"#fff", false, true},     {"#1234", false, true},  {"#12345", false, false},
        {"#12345678", false, true}, {"#1234567", false, false}, {"000000", false, false}, {"#00000g", false, false},
        {"", false, false},       {"#", false, false},       {" #000000", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_panel_colour(c.text), c.panel) << c.text;
        EXPECT_EQ(is_theme_colour(c.text), c.theme) << c.text;
        // The theme's rule and the window colour's parser agree.
        EXPECT_EQ(parse_hex_colour(c.text).has_value(), c.theme) << c.text;
    }
}

// ---- start-up load -----------------------------------------------------------------------

TEST(PreferencesLoad, reads_the_stored_file_or_carries_the_older_files_over) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // shell-preferences.json
        std::optional<std::string> shortcuts;
        std::optional<std::string> overlay;
        std::string expected;  // compact record or the error
        bool set_aside = false;
    };
    const auto with = [](auto edit) { return defaults_with(edit); };
    const Case cases[] = {
        {"no files", {}, {}, {}, defaults_json},
        {"empty object", "{}", {}, {}, defaults_json},
        {"scale as integer", R"({"scale": 2})", {}, {}, with([](Preferences& p) { p.scale = 2.0; })},
        {"compact true with a scale", R"({"compact": true, "scale": 2.0})", {}, {}, with([](Preferences& p) { p.scale = 2.0; })},
        {"compact true", R"({"compact": true})", {}, {}, defaults_json},
        {"compact false", R"({"compact": false})", {}, {}, with([](Preferences& p) { p.scale = 1.2; })},
        {"overlay_enabled false", R"({"overlay_enabled": false})", {}, {}, with([](Preferences& p) { p.visibility = "off"; })},
        {"overlay_enabled text", R"({"overlay_enabled": "no"})", {}, {}, defaults_json},
        {"overlay_enabled with visibility", R"({"overlay_enabled": false, "visibility": "always"})", {}, {},
         with([](Preferences& p) { p.visibility = "always"; })},
        {"stored file wins over older ones", "{}", R"({"Recording":"Ctrl+Alt+R"})", "{}", defaults_json},
        // A bad stored file is kept aside and the start goes on with the defaults.
        {"unknown key", R"({"colour": 1})", {}, {}, defaults_json, true},
        {"scale out of range", R"({"scale": 3})", {}, {}, defaults_json, true},
        {"same keys", R"({"recording":"Ctrl+Shift+F9","cancel":"shift+ctrl+f9"})", {}, {}, defaults_json, true},
        {"empty file", "", {}, {}, defaults_json, true},
        {"null", "null", {}, {}, defaults_json, true},
        {"not JSON", "{\"scale\":", {}, {}, defaults_json, true},
        {"older shortcuts", {}, R"({"Recording":"Ctrl+Alt+R","Cancel":"Ctrl+Alt+C","Mode":"Toggle"})", {},
         with([](Preferences& p) {
             p.recording = "Ctrl+Alt+R";
             p.cancel = "Ctrl+Alt+C";
             p.toggle = true;
         })},
        {"mode compared exactly", {}, R"({"Mode":"toggle"})", {}, defaults_json},
        {"older overlay empty", {}, {}, "{}", with([](Preferences& p) {
             p.scale = 1.2;
             p.completion_hold_ms = 1800;
         })},
        {"older overlay full", {}, {},
         R"({"Enabled":false,"Size":"Compact","Motion":"Reduced","Placement":"TopCenter","CompletionHoldMs":5000,)"
         R"("AutoDismissCompleted":false})",
         with([](Preferences& p) {
             p.visibility = "off";
             p.reduced_motion = true;
             p.placement = "top";
             p.completion_hold_ms = 5000;
             p.auto_dismiss = false;
         })},
        {"older overlay hold negative", {}, {}, R"({"CompletionHoldMs":-5,"AutoDismissCompleted":"no"})",
         with([](Preferences& p) {
             p.scale = 1.2;
             p.completion_hold_ms = 1800;
         })},
        {"older overlay hold as text", {}, {}, R"({"CompletionHoldMs":"5000"})", with([](Preferences& p) {
             p.scale = 1.2;
             p.completion_hold_ms = 1800;
         })},
        {"older files not JSON", {}, "Recording=Ctrl+Alt+R", "[", defaults_json},
        {"older overlay not an object", {}, {}, "[1]", defaults_json},
        // A carried-over record that breaks a rule falls back to the defaults; the files stay.
        {"older overlay hold too short", {}, {}, R"({"CompletionHoldMs":100})", defaults_json},
        {"older shortcut refused", {}, R"({"Recording":"F9"})", {}, defaults_json},
    };
    for (const auto& c : cases) {
        platform::testing::ScratchDir root;
        const auto state = root.path() / "State";
        fs::create_directories(state);
        if (c.stored) write_text(state / "shell-preferences.json", *c.stored);
        if (c.shortcuts) write_text(state / "shortcuts.json", *c.shortcuts);
        if (c.overlay) write_text(state / "overlay.json", *c.overlay);
        std::vector<std::string> logged;
        const auto loaded = load_preferences(root.path(), [&](std::string_view line) { logged.emplace_back(line); });
        EXPECT_EQ(loaded ? json_records::to_compact(*loaded) : loaded.error(), c.expected) << c.name;
        EXPECT_EQ(fs::exists(state / "shell-preferences.json.corrupt"), c.set_aside) << c.name;
        if (c.set_aside) {
            EXPECT_FALSE(fs::exists(state / "shell-preferences.json")) << c.name;
            EXPECT_EQ(read_text(state / "shell-preferences.json.corrupt"), *c.stored) << c.name;
            EXPECT_EQ(logged.size(), 1u) << c.name;
        }
        // The older files are only read.
        if (c.shortcuts) {
            EXPECT_EQ(read_text(state / "shortcuts.json"), *c.shortcuts) << c.name;
        }
        if (c.overlay) {
            EXPECT_EQ(read_text(state / "overlay.json"), *c.overlay) << c.name;
        }
    }
}

TEST(PreferencesLoad, an_earlier_corrupt_copy_is_never_replaced) {
    platform::testing::ScratchDir root;
    const auto state = root.path() / "State";
    write_text(state / "shell-preferences.json.corrupt", "first");
    write_text(state / "shell-preferences.json", "second");
    ASSERT_TRUE(load_preferences(root.path()));
    EXPECT_EQ(read_text(state / "shell-preferences.json.corrupt"), "first");
    std::size_t asides = 0;
    for (const auto& entry : fs::directory_iterator(state))
        if (entry.path().filename().string().ends_with(".corrupt")) ++asides;
    EXPECT_EQ(asides, 2u);
}

TEST(PreferencesLoad, a_file_that_cannot_be_read_still_stops_the_start) {
    platform::testing::ScratchDir root;
    // A folder in the file's place: it exists, and reading it fails.
    fs::create_directories(root.path() / "State" / "shell-preferences.json");
    const auto loaded = load_preferences(root.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), cannot_read_preferences_message);
    EXPECT_TRUE(fs::is_directory(root.path() / "State" / "shell-preferences.json"));
}

// ---- commands against in-memory grabs ----------------------------------------------------

class PreferenceCommands : public ::testing::Test, protected testing::AppFixture {
protected:
    PreferenceCommands() {
        shell = register_shell();
        fs::create_directories(root.path() / "State");
        fake.create_window({.label = "main"});
        fake.create_window({.label = "overlay"});
        PreferenceServices services;
        services.shortcuts = [this](App&) -> base::Expected<platform::shortcuts::GlobalShortcuts*, std::string> {
            return grabs.get();
        };
        services.capture_active = [this](App&) -> base::Expected<bool, std::string> { return capturing.load(); };
        services.set_hook_shortcuts = [this](App&, const Preferences& record) { hook_given.push_back(record.recording); };
        install_preferences(
            app, std::move(services), [this](const fs::path& target, std::string_view bytes) { return write_file(target, bytes); },
            [this](std::function<void()> work) { run_later(std::move(work)); });
        register_preferences_commands(app.commands);
        reset_grabs();
    }
    // What the setup registered for the defaults.
    void reset_grabs() {
        grabs = std::make_unique<platform::testing::FakeGlobalShortcuts>();
        (void)grabs->register_hotkey(hotkey("Ctrl+Shift+F9"));
        (void)grabs->register_hotkey(hotkey("Ctrl+Shift+F10"));
    }
    ~PreferenceCommands() override {
        release_pool();
        preferences_state(app)->writer.settle();
    }

    // The blocking pool as the writer sees it: while blocked, the writes of the record in memory
    // wait until release_pool hands them to a thread of their own.
    void run_later(std::function<void()> work) {
        {
            std::lock_guard lock(pool_mutex);
            if (pool_blocked) {
                held_work.push_back(std::move(work));
                return;
            }
        }
        asio::post(rt::blocking_pool(), std::move(work));
    }
    void block_pool() {
        std::lock_guard lock(pool_mutex);
        pool_blocked = true;
    }
    // Runs the held work on a new thread, then `after`.
    void release_pool(std::function<void()> after = {}) {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(pool_mutex);
            pool_blocked = false;
            work.swap(held_work);
        }
        if (released.joinable()) released.join();
        const bool wait = !after;
        released = std::thread([work = std::move(work), after = std::move(after)] {
            for (const auto& run : work) run();
            if (after) after();
        });
        if (wait) released.join();
    }

    base::IoResult<void> write_file(const fs::path& target, std::string_view bytes) {
        ++writes;
        // Once: the hook is taken out before it runs, so it may ask for more writes.
        if (auto hook = std::exchange(during_write, nullptr)) hook();
        if (refuse_writes) return base::fail(std::make_error_code(std::errc::read_only_file_system));
        return write_file_atomic(target, bytes);
    }

    platform::testing::CapturedReply save(const std::string& record) {
        return invoke("main", testing::main_page, "preferences_save", R"({"preferences":)" + record + "}");
    }
    fs::path file() const { return root.path() / "State" / "shell-preferences.json"; }
    std::vector<std::string> overlay_events(std::string_view name) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : fake.window("overlay")->emitted)
            if (event == name) out.push_back(payload);
        return out;
    }

    std::shared_ptr<Shell> shell;
    std::unique_ptr<platform::testing::FakeGlobalShortcuts> grabs;
    std::atomic<bool> capturing{false};
    std::vector<std::string> hook_given;
    std::atomic<int> writes{0};
    std::atomic<bool> refuse_writes{false};
    std::function<void()> during_write;
    std::mutex pool_mutex;
    bool pool_blocked = false;
    std::vector<std::function<void()>> held_work;
    std::thread released;
};

TEST_F(PreferenceCommands, get_answers_the_stored_record) {
    auto stored = default_preferences();
    stored.position = std::pair{3, 4};
    shell->preferences.set(stored);
    const auto reply = invoke("main", testing::main_page, "preferences_get");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, json_records::to_compact(stored));
    EXPECT_EQ(invoke("main", testing::overlay_page, "preferences_get").text, "Untrusted document.");
}

TEST_F(PreferenceCommands, a_new_shortcut_is_grabbed_written_and_the_old_one_released) {
    const auto reply = save(R"({"recording":"Ctrl+Alt+R","scale":1.5})");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_TRUE(grabs->is_registered(hotkey("Ctrl+Alt+R")));
    EXPECT_FALSE(grabs->is_registered(hotkey("Ctrl+Shift+F9")));
    EXPECT_TRUE(grabs->is_registered(hotkey("Ctrl+Shift+F10")));
    const auto expected = defaults_with([](Preferences& p) {
        p.recording = "Ctrl+Alt+R";
        p.scale = 1.5;
    });
    EXPECT_EQ(read_text(file()), expected);
    EXPECT_EQ(json_records::to_compact(shell->preferences.get()), expected);
    EXPECT_EQ(hook_given, std::vector<std::string>{"Ctrl+Alt+R"});
    EXPECT_EQ(overlay_events("tamble-preferences"), std::vector<std::string>{expected});
    // The shortcut road now reads the stored record.
    EXPECT_EQ(shortcut_services(app)->preferences().recording, "Ctrl+Alt+R");
}

TEST_F(PreferenceCommands, a_failed_step_leaves_grabs_file_and_memory_as_they_were) {
    write_text(file(), defaults_json);
    auto stored = default_preferences();
    shell->mode_shortcuts.set({ModeBinding{hotkey("Ctrl+Alt+M"), "mode-a"}});
    struct Case {
        const char* name;
        std::string record;
        std::function<void()> arrange;
        std::string_view expected;
    };
    const Case cases[] = {
        {"a grab another program holds", R"({"recording":"Ctrl+Alt+R","cancel":"Ctrl+Alt+Q"})",
         [this] { grabs->take_elsewhere(hotkey("Ctrl+Alt+Q")); }, shortcut_in_use_message},
        {"a State folder that refuses the write", R"({"recording":"Ctrl+Alt+R"})", [this] { refuse_writes = true; },
         not_saved_message},
        {"a full disk", R"({"recording":"Ctrl+Alt+R"})",
         [] { platform::files::testing::fail_writes_after(0, std::make_error_code(std::errc::no_space_on_device)); },
         not_saved_message},
        {"a running capture", R"({"recording":"Ctrl+Alt+R"})", [this] { capturing = true; }, finish_recording_message},
        {"a pending start", R"({"recording":"Ctrl+Alt+R"})", [this] { shell->pending_session_id.set("s"); },
         finish_recording_message},
        {"a mode's shortcut", R"({"recording":"Ctrl+Alt+M"})", [] {}, mode_shortcut_message},
        {"an invalid record", R"({"recording":"Ctrl+Alt+R","cancel":"Alt+Ctrl+R"})", [] {},
         invalid_preferences_message},
        {"a modifier-only chord a mode starts with", R"({"recording":"Win+Ctrl"})",
         [this] { shell->mode_shortcuts.set({ModeBinding{hotkey("Win+Ctrl+M"), "mode-b"}}); },
         mode_shortcuts::overlap_message},
    };
    for (const auto& c : cases) {
        reset_grabs();
        refuse_writes = false;
        capturing = false;
        shell->pending_session_id.set(std::nullopt);
        shell->mode_shortcuts.set({ModeBinding{hotkey("Ctrl+Alt+M"), "mode-a"}});
        c.arrange();
        const auto before = grabs->registered();
        const auto reply = save(c.record);
        platform::files::testing::stop_failing_writes();
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.text, c.expected) << c.name;
        EXPECT_EQ(grabs->registered(), before) << c.name;
        EXPECT_EQ(read_text(file()), defaults_json) << c.name;
        EXPECT_EQ(shell->preferences.get(), stored) << c.name;
        for (const auto& entry : fs::directory_iterator(root.path() / "State"))
            EXPECT_FALSE(entry.path().extension() == ".tmp") << c.name << ": " << entry.path();
    }
    EXPECT_TRUE(hook_given.empty());
    EXPECT_TRUE(overlay_events("tamble-preferences").empty());
}

TEST_F(PreferenceCommands, a_change_of_layout_alone_goes_on_while_recording) {
    capturing = true;
    shell->pending_session_id.set("s");
    const auto reply = save(R"({"scale":2.0})");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(shell->preferences.get().scale, 2.0);
    // Nothing was grabbed or released, and the observer was not told.
    EXPECT_EQ(grabs->registered(), (std::vector<Hotkey>{hotkey("Ctrl+Shift+F9"), hotkey("Ctrl+Shift+F10")}));
    EXPECT_TRUE(hook_given.empty());
    // A change of case is a change of the shortcut.
    EXPECT_EQ(save(R"({"recording":"ctrl+shift+f9"})").text, finish_recording_message);
}

TEST_F(PreferenceCommands, a_save_keeps_the_stored_position_or_takes_the_panels) {
    fake.window("overlay")->has_outer = true;
    fake.window("overlay")->outer = {40, 50, 300, 80};
    ASSERT_TRUE(save("{}").ok);
    EXPECT_EQ(shell->preferences.get().position, (std::pair{40, 50}));
    fake.window("overlay")->outer = {70, 80, 300, 80};
    ASSERT_TRUE(save(R"({"reduced_motion":true})").ok);
    EXPECT_EQ(shell->preferences.get().position, (std::pair{40, 50}));
    ASSERT_TRUE(save(R"({"position":[1,2]})").ok);
    EXPECT_EQ(shell->preferences.get().position, (std::pair{1, 2}));
}

TEST_F(PreferenceCommands, a_panel_move_during_a_save_keeps_both_changes) {
    auto stored = default_preferences();
    stored.placement = "remembered";
    stored.position = std::pair{10, 10};
    shell->preferences.set(stored);
    // The panel moves while the save's own write is under way; the move's write waits behind it.
    during_write = [this] { remember_panel_position(app, 200, 300); };
    const auto reply = save(R"({"placement":"remembered","scale":1.25})");
    ASSERT_TRUE(reply.ok) << reply.text;
    preferences_state(app)->writer.settle();
    const auto expected = [] {
        auto p = default_preferences();
        p.placement = "remembered";
        p.scale = 1.25;
        p.position = std::pair{200, 300};
        return json_records::to_compact(p);
    }();
    EXPECT_EQ(json_records::to_compact(shell->preferences.get()), expected);
    EXPECT_EQ(read_text(file()), expected);
}

TEST_F(PreferenceCommands, a_change_written_while_a_drag_waits_for_the_pool_survives_a_restart) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void(Preferences&)> expected;
    };
    const Case cases[] = {
        {"a new shortcut saved",
         [this] {
             const auto reply = save(R"({"recording":"Ctrl+Alt+R","placement":"remembered"})");
             EXPECT_TRUE(reply.ok) << reply.text;
         },
         [](Preferences& p) { p.recording = "Ctrl+Alt+R"; }},
        {"the panel switched off",
         [this] {
             const auto toggled = rt::block_on(runtime, toggle_panel_visibility(app));
             EXPECT_TRUE(toggled) << (toggled ? "" : toggled.error());
         },
         [](Preferences& p) { p.visibility = "off"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = default_preferences();
        stored.placement = "remembered";
        stored.position = std::pair{10, 10};
        shell->preferences.set(stored);
        reset_grabs();
        // A drag just before the change: its write waits behind a busy pool.
        block_pool();
        remember_panel_position(app, 200, 300);
        // The pool frees up the moment the change's own write is done, while the executors are
        // still busy, so the drag's write may run before the change is stored.
        during_write = [this] {
            auto executors_free = std::make_shared<std::promise<void>>();
            const auto busy = executors_free->get_future().share();
            for (int i = 0; i < 2; ++i) asio::post(runtime.context(), [busy] { busy.wait(); });
            release_pool([executors_free] { executors_free->set_value(); });
        };
        c.change();
        if (released.joinable()) released.join();
        preferences_state(app)->writer.settle();

        auto expected = stored;
        c.expected(expected);
        expected.position = std::pair{200, 300};
        EXPECT_EQ(json_records::to_compact(shell->preferences.get()), json_records::to_compact(expected));
        const auto restarted = load_preferences(root.path());
        ASSERT_TRUE(restarted) << restarted.error();
        EXPECT_EQ(json_records::to_compact(*restarted), json_records::to_compact(expected));
    }
}

TEST_F(PreferenceCommands, panel_moves_reach_the_file_only_for_the_remembered_placement) {
    remember_panel_position(app, 5, 6);
    preferences_state(app)->writer.settle();
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(shell->preferences.get().position, std::nullopt);

    shell->preferences.with([](Preferences& p) { p.placement = "remembered"; });
    for (int i = 0; i < 50; ++i) remember_panel_position(app, i, i + 1);
    preferences_state(app)->writer.settle();
    EXPECT_EQ(shell->preferences.get().position, (std::pair{49, 50}));
    const auto written = json_records::read_bytes<Preferences>(read_text(file()));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->position, (std::pair{49, 50}));
}

TEST_F(PreferenceCommands, a_second_save_finds_the_permit_taken) {
    auto permit = shell->maintenance.try_lock();
    ASSERT_TRUE(permit);
    EXPECT_EQ(save("{}").text, maintenance_busy_message);
    EXPECT_EQ(writes.load(), 0);
}

TEST_F(PreferenceCommands, the_panel_switch_turns_off_and_back_to_recording) {
    shell->preferences.with([](Preferences& p) { p.visibility = "always"; });
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        auto toggled = rt::block_on(runtime, toggle_panel_visibility(app));
        ASSERT_TRUE(toggled) << toggled.error();
        seen.push_back(shell->preferences.get().visibility);
        EXPECT_EQ(json_records::read_bytes<Preferences>(read_text(file()))->visibility, seen.back());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"off", "recording"}));
    refuse_writes = true;
    auto refused = rt::block_on(runtime, toggle_panel_visibility(app));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), not_saved_message);
    EXPECT_EQ(shell->preferences.get().visibility, "recording");
}

TEST_F(PreferenceCommands, a_theme_is_checked_kept_and_sent_to_the_panel) {
    const std::string colours = R"("bg":"#000","border":"#111","text":"#222","text_muted":"#333","accent":"#444",)"
                                R"("accent_text":"#555","surface":"#666","danger":"#777")";
    struct Case {
        std::string theme;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"kind":"sepia",)" + colours + "}", std::string(invalid_theme_message)},
        {R"({"kind":"dark",)" + colours + R"(,"window":"#12345"})", std::string(invalid_theme_colour_message)},
        {R"({"kind":"dark",)" + colours + R"(,"window":""})", std::string(invalid_theme_colour_message)},
        {R"({"kind":"dark","bg":"","border":"#111","text":"#222","text_muted":"#333","accent":"#444",)"
         R"("accent_text":"#555","surface":"#666","danger":"#777"})",
         std::string(invalid_theme_colour_message)},
        {R"({"kind":"dark",)" + colours + R"(,"window":"#1234"})", "null"},
        {R"({"kind":"light",)" + colours + "}", "null"},
    };
    for (const auto& c : cases) {
        const auto reply = invoke("main", testing::main_page, "preferences_theme", R"({"theme":)" + c.theme + "}");
        EXPECT_EQ(reply.text, c.expected) << c.theme;
    }
    ASSERT_TRUE(shell->theme.get());
    EXPECT_EQ(shell->theme.get()->kind, "light");
    EXPECT_EQ(overlay_events("tamble-theme").size(), 2u);
    EXPECT_EQ(overlay_events("tamble-theme").back(), R"({"kind":"light",)" + colours + "}");
}

TEST(PreferencesRegistry, any_shortcut_registered_compares_modifiers_and_key) {
    Locked<std::vector<ModeBinding>> registry;
    EXPECT_FALSE(any_shortcut_registered({}, registry));
    registry.set({ModeBinding{hotkey("Ctrl+Alt+M"), "a"}});
    EXPECT_TRUE(any_shortcut_registered({hotkey("Ctrl+Shift+F9"), hotkey("alt+ctrl+m")}, registry));
    EXPECT_FALSE(any_shortcut_registered({hotkey("Ctrl+Shift+M")}, registry));
}

}  // namespace
}  // namespace shell::preferences

namespace shell::preferences {
namespace {

class PreferencesAtSetup : public ::testing::Test, protected testing::AppFixture {
protected:
    PreferencesAtSetup() {
        fs::create_directories(root / "Data");
        install_preferences(app, {});
    }
    base::Expected<void, std::string> run_setup() {
        return setup(app, SetupInputs{capture_without_recorder(root / "Data" / "native-recordings"), root / "Data",
                                      root.path(), http::Router::answering([](http::Request) -> rt::Task<http::Response> {
                                          co_return http::Response::with_status(200);
                                      }),
                                      LaunchFlags{}});
    }
};

TEST_F(PreferencesAtSetup, the_shell_starts_with_the_stored_record) {
    write_text(root / "State" / "shell-preferences.json", R"({"scale":2,"recording":"Ctrl+Alt+R"})");
    ASSERT_TRUE(run_setup());
    const auto stored = app.state.try_get<Shell>()->preferences.get();
    EXPECT_EQ(stored.scale, 2.0);
    EXPECT_EQ(stored.recording, "Ctrl+Alt+R");
    EXPECT_EQ(shortcut_services(app)->preferences().recording, "Ctrl+Alt+R");
}

TEST_F(PreferencesAtSetup, a_damaged_file_is_set_aside_logged_and_the_start_goes_on) {
    write_text(root / "State" / "shell-preferences.json", R"({"scale":)");
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(app.state.try_get<Shell>()->preferences.get(), default_preferences());
    EXPECT_TRUE(fs::exists(root / "State" / "shell-preferences.json.corrupt"));
    EXPECT_NE(read_text(root / "State" / "startup.log").find("desktop preferences set aside as .corrupt"),
              std::string::npos);
}

TEST_F(PreferencesAtSetup, a_file_that_cannot_be_read_stops_the_start) {
    fs::create_directories(root / "State" / "shell-preferences.json");
    const auto done = run_setup();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), cannot_read_preferences_message);
    EXPECT_FALSE(app.state.try_get<Shell>());
}

}  // namespace
}  // namespace shell::preferences
