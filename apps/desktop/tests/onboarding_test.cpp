#include "shell/onboarding.h"

#include "app_support.h"
#include "shell/commands.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using platform::testing::file_content;
using platform::testing::put_file;

// Plants a file, with the folders it needs.
void onboarding_plant(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    put_file(path, content);
}
using testing::main_page;

class Onboarding : public ::testing::Test, protected testing::AppFixture {
protected:
    Onboarding() {
        register_shell();
        onboarding::register_onboarding_commands(app.commands);
        commands::register_unavailable_commands(app.commands);
    }
    std::filesystem::path file() const { return root / "State" / "onboarding.json"; }
};

TEST_F(Onboarding, the_recorded_version_is_zero_unless_the_file_is_a_valid_record) {
    struct Case {
        std::optional<std::string> content;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, R"({"completed_version":0,"current_version":1})"},
        {R"({"completed_version":1})", R"({"completed_version":1,"current_version":1})"},
        {R"({"completed_version":7})", R"({"completed_version":7,"current_version":1})"},
        {"not json", R"({"completed_version":0,"current_version":1})"},
        {R"({"completed_version":1,"seen":true})", R"({"completed_version":0,"current_version":1})"},
        {R"({"completed_version":-1})", R"({"completed_version":0,"current_version":1})"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file());
        if (c.content) onboarding_plant(file(), *c.content);
        const auto reply = invoke("main", main_page, "onboarding_get");
        EXPECT_TRUE(reply.ok) << c.content.value_or("(none)");
        EXPECT_EQ(reply.text, c.expected) << c.content.value_or("(none)");
    }
}

TEST_F(Onboarding, a_save_records_one_or_zero_and_answers_what_it_wrote) {
    EXPECT_EQ(invoke("main", main_page, "onboarding_save", R"({"completed":true})").text,
              R"({"completed_version":1,"current_version":1})");
    EXPECT_EQ(file_content(file()), R"({"completed_version":1})");
    EXPECT_EQ(invoke("main", main_page, "onboarding_save", R"({"completed":false})").text,
              R"({"completed_version":0,"current_version":1})");
    EXPECT_EQ(invoke("main", main_page, "onboarding_get").text, R"({"completed_version":0,"current_version":1})");
}

TEST_F(Onboarding, a_failed_write_says_the_guide_opens_again) {
    onboarding_plant(root / "State", "a file where the folder should be");
    const auto reply = invoke("main", main_page, "onboarding_save", R"({"completed":true})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Could not record setup progress. The guide will open again next time.");
}

TEST_F(Onboarding, the_accessibility_step_belongs_to_another_system) {
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(invoke("main", main_page, "accessibility_status").text,
                  R"({"supported":false,"trusted":false,"tap_active":false,"globe_action":null})");
    const auto open = invoke("main", main_page, "accessibility_open");
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.text, "Accessibility setup is available on macOS.");
}

}  // namespace
}  // namespace shell
