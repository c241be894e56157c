#include "shell/capture/microphone.h"
#include "shell/capture/microphone_commands.h"

#include "durable_writes.h"
#include "fake_audio.h"
#include "files_faults.h"
#include "json_records/records.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace microphone = shell::microphone;
using platform::audio::Source;
using platform::testing::FakeAudio;
using platform::testing::file_content;

class Microphone : public ::testing::Test {
protected:
    Microphone() { std::filesystem::create_directories(folder); }

    void add(std::string name, std::string description) {
        audio.add_source({Source{std::move(name), std::move(description)}});
    }
    void write_choice(std::string_view text) {
        std::ofstream(folder / "microphone.json", std::ios::binary) << text;
    }
    std::filesystem::path choice_file() const { return folder / "microphone.json"; }

    platform::testing::ScratchDir scratch{"capture-microphone"};
    std::filesystem::path folder = scratch / "native-recordings";
    FakeAudio audio;
};

TEST_F(Microphone, reads_the_saved_choice_by_the_file_rules) {
    using Selection = microphone::Selection;
    struct Case {
        std::string_view text;
        std::optional<Selection> expected;  // none: the file is invalid
    };
    const Case cases[] = {
        {"{}", Selection{}},
        {R"({"device_id":null,"prefer_built_in":false})", Selection{}},
        {R"({"device_id":null,"prefer_built_in":true})", Selection{std::nullopt, true}},
        {R"({"device_id":"Desk Mic"})", Selection{"Desk Mic", false}},
        {R"({"prefer_built_in":true,"device_id":"Desk Mic"})", Selection{"Desk Mic", true}},
        {R"( {"device_id":"Desk Mic","newer":{"list":[1,2]}} )", Selection{"Desk Mic", false}},
        {R"(["Desk Mic"])", Selection{"Desk Mic", false}},
        {R"([null,true])", Selection{std::nullopt, true}},
        {R"({"prefer_built_in":null})", std::nullopt},
        {R"({"prefer_built_in":"true"})", std::nullopt},
        {R"({"device_id":7})", std::nullopt},
        {R"({"device_id":["Desk Mic"]})", std::nullopt},
        {R"({"device_id":"a","device_id":"b"})", std::nullopt},
        {R"({"prefer_built_in":true,"prefer_built_in":true})", std::nullopt},
        {R"({"newer":tru})", std::nullopt},
        {R"({"device_id":"Desk Mic"} {})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["Desk Mic",false,1])", std::nullopt},
        {R"("Desk Mic")", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"{\"device_id\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        write_choice(c.text);
        auto read = microphone::read_selection(folder);
        if (c.expected) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), microphone::invalid_selection_message) << c.text;
        }
    }
}

TEST_F(Microphone, a_missing_file_is_the_default_and_an_unreadable_one_an_error) {
    auto missing = microphone::read_selection(folder);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, microphone::Selection{});
    auto no_folder = microphone::read_selection(scratch / "nowhere");
    ASSERT_TRUE(no_folder);
    EXPECT_EQ(*no_folder, microphone::Selection{});

    std::filesystem::create_directory(choice_file());
    auto unreadable = microphone::read_selection(folder);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), microphone::unreadable_selection_message);
}

TEST_F(Microphone, resolves_a_device_by_its_exact_description) {
    add("alsa_input.usb", "Desk Mic");
    add("alsa_input.twin_a", "Twin");
    add("alsa_input.pci", "Built-in Audio");
    add("alsa_input.nameless", "");
    add("alsa_input.twin_b", "Twin");
    audio.set_default("alsa_input.pci");
    struct Case {
        std::optional<std::string> device_id;
        std::string expected;  // the source's name, or the error text
    };
    const Case cases[] = {
        {std::nullopt, "alsa_input.pci"},
        {"Desk Mic", "alsa_input.usb"},
        {"desk mic", microphone::disconnected_message},
        {"Desk Mic ", microphone::disconnected_message},
        {"", microphone::disconnected_message},
        {"alsa_input.usb", microphone::disconnected_message},
        {"Twin", microphone::duplicate_name_message},
    };
    for (const auto& c : cases) {
        auto resolved = microphone::resolve_input(audio, c.device_id);
        EXPECT_EQ(resolved ? resolved->name : resolved.error(), c.expected) << c.device_id.value_or("(default)");
    }
}

