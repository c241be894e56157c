#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace shell {
namespace {

using Args = std::vector<std::string>;

struct ParseCase {
    Args args;
    std::optional<CommandLine> expected;  // absent: the error below
    std::string_view error;
};

TEST(CommandLine, reads_the_fixed_grammar_and_refuses_every_other_shape) {
    const ParseCase cases[] = {
        {{}, CommandLine{}, {}},
        {{"--hidden"}, CommandLine{{true, false, false}, {}}, {}},
        {{"--autostart"}, CommandLine{{false, true, false}, {}}, {}},
        {{"--hidden", "--autostart"}, CommandLine{{true, true, false}, {}}, {}},
        {{"--user-root", "/data"}, CommandLine{{}, "/data"}, {}},
        {{"--probe", "/probe"}, CommandLine{{false, false, true}, "/probe"}, {}},
        {{"--autostart", "--user-root", "/r"}, CommandLine{{false, true, false}, "/r"}, {}},
        {{"--hidden", "--autostart", "--probe", "/p"}, CommandLine{{true, true, true}, "/p"}, {}},
        {{"--autostart", "--hidden"}, std::nullopt, usage_message},
        {{"--hidden", "--hidden"}, std::nullopt, usage_message},
        {{"--user-root"}, std::nullopt, usage_message},
        {{"--probe"}, std::nullopt, usage_message},
        {{"--user-root", "/a", "extra"}, std::nullopt, usage_message},
        {{"--version"}, std::nullopt, usage_message},
        {{"--USER-ROOT", "/a"}, std::nullopt, usage_message},
        {{"--dictation-probe", "/a"}, std::nullopt, usage_message},
        {{"--user-root", "data"}, std::nullopt, relative_root_message},
        {{"--probe", "./p"}, std::nullopt, relative_root_message},
        {{"--user-root", ""}, std::nullopt, relative_root_message},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command_line(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        if (c.expected) {
            ASSERT_TRUE(parsed) << shown << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << shown;
        } else {
            ASSERT_FALSE(parsed) << shown;
            EXPECT_EQ(parsed.error(), c.error) << shown;
        }
    }
}

TEST(CommandLine, keeps_the_directory_unnormalised) {
    const auto parsed = parse_command_line({"--user-root", "/a/../b//c/"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->root->native(), "/a/../b//c/");
}

struct PlanCase {
    Args args;
    std::optional<std::string> log_root;
    std::optional<std::string> probe_dir;
    int exit_code;
};

TEST(FailurePlan, finds_the_log_root_the_probe_file_and_the_exit_code_from_the_raw_arguments) {
    const PlanCase cases[] = {
        {{}, std::nullopt, std::nullopt, 0},
        {{"--user-root", "/root"}, "/root", std::nullopt, 0},
        {{"--hidden", "--user-root", "/root", "more"}, "/root", std::nullopt, 0},
        {{"--user-root"}, std::nullopt, std::nullopt, 0},
        // A relative root never places a log below the working directory.
        {{"--user-root", "data"}, std::nullopt, std::nullopt, 0},
        // A probe run logs under the default root and answers in its own folder.
        {{"--probe", "/p"}, std::nullopt, "/p", 2},
        {{"--probe"}, std::nullopt, std::nullopt, 2},
        {{"--probe", "relative"}, std::nullopt, std::nullopt, 2},
        {{"--dictation-probe", "/d"}, std::nullopt, "/d", 2},
        {{"--hidden", "--probe", "/p"}, std::nullopt, std::nullopt, 0},
        {{"--probe", "/p", "--user-root", "/r"}, "/r", "/p", 2},
    };
    for (const auto& c : cases) {
        const auto plan = plan_failure_report(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(plan.log_root ? std::optional(plan.log_root->string()) : std::nullopt, c.log_root) << shown;
        EXPECT_EQ(plan.probe_dir ? std::optional(plan.probe_dir->string()) : std::nullopt, c.probe_dir) << shown;
        EXPECT_EQ(plan.exit_code, c.exit_code) << shown;
        EXPECT_EQ(plan.probe, c.exit_code == 2) << shown;
    }
}

}  // namespace
}  // namespace shell
