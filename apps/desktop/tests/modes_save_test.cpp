// modes_save through the command layer: the mode store's revision-checked save and the mode
// shortcuts kept in step with it, rolled back on every failure.
#include "shell/modes/modes.h"

#include "cleanup/modes/store.h"
#include "fake_shortcuts.h"
#include "json_records/records.h"
#include "scratch_dir.h"
#include "shell/commands.h"
#include "shell/shortcut/mode_shortcuts.h"
#include "shell/shortcut/shortcut_text.h"
#include "shortcut_support.h"

#include <gtest/gtest.h>

namespace shell::modes {
namespace {

using cleanup::modes::ModeSettings;
using platform::shortcuts::Hotkey;
namespace store = cleanup::modes::store;

Hotkey hotkey(const char* text) { return *preferences::plugin_shortcut(text); }

class ModesSave : public ::testing::Test, public testing::ShortcutFixture {
protected:
    platform::testing::ScratchDir data{"sorvane-modes-save"};
    platform::testing::FakeGlobalShortcuts facility;
    std::shared_ptr<store::ModeStore> mode_store = std::make_shared<store::ModeStore>();
    bool capturing = false;
    bool store_fails = false;

    ModesSave() {
        mode_store->root = data.path();
        store::fill_standins(mode_store->neighbours);
        ModeServices services;
        services.store = [this]() -> rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> {
            if (store_fails)
                co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed, "Mode store is closed.", true));
            co_return mode_store;
        };
        services.shortcuts = [this](App&) -> base::Expected<platform::shortcuts::GlobalShortcuts*, std::string> {
            return &facility;
        };
        install_mode_services(app, std::move(services));
        this->services->capture_active = [this](App&) { return capturing; };
        commands::register_commands(app);
    }

    ModeSettings stored_settings() { return *rt::block_on(runtime, store::shared_settings(*mode_store)); }

    // The stored settings with these shortcuts on the first profiles, in order.
    ModeSettings with_shortcuts(std::vector<std::optional<std::string>> shortcuts) {
        auto settings = stored_settings();
        for (std::size_t i = 0; i < shortcuts.size(); ++i) settings.profiles[i].shortcut = shortcuts[i];
        return settings;
    }

    platform::testing::CapturedReply save(const ModeSettings& settings, const char* page = testing::main_page) {
        return invoke("main", page, "modes_save", R"({"settings":)" + json_records::to_compact(settings) + "}");
    }

    bool saved_file() const { return std::filesystem::exists(mode_store->settings_path()); }
};

TEST_F(ModesSave, a_save_registers_the_new_shortcuts_and_answers_the_new_revisions) {
    auto settings = with_shortcuts({std::nullopt, "Ctrl+Alt+S"});
    settings.profiles[1].name = "Polish";
    const auto reply = save(settings);
    ASSERT_TRUE(reply.ok) << reply.text;
    auto answered = json_records::read_text<ModeSettings>(reply.text);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->revision, 2u);
    EXPECT_EQ(answered->profiles[0].revision, 1u);
    EXPECT_EQ(answered->profiles[1].revision, 2u);
    EXPECT_EQ(stored_settings(), *answered);
    EXPECT_EQ(facility.registered(), std::vector<Hotkey>{hotkey("Ctrl+Alt+S")});
    EXPECT_EQ(shell->mode_shortcuts.get(), (std::vector<ModeBinding>{{hotkey("Ctrl+Alt+S"), "super"}}));

    // Moving the shortcut to another mode keeps its grab; removing it lets it go after the write.
    auto moved = with_shortcuts({"Ctrl+Alt+S", std::nullopt});
    ASSERT_TRUE(save(moved).ok);
    EXPECT_EQ(shell->mode_shortcuts.get(), (std::vector<ModeBinding>{{hotkey("Ctrl+Alt+S"), "regular"}}));
    ASSERT_TRUE(save(with_shortcuts({std::nullopt})).ok);
    EXPECT_TRUE(facility.registered().empty());
    EXPECT_TRUE(shell->mode_shortcuts.get().empty());
}