TEST_F(Microphone, resolving_without_a_default_or_a_server_fails_with_its_text) {
    add("alsa_input.usb", "Desk Mic");
    auto no_default = microphone::resolve_input(audio, std::nullopt);
    ASSERT_FALSE(no_default);
    EXPECT_EQ(no_default.error(), microphone::no_default_message);
    audio.stop_answering();
    auto named = microphone::resolve_input(audio, std::string("Desk Mic"));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), microphone::resolve_list_failed_message);
    auto fallback = microphone::resolve_input(audio, std::nullopt);
    ASSERT_FALSE(fallback);
    EXPECT_EQ(fallback.error(), microphone::no_default_message);
}

TEST_F(Microphone, the_listing_names_each_description_once_and_reports_the_saved_choice) {
    auto empty = microphone::list_inputs(folder, audio);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(json_records::to_compact(*empty), R"({"devices":[],"selected_id":null,"prefer_built_in":null})");

    add("alsa_input.twin_a", "Twin");
    add("alsa_input.nameless", "");
    add("alsa_input.usb", "Desk \"Mic\"");
    add("alsa_input.twin_b", "Twin");
    write_choice(R"({"device_id":"Gone Mic","prefer_built_in":true})");
    auto listed = microphone::list_inputs(folder, audio);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json_records::to_compact(*listed),
              R"({"devices":[{"id":"Twin","label":"Twin"},{"id":"Desk \"Mic\"","label":"Desk \"Mic\""}],)"
              R"("selected_id":"Gone Mic","prefer_built_in":null})");
}

TEST_F(Microphone, the_listing_fails_on_a_broken_choice_or_without_a_server) {
    add("alsa_input.usb", "Desk Mic");
    write_choice(R"({"device_id":1})");
    auto broken = microphone::list_inputs(folder, audio);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), microphone::invalid_selection_message);
    audio.stop_answering();
    auto silent = microphone::list_inputs(folder, audio);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), microphone::list_failed_message);
}

