// The delivery receipt's stored form: which texts read and how, what the writer leaves out, the
// application name's cut, and the grace a pending fallback model gets past the deadline.
#include "cleanup/delivery_receipt.h"
#include "json_records/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using cleanup::DeliveryReceipt;
using json_records::ErrorCode;

constexpr std::string_view receipt_attempt = "10000000-0000-4000-8000-000000000007";

DeliveryReceipt full_receipt() {
    DeliveryReceipt receipt;
    receipt.attempt_id = *base::uuid_from_text(receipt_attempt);
    receipt.original_used = false;
    receipt.fallback_used = true;
    receipt.selected_model = providers::ModelSelection{providers::ProviderId::openrouter, "gpt"};
    receipt.copied = true;
    receipt.pasted = true;
    receipt.at_ms = 1700000000123;
    receipt.stop_to_delivery_ms = 412;
    receipt.app = "Text Editor";
    return receipt;
}

constexpr std::string_view full_json =
    R"({"attempt_id":"10000000-0000-4000-8000-000000000007","original_used":false,"fallback_used":true,)"
    R"("selected_model":{"provider":"openrouter","model":"gpt"},"copied":true,"pasted":true,)"
    R"("at_ms":1700000000123,"stop_to_delivery_ms":412,"app":"Text Editor"})";

TEST(DeliveryReceipt, writes_every_key_in_declared_order_and_reads_it_back) {
    EXPECT_EQ(json_records::to_compact(full_receipt()), full_json);
    const auto back = json_records::read_bytes<DeliveryReceipt>(full_json);
    ASSERT_TRUE(back) << json_records::full_message(back.error());
    EXPECT_EQ(*back, full_receipt());
}

TEST(DeliveryReceipt, writer_leaves_out_a_missing_app_and_writes_an_unknown_stop_as_null) {
    auto receipt = full_receipt();
    receipt.app.reset();
    receipt.stop_to_delivery_ms.reset();
    receipt.selected_model.reset();
    const auto text = json_records::to_compact(receipt);
    EXPECT_EQ(text, R"({"attempt_id":"10000000-0000-4000-8000-000000000007","original_used":false,)"
                    R"("fallback_used":true,"selected_model":null,"copied":true,"pasted":true,)"
                    R"("at_ms":1700000000123,"stop_to_delivery_ms":null})");
    const auto back = json_records::read_bytes<DeliveryReceipt>(text);
    ASSERT_TRUE(back) << json_records::full_message(back.error());
    EXPECT_EQ(*back, receipt);
}

struct ReceiptReadCase {
    const char* what;
    std::string text;
    std::optional<DeliveryReceipt> expected;  // none: the read fails with `code`
    ErrorCode code = ErrorCode::expected_value;
    std::string message_part;
};

DeliveryReceipt without_tail(DeliveryReceipt receipt) {
    receipt.selected_model.reset();
    receipt.stop_to_delivery_ms.reset();
    receipt.app.reset();
    return receipt;
}

const std::string receipt_head = R"({"attempt_id":"10000000-0000-4000-8000-000000000007","original_used":false,)"
                                 R"("fallback_used":true,"copied":true,"pasted":true)";
const std::string array_seven = R"(["10000000-0000-4000-8000-000000000007",false,true,null,true,true,1700000000123)";

