// The compact writer: declared key order, no white space, straight into one growing string.
#include <charconv>
#include <cmath>

#include "internal.h"
#include "json_records/records.h"
#include "json_records/value_tree.h"

namespace json_records::detail {
namespace {

void append_unsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_signed(std::string& out, std::int64_t value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_uuid(std::string& out, const base::Uuid& id) {
    static constexpr char hex[] = "0123456789abcdef";
    char text[38];
    std::size_t n = 0;
    text[n++] = '"';
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        text[n++] = hex[id.bytes[i] >> 4];
        text[n++] = hex[id.bytes[i] & 0xF];
    }
    text[n++] = '"';
    out.append(text, n);
}

// Whether the writers leave this field out of the object.
bool left_out(const FieldInfo& field, const void* record) {
    if (field.omit_none) {
        const auto& info = *static_cast<const OptionalInfo*>(field.type->info);
        if (info.get(field.member(const_cast<void*>(record))) == nullptr) return true;
    }
    return field.holds_default != nullptr && field.holds_default(record);
}

void write(std::string& out, const TypeOps& type, const void* value);

// The members of a record, each preceded by a comma unless it is the first of the object.
void write_members(std::string& out, const RecordInfo& record, const void* value, bool first) {
    for (std::size_t i = 0; i < record.count; ++i) {
        const FieldInfo& f = record.fields[i];
        if (left_out(f, value)) continue;
        if (!first) out += ',';
        first = false;
        append_escaped(out, f.key);
        out += ':';
        write(out, *f.type, f.member(const_cast<void*>(value)));
    }
}

struct MapWriting {
    std::string* out;
    const MapInfo* info;
    bool first;
};

void write_map_entry(void* context, const void* key, const void* value) {
    auto& writing = *static_cast<MapWriting*>(context);
    std::string& out = *writing.out;
    if (!writing.first) out += ',';
    writing.first = false;
    switch (writing.info->key->kind) {
        case Kind::string: append_escaped(out, *static_cast<const std::string*>(key)); break;
        case Kind::uuid: append_uuid(out, *static_cast<const base::Uuid*>(key)); break;
        default: {
            const auto& words = *static_cast<const EnumInfo*>(writing.info->key->info);
            append_escaped(out, words.words[words.load(key)]);
            break;
        }
    }
    out += ':';
    write(out, *writing.info->value, value);
}

void write(std::string& out, const TypeOps& type, const void* value) {
    switch (type.kind) {
        case Kind::boolean: out += *static_cast<const bool*>(value) ? "true" : "false"; return;
        case Kind::integer: {
            const auto& info = *static_cast<const IntegerInfo*>(type.info);
            if (info.is_signed)
                append_signed(out, load_signed(info, value));
            else
                append_unsigned(out, load_unsigned(info, value));
            return;
        }
        case Kind::floating: append_floating(out, *static_cast<const FloatInfo*>(type.info), value); return;
        case Kind::string: append_escaped(out, *static_cast<const std::string*>(value)); return;
        case Kind::uuid: append_uuid(out, *static_cast<const base::Uuid*>(value)); return;
        case Kind::uuid_set: {
            out += '[';
            bool first = true;
            for (const auto& id : *static_cast<const std::set<base::Uuid>*>(value)) {
                if (!first) out += ',';
                first = false;
                append_uuid(out, id);
            }
            out += ']';
            return;
        }
        case Kind::optional: {
            const auto& info = *static_cast<const OptionalInfo*>(type.info);
            const void* inner = info.get(value);
            if (inner == nullptr)
                out += "null";
            else
                write(out, *info.value, inner);
            return;
        }
        case Kind::list: {
            const auto& info = *static_cast<const ListInfo*>(type.info);
            const std::size_t size = info.size(value);
            out += '[';
            for (std::size_t i = 0; i < size; ++i) {
                if (i != 0) out += ',';
                write(out, *info.element, info.at(value, i));
            }
            out += ']';
            return;
        }
        case Kind::map: {
            const auto& info = *static_cast<const MapInfo*>(type.info);
            MapWriting writing{&out, &info, true};
            out += '{';
            info.for_each(value, &writing, &write_map_entry);
            out += '}';
            return;
        }
        case Kind::record:
            out += '{';
            write_members(out, *static_cast<const RecordInfo*>(type.info), value, true);
            out += '}';
            return;
        case Kind::unit_enum: {
            const auto& info = *static_cast<const EnumInfo*>(type.info);
            append_escaped(out, info.words[info.load(value)]);
            return;
        }
        case Kind::tagged: {
            // The tag first, then the variant's own keys in their declared order.
            const auto& info = *static_cast<const VariantInfo*>(type.info);
            const AlternativeInfo& alternative = info.alternatives[info.index(value)];
            out += '{';
            append_escaped(out, info.tag);
            out += ':';
            append_escaped(out, alternative.word);
            write_members(out, *alternative.record, alternative.get(value), false);
            out += '}';
            return;
        }
        case Kind::any: write_value_compact(*static_cast<const nlohmann::json*>(value), out); return;
        case Kind::pair: {
            const auto& info = *static_cast<const PairInfo*>(type.info);
            out += '[';
            write(out, *info.first, info.first_of_const(value));
            out += ',';
            write(out, *info.second, info.second_of_const(value));
            out += ']';
            return;
        }
    }
}

// ---- record to value tree ----

struct MapConverting {
    nlohmann::json* out;
    const MapInfo* info;
};

void convert_map_entry(void* context, const void* key, const void* value);

// A deep copy by the value rules: integers take their kind again from their sign, a float that
// is not finite becomes null.
void copy_value(nlohmann::json& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            if (number >= 0)
                out = static_cast<std::uint64_t>(number);
            else
                out = number;
            return;
        }
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            if (std::isfinite(d))
                out = d;
            else
                out = nullptr;
            return;
        }
        case nlohmann::json::value_t::array: {
            const auto& from = value.get_ref<const nlohmann::json::array_t&>();
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            items.resize(from.size());
            for (std::size_t i = 0; i < from.size(); ++i) copy_value(items[i], from[i]);
            return;
        }
        case nlohmann::json::value_t::object: {
            out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>())
                copy_value(members[key], member);
            return;
        }
        default: out = value; return;
    }
}