TEST_F(Microphone, a_save_is_replaced_durably_and_answers_a_fresh_listing) {
    add("alsa_input.usb", "Desk Mic");
    platform::testing::StepLog log;
    auto saved = microphone::save_selection(folder, audio, std::string("Desk Mic"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(file_content(choice_file()), R"({"device_id":"Desk Mic","prefer_built_in":false})");
    EXPECT_TRUE(platform::testing::replaced_durably(log, choice_file()));
    EXPECT_FALSE(std::filesystem::exists(folder / "microphone.json.pending"));
    EXPECT_EQ(saved->selected_id, "Desk Mic");
    EXPECT_EQ(saved->devices, (std::vector<microphone::MicrophoneDevice>{{"Desk Mic", "Desk Mic"}}));
    EXPECT_EQ(saved->prefer_built_in, std::nullopt);
}

TEST_F(Microphone, a_save_keeps_the_built_in_preference) {
    add("alsa_input.usb", "Desk Mic");
    write_choice(R"({"device_id":null,"prefer_built_in":true,"newer":1})");
    ASSERT_TRUE(microphone::save_selection(folder, audio, std::string("Desk Mic")));
    EXPECT_EQ(file_content(choice_file()), R"({"device_id":"Desk Mic","prefer_built_in":true})");
    ASSERT_TRUE(microphone::save_selection(folder, audio, std::nullopt));
    EXPECT_EQ(file_content(choice_file()), R"({"device_id":null,"prefer_built_in":true})");
}

TEST_F(Microphone, a_save_replaces_a_broken_file_and_the_default_needs_no_device) {
    write_choice(R"({"prefer_built_in":true,"prefer_built_in":true})");
    // No source at all, so no default either: the system default is saved unchecked.
    auto saved = microphone::save_selection(folder, audio, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(file_content(choice_file()), R"({"device_id":null,"prefer_built_in":false})");
    EXPECT_EQ(saved->selected_id, std::nullopt);
}

TEST_F(Microphone, a_device_that_does_not_resolve_writes_nothing) {
    add("alsa_input.twin_a", "Twin");
    add("alsa_input.twin_b", "Twin");
    const std::string before = R"({"device_id":null,"prefer_built_in":true})";
    write_choice(before);
    struct Case {
        std::string device_id;
        std::string expected;
    };
    const Case cases[] = {
        {"Twin", microphone::duplicate_name_message},
        {"Desk Mic", microphone::disconnected_message},
        {"", microphone::disconnected_message},
    };
    for (const auto& c : cases) {
        auto refused = microphone::save_selection(folder, audio, c.device_id);
        ASSERT_FALSE(refused) << c.device_id;
        EXPECT_EQ(refused.error(), c.expected) << c.device_id;
        EXPECT_EQ(file_content(choice_file()), before) << c.device_id;
        EXPECT_FALSE(std::filesystem::exists(folder / "microphone.json.pending")) << c.device_id;
    }
}

TEST_F(Microphone, a_failed_write_keeps_the_old_file_whole) {
    add("alsa_input.usb", "Desk Mic");
    const std::string before = R"({"device_id":null,"prefer_built_in":false})";
    write_choice(before);
    platform::files::testing::fail_writes_after(10, std::make_error_code(std::errc::no_space_on_device));
    auto failed = microphone::save_selection(folder, audio, std::string("Desk Mic"));
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), microphone::save_failed_message);
    EXPECT_EQ(file_content(choice_file()), before);

    auto no_folder = microphone::save_selection(scratch / "nowhere", audio, std::nullopt);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), microphone::save_failed_message);
}

TEST_F(Microphone, the_saved_choice_opens_its_device_each_time_it_is_read) {
    add("alsa_input.usb", "Desk Mic");
    add("alsa_input.pci", "Built-in Audio");
    audio.set_default("alsa_input.pci");
    auto fallback = microphone::open_saved(folder, audio);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(fallback->source.name, "alsa_input.pci");
    EXPECT_FALSE(fallback->built_in_for_bluetooth);

    write_choice(R"({"device_id":"Desk Mic"})");
    auto chosen = microphone::open_saved(folder, audio);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->source.name, "alsa_input.usb");

    write_choice(R"({"device_id":"Renamed Mic"})");
    EXPECT_EQ(microphone::open_saved(folder, audio).error(), microphone::disconnected_message);
    write_choice(R"({"device_id":false})");
    EXPECT_EQ(microphone::open_saved(folder, audio).error(), microphone::invalid_selection_message);
}

// The microphone choice's sentences, byte for byte as the user is to read them.
TEST(MicrophoneSentences, read_as_written) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {microphone::list_failed_message, "Cannot list microphones. Check system input permissions."},
        {microphone::resolve_list_failed_message, "Cannot list microphones."},
        {microphone::unreadable_selection_message, "Cannot read the saved microphone preference."},
        {microphone::invalid_selection_message, "Saved microphone preference is invalid. Select an input again."},
        {microphone::disconnected_message,
         "The selected microphone is disconnected or renamed. Reconnect it or choose an input in Settings."},
        {microphone::duplicate_name_message,
         "Multiple microphones have this name. Give them distinct names in system settings, or select System default."},
        {microphone::no_default_message,
         "No default microphone is available. Select an input in Settings and check system microphone permissions."},
        {microphone::save_failed_message, "Cannot save microphone preference."},
        {shell::microphone_list_unavailable_message, "Microphone list unavailable."},
        {shell::microphone_selection_unavailable_message, "Microphone selection unavailable."},
        {shell::microphone_settings_unavailable_message, "Microphone settings unavailable."},
    };
    for (const auto& [used, written] : sentences) EXPECT_EQ(used, written);
}

}  // namespace
