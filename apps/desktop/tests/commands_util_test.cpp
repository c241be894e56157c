#include "shell/commands_util.h"

#include <gtest/gtest.h>

#include <system_error>

#include "json_records/records.h"
#include "shell/commands_results.h"

namespace shell {
namespace {

TEST(CommandUtilities, has_no_nul_finds_a_zero_on_either_side_of_the_short_text_limit) {
    using namespace std::string_literals;
    EXPECT_TRUE(has_no_nul(""));
    EXPECT_TRUE(has_no_nul("plain text that is longer than fifteen bytes"));
    EXPECT_FALSE(has_no_nul("fourteen bytes\0"s));   // 15 bytes, the 0 last
    EXPECT_FALSE(has_no_nul("\0sixteen bytes.."s));  // 16 bytes, the 0 first
    EXPECT_FALSE(has_no_nul("\0"s));
}

TEST(CommandUtilities, only_the_five_busy_states_make_a_session_busy) {
    struct Case {
        std::optional<std::string> snapshot;
        bool busy;
    };
    const Case cases[] = {
        {R"({"state":"capturing"})", true},
        {R"({"state":"saving","id":1})", true},
        {R"({"state":"queued"})", true},
        {R"({"state":"requesting"})", true},
        {R"({"state":"transcribing"})", true},
        {R"({"state":"Capturing"})", false},
        {R"({"state":"capture"})", false},
        {R"({"state":"transcribing."})", false},
        {R"({"state":"idle"})", false},
        {R"({"state":7})", false},
        {R"({"other":"capturing"})", false},
        {R"(["capturing"])", false},
        {"not json", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_busy_state(c.snapshot), c.busy) << c.snapshot.value_or("(none)");
}

TEST(CommandUtilities, an_installer_failure_is_always_the_one_sentence) {
    base::Expected<int, std::error_code> failed = base::fail(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(updates::installer_start_error(failed).error(),
              "The installer could not start. Try again, or use the downloaded installer.");
    base::Expected<void, std::string> refused = base::fail(std::string("secret detail"));
    EXPECT_EQ(updates::installer_start_error(refused).error().size(), 74u);
    EXPECT_EQ(*updates::installer_start_error(base::Expected<int, std::string>(7)), 7);
}

TEST(CommandUtilities, keep_if_changed_keeps_only_a_changed_pair) {
    const TextPair current{"a", "b"};
    EXPECT_EQ(keep_if_changed(TextPair{"a", "b"}, current), std::nullopt);
    EXPECT_EQ(keep_if_changed(TextPair{"a", "c"}, current), (TextPair{"a", "c"}));
    EXPECT_EQ(keep_if_changed(TextPair{"a", "b"}, std::nullopt), (TextPair{"a", "b"}));
    EXPECT_EQ(keep_if_changed(std::nullopt, current), std::nullopt);
}

TEST(CommandResults, answer_records_keep_their_key_order_and_absent_rules) {
    using commands::DeliveryOutcome;
    EXPECT_EQ(
        json_records::to_compact(DeliveryOutcome{true, false, "Copied to clipboard. Paste it where you need it.", {}}),
        R"({"copied":true,"pasted":false,"message":"Copied to clipboard. Paste it where you need it."})");
    EXPECT_EQ(json_records::to_compact(DeliveryOutcome{true, true, "say \"hi\"\n", "Editor"}),
              R"({"copied":true,"pasted":true,"message":"say \"hi\"\n","app":"Editor"})");
    EXPECT_EQ(json_records::to_compact(commands::OnboardingStatus{}), R"({"completed_version":0,"current_version":1})");
    commands::StorageStatus preview;
    preview.id = *base::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8").uuid;
    preview.recordings = 2;
    preview.jobs = 3;
    preview.selected = {preview.id};
    EXPECT_EQ(
        json_records::to_compact(preview),
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","recordings":2,"jobs":3,"history":false,"before_ms":null})");
}

}  // namespace
}  // namespace shell
