// Pairs: a two-element array in every reader and writer.
#include <gtest/gtest.h>

#include "json_records/records.h"
#include "json_records/value_tree.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace json_records_test {

struct Spot {
    std::optional<std::pair<std::int32_t, std::int32_t>> at;
};

}  // namespace json_records_test

template <>
inline constexpr auto json_records::record_fields<json_records_test::Spot> =
    json_records::record<json_records_test::Spot>("Spot", json_records::field("at", &json_records_test::Spot::at));

namespace json_records_test {
namespace {

std::string from_tree(std::string_view text) {
    auto tree = json_records::read_bytes<nlohmann::json>(text);
    if (!tree) return "bad fixture";
    auto read = json_records::read_value<Spot>(*tree);
    if (!read) return "error: " + read.error().message;
    return json_records::to_compact(*read);
}

std::string from_text(std::string_view text) {
    auto read = json_records::read_bytes<Spot>(text);
    if (!read) return "error: " + read.error().message;
    return json_records::to_compact(*read);
}

TEST(Pair, is_read_from_a_value_tree_as_exactly_two_elements) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"at":[10,-20]})", R"({"at":[10,-20]})"},
        {R"({"at":null})", R"({"at":null})"},
        {R"({"at":[1]})", "error: invalid length 1, expected an array of length 2"},
        {R"({"at":[]})", "error: invalid length 0, expected an array of length 2"},
        {R"({"at":[1,2,3]})", "error: invalid length 3, expected fewer elements in array"},
        {R"({"at":[2147483648,0]})", "error: invalid value: integer `2147483648`, expected i32"},
        {R"({"at":[1.5,0]})", "error: invalid type: floating point `1.5`, expected i32"},
        {R"({"at":{"x":1,"y":2}})", "error: invalid type: map, expected an array of length 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_tree(c.input), c.expected) << c.input;
}

TEST(Pair, is_read_from_text_and_refuses_a_third_element) {
    EXPECT_EQ(from_text(R"({"at":[-2147483648,2147483647]})"), R"({"at":[-2147483648,2147483647]})");
    EXPECT_EQ(from_text(R"({"at":[ 3 , 4 ]})"), R"({"at":[3,4]})");
    EXPECT_EQ(from_text(R"({"at":[1]})"), "error: invalid length 1, expected an array of length 2");
    EXPECT_EQ(from_text(R"({"at":"1,2"})"), R"(error: invalid type: string "1,2", expected an array of length 2)");
    EXPECT_TRUE(from_text(R"({"at":[1,2,3]})").starts_with("error: ")) << from_text(R"({"at":[1,2,3]})");
}

TEST(Pair, becomes_a_two_element_array_in_a_value_tree) {
    const Spot spot{std::pair{7, -8}};
    EXPECT_EQ(json_records::to_value(spot), nlohmann::json::parse(R"({"at":[7,-8]})"));
}

}  // namespace
}  // namespace json_records_test
