#include "account_sync/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = account_sync::json;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The outcome of an operation as one text: its code, or "ok".
template <class T>
std::string outcome(const json::Checked<T>& result) {
    return result ? "ok" : std::string(result.error());
}

json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
}

const json::Members& members_of(const json::Value& value) { return value.get_ref<const json::Members&>(); }

TEST(StrictParse, accepts_exactly_one_value_and_refuses_repeated_names) {
    struct Case {
        std::string text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", "malformed_json"},
        {" \t\r\n", "malformed_json"},
        {"{} x", "malformed_json"},
        {"{}{}", "malformed_json"},
        {"1 2", "malformed_json"},
        {"{\"a\":1,}", "malformed_json"},
        {"{\"a\":1,\"a\":1}", "malformed_json"},  // even with equal values
        {"{\"a\":1,\"b\":{\"c\":true,\"c\":false}}", "malformed_json"},
        {"[{\"x\":1},{\"x\":2}]", "ok"},            // the same name in two objects
        {"{\"a\":1,\"A\":2}", "ok"},                // names compared byte for byte
        {"\"\xFF\"", "malformed_json"},             // not UTF-8
        {"\xEF\xBB\xBF{}", "malformed_json"},       // no byte-order mark
        {" {\"a\":[1,2]} \r\n\t ", "ok"},
        {"null", "ok"},
        {nested_arrays(127), "ok"},
        {nested_arrays(128), "malformed_json"},
        {std::string(127, '[') + "{}" + std::string(127, ']'), "malformed_json"},  // 128 levels mixed
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(json::parse(c.text)), c.expected) << c.text.substr(0, 40);
}

TEST(StrictParse, keeps_the_number_forms_apart) {
    const auto value = parsed(R"({"u":18446744073709551615,"n":-1,"f":1.0,"e":1e3,"big":18446744073709551616})");
    EXPECT_TRUE(value["u"].is_number_unsigned());
    EXPECT_EQ(value["n"].type(), json::Value::value_t::number_integer);
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_TRUE(value["e"].is_number_float());
    EXPECT_TRUE(value["big"].is_number_float());
}

TEST(ExactObject, demands_exactly_the_listed_names) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> names;
        std::string_view expected;
    };
    const Case cases[] = {
        {"[]", {}, "not_an_object"},
        {R"("a")", {"a"}, "not_an_object"},
        {"null", {}, "not_an_object"},
        {"{}", {}, "ok"},
        {R"({"a":1})", {}, "unexpected_fields"},
        {R"({"a":1,"b":2})", {"a"}, "unexpected_fields"},       // one extra
        {R"({"a":1,"b":2})", {"a", "c"}, "unexpected_fields"},  // one missing, one extra
        {R"({"a":1,"b":2})", {"a", "b", "c"}, "unexpected_fields"},
        {R"({"a":1,"b":2})", {"b", "a"}, "ok"},
        {R"({"a":1,"b":2})", {"a", "b"}, "ok"},
        {R"({"a":1,"b":2})", {"A", "b"}, "unexpected_fields"},
    };
    for (const auto& c : cases) {
        const auto value = parsed(c.text);
        const auto object = json::exact_object(value, c.names);
        EXPECT_EQ(outcome(object), c.expected) << c.text << " / " << c.names.size() << " names";
        if (object) {
            EXPECT_EQ(*object, &members_of(value)) << "borrows the tree's own members";
        }
    }
    // The list form callers write.
    EXPECT_TRUE(json::exact_object(parsed(R"({"kind":"x","id":1})"), {"id", "kind"}));
}

// One object holding a member of every kind the lookups meet.
const json::Value& sample() {
    static const json::Value value = parsed(R"({
        "text": "setting", "empty": "", "escaped": "a\u00e9\n", "digits": "12", "word_true": "true",
        "yes": true, "no": false, "null": null, "zero": 0, "one": 1, "max": 9007199254740991,
        "too_big": 9007199254740992, "huge": 18446744073709551615, "minus": -1, "minus_three": -3,
        "minus_zero": -0, "one_point_zero": 1.0, "exponent": 1e3, "list": [1], "object": {}
    })");
    return value;
}

TEST(TypedLookups, string_and_literal_check_the_kind_then_the_bytes) {
    const auto& object = members_of(sample());
    struct Case {
        std::string_view name;
        std::optional<std::string_view> text;  // the lookup's text, or not_a_string
    };
    const Case strings[] = {{"text", "setting"}, {"empty", ""}, {"escaped", "a\xC3\xA9\n"}, {"digits", "12"},
                            {"yes", std::nullopt}, {"null", std::nullopt}, {"zero", std::nullopt},
                            {"list", std::nullopt}, {"object", std::nullopt}};
    for (const auto& c : strings) {
        const auto text = json::string(object, c.name);
        if (c.text) {
            ASSERT_TRUE(text) << c.name;
            EXPECT_EQ(*text, *c.text) << c.name;
            EXPECT_EQ(text->data(), object.at(std::string(c.name)).get_ref<const std::string&>().data())
                << c.name << ": borrowed, not copied";
        } else {
            EXPECT_EQ(outcome(text), "not_a_string") << c.name;
        }
    }

    struct LiteralCase {
        std::string_view name;
        std::string_view expected_text;
        std::string_view expected;
    };
    const LiteralCase literals[] = {
        {"text", "setting", "ok"},           {"text", "Setting", "unexpected_value"},
        {"text", "setting ", "unexpected_value"}, {"text", "settin", "unexpected_value"},
        {"empty", "", "ok"},                 {"yes", "true", "not_a_string"},
        {"null", "null", "not_a_string"},
    };
    for (const auto& c : literals)
        EXPECT_EQ(outcome(json::literal(object, c.name, c.expected_text)), c.expected)
            << c.name << " against " << c.expected_text;
}

