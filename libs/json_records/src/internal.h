#pragma once
// Pieces shared by the readers and writers of the codec; not part of the public interface.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_records/descriptor.h"
#include "json_records/error.h"

namespace json_records::detail {

// ---- buffered value: one JSON value exactly as read, for the second pass of a tagged enum ----

struct BufferedMember;

struct Buffered {
    enum class Type : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    union {
        std::uint64_t u64 = 0;
        std::int64_t i64;
        double f64;
    };
    std::string text;
    std::vector<Buffered> items;
    std::vector<BufferedMember> members;  // input order; a repeated key stays a second member
};

struct BufferedMember {
    std::string key;
    Buffered value;
};

// A parsed value tree as buffered content (objects in the tree's key order).
void buffered_from_value(const nlohmann::json& value, Buffered& out);
void buffered_from_value(nlohmann::json&& value, Buffered& out);
// Buffered content as a value tree: a repeated key keeps its last value.
void value_from_buffered(Buffered&& value, nlohmann::json& out);

// Reads a described value from buffered content (`value_tree` false) or from a value tree
// converted to buffered form (`value_tree` true); errors carry no position.
bool read_buffered(const TypeOps& type, Buffered& node, void* out, bool value_tree, ReadError& error);

// ---- messages ----

// What a refusal says about the value it met.
struct Found {
    enum class Type : std::uint8_t { null, boolean, u64, i64, f64, string, sequence, map };
    Type type = Type::null;
    bool boolean = false;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    std::string_view text;
};

Found found_of(const Buffered& value);
std::string describe(const Found& found);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
void append_name_list(std::string& out, const std::string_view* names, std::size_t count);

std::string invalid_type_message(const Found& found, std::string_view expected);
std::string invalid_value_message(const Found& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string unknown_field_message(std::string_view key, const RecordInfo& record);
std::string unknown_variant_message(std::string_view word, const std::string_view* words, std::size_t count);
std::string unknown_tag_message(std::string_view word, const VariantInfo& info);
std::string uuid_failure_message(std::string_view text);
std::string record_expectation(const RecordInfo& record);         // "struct X"
std::string record_length_expectation(const RecordInfo& record);  // "struct X with N elements"
std::string in_sequence_expectation(std::size_t count);           // "N elements in sequence"
std::string tagged_expectation(const VariantInfo& info);          // "internally tagged enum X"
const char* syntax_message(ErrorCode code);

// ---- scalars shared by readers and writers ----

// Shortest round-trip digits: 3.0, 0.0001, 1e16, 1.5e-7 (the caller handles NaN and infinities).
void append_double(std::string& out, double value);
// The same for a 32-bit float, from its own shortest digits (0.1f is 0.1), plain from 1e-6 to 1e12.
void append_float(std::string& out, float value);
// A described float or double; NaN and the infinities as null.
void append_floating(std::string& out, const FloatInfo& info, const void* value);
double floating_as_double(const FloatInfo& info, const void* value);
void store_floating(const FloatInfo& info, void* value, double number);
void append_escaped(std::string& out, std::string_view text);
bool valid_utf8(const unsigned char* data, std::size_t size);

std::uint64_t load_unsigned(const IntegerInfo& info, const void* value);
std::int64_t load_signed(const IntegerInfo& info, const void* value);
void store_integer(const IntegerInfo& info, void* value, std::uint64_t bits);

// Matches a decoded key against a record's keys, trying `hint` (the field after the last one) first.
inline std::size_t find_field(const RecordInfo& record, std::string_view key, std::size_t hint) {
    if (hint < record.count && record.fields[hint].key == key) return hint;
    for (std::size_t i = 0; i < record.count; ++i)
        if (record.fields[i].key == key) return i;
    return record.count;
}

inline std::size_t find_word(const std::string_view* words, std::size_t count, std::string_view word) {
    for (std::size_t i = 0; i < count; ++i)
        if (words[i] == word) return i;
    return count;
}

// Which fields of a record were given; records rarely have more than 64.
class SeenFields {
public:
    explicit SeenFields(std::size_t count) {
        if (count > 64) large_.assign(count, false);
    }
    bool test(std::size_t i) const { return large_.empty() ? (small_ >> i) & 1u : large_[i]; }
    void set(std::size_t i) {
        if (large_.empty())
            small_ |= std::uint64_t{1} << i;
        else
            large_[i] = true;
    }

private:
    std::uint64_t small_ = 0;
    std::vector<bool> large_;
};

}  // namespace json_records::detail
