#pragma once
// Value trees (nlohmann::json, whose objects keep their keys sorted by bytes): records to trees and
// back, compact and indented text of a tree, and JSON value equality.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json_records/records.h"

namespace json_records {

namespace detail {
bool read_tree(const nlohmann::json& value, const TypeOps& type, void* out, ReadError& error);
bool read_tree(nlohmann::json&& value, const TypeOps& type, void* out, ReadError& error);
void to_value(nlohmann::json& out, const TypeOps& type, const void* value);
bool read_tree_unique_names(std::string_view bytes, nlohmann::json& out, ReadError& error);
}  // namespace detail

// One whole document of bytes as a value tree, read as read_bytes<nlohmann::json> does (UTF-8
// checked, 127 levels at most) except that an object naming a member twice fails instead of
// keeping the last value.
inline ReadResult<nlohmann::json> read_tree_unique_names(std::string_view bytes) {
    nlohmann::json out;
    ReadError error;
    if (!detail::read_tree_unique_names(bytes, out, error)) return base::fail(std::move(error));
    return out;
}

// Reads a record from a parsed value: keys visited in the tree's order, errors without position.
template <class T>
ReadResult<T> read_value(const nlohmann::json& value) {
    T out{};
    ReadError error;
    if (!detail::read_tree(value, type_ops<T>, &out, error)) return base::fail(std::move(error));
    return out;
}

// The same, moving texts and nested values out of a tree the caller gives up.
template <class T>
ReadResult<T> read_value(nlohmann::json&& value) {
    T out{};
    ReadError error;
    if (!detail::read_tree(std::move(value), type_ops<T>, &out, error)) return base::fail(std::move(error));
    return out;
}

template <class T>
nlohmann::json to_value(const T& value) {
    nlohmann::json out;
    detail::to_value(out, type_ops<T>, &value);
    return out;
}

// Compact text of a tree: keys ascending at every depth, the record writer's escapes and numbers.
void write_value_compact(const nlohmann::json& value, std::string& out);
std::string value_to_compact(const nlohmann::json& value);

// The indented form of the portable settings file: two spaces, "key": value, keys ascending.
std::string value_to_indented(const nlohmann::json& value);

// Equality where an integer never equals a floating-point number (1 != 1.0, 1.5 == 1.50).
bool values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace json_records
