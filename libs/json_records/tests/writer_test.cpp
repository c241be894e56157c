// The compact writer: escapes, number forms, omitted and null optionals, tags first, and round trips.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "test_records.h"

namespace json_records_test {
namespace {

using json_records::to_compact;

Uuid counting_uuid() {
    Uuid id;
    for (std::uint8_t i = 0; i < 16; ++i) id.bytes[i] = i;
    return id;
}

TEST(Writer, escapes_only_quotes_backslashes_and_control_characters) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"\"\\\t\x01", R"("\"\\\t\u0001")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
        {"/\x7f\xC3\xA9", "\"/\x7f\xC3\xA9\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact(c.text), c.expected) << c.expected;
}

TEST(Writer, writes_floats_in_the_shortest_form) {
    struct Case {
        double value;
        std::string expected;
    };
    const Case cases[] = {
        {3.0, "3.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {2.5e20, "2.5e20"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {0.00000015, "1.5e-7"},
        {0.00125, "0.00125"},
        {123.456, "123.456"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-12.5, "-12.5"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact(c.value), c.expected) << c.expected;
}

TEST(Writer, writes_32_bit_floats_in_their_own_shortest_form) {
    struct Case {
        float value;
        std::string expected;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {0.7f, "0.7"},
        {1.0f / 3.0f, "0.33333334"},
        {3.0f, "3.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {0.000001f, "0.000001"},
        {0.0000001f, "1e-7"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-0.25f, "-0.25"},
        {std::nanf(""), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact(c.value), c.expected) << c.expected;
}

TEST(Writer, reads_32_bit_floats_back_to_the_same_value) {
    const float values[] = {0.1f, 0.33333334f, 1e-7f, 3.4028235e38f, 1e-45f, -0.0f, 123456.79f, 0.0012345678f};
    for (const float value : values) {
        const std::string text = to_compact(value);
        auto back = json_records::read_text<float>(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(value)) << text;
        auto tree_back = json_records::read_value<float>(json_records::to_value(value));
        ASSERT_TRUE(tree_back.has_value()) << text;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*tree_back), std::bit_cast<std::uint32_t>(value)) << text;
    }
    // A value tree receives the double that the float's own digits name.
    EXPECT_EQ(json_records::value_to_compact(json_records::to_value(0.1f)), "0.1");
}

TEST(Writer, reads_numbers_into_32_bit_floats) {
    struct Case {
        std::string text;
        std::string expected;  // the float written again, or the error
    };
    const Case cases[] = {
        {"1", "1.0"},
        {"-3", "-3.0"},
        {"0.1", "0.1"},
        {"0.100000001", "0.1"},
        {"1e39", "null"},  // past the range: an infinity, written as null
        {"-1e39", "null"},
        {"3.4028235e38", "3.4028235e38"},
        {"3.40282356e38", "3.4028235e38"},  // still rounds to the largest float
        {"1e-50", "0.0"},
        {"null", "invalid type: null, expected f32 at line 1 column 4"},
        {R"("0.5")", "invalid type: string \"0.5\", expected f32 at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto value = json_records::read_text<float>(c.text);
        const std::string got = value ? to_compact(*value) : json_records::full_message(value.error());
        EXPECT_EQ(got, c.expected) << c.text;
    }
    auto tree = json_records::read_value<float>(nlohmann::json("x"));
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(json_records::full_message(tree.error()), "invalid type: string \"x\", expected f32");
}

TEST(Writer, writes_integers_and_uuids) {
    EXPECT_EQ(to_compact(std::uint64_t{0}), "0");
    EXPECT_EQ(to_compact(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(to_compact(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(to_compact(counting_uuid()), R"("00010203-0405-0607-0809-0a0b0c0d0e0f")");
}

TEST(Writer, leaves_out_or_writes_null_as_each_field_says) {
    ApiError error{"rate_limited", "Slow down.", true, std::nullopt};
    EXPECT_EQ(to_compact(error), R"({"code":"rate_limited","message":"Slow down.","retryable":true})");
    error.retry_after_ms = 1500;
    EXPECT_EQ(to_compact(error),
              R"({"code":"rate_limited","message":"Slow down.","retryable":true,"retry_after_ms":1500})");

    Profile profile{"p", std::nullopt, PolishCheck::balanced};
    EXPECT_EQ(to_compact(profile), R"({"name":"p","fallback_after_ms":null})");
    profile.polish_check = PolishCheck::strict;
    EXPECT_EQ(to_compact(profile), R"({"name":"p","fallback_after_ms":null,"polish_check":"strict"})");
}

TEST(Writer, writes_the_tag_first) {
    Job job{counting_uuid(), Failed{ApiError{"storage_full", "Disk full.", false, std::nullopt}}};
    EXPECT_EQ(to_compact(job),
              R"({"id":"00010203-0405-0607-0809-0a0b0c0d0e0f","status":{"state":"failed","error":)"
              R"({"code":"storage_full","message":"Disk full.","retryable":false}}})");
    EXPECT_EQ(to_compact(OutputLanguage{Preserve{}}), R"({"mode":"preserve"})");
    EXPECT_EQ(to_compact(OutputLanguage{Translate{TextLanguage::he}}), R"({"mode":"translate","language":"he"})");
}

TEST(Writer, writes_empty_values_without_spaces) {
    EXPECT_EQ(to_compact(NoFields{}), "{}");
    EXPECT_EQ(to_compact(Collections{}), R"({"languages":[],"ids":[],"counts":{},"names":{},"stages_ms":{}})");
}

TEST(Writer, orders_map_keys) {
    Collections c;
    c.stages_ms = {{Stage::asr, 3}, {Stage::capture, 1}, {Stage::upload, 2}};
    c.counts = {{"b", 2}, {"a", 1}, {"B", 0}};
    Uuid high = counting_uuid();
    high.bytes[0] = 0xff;
    c.names = {{high, "high"}, {counting_uuid(), "low"}};
    EXPECT_EQ(to_compact(c), R"({"languages":[],"ids":[],"counts":{"B":0,"a":1,"b":2},)"
                             R"("names":{"00010203-0405-0607-0809-0a0b0c0d0e0f":"low",)"
                             R"("ff010203-0405-0607-0809-0a0b0c0d0e0f":"high"},)"
                             R"("stages_ms":{"capture":1,"upload":2,"asr":3}})");
}

TEST(Writer, wraps_payloads_in_envelopes) {
    json_records::Envelope<Start> answer{json_records::ApiVersion::v1, Start{true}};
    EXPECT_EQ(to_compact(answer), R"({"api_version":"1","data":{"acknowledge_paid":true}})");
    json_records::ErrorEnvelope<ApiError> failure{json_records::ApiVersion::v1,
                                                  ApiError{"invalid_request", "No.", false, std::nullopt}};
    EXPECT_EQ(to_compact(failure),
              R"({"api_version":"1","error":{"code":"invalid_request","message":"No.","retryable":false}})");
}

TEST(Writer, appends_to_the_given_buffer) {
    std::string out = "[";
    json_records::write_compact(Start{false}, out);
    EXPECT_EQ(out, R"([{"acknowledge_paid":false})");
}

Job rich_job() {
    Transcript transcript{"line one\n\"quoted\" \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", InputLanguage::mixed,
                          Translate{TextLanguage::he}, 0.25};
    return Job{counting_uuid(), Succeeded{transcript}};
}

TEST(Writer, reads_back_what_it_wrote) {
    const std::string texts[] = {
        to_compact(rich_job()),
        to_compact(Job{counting_uuid(), Queued{}}),
        to_compact(Collections{{InputLanguage::he}, {counting_uuid()}, {{"k", 9}}, {{counting_uuid(), "v"}},
                               {{Stage::upload, 4}}}),
    };
    EXPECT_EQ(bytes_as<Job>(texts[0]), texts[0]);
    EXPECT_EQ(bytes_as<Job>(texts[1]), texts[1]);
    EXPECT_EQ(bytes_as<Collections>(texts[2]), texts[2]);
}

TEST(Writer, reads_back_through_value_trees) {
    const Job job = rich_job();
    auto back = json_records::read_value<Job>(json_records::to_value(job));
    ASSERT_TRUE(back) << json_records::full_message(back.error());
    EXPECT_EQ(to_compact(*back), to_compact(job));
}

}  // namespace
}  // namespace json_records_test
