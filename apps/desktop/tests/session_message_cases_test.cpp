// The page's table of session messages, read as the shell reads them: each message the table says
// the shell accepts is taken and relayed to the overlay unchanged, each one it refuses fails with
// the shell's sentence and reaches no one.
#include "shell/shortcut/session_commands.h"

#include "shortcut_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace shell {
namespace {

nlohmann::json read_message_cases() {
    std::ifstream in(SORVANE_MESSAGE_CASES);
    return nlohmann::json::parse(in, nullptr, false);
}

TEST(SessionMessageCases, the_shell_answers_every_case_of_the_page_s_table) {
    const auto table = read_message_cases();
    ASSERT_TRUE(table.is_object() && table.contains("messages")) << "unreadable: " << SORVANE_MESSAGE_CASES;
    int checked = 0;
    for (const auto& c : table["messages"]) {
        const std::string name = c.at("name");
        const auto& accepts = c.at("shell_accepts");
        if (accepts.is_null()) continue;  // the shell may read it either way
        testing::ShortcutFixture shell_side;
        const auto& message = c.at("message");
        const auto answer = apply_session_event(shell_side.app, message.dump());
        const auto relayed = shell_side.events_to("overlay", "tamble-session");
        if (accepts.get<bool>()) {
            EXPECT_TRUE(answer) << name << ": " << answer.error();
            ASSERT_EQ(relayed.size(), 1u) << name;
            EXPECT_EQ(relayed[0], message) << name << ": the overlay gets the message as sent";
        } else {
            ASSERT_FALSE(answer) << name;
            EXPECT_EQ(answer.error(), invalid_session_event_message) << name;
            EXPECT_TRUE(relayed.empty()) << name;
            EXPECT_FALSE(shell_side.shell->session_snapshot.get()) << name;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0) << "the table holds no case for the shell";
}

}  // namespace
}  // namespace shell