TEST_F(ModesSave, refusals_leave_the_file_the_grabs_and_the_registry_as_they_were) {
    ASSERT_TRUE(save(with_shortcuts({"Ctrl+Alt+J"})).ok);
    const auto before_file = platform::testing::file_content(mode_store->settings_path());
    const std::vector<Hotkey> before_grabs{hotkey("Ctrl+Alt+J")};
    facility.take_elsewhere(hotkey("Ctrl+Alt+M"));

    struct Case {
        std::string name;
        std::function<ModeSettings()> settings;
        std::string message;
        std::function<void()> arrange = [] {};
    };
    const std::vector<Case> cases = {
        {"two modes alike", [&] { return with_shortcuts({"Ctrl+Alt+J", "Alt+Ctrl+J"}); },
         std::string(mode_shortcuts::not_distinct_message)},
        {"the second new shortcut taken elsewhere", [&] { return with_shortcuts({"Ctrl+Alt+J", "Ctrl+Alt+K", "Ctrl+Alt+M"}); },
         std::string(mode_shortcuts::taken_message)},
        {"stale revision after the registration",
         [&] {
             auto s = with_shortcuts({"Ctrl+Alt+J", "Ctrl+Alt+K"});
             s.revision -= 1;
             return s;
         },
         std::string(store::stale_settings_message)},
        {"a profile refused by validation", [&] {
             auto s = with_shortcuts({"Ctrl+Alt+J", "Ctrl+Alt+K"});
             s.profiles[1].instructions = "";
             return s;
         },
         std::string(store::super_command_message)},
        {"a changed shortcut during a recording", [&] { return with_shortcuts({"Ctrl+Alt+J", "Ctrl+Alt+K"}); },
         std::string(mode_shortcuts::finish_recording_message), [&] { capturing = true; }},
        {"the mode store cannot be opened", [&] { return with_shortcuts({"Ctrl+Alt+J", "Ctrl+Alt+K"}); },
         "Mode store is closed.", [&] { store_fails = true; }},
    };
    for (const auto& c : cases) {
        capturing = false;
        store_fails = false;
        c.arrange();
        const auto reply = save(c.settings());
        ASSERT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.text, c.message) << c.name;
        EXPECT_EQ(platform::testing::file_content(mode_store->settings_path()), before_file) << c.name;
        EXPECT_EQ(facility.registered(), before_grabs) << c.name;
        EXPECT_EQ(shell->mode_shortcuts.get(), (std::vector<ModeBinding>{{hotkey("Ctrl+Alt+J"), "regular"}})) << c.name;
    }
}

TEST_F(ModesSave, unchanged_shortcuts_save_during_a_recording) {
    ASSERT_TRUE(save(with_shortcuts({"Ctrl+Alt+J"})).ok);
    capturing = true;
    auto renamed = with_shortcuts({"Ctrl+Alt+J"});
    renamed.profiles[2].name = "Edit";
    const auto reply = save(renamed);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(stored_settings().profiles[2].name, "Edit");
}

TEST_F(ModesSave, is_refused_while_maintenance_runs_and_from_other_pages) {
    auto held = shell->maintenance.try_lock();
    ASSERT_TRUE(held);
    auto reply = save(stored_settings());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Settings maintenance is busy.");
    held->unlock();
    EXPECT_EQ(save(stored_settings(), testing::overlay_page).text, "Untrusted document.");
    EXPECT_FALSE(saved_file());
}

TEST_F(ModesSave, settings_that_are_not_mode_settings_are_refused_before_anything_runs) {
    const auto reply = invoke("main", testing::main_page, "modes_save", R"({"settings":{"revision":1}})");
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(saved_file());
}

// The setup step's registration: after the read, from the main loop; a failed read says nothing.
TEST_F(ModesSave, setup_registers_the_saved_shortcuts_once_the_read_ends) {
    std::vector<std::string> dialogs;
    app.show_dialog = [&](std::string_view caption, std::string_view text) {
        dialogs.push_back(std::string(caption) + ": " + std::string(text));
    };
    const auto facility_of = [this](App&) -> base::Expected<platform::shortcuts::GlobalShortcuts*, std::string> {
        return &facility;
    };
    auto loaded = std::make_shared<std::promise<void>>();
    start_mode_shortcuts(
        app,
        [loaded]() -> rt::Task<base::Expected<std::vector<ModeShortcutSetting>, std::string>> {
            loaded->set_value();
            co_return std::vector<ModeShortcutSetting>{{"super", "Ctrl+Alt+S"}};
        },
        facility_of);
    loaded->get_future().wait();
    for (int i = 0; i < 200 && shell->mode_shortcuts.get().empty(); ++i) {
        fake.run_posted();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(shell->mode_shortcuts.get(), (std::vector<ModeBinding>{{hotkey("Ctrl+Alt+S"), "super"}}));

    auto failed = std::make_shared<std::promise<void>>();
    start_mode_shortcuts(
        app,
        [failed]() -> rt::Task<base::Expected<std::vector<ModeShortcutSetting>, std::string>> {
            failed->set_value();
            co_return base::fail(std::string("Mode storage is unavailable."));
        },
        facility_of);
    failed->get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake.run_posted();
    EXPECT_TRUE(dialogs.empty());
}

}  // namespace
}  // namespace shell::modes
