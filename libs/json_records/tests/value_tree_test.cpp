// Value trees: records to trees and back (the value-tree reading rules), tree text, equality.
#include <gtest/gtest.h>

#include <limits>

#include "test_records.h"

namespace json_records_test {

struct SystemSettings {
    bool launch_at_login = false;
    bool sounds = false;
    bool duck_audio = false;
};

struct Letters {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t B = 0;
};

}  // namespace json_records_test

template <>
inline constexpr auto json_records::record_fields<json_records_test::SystemSettings> =
    record<json_records_test::SystemSettings>(
        "SystemSettings", defaulted("launch_at_login", &json_records_test::SystemSettings::launch_at_login),
        defaulted("sounds", &json_records_test::SystemSettings::sounds),
        defaulted("duck_audio", &json_records_test::SystemSettings::duck_audio));

template <>
inline constexpr auto json_records::record_fields<json_records_test::Letters> =
    record<json_records_test::Letters>("Letters", field("a", &json_records_test::Letters::a),
                                       field("b", &json_records_test::Letters::b),
                                       field("B", &json_records_test::Letters::B));

namespace json_records_test {
namespace {

using nlohmann::json;

// Parses `text` with the strict reader, then reads the tree as T.
template <class T>
std::string tree_as(std::string_view text) {
    auto tree = json_records::read_bytes<json>(text);
    if (!tree) return "bad fixture: " + json_records::full_message(tree.error());
    auto result = json_records::read_value<T>(*tree);
    if (!result) {
        EXPECT_FALSE(result.error().has_position());
        return "error: " + json_records::full_message(result.error());
    }
    return json_records::to_compact(*result);
}

TEST(ValueTree, reads_records_by_the_value_tree_rules) {
    struct Case {
        std::string input;
        std::string (*read)(std::string_view);
        std::string expected;
    };
    const Case cases[] = {
        {R"({"sounds":null})", tree_as<SystemSettings>, "error: invalid type: null, expected a boolean"},
        {R"({"Sounds":true})", tree_as<SystemSettings>,
         "error: unknown field `Sounds`, expected one of `launch_at_login`, `sounds`, `duck_audio`"},
        {"[true]", tree_as<SystemSettings>, R"({"launch_at_login":true,"sounds":false,"duck_audio":false})"},
        {"{}", tree_as<SystemSettings>, R"({"launch_at_login":false,"sounds":false,"duck_audio":false})"},
        {"[true,true,true,true]", tree_as<SystemSettings>, "error: invalid length 4, expected fewer elements in array"},
        {"4294967295", tree_as<std::uint32_t>, "4294967295"},
        {"4294967296", tree_as<std::uint32_t>, "error: invalid value: integer `4294967296`, expected u32"},
        {"-1", tree_as<std::uint32_t>, "error: invalid value: integer `-1`, expected u32"},
        {"1.0", tree_as<std::uint32_t>, "error: invalid type: floating point `1.0`, expected u32"},
        {R"("7")", tree_as<std::uint32_t>, "error: invalid type: string \"7\", expected u32"},
        {"-3", tree_as<double>, "-3.0"},
        {R"({"b":"x"})", tree_as<Letters>, "error: invalid type: string \"x\", expected u32"},
        {R"({"a":"y","B":"x"})", tree_as<Letters>, "error: invalid type: string \"x\", expected u32"},
        {R"("urn:uuid:00112233-4455-6677-8899-aabbccddeeff")", tree_as<Uuid>, R"("00112233-4455-6677-8899-aabbccddeeff")"},
        {R"("URN:UUID:00112233-4455-6677-8899-aabbccddeeff")", tree_as<Uuid>,
         "error: UUID parsing failed: invalid character: found `U` at 1"},
        {R"({"ids":["00112233-4455-6677-8899-AABBCCDDEEFF","00112233-4455-6677-8899-aabbccddeeff"]})",
         tree_as<Collections>,
         R"({"languages":[],"ids":["00112233-4455-6677-8899-aabbccddeeff"],"counts":{},"names":{},"stages_ms":{}})"},
        {R"({"names":{"00112233-4455-6677-8899-aabbccddeeff":"lower","00112233-4455-6677-8899-AABBCCDDEEFF":"upper"}})",
         tree_as<Collections>,
         R"({"languages":[],"ids":[],"counts":{},"names":{"00112233-4455-6677-8899-aabbccddeeff":"lower"},"stages_ms":{}})"},
        {R"({"he":null})", tree_as<InputLanguage>, R"("he")"},
        {R"({"he":1})", tree_as<InputLanguage>, "error: invalid type: integer `1`, expected unit"},
        {R"({"he":{}})", tree_as<InputLanguage>, "error: invalid type: map, expected unit"},
        {"{}", tree_as<InputLanguage>, "error: invalid value: map, expected map with a single key"},
        {R"({"he":null,"en":null})", tree_as<InputLanguage>, "error: invalid value: map, expected map with a single key"},
        {"[]", tree_as<InputLanguage>, "error: invalid type: sequence, expected string or map"},
        {R"("fr")", tree_as<InputLanguage>, "error: unknown variant `fr`, expected one of `en`, `he`, `mixed`"},
        {R"({"mode":"translate","language":"he"})", tree_as<OutputLanguage>, R"({"mode":"translate","language":"he"})"},
        {R"({"a_language":"he","mode":"translate"})", tree_as<OutputLanguage>, "error: unknown field `a_language`, expected `language`"},
        {R"({"mode":1})", tree_as<OutputLanguage>, "error: invalid type: integer `1`, expected variant identifier"},
        {R"(["preserve",1])", tree_as<OutputLanguage>, "error: invalid length 1, expected 0 elements in sequence"},
        {R"(["preserve"])", tree_as<OutputLanguage>, R"({"mode":"preserve"})"},
        {"5", tree_as<OutputLanguage>, "error: invalid type: integer `5`, expected internally tagged enum OutputLanguage"},
        {R"({"hints":[{"text":"a","enabled":true},{"text":"b","enabled":"no"}]})", tree_as<Vocabulary>,
         "error: invalid type: string \"no\", expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

TEST(ValueTree, takes_a_tree_over) {
    json tree = {{"provider", "p"}, {"model", "m"}, {"only_hosts", {"a.example"}}};
    auto model = json_records::read_value<Model>(std::move(tree));
    ASSERT_TRUE(model);
    EXPECT_EQ(json_records::to_compact(*model),
              R"({"provider":"p","model":"m","only_hosts":["a.example"],"ignore_hosts":[]})");
}

TEST(ValueTree, builds_trees_with_sorted_keys_and_the_writers_omissions) {
    const ApiError error{"rate_limited", "Slow", true, std::nullopt};
    EXPECT_EQ(json_records::value_to_compact(json_records::to_value(error)),
              R"({"code":"rate_limited","message":"Slow","retryable":true})");
    const Profile profile{"p", std::nullopt, PolishCheck::balanced};
    EXPECT_EQ(json_records::value_to_compact(json_records::to_value(profile)), R"({"fallback_after_ms":null,"name":"p"})");
    const json tree = json_records::to_value(OutputLanguage{Translate{TextLanguage::he}});
    EXPECT_EQ(json_records::value_to_compact(tree), R"({"language":"he","mode":"translate"})");
}

TEST(ValueTree, writes_tree_text_with_the_record_writers_forms) {
    json tree = json::object();
    tree["z"] = 1;
    tree["a"] = json::array({3.0, 1e16, 1.5e-7, -2, std::numeric_limits<double>::quiet_NaN()});
    tree["B"] = "tab\there\x01/";
    EXPECT_EQ(json_records::value_to_compact(tree), R"({"B":"tab\there\u0001/","a":[3.0,1e16,1.5e-7,-2,null],"z":1})");
}

TEST(ValueTree, writes_the_indented_form) {
    EXPECT_EQ(json_records::value_to_indented(json{{"a", json::array()}}), "{\n  \"a\": []\n}");
    const json nested = {{"b", {{"d", json::object()}, {"c", json::array({1, true})}}}, {"a", nullptr}};
    EXPECT_EQ(json_records::value_to_indented(nested),
              "{\n  \"a\": null,\n  \"b\": {\n    \"c\": [\n      1,\n      true\n    ],\n    \"d\": {}\n  }\n}");
    EXPECT_EQ(json_records::value_to_indented(json::array()), "[]");
}

TEST(ValueTree, compares_integers_and_floats_apart) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
        {"[1,2]", "[2,1]", false},
        {R"({"n":1})", R"({"n":1.0})", false},
        {R"({"n":1.5})", R"({"n":1.50})", true},
        {R"({"n":-1})", R"({"n":-1})", true},
        {R"({"n":"1"})", R"({"n":1})", false},
        {R"({"n":null})", "{}", false},
        {"[]", "{}", false},
    };
    for (const auto& c : cases) {
        auto a = json_records::read_bytes<json>(c.a);
        auto b = json_records::read_bytes<json>(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(json_records::values_equal(*a, *b), c.equal) << c.a << " vs " << c.b;
    }
    // Trees built in code hold small integers as signed ones; they still equal parsed ones.
    EXPECT_TRUE(json_records::values_equal(json(5), *json_records::read_bytes<json>("5")));
    EXPECT_FALSE(json_records::values_equal(json(5), json(5.0)));
}

// The number kind of a value follows its sign, never the field's declared type.
TEST(ValueTree, integers_take_their_kind_from_their_sign) {
    struct Case {
        std::int64_t signed_value;
        json::value_t kind;
    };
    const Case cases[] = {{-3, json::value_t::number_integer},
                          {3, json::value_t::number_unsigned},
                          {0, json::value_t::number_unsigned},
                          {std::numeric_limits<std::int64_t>::min(), json::value_t::number_integer}};
    for (const auto& c : cases) {
        const json tree = json_records::to_value(Numbers{1, 2, c.signed_value, 0.5});
        EXPECT_EQ(tree.at("signed").type(), c.kind) << c.signed_value;
        EXPECT_EQ(tree.at("signed").get<std::int64_t>(), c.signed_value);
        EXPECT_EQ(tree.at("small").type(), json::value_t::number_unsigned);
        // Equality is unchanged: the same number parsed from text is equal, a float is not.
        const auto parsed = json_records::read_bytes<json>(std::to_string(c.signed_value));
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(json_records::values_equal(tree.at("signed"), *parsed)) << c.signed_value;
        EXPECT_FALSE(json_records::values_equal(tree.at("signed"), json(static_cast<double>(c.signed_value))));
    }
}

// A JSON-value field is copied deeply by the same rules: a signed integer that is not negative
// becomes unsigned at any depth, a float that is not finite becomes null.
TEST(ValueTree, copies_json_value_fields_by_the_value_rules) {
    Free free;
    free.value = json::object({{"n", std::int64_t{3}}, {"m", std::int64_t{-3}}, {"f", 2.0},
                               {"list", json::array({std::int64_t{4}, json::object({{"deep", std::int64_t{5}}})})},
                               {"nan", std::numeric_limits<double>::quiet_NaN()}});
    free.extra = json(std::int64_t{6});
    ASSERT_EQ(free.value.at("n").type(), json::value_t::number_integer);
    const json tree = json_records::to_value(free);
    const json& value = tree.at("value");
    EXPECT_EQ(value.at("n").type(), json::value_t::number_unsigned);
    EXPECT_EQ(value.at("m").type(), json::value_t::number_integer);
    EXPECT_EQ(value.at("f").type(), json::value_t::number_float);
    EXPECT_EQ(value.at("list").at(0).type(), json::value_t::number_unsigned);
    EXPECT_EQ(value.at("list").at(1).at("deep").type(), json::value_t::number_unsigned);
    EXPECT_TRUE(value.at("nan").is_null());
    EXPECT_EQ(tree.at("extra").type(), json::value_t::number_unsigned);
    EXPECT_EQ(json_records::value_to_compact(tree), R"({"extra":6,"value":{"f":2.0,"list":[4,{"deep":5}],"m":-3,"n":3,"nan":null}})");
}

// Outside documents may name a member once per object; the generic reader keeps the last value.
TEST(ValueTree, reads_a_document_whose_objects_name_each_member_once) {
    struct Case {
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2}})", true},
        {R"({"a":1,"a":1})", false},
        {R"([{"a":1},{"b":{"c":1,"c":2}}])", false},
        {std::string(127, '[') + std::string(127, ']'), true},
        {std::string(128, '[') + std::string(128, ']'), false},
        {"\"\xFF\"", false},  // not UTF-8
        {"{} x", false},
    };
    for (const auto& c : cases) {
        auto read = json_records::read_tree_unique_names(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << c.text.substr(0, 30);
    }
    auto repeated = json_records::read_tree_unique_names(R"({"a":1,"a":2})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `a`");
    EXPECT_EQ(json_records::read_bytes<json>(R"({"a":1,"a":2})").value().at("a"), 2);
}

TEST(ValueTree, reads_and_writes_whole_documents_of_one_value) {
    EXPECT_EQ(json_records::read_bytes<std::uint64_t>(" 42\n").value(), 42u);
    EXPECT_EQ(json_records::to_compact(std::uint64_t{42}), "42");
    auto any = json_records::read_bytes<json>(R"({"b":{"y":[],"x":-0.0},"a":"\u00e9"})");
    ASSERT_TRUE(any);
    EXPECT_EQ(json_records::to_compact(*any), "{\"a\":\"\xC3\xA9\",\"b\":{\"x\":-0.0,\"y\":[]}}");
}

}  // namespace
}  // namespace json_records_test
