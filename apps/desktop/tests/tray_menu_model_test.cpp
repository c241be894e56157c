#include "shell/tray/menu_model.h"

#include "vocabulary/records.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace shell::tray {
namespace {

using nlohmann::json;

const TrayRow* menu_test_row_with_id(const std::vector<TrayRow>& rows, std::string_view id) {
    for (const auto& row : rows) {
        if (row.id == id && !id.empty()) return &row;
        if (const auto* found = menu_test_row_with_id(row.rows, id)) return found;
    }
    return nullptr;
}

const TrayRow* menu_test_submenu_named(const std::vector<TrayRow>& rows, std::string_view label) {
    for (const auto& row : rows)
        if (row.kind == RowKind::submenu && row.label == label) return &row;
    return nullptr;
}

// The rows as a short text: kind letters and labels, for order checks.
std::vector<std::string> menu_test_outline(const std::vector<TrayRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        switch (row.kind) {
            case RowKind::divider: out.push_back("-"); break;
            case RowKind::heading: out.push_back("#" + row.label); break;
            default: out.push_back(row.id.empty() && row.kind == RowKind::action ? "note:" + row.label : row.label);
        }
    }
    return out;
}

TrayMenuState menu_test_ready_state() {
    TrayMenuState state;
    state.status = TrayStatus::ready;
    state.start_stop_enabled = true;
    state.panel_enabled = true;
    state.recording_shortcut = "Ctrl+Shift+F9";
    state.cancel_shortcut = "Ctrl+Shift+F10";
    state.engines = {{"local:pocketsphinx-en-us", "Pocketsphinx", "Pocketsphinx", "", true, true}};
    state.languages = {{"en", "English", "English", "", true, true}};
    state.modes = {{"regular", "Regular", "", true, true}};
    return state;
}

TEST(TrayMenuModel, RootRowsWithoutALastDictation) {
    auto state = menu_test_ready_state();
    state.modes.clear();
    const auto rows = build_menu_model(state);
    const std::vector<std::string> expected = {
        "Ready to dictate",      "Start dictation", "-",           "#Last dictation", "note:Nothing dictated yet", "-",
        "Microphone",            "Language",        "Speech model", "-",               "Restore floating panel",
        "Preferences",           "Settings",        "-",           "Quit Velloran Sorvane"};
    EXPECT_EQ(menu_test_outline(rows), expected);
    EXPECT_EQ(encode_row(rows[3]), (json{{"kind", "heading"}, {"label", "Last dictation"}, {"at_ms", nullptr}}));
    EXPECT_FALSE(menu_test_row_with_id(rows, "copy-pasted"));
    EXPECT_FALSE(menu_test_row_with_id(rows, "copy-raw"));
    EXPECT_FALSE(menu_test_row_with_id(rows, "show-last"));
}

TEST(TrayMenuModel, LastDictationRowsFollowItsTexts) {
    struct Case {
        std::string spoken, text;
        bool copy_raw;
    };
    const Case cases[] = {{"same words", "same words", false}, {"teh words", "the words", true}};
    for (const auto& c : cases) {
        auto state = menu_test_ready_state();
        state.can_cancel = true;
        state.last_dictation = LastDictation{"s-1", c.spoken, c.text, 1700000000000, "j-1"};
        const auto rows = build_menu_model(state);
        EXPECT_TRUE(menu_test_row_with_id(rows, "cancel")) << c.text;
        EXPECT_TRUE(menu_test_row_with_id(rows, "copy-pasted")) << c.text;
        EXPECT_EQ(menu_test_row_with_id(rows, "copy-raw") != nullptr, c.copy_raw) << c.text;
        EXPECT_EQ(menu_test_row_with_id(rows, "show-last")->label, "Open in Velloran Sorvane");
        const auto heading = std::find_if(rows.begin(), rows.end(), [](const TrayRow& r) { return r.kind == RowKind::heading; });
        EXPECT_EQ(encode_row(*heading).at("at_ms"), 1700000000000);
    }
}