void members_to_value(nlohmann::json::object_t& out, const RecordInfo& record, const void* value) {
    for (std::size_t i = 0; i < record.count; ++i) {
        const FieldInfo& f = record.fields[i];
        if (left_out(f, value)) continue;
        to_value(out[std::string(f.key)], *f.type, f.member(const_cast<void*>(value)));
    }
}

}  // namespace

void write_compact(std::string& out, const TypeOps& type, const void* value) { write(out, type, value); }

void to_value(nlohmann::json& out, const TypeOps& type, const void* value) {
    switch (type.kind) {
        case Kind::boolean: out = *static_cast<const bool*>(value); return;
        case Kind::integer: {
            // The kind follows the sign, never the declared type: 3 is unsigned, -3 negative.
            const auto& info = *static_cast<const IntegerInfo*>(type.info);
            if (!info.is_signed) {
                out = load_unsigned(info, value);
                return;
            }
            const std::int64_t number = load_signed(info, value);
            if (number >= 0)
                out = static_cast<std::uint64_t>(number);
            else
                out = number;
            return;
        }
        case Kind::floating: {
            const double d = floating_as_double(*static_cast<const FloatInfo*>(type.info), value);
            if (std::isfinite(d))
                out = d;
            else
                out = nullptr;
            return;
        }
        case Kind::string: out = *static_cast<const std::string*>(value); return;
        case Kind::uuid: out = static_cast<const base::Uuid*>(value)->to_string(); return;
        case Kind::uuid_set: {
            out = nlohmann::json::array();
            for (const auto& id : *static_cast<const std::set<base::Uuid>*>(value)) out.push_back(id.to_string());
            return;
        }
        case Kind::optional: {
            const auto& info = *static_cast<const OptionalInfo*>(type.info);
            const void* inner = info.get(value);
            if (inner == nullptr)
                out = nullptr;
            else
                to_value(out, *info.value, inner);
            return;
        }
        case Kind::list: {
            const auto& info = *static_cast<const ListInfo*>(type.info);
            const std::size_t size = info.size(value);
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            items.resize(size);
            for (std::size_t i = 0; i < size; ++i) to_value(items[i], *info.element, info.at(value, i));
            return;
        }
        case Kind::map: {
            const auto& info = *static_cast<const MapInfo*>(type.info);
            out = nlohmann::json::object();
            MapConverting converting{&out, &info};
            info.for_each(value, &converting, &convert_map_entry);
            return;
        }
        case Kind::record:
            out = nlohmann::json::object();
            members_to_value(out.get_ref<nlohmann::json::object_t&>(), *static_cast<const RecordInfo*>(type.info),
                             value);
            return;
        case Kind::unit_enum: {
            const auto& info = *static_cast<const EnumInfo*>(type.info);
            out = std::string(info.words[info.load(value)]);
            return;
        }
        case Kind::tagged: {
            const auto& info = *static_cast<const VariantInfo*>(type.info);
            const AlternativeInfo& alternative = info.alternatives[info.index(value)];
            out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            members_to_value(members, *alternative.record, alternative.get(value));
            members[std::string(info.tag)] = std::string(alternative.word);
            return;
        }
        case Kind::any: copy_value(out, *static_cast<const nlohmann::json*>(value)); return;
        case Kind::pair: {
            const auto& info = *static_cast<const PairInfo*>(type.info);
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            items.resize(2);
            to_value(items[0], *info.first, info.first_of_const(value));
            to_value(items[1], *info.second, info.second_of_const(value));
            return;
        }
    }
}

namespace {

void convert_map_entry(void* context, const void* key, const void* value) {
    auto& converting = *static_cast<MapConverting*>(context);
    std::string text;
    switch (converting.info->key->kind) {
        case Kind::string: text = *static_cast<const std::string*>(key); break;
        case Kind::uuid: text = static_cast<const base::Uuid*>(key)->to_string(); break;
        default: {
            const auto& words = *static_cast<const EnumInfo*>(converting.info->key->info);
            text = std::string(words.words[words.load(key)]);
            break;
        }
    }
    to_value((*converting.out)[text], *converting.info->value, value);
}

}  // namespace
}  // namespace json_records::detail