std::vector<ReceiptReadCase> receipt_read_cases() {
    return {
        {"keys in another order", R"({"app":"Text Editor","at_ms":1700000000123,"pasted":true,"copied":true,)"
                                  R"("stop_to_delivery_ms":412,"selected_model":{"provider":"openrouter","model":"gpt"},)"
                                  R"("fallback_used":true,"original_used":false,)"
                                  R"("attempt_id":"10000000-0000-4000-8000-000000000007"})",
         full_receipt()},
        {"optional keys absent", receipt_head + R"(,"at_ms":1700000000123})", without_tail(full_receipt())},
        {"optional keys null",
         receipt_head + R"(,"at_ms":1700000000123,"selected_model":null,"stop_to_delivery_ms":null,"app":null})",
         without_tail(full_receipt())},
        {"undeclared keys, however many and however nested",
         receipt_head + R"(,"message":"Pasted.","extra":[{"a":[1,{"b":null}]}],"message":2,"at_ms":1700000000123})",
         without_tail(full_receipt())},
        {"an undeclared key whose value is not JSON", receipt_head + R"(,"message":tru,"at_ms":1})", std::nullopt,
         ErrorCode::expected_ident},
        {"at_ms missing", receipt_head + "}", std::nullopt, ErrorCode::missing_field, "`at_ms`"},
        {"attempt_id and at_ms missing", R"({"original_used":false,"fallback_used":true,"copied":true,"pasted":true})",
         std::nullopt, ErrorCode::missing_field, "`attempt_id`"},
        {"attempt_id no UUID", R"({"attempt_id":"not-a-uuid","original_used":false,"fallback_used":true,)"
                               R"("copied":true,"pasted":true,"at_ms":1})",
         std::nullopt, ErrorCode::uuid_parsing_failed, "UUID parsing failed: "},
        {"attempt_id a number", R"({"attempt_id":7,"original_used":false,"fallback_used":true,)"
                                R"("copied":true,"pasted":true,"at_ms":1})",
         std::nullopt, ErrorCode::invalid_type, "a formatted UUID string"},
        {"at_ms negative", receipt_head + R"(,"at_ms":-1})", std::nullopt, ErrorCode::invalid_value, "u64"},
        {"at_ms with a fraction", receipt_head + R"(,"at_ms":1.5})", std::nullopt, ErrorCode::invalid_type, "u64"},
        {"copied as 1", R"({"attempt_id":"10000000-0000-4000-8000-000000000007","original_used":false,)"
                        R"("fallback_used":true,"copied":1,"pasted":true,"at_ms":1})",
         std::nullopt, ErrorCode::invalid_type, "a boolean"},
        {"copied as the string true", R"({"attempt_id":"10000000-0000-4000-8000-000000000007","original_used":false,)"
                                      R"("fallback_used":true,"copied":"true","pasted":true,"at_ms":1})",
         std::nullopt, ErrorCode::invalid_type, "a boolean"},
        {"copied null", R"({"attempt_id":"10000000-0000-4000-8000-000000000007","original_used":false,)"
                        R"("fallback_used":true,"copied":null,"pasted":true,"at_ms":1})",
         std::nullopt, ErrorCode::invalid_type, "a boolean"},
        {"unknown provider", receipt_head + R"(,"at_ms":1,"selected_model":{"provider":"acme","model":"m"}})",
         std::nullopt, ErrorCode::unknown_variant, "acme"},
        {"original_used twice with equal values", receipt_head + R"(,"original_used":false,"at_ms":1})", std::nullopt,
         ErrorCode::duplicate_field, "`original_used`"},
        {"app twice, the first null", receipt_head + R"(,"app":null,"app":"x","at_ms":1})", std::nullopt,
         ErrorCode::duplicate_field, "`app`"},
        {"array of seven", array_seven + "]", without_tail(full_receipt())},
        {"array of eight", array_seven + ",412]",
         [] {
             auto r = without_tail(full_receipt());
             r.stop_to_delivery_ms = 412;
             return r;
         }()},
        {"array of nine", R"(["10000000-0000-4000-8000-000000000007",false,true,)"
                          R"({"provider":"openrouter","model":"gpt"},true,true,1700000000123,412,"Text Editor"])",
         full_receipt()},
        {"array of six", R"(["10000000-0000-4000-8000-000000000007",false,true,null,true,true])", std::nullopt,
         ErrorCode::invalid_length, "invalid length 6, expected struct DeliveryReceipt with 9 elements"},
        {"array of three", R"(["10000000-0000-4000-8000-000000000007",false,true])", std::nullopt,
         ErrorCode::invalid_length, "invalid length 3, expected struct DeliveryReceipt with 9 elements"},
        {"array of ten", array_seven + R"(,412,"Text Editor",1])", std::nullopt, ErrorCode::trailing_characters},
        {"a second value after the receipt", std::string(full_json) + " {}", std::nullopt,
         ErrorCode::trailing_characters},
        {"white space after the receipt", std::string(full_json) + " \n\t", full_receipt()},
        {"null for the whole receipt", "null", std::nullopt, ErrorCode::invalid_type, "struct DeliveryReceipt"},
    };
}

