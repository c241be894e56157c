#include "shell/capture/microphone_commands.h"

#include "app_support.h"
#include "fake_audio.h"
#include "shell/capture/recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace shell {
namespace {

using platform::audio::Source;
using platform::testing::FakeAudio;
using platform::testing::file_content;
using testing::main_page;
using testing::overlay_page;

class MicrophoneCommands : public ::testing::Test, protected testing::AppFixture {
protected:
    MicrophoneCommands() {
        register_microphone_commands(app.commands);
        audio->add_source({Source{"usb", "Desk Mic"}});
        audio->add_source({Source{"pci", "Built-in Audio"}});
        audio->set_default("pci");
        std::filesystem::create_directories(folder());
        recorder::RecorderOptions options;
        options.store = storage::NativeStore{folder()};
        options.connect = [audio = audio]() -> platform::audio::AudioResult<std::shared_ptr<platform::audio::AudioSystem>> {
            return std::shared_ptr<platform::audio::AudioSystem>(audio);
        };
        options.on_exit = [this] { ended.set_value(); };
        state = register_shell();
        state->recorder = recorder::spawn(std::move(options));
    }
    // The recorder reads the store until its last handle is gone.
    ~MicrophoneCommands() override {
        state->recorder = {};
        done.wait();
    }

    std::filesystem::path folder() const { return root / "Data" / "native-recordings"; }
    std::filesystem::path choice_file() const { return folder() / "microphone.json"; }

    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::shared_ptr<Shell> state;
};

constexpr const char* both_devices =
    R"({"id":"Desk Mic","label":"Desk Mic"},{"id":"Built-in Audio","label":"Built-in Audio"})";

TEST_F(MicrophoneCommands, list_and_select_answer_the_listing) {
    auto listed = invoke("main", main_page, "list_microphones");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.text,
              std::string(R"({"devices":[)") + both_devices + R"(],"selected_id":null,"prefer_built_in":null})");

    auto selected = invoke("main", main_page, "select_microphone", R"({"deviceId":"Desk Mic"})");
    ASSERT_TRUE(selected.ok) << selected.text;
    EXPECT_EQ(selected.text,
              std::string(R"({"devices":[)") + both_devices + R"(],"selected_id":"Desk Mic","prefer_built_in":null})");
    EXPECT_EQ(file_content(choice_file()), R"({"device_id":"Desk Mic","prefer_built_in":false})");

    for (const char* system_default : {R"({"deviceId":null})", "{}"}) {
        std::ofstream(choice_file(), std::ios::binary) << R"({"device_id":"Desk Mic","prefer_built_in":true})";
        auto reset = invoke("main", main_page, "select_microphone", system_default);
        ASSERT_TRUE(reset.ok) << system_default << ": " << reset.text;
        EXPECT_EQ(file_content(choice_file()), R"({"device_id":null,"prefer_built_in":true})") << system_default;
    }
}

TEST_F(MicrophoneCommands, their_refusals_reach_the_page_as_they_are) {
    audio->add_source({Source{"usb2", "Desk Mic"}});
    struct Case {
        std::string command;
        std::string arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"select_microphone", R"({"deviceId":"Desk Mic"})", microphone::duplicate_name_message},
        {"select_microphone", R"({"deviceId":"Headset"})", microphone::disconnected_message},
        {"microphone_prefer_built_in", R"({"enabled":true})", recorder::prefer_built_in_message},
        {"microphone_prefer_built_in", R"({"enabled":false})", recorder::prefer_built_in_message},
    };
    for (const auto& c : cases) {
        auto reply = invoke("main", main_page, c.command, c.arguments);
        ASSERT_TRUE(reply.settled) << c.arguments;
        EXPECT_FALSE(reply.ok) << c.arguments;
        EXPECT_EQ(reply.text, c.expected) << c.arguments;
    }
    EXPECT_FALSE(std::filesystem::exists(choice_file()));
}

TEST_F(MicrophoneCommands, malformed_arguments_and_other_windows_are_refused_before_the_recorder) {
    struct Case {
        std::string label;
        std::string page;
        std::string command;
        std::string arguments;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"main", main_page, "select_microphone", R"({"deviceId":5})",
         "invalid args `deviceId` for command `select_microphone`"},
        {"main", main_page, "microphone_prefer_built_in", "{}",
         "invalid args `enabled` for command `microphone_prefer_built_in`"},
        {"main", main_page, "microphone_prefer_built_in", R"({"enabled":"yes"})",
         "invalid args `enabled` for command `microphone_prefer_built_in`"},
        {"overlay", overlay_page, "list_microphones", "{}", "Untrusted document."},
        {"overlay", overlay_page, "select_microphone", R"({"deviceId":"Desk Mic"})", "Untrusted document."},
    };
    for (const auto& c : cases) {
        auto reply = invoke(c.label, c.page, c.command, c.arguments);
        ASSERT_TRUE(reply.settled) << c.command << " " << c.arguments;
        EXPECT_FALSE(reply.ok) << c.command << " " << c.arguments;
        EXPECT_EQ(reply.text.substr(0, c.expected_prefix.size()), c.expected_prefix) << reply.text;
    }
    EXPECT_FALSE(std::filesystem::exists(choice_file()));
}

TEST_F(MicrophoneCommands, select_during_a_recording_is_refused_and_list_is_served) {
    ASSERT_TRUE(recorder::request_start(state->recorder, base::Uuid::random_v4(), "en"));
    auto refused = invoke("main", main_page, "select_microphone", R"({"deviceId":"Desk Mic"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, recorder::select_while_recording_message);
    EXPECT_FALSE(std::filesystem::exists(choice_file()));
    auto listed = invoke("main", main_page, "list_microphones");
    EXPECT_TRUE(listed.ok) << listed.text;
    ASSERT_TRUE(recorder::request_stop(state->recorder));
}

TEST_F(MicrophoneCommands, a_recorder_that_is_gone_answers_unavailable) {
    auto live = std::move(state->recorder);
    state->recorder = {};
    for (const auto& [command, arguments] : {std::pair{"list_microphones", "{}"},
                                             std::pair{"select_microphone", "{}"},
                                             std::pair{"microphone_prefer_built_in", R"({"enabled":true})"}}) {
        auto reply = invoke("main", main_page, command, arguments);
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_EQ(reply.text, recorder::unavailable_message) << command;
    }
    state->recorder = std::move(live);
}

}  // namespace
}  // namespace shell