TEST(TrayMenuModel, PreviewsTheTranscriptOnOneLineOfAtMostFiftyTwoCharacters) {
    const std::string fifty_two(52, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"a  b\n c", "\xE2\x80\x9C" "a b c\xE2\x80\x9D"},
        {fifty_two, "\xE2\x80\x9C" + fifty_two + "\xE2\x80\x9D"},
        {fifty_two + "y", "\xE2\x80\x9C" + fifty_two + "\xE2\x80\xA6\xE2\x80\x9D"},
        // Leading white space goes.
        {std::string(53 * 1, ' ') + "\xD7\x90", "\xE2\x80\x9C\xD7\x90\xE2\x80\x9D"},
        {"\xE2\x80\x83word\xC2\xA0here\xE3\x80\x80", "\xE2\x80\x9Cword here\xE2\x80\x9D"},
    };
    for (const auto& [text, preview] : cases) EXPECT_EQ(transcript_preview(text), preview) << text;
    std::string hebrew;
    for (int i = 0; i < 53; ++i) hebrew += "\xD7\x90";
    EXPECT_EQ(transcript_preview(hebrew), "\xE2\x80\x9C" + hebrew.substr(0, 104) + "\xE2\x80\xA6\xE2\x80\x9D");
}

TEST(TrayMenuModel, StatusRowByStatus) {
    struct Case {
        TrayStatus status;
        bool audio_saved;
        std::string label, tone, detail;
        json since;
    };
    const std::string dot = " \xC2\xB7 ";
    const Case cases[] = {
        {TrayStatus::starting, false, "Getting ready", "starting", "Velloran Sorvane is starting", nullptr},
        {TrayStatus::ready, false, "Ready to dictate", "ready", "Pocketsphinx" + dot + "English" + dot + "Regular", nullptr},
        {TrayStatus::opening, false, "Opening the microphone", "recording", "Default microphone" + dot + "Regular", nullptr},
        {TrayStatus::recording, false, "Recording", "recording", "Default microphone" + dot + "Regular", 1234},
        {TrayStatus::transcribing, false, "Transcribing", "working", "Pocketsphinx" + dot + "English" + dot + "Regular", nullptr},
        {TrayStatus::failed, true, "The last dictation failed", "failed", "Your audio is saved. Open to retry.", nullptr},
        {TrayStatus::failed, false, "The last dictation failed", "failed", "Open for details.", nullptr},
    };
    for (const auto& c : cases) {
        auto state = menu_test_ready_state();
        state.status = c.status;
        state.audio_saved = c.audio_saved;
        state.recording_since_ms = 1234;
        state.microphones = {{"System default", std::nullopt, true}, {"USB", "usb", false}};
        const auto encoded = encode_row(build_menu_model(state).front());
        const json expected = {{"kind", "status"}, {"id", "open"},   {"label", c.label},  {"detail", c.detail},
                               {"tone", c.tone},   {"since_ms", c.since}, {"enabled", true}};
        EXPECT_EQ(encoded, expected) << c.label;
    }
}

TEST(TrayMenuModel, EncodesEachKindWithItsKeys) {
    auto keyed = TrayRow::action("dictate", "Start dictation");
    keyed.detail = "Ctrl+F9";
    keyed.keys = true;
    keyed.icon = "mic";
    keyed.enabled = false;
    const std::pair<TrayRow, json> cases[] = {
        {keyed, {{"kind", "action"}, {"id", "dictate"}, {"label", "Start dictation"}, {"detail", "Ctrl+F9"},
                 {"keys", true}, {"icon", "mic"}, {"enabled", false}}},
        {TrayRow::note("Nothing"), {{"kind", "note"}, {"label", "Nothing"}, {"detail", ""}}},
        {TrayRow::check("mic:", "System default", true),
         {{"kind", "check"}, {"id", "mic:"}, {"label", "System default"}, {"detail", ""}, {"keys", false},
          {"icon", ""}, {"enabled", true}, {"checked", true}}},
        {TrayRow::toggle("toggle:duck", "Quiet", false),
         {{"kind", "switch"}, {"id", "toggle:duck"}, {"label", "Quiet"}, {"detail", ""}, {"keys", false},
          {"icon", ""}, {"enabled", true}, {"checked", false}}},
        {TrayRow::divider(), {{"kind", "divider"}}},
        {TrayRow::submenu("Mode", "Regular", "wand", {TrayRow::divider()}),
         {{"kind", "submenu"}, {"label", "Mode"}, {"detail", "Regular"}, {"icon", "wand"}, {"enabled", true},
          {"rows", json::array({{{"kind", "divider"}}})}}},
    };
    for (const auto& [row, expected] : cases) EXPECT_EQ(encode_row(row), expected) << expected.dump();
}