TEST(DeliveryReceipt, reads_each_form_or_fails_with_its_first_error) {
    for (const auto& c : receipt_read_cases()) {
        SCOPED_TRACE(c.what);
        const auto read = json_records::read_bytes<DeliveryReceipt>(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << json_records::full_message(read.error());
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().code, c.code) << read.error().message;
            EXPECT_NE(read.error().message.find(c.message_part), std::string::npos) << read.error().message;
        }
    }
}

TEST(DeliveryReceipt, optional_receipt_reads_null_as_none_and_a_receipt_as_itself) {
    EXPECT_EQ(json_records::read_bytes<std::optional<DeliveryReceipt>>(" null ").value(), std::nullopt);
    EXPECT_EQ(json_records::read_bytes<std::optional<DeliveryReceipt>>(full_json).value(), full_receipt());
    EXPECT_FALSE(json_records::read_bytes<std::optional<DeliveryReceipt>>("nul"));
}

TEST(DeliveryReceiptApp, keeps_the_first_eighty_scalar_values_and_drops_blank_names) {
    const std::string eighty_hebrew = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "\xD7\x90";  // one two-byte letter each
        return s;
    }();
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"    ", std::nullopt},
        {" \t\n", std::nullopt},
        {"Text Editor", "Text Editor"},
        {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::string(80, 'a')},
        {eighty_hebrew + "\xD7\x91tail", eighty_hebrew},
        {std::string(80, ' ') + "x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<none>"));
        const auto view = c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
        EXPECT_EQ(cleanup::receipt_app_name(view), c.kept);
    }
}

using cleanup::modes::processing::AttemptTiming;
using cleanup::modes::processing::fallback_grace;
using GraceClock = std::chrono::steady_clock;

TEST(FallbackGrace, extends_only_to_the_latest_pending_fallback) {
    const auto start = GraceClock::time_point{} + std::chrono::hours(5);
    const auto at = [&](std::int64_t ms) { return start + std::chrono::milliseconds(ms); };
    struct Case {
        const char* what;
        std::vector<AttemptTiming> attempts;
        std::optional<GraceClock::time_point> grace;
    };
    const std::vector<Case> cases = {
        {"no attempts", {}, std::nullopt},
        {"fallback started at 9000 ms", {{"primary", "failed", 0}, {"fallback", "pending", 9000}}, at(12000)},
        {"fallback started at 5000 ms", {{"fallback", "pending", 5000}}, at(8000)},
        {"pending primary alone", {{"primary", "pending", 0}}, std::nullopt},
        {"finished fallbacks", {{"fallback", "succeeded", 9000}, {"fallback", "failed", 9500}}, std::nullopt},
        {"two pending fallbacks", {{"fallback", "pending", 9500}, {"fallback", "pending", 7000}}, at(12500)},
        {"role and state are exact", {{"Fallback", "pending", 9000}, {"fallback", "pending ", 9000}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fallback_grace(c.attempts, start), c.grace);
    }
}

TEST(FallbackGrace, saturates_an_offset_past_the_clock_instead_of_wrapping) {
    const auto start = GraceClock::now();
    const std::vector<AttemptTiming> huge = {{"fallback", "pending", UINT64_MAX}};
    EXPECT_EQ(fallback_grace(huge, start), GraceClock::time_point::max());
    const std::vector<AttemptTiming> near = {{"fallback", "pending", UINT64_MAX - 2000}, {"fallback", "pending", 1}};
    EXPECT_EQ(fallback_grace(near, start), GraceClock::time_point::max());
}

}  // namespace