TEST(TypedLookups, boolean_takes_only_true_and_false) {
    const auto& object = members_of(sample());
    EXPECT_EQ(json::boolean(object, "yes").value(), true);
    EXPECT_EQ(json::boolean(object, "no").value(), false);
    for (const auto name : {"word_true", "zero", "one", "null", "list"})
        EXPECT_EQ(outcome(json::boolean(object, name)), "not_a_boolean") << name;
}

TEST(TypedLookups, integers_must_be_plain_and_safe) {
    const auto& object = members_of(sample());
    struct Case {
        std::string_view name;
        std::string_view safe;      // safe_integer: the value or its code
        std::string_view positive;  // positive_integer
    };
    const Case cases[] = {
        {"zero", "0", "not_positive"},
        {"one", "1", "1"},
        {"max", "9007199254740991", "9007199254740991"},
        {"too_big", "not_a_safe_integer", "not_a_safe_integer"},
        {"huge", "not_a_safe_integer", "not_a_safe_integer"},
        {"minus", "not_a_safe_integer", "not_a_safe_integer"},
        {"minus_three", "not_a_safe_integer", "not_a_safe_integer"},
        {"minus_zero", "not_a_safe_integer", "not_a_safe_integer"},
        {"one_point_zero", "not_a_safe_integer", "not_a_safe_integer"},
        {"exponent", "not_a_safe_integer", "not_a_safe_integer"},
        {"digits", "not_a_safe_integer", "not_a_safe_integer"},
        {"yes", "not_a_safe_integer", "not_a_safe_integer"},
        {"null", "not_a_safe_integer", "not_a_safe_integer"},
    };
    auto shown = [](const json::Checked<std::uint64_t>& result) {
        return result ? std::to_string(*result) : std::string(result.error());
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(json::safe_integer(object, c.name)), c.safe) << c.name;
        EXPECT_EQ(shown(json::positive_integer(object, c.name)), c.positive) << c.name;
    }
}

TEST(TypedLookups, uuid_takes_only_the_lower_case_hyphenated_form) {
    struct Case {
        std::string_view member;  // the member's JSON text
        std::string_view expected;
    };
    const Case cases[] = {
        {R"("00000000-0000-0000-0000-000000000000")", "ok"},  // nil: no version or variant asked
        {R"("1b4e28ba-2fa1-41d2-883f-0016d3cca427")", "ok"},
        {R"("1B4E28BA-2FA1-41D2-883F-0016D3CCA427")", "invalid_uuid"},
        {R"("1b4e28ba-2fa1-41d2-883f-0016d3cca42A")", "invalid_uuid"},
        {R"("1b4e28ba2fa141d2883f0016d3cca427")", "invalid_uuid"},
        {R"("{1b4e28ba-2fa1-41d2-883f-0016d3cca427}")", "invalid_uuid"},
        {R"("urn:uuid:1b4e28ba-2fa1-41d2-883f-0016d3cca427")", "invalid_uuid"},
        {R"(" 1b4e28ba-2fa1-41d2-883f-0016d3cca427")", "invalid_uuid"},
        {R"("1b4e28ba-2fa1-41d2-883f-0016d3cca427 ")", "invalid_uuid"},
        {R"("1b4e28ba-2fa141d2-883f-0016d3cca4270")", "invalid_uuid"},  // hyphen moved
        {R"("1b4e28ba-2fa1-41d2-883f-0016d3cca4g7")", "invalid_uuid"},
        {R"("")", "invalid_uuid"},
        {"7", "not_a_string"},
        {"null", "not_a_string"},
    };
    for (const auto& c : cases) {
        const auto value = parsed(std::string(R"({"id":)") + std::string(c.member) + "}");
        const auto id = json::uuid(members_of(value), "id");
        EXPECT_EQ(outcome(id), c.expected) << c.member;
    }
    const auto value = parsed(R"({"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"})");
    const auto id = json::uuid(members_of(value), "id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    EXPECT_EQ(id->bytes[0], 0x1b);
    EXPECT_EQ(id->bytes[15], 0x27);
}

TEST(TypedLookups, a_document_is_read_object_by_object) {
    const auto document = json::parse(R"({"kind":"setting","entry":{"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","revision":3}})");
    ASSERT_TRUE(document);
    const auto top = json::exact_object(*document, {"kind", "entry"});
    ASSERT_TRUE(top);
    EXPECT_TRUE(json::literal(**top, "kind", "setting"));
    const auto entry = json::exact_object((*top)->at("entry"), {"id", "revision"});
    ASSERT_TRUE(entry);
    EXPECT_EQ(json::positive_integer(**entry, "revision").value(), 3u);
    EXPECT_TRUE(json::uuid(**entry, "id"));
}

}  // namespace