TEST(TrayMenuModel, MicrophoneSubmenu) {
    struct Case {
        std::string name;
        std::vector<TrayMicrophone> microphones;
        std::optional<std::string> notice;
        bool busy;
        std::vector<std::string> outline;
        std::string detail;
    };
    const std::vector<TrayMicrophone> two = {{"System default", std::nullopt, false}, {"USB", "usb", true}};
    const Case cases[] = {
        {"reading", {}, std::nullopt, false, {"note:Reading microphones\xE2\x80\xA6", "-", "Microphone settings\xE2\x80\xA6"}, ""},
        {"notice", {}, "Microphone list unavailable.", false,
         {"note:Microphone list unavailable.", "-", "Microphone settings\xE2\x80\xA6"}, ""},
        {"two", two, std::nullopt, false, {"System default", "-", "USB", "-", "Microphone settings\xE2\x80\xA6"}, "USB"},
        {"busy", two, std::nullopt, true,
         {"System default", "-", "USB", "-", "note:Stop recording to change the microphone", "-",
          "Microphone settings\xE2\x80\xA6"},
         "In use"},
    };
    for (const auto& c : cases) {
        auto state = menu_test_ready_state();
        state.microphones = c.microphones;
        state.microphone_notice = c.notice;
        state.microphone_busy = c.busy;
        const auto rows = build_menu_model(state);
        const auto* submenu = menu_test_submenu_named(rows, "Microphone");
        ASSERT_TRUE(submenu) << c.name;
        EXPECT_EQ(menu_test_outline(submenu->rows), c.outline) << c.name;
        EXPECT_EQ(submenu->detail, c.detail) << c.name;
        for (const auto& row : submenu->rows)
            if (row.kind == RowKind::check) {
                EXPECT_EQ(row.enabled, !c.busy) << c.name << " " << row.label;
            }
        if (!c.microphones.empty()) {
            EXPECT_TRUE(menu_test_row_with_id(submenu->rows, "mic:"));
            EXPECT_TRUE(menu_test_row_with_id(submenu->rows, "mic:usb")->checked);
        }
    }
}

TEST(TrayMenuModel, SpeechModelSubmenuGroupsLocalBeforeCloudAndOffersKeys) {
    auto state = menu_test_ready_state();
    state.engines = {{"local:a", "A", "A", "", false, true},
                     {"openai:b", "OpenAI \xC2\xB7 b", "b", "Needs a key", false, false},
                     {"local:c", "C", "C", "Downloading", true, false}};
    state.api_keys = {{"openai", "OpenAI", true}, {"grok", "Grok", false}};
    const auto rows = build_menu_model(state);
    const auto* submenu = menu_test_submenu_named(rows, "Speech model");
    ASSERT_TRUE(submenu);
    EXPECT_EQ(submenu->detail, "C");
    const std::vector<std::string> expected = {"#On this computer", "A", "C", "#Cloud", "OpenAI \xC2\xB7 b", "-",
                                               "API keys", "Speech engine settings\xE2\x80\xA6"};
    EXPECT_EQ(menu_test_outline(submenu->rows), expected);
    EXPECT_EQ(menu_test_row_with_id(submenu->rows, "model:openai:b")->detail, "Needs a key");
    EXPECT_FALSE(menu_test_row_with_id(submenu->rows, "model:local:c")->enabled);
    const auto* keys = menu_test_submenu_named(submenu->rows, "API keys");
    ASSERT_TRUE(keys);
    const std::vector<std::string> key_rows = {"Set OpenAI key\xE2\x80\xA6", "Set Grok key\xE2\x80\xA6", "Remove OpenAI key"};
    EXPECT_EQ(menu_test_outline(keys->rows), key_rows);
    EXPECT_TRUE(menu_test_row_with_id(keys->rows, "key-clear:openai"));
    EXPECT_FALSE(menu_test_row_with_id(keys->rows, "key-clear:grok"));

    state.engines = {{"openai:b", "OpenAI \xC2\xB7 b", "b", "", true, true}};
    const auto cloud_only = build_menu_model(state);
    EXPECT_EQ(menu_test_outline(menu_test_submenu_named(cloud_only, "Speech model")->rows).front(), "#Cloud");
}

