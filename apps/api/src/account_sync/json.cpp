#include "account_sync/json.h"

#include "json_records/value_tree.h"

namespace account_sync::json {
namespace {

const Value* member(const Members& object, std::string_view name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &found->second;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool canonical_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !lower_hex(text[i])) return false;
    }
    return true;
}

}  // namespace

Checked<Value> parse(std::string_view bytes) {
    auto tree = json_records::read_tree_unique_names(bytes);
    if (!tree) return base::fail(malformed_json);
    return std::move(*tree);
}

Checked<const Members*> exact_object(const Value& value, std::span<const std::string_view> names) {
    if (!value.is_object()) return base::fail(not_an_object);
    const auto& members = value.get_ref<const Members&>();
    if (members.size() != names.size()) return base::fail(unexpected_fields);
    for (const auto name : names)
        if (!member(members, name)) return base::fail(unexpected_fields);
    return &members;
}

Checked<std::string_view> string(const Members& object, std::string_view name) {
    const Value* found = member(object, name);
    if (!found || !found->is_string()) return base::fail(not_a_string);
    return std::string_view(found->get_ref<const Value::string_t&>());
}

Checked<void> literal(const Members& object, std::string_view name, std::string_view expected) {
    auto text = string(object, name);
    if (!text) return base::fail(text.error());
    if (*text != expected) return base::fail(unexpected_value);
    return {};
}

Checked<bool> boolean(const Members& object, std::string_view name) {
    const Value* found = member(object, name);
    if (!found || !found->is_boolean()) return base::fail(not_a_boolean);
    return found->get<bool>();
}

Checked<std::uint64_t> safe_integer(const Members& object, std::string_view name) {
    const Value* found = member(object, name);
    // The parser keeps a non-negative integer written without fraction or exponent as unsigned;
    // everything else (negative, 1.0, 1e3, too large for 64 bits) is another kind.
    if (!found || !found->is_number_unsigned()) return base::fail(not_a_safe_integer);
    const auto number = found->get<std::uint64_t>();
    if (number > max_safe_integer) return base::fail(not_a_safe_integer);
    return number;
}

Checked<std::uint64_t> positive_integer(const Members& object, std::string_view name) {
    auto number = safe_integer(object, name);
    if (number && *number == 0) return base::fail(not_positive);
    return number;
}

Checked<base::Uuid> uuid(const Members& object, std::string_view name) {
    auto text = string(object, name);
    if (!text) return base::fail(text.error());
    if (!canonical_uuid_text(*text)) return base::fail(invalid_uuid);
    auto parsed = base::uuid_from_text(*text);
    if (!parsed) return base::fail(invalid_uuid);
    return *parsed;
}

const Value* find(const Value& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    return member(value.get_ref<const Members&>(), name);
}

std::size_t compact_size(const Value& value) { return json_records::value_to_compact(value).size(); }

}  // namespace account_sync::json
