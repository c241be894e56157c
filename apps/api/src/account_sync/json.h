#pragma once
// Strict readers for documents that come from outside the program (a portable settings file, the
// cloud document store, transcript-history records). A document is parsed once; every object the
// caller reads is first held to its exact member names, then read member by member with a typed
// lookup. Each failure is one short static code; the parser's own detail is never passed on.
//
//   auto document = json::parse(bytes);                              // "malformed_json"
//   auto object = json::exact_object(*document, {"kind", "id"});     // "unexpected_fields"
//   auto kind = json::literal(**object, "kind", "setting");          // "unexpected_value"
//
// Pure functions of their arguments: no state, no logging, any thread. Results borrow from the tree.
#include "base/result.h"
#include "base/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace account_sync::json {

using Value = nlohmann::json;
using Members = nlohmann::json::object_t;

// A validation code: lower-case words joined by underscores, static text.
using Code = std::string_view;

template <class T>
using Checked = base::Expected<T, Code>;

inline constexpr Code malformed_json = "malformed_json";
inline constexpr Code not_an_object = "not_an_object";
inline constexpr Code unexpected_fields = "unexpected_fields";
inline constexpr Code not_a_string = "not_a_string";
inline constexpr Code unexpected_value = "unexpected_value";
inline constexpr Code not_a_boolean = "not_a_boolean";
inline constexpr Code not_a_safe_integer = "not_a_safe_integer";
inline constexpr Code not_positive = "not_positive";
inline constexpr Code invalid_uuid = "invalid_uuid";

// 2^53 - 1: the largest integer every JSON peer holds exactly.
inline constexpr std::uint64_t max_safe_integer = 9007199254740991;

// Exactly one JSON value, white space around it aside; nesting at most 127 levels; an object
// naming a member twice fails. Every failure is malformed_json.
Checked<Value> parse(std::string_view bytes);

// The object's members when it holds exactly `names` (any order; the list holds no name twice).
Checked<const Members*> exact_object(const Value& value, std::span<const std::string_view> names);
inline Checked<const Members*> exact_object(const Value& value, std::initializer_list<std::string_view> names) {
    return exact_object(value, std::span<const std::string_view>(names.begin(), names.size()));
}

// Typed lookups of a member that exact_object established. A name the object lacks cannot come
// from any input; it answers with the lookup's kind code rather than fail harder.
Checked<std::string_view> string(const Members& object, std::string_view name);
Checked<void> literal(const Members& object, std::string_view name, std::string_view expected);
Checked<bool> boolean(const Members& object, std::string_view name);
// A number read as a non-negative integer of at most max_safe_integer (1.0, 1e3 and "1" are not).
Checked<std::uint64_t> safe_integer(const Members& object, std::string_view name);
// As safe_integer, and not 0.
Checked<std::uint64_t> positive_integer(const Members& object, std::string_view name);
// Only the 36-character lower-case hyphenated form; no version or variant is required.
Checked<base::Uuid> uuid(const Members& object, std::string_view name);

// The member of an object, or nullptr when the value is no object or lacks it (a look-up that
// does not fail; its caller decides which code the absence gives).
const Value* find(const Value& value, std::string_view name);

// The byte length of the value's compact text (no white space, keys ascending, the writer's
// escapes and shortest numbers), whatever form the sender used.
std::size_t compact_size(const Value& value);

}  // namespace account_sync::json