TEST(TrayMenuModel, ModeSubmenuAndItsAbsence) {
    auto state = menu_test_ready_state();
    state.modes = {{"regular", "Regular", "Ctrl+1", true, true},
                   {"super", "Super", "", false, false},
                   {"command", "Command", "", true, false}};
    auto rows = build_menu_model(state);
    const auto* submenu = menu_test_submenu_named(rows, "Mode");
    ASSERT_TRUE(submenu);
    EXPECT_EQ(submenu->detail, "Regular");
    const auto* regular = menu_test_row_with_id(submenu->rows, "mode:regular");
    EXPECT_TRUE(regular->keys);
    EXPECT_EQ(regular->detail, "Ctrl+1");
    const auto* super = menu_test_row_with_id(submenu->rows, "mode:super");
    EXPECT_FALSE(super->enabled);
    EXPECT_EQ(super->detail, "Needs a text model");
    EXPECT_TRUE(menu_test_row_with_id(submenu->rows, "mode:command")->enabled);

    state.modes.clear();
    rows = build_menu_model(state);
    EXPECT_FALSE(menu_test_submenu_named(rows, "Mode"));
    const auto restore = std::find_if(rows.begin(), rows.end(), [](const TrayRow& r) { return r.id == "restore-panel"; });
    ASSERT_NE(restore, rows.begin());
    EXPECT_EQ(std::prev(restore)->kind, RowKind::divider);
}

TEST(TrayMenuModel, PreferencesSettingsAndDictateRow) {
    auto state = menu_test_ready_state();
    state.recording = true;
    state.sounds = true;
    state.start_with_windows = true;
    state.panel_enabled = false;
    const auto rows = build_menu_model(state);
    const auto* dictate = menu_test_row_with_id(rows, "dictate");
    EXPECT_EQ(dictate->label, "Stop and paste");
    EXPECT_EQ(dictate->icon, "stop");
    EXPECT_TRUE(dictate->keys);
    EXPECT_FALSE(menu_test_row_with_id(rows, "restore-panel")->enabled);
    const auto* startup = menu_test_row_with_id(rows, "toggle:startup");
    EXPECT_EQ(startup->label, "Start at login");
    EXPECT_TRUE(startup->checked);
    EXPECT_FALSE(menu_test_row_with_id(rows, "toggle:overlay")->checked);
    const auto* settings = menu_test_submenu_named(rows, "Settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->rows.size(), 14u);
    EXPECT_EQ(settings->rows.front().id, "settings:engine");
    EXPECT_EQ(settings->rows[11].id, "settings:about");
    EXPECT_EQ(settings->rows.back().id, "data-folder");
}

TEST(TrayMenuModel, JoinsAndPartitions) {
    const std::string dot = " \xC2\xB7 ";
    EXPECT_EQ(join_nonempty("", "English", ""), "English");
    EXPECT_EQ(join_nonempty("a", "b", "c"), "a" + dot + "b" + dot + "c");
    EXPECT_EQ(join_nonempty("", "", ""), "");
    const auto [local, cloud] = partition_engines({{"local:a", "", "", "", false, false},
                                                   {"openai:b", "", "", "", false, false},
                                                   {"localish:c", "", "", "", false, false}});
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(cloud.size(), 2u);
    EXPECT_EQ(cloud[1].id, "localish:c");
}

TEST(TrayMenuModel, DictationTextsRunTheJobsVocabularyOverTheTrimmedTranscript) {
    const vocabulary::Vocabulary none;
    EXPECT_FALSE(dictation_texts(std::nullopt, none));
    EXPECT_FALSE(dictation_texts(std::string(" \n\xE3\x80\x80"), none));

    vocabulary::Vocabulary corrections;
    corrections.corrections = {{"teh", "the"}, {"wrds", "words "}};
    vocabulary::Vocabulary snippets;
    snippets.snippets = {{"my signature", "Best regards"}};
    vocabulary::Vocabulary invalid;
    invalid.corrections = {{"teh", "the"}, {"  ", "blank"}};
    struct Case {
        const char* name;
        std::string transcript;
        const vocabulary::Vocabulary* vocabulary;
        std::string spoken, text;
    };
    const Case cases[] = {
        {"no vocabulary", "\xC2\xA0 hello there \n", &none, "hello there", "hello there"},
        {"a correction", " teh cat ", &corrections, "teh cat", "the cat"},
        {"a replacement's end is trimmed", "teh wrds", &corrections, "teh wrds", "the words"},
        {"a snippet", "My signature.", &snippets, "My signature.", "Best regards"},
        {"an invalid vocabulary replaces nothing", "teh cat", &invalid, "teh cat", "teh cat"},
    };
    for (const auto& c : cases) {
        const auto texts = dictation_texts(c.transcript, *c.vocabulary);
        ASSERT_TRUE(texts) << c.name;
        EXPECT_EQ(texts->first, c.spoken) << c.name;
        EXPECT_EQ(texts->second, c.text) << c.name;
    }
}

}  // namespace
}  // namespace shell::tray
