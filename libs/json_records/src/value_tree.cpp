// Text of value trees and their equality. The tree's own dump is not used: its float forms and
// escapes are not the ones the records are written with.
#include <charconv>
#include <cmath>

#include "internal.h"
#include "json_records/value_tree.h"

namespace json_records {
namespace {

using Json = nlohmann::json;

void append_scalar(std::string& out, const Json& value) {
    char buffer[24];
    switch (value.type()) {
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer:
            out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>()).ptr);
            return;
        case Json::value_t::number_unsigned:
            out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>()).ptr);
            return;
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            if (std::isfinite(d))
                detail::append_double(out, d);
            else
                out += "null";
            return;
        }
        case Json::value_t::string: detail::append_escaped(out, value.get_ref<const Json::string_t&>()); return;
        default: out += "null"; return;  // null, and the binary and discarded kinds JSON text cannot hold
    }
}

void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

void write_indented(const Json& value, std::string& out, std::size_t depth) {
    if (value.is_array()) {
        const auto& items = value.get_ref<const Json::array_t&>();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            out += i == 0 ? "\n" : ",\n";
            append_indent(out, depth + 1);
            write_indented(items[i], out, depth + 1);
        }
        out += '\n';
        append_indent(out, depth);
        out += ']';
        return;
    }
    if (value.is_object()) {
        const auto& members = value.get_ref<const Json::object_t&>();
        if (members.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
            out += first ? "\n" : ",\n";
            first = false;
            append_indent(out, depth + 1);
            detail::append_escaped(out, key);
            out += ": ";
            write_indented(member, out, depth + 1);
        }
        out += '\n';
        append_indent(out, depth);
        out += '}';
        return;
    }
    append_scalar(out, value);
}

enum class Sort { null, boolean, integer, floating, string, array, object, other };

Sort sort_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return Sort::null;
        case Json::value_t::boolean: return Sort::boolean;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return Sort::integer;
        case Json::value_t::number_float: return Sort::floating;
        case Json::value_t::string: return Sort::string;
        case Json::value_t::array: return Sort::array;
        case Json::value_t::object: return Sort::object;
        default: return Sort::other;
    }
}

bool integers_equal(const Json& a, const Json& b) {
    const bool a_signed = a.type() == Json::value_t::number_integer;
    const bool b_signed = b.type() == Json::value_t::number_integer;
    if (a_signed && b_signed) return a.get<std::int64_t>() == b.get<std::int64_t>();
    if (!a_signed && !b_signed) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // One of each: equal only when the signed one is not negative and has the same value.
    const std::int64_t s = a_signed ? a.get<std::int64_t>() : b.get<std::int64_t>();
    const std::uint64_t u = a_signed ? b.get<std::uint64_t>() : a.get<std::uint64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

}  // namespace

void write_value_compact(const Json& value, std::string& out) {
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_ref<const Json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            write_value_compact(item, out);
        }
        out += ']';
        return;
    }
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            detail::append_escaped(out, key);
            out += ':';
            write_value_compact(member, out);
        }
        out += '}';
        return;
    }
    append_scalar(out, value);
}

std::string value_to_compact(const Json& value) {
    std::string out;
    out.reserve(128);
    write_value_compact(value, out);
    return out;
}

std::string value_to_indented(const Json& value) {
    std::string out;
    out.reserve(128);
    write_indented(value, out, 0);
    return out;
}

bool values_equal(const Json& a, const Json& b) {
    const Sort sort = sort_of(a);
    if (sort != sort_of(b)) return false;
    switch (sort) {
        case Sort::null: return true;
        case Sort::boolean: return a.get<bool>() == b.get<bool>();
        case Sort::integer: return integers_equal(a, b);
        case Sort::floating: return a.get<double>() == b.get<double>();
        case Sort::string: return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
        case Sort::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!values_equal(x[i], y[i])) return false;
            return true;
        }
        case Sort::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !values_equal(i->second, j->second)) return false;
            return true;
        }
        case Sort::other: return a == b;
    }
    return false;
}

}  // namespace json_records
