// Reading described values from buffered content (the second pass of a tagged enum) and from
// parsed value trees. The two differ in three places: a value tree's record array with surplus
// elements wants "fewer elements in array", a unit enum's value must be null (buffered content
// also takes an empty object), and a tag must be a string (buffered content also takes the
// variant's index). Inside a tagged enum's rest, even one read from a value tree, the buffered
// rules hold. Errors carry no position.
#include "internal.h"
#include "json_records/value_tree.h"

namespace json_records::detail {
namespace {

class BufferedReader {
public:
    BufferedReader(bool value_tree, ReadError& error) : value_tree_(value_tree), error_(error) {}

    bool read(const TypeOps& type, Buffered& node, void* out) {
        switch (type.kind) {
            case Kind::boolean:
                if (node.type != Buffered::Type::boolean) return invalid_type(node, "a boolean");
                *static_cast<bool*>(out) = node.boolean;
                return true;
            case Kind::integer: return read_integer(*static_cast<const IntegerInfo*>(type.info), node, out);
            case Kind::floating: {
                const auto& info = *static_cast<const FloatInfo*>(type.info);
                if (node.type == Buffered::Type::u64)
                    store_floating(info, out, static_cast<double>(node.u64));
                else if (node.type == Buffered::Type::i64)
                    store_floating(info, out, static_cast<double>(node.i64));
                else if (node.type == Buffered::Type::f64)
                    store_floating(info, out, node.f64);
                else
                    return invalid_type(node, info.name);
                return true;
            }
            case Kind::string:
                if (node.type != Buffered::Type::string) return invalid_type(node, "a string");
                *static_cast<std::string*>(out) = std::move(node.text);
                return true;
            case Kind::uuid: return read_uuid(node, *static_cast<base::Uuid*>(out));
            case Kind::uuid_set: {
                if (node.type != Buffered::Type::array) return invalid_type(node, "a sequence");
                auto& set = *static_cast<std::set<base::Uuid>*>(out);
                for (auto& item : node.items) {
                    base::Uuid id;
                    if (!read_uuid(item, id)) return false;
                    set.insert(id);
                }
                return true;
            }
            case Kind::optional: {
                const auto& info = *static_cast<const OptionalInfo*>(type.info);
                if (node.type == Buffered::Type::null) {
                    info.reset(out);
                    return true;
                }
                return read(*info.value, node, info.emplace(out));
            }
            case Kind::list: {
                if (node.type != Buffered::Type::array) return invalid_type(node, "a sequence");
                const auto& info = *static_cast<const ListInfo*>(type.info);
                for (auto& item : node.items)
                    if (!read(*info.element, item, info.append(out))) return false;
                return true;
            }
            case Kind::map: return read_map(*static_cast<const MapInfo*>(type.info), node, out);
            case Kind::record: return read_record(*static_cast<const RecordInfo*>(type.info), node, out);
            case Kind::unit_enum: return read_unit_enum(*static_cast<const EnumInfo*>(type.info), node, out);
            case Kind::tagged: return read_tagged(*static_cast<const VariantInfo*>(type.info), node, out);
            case Kind::any: value_from_buffered(std::move(node), *static_cast<nlohmann::json*>(out)); return true;
            case Kind::pair: return read_pair(*static_cast<const PairInfo*>(type.info), node, out);
        }
        return false;
    }

private:
    bool fail(ErrorCode code, std::string message) {
        error_.code = code;
        error_.kind = kind_of(code);
        error_.message = std::move(message);
        return false;
    }

    bool invalid_type(const Buffered& node, std::string_view expected) {
        return fail(ErrorCode::invalid_type, invalid_type_message(found_of(node), expected));
    }

    bool read_integer(const IntegerInfo& info, const Buffered& node, void* out) {
        if (node.type == Buffered::Type::u64) {
            if (node.u64 <= info.max) {
                store_integer(info, out, node.u64);
                return true;
            }
        } else if (node.type == Buffered::Type::i64) {
            if (info.is_signed && node.i64 >= info.min) {
                store_integer(info, out, static_cast<std::uint64_t>(node.i64));
                return true;
            }
        } else {
            return invalid_type(node, info.name);
        }
        return fail(ErrorCode::invalid_value, invalid_value_message(found_of(node), info.name));
    }

    bool read_pair(const PairInfo& info, Buffered& node, void* out) {
        constexpr std::string_view expected = "an array of length 2";
        if (node.type != Buffered::Type::array) return invalid_type(node, expected);
        if (node.items.size() < 2) return fail(ErrorCode::invalid_length, invalid_length_message(node.items.size(), expected));
        if (node.items.size() > 2)
            return fail(ErrorCode::invalid_length,
                        invalid_length_message(node.items.size(), value_tree_ ? std::string("fewer elements in array")
                                                                              : in_sequence_expectation(2)));
        return read(*info.first, node.items[0], info.first_of(out)) &&
               read(*info.second, node.items[1], info.second_of(out));
    }

    bool read_uuid(const Buffered& node, base::Uuid& out) {
        if (node.type != Buffered::Type::string) return invalid_type(node, "a formatted UUID string");
        auto parsed = base::parse_uuid(node.text);
        if (!parsed.uuid) return fail(ErrorCode::uuid_parsing_failed, uuid_failure_message(node.text));
        out = *parsed.uuid;
        return true;
    }

    bool read_map(const MapInfo& info, Buffered& node, void* out) {
        if (node.type != Buffered::Type::object) return invalid_type(node, "a map");
        for (auto& member : node.members) {
            void* slot = nullptr;
            if (info.slot_for_text != nullptr) {
                slot = info.slot_for_text(out, std::move(member.key));
            } else if (info.slot_for_uuid != nullptr) {
                auto parsed = base::parse_uuid(member.key);
                if (!parsed.uuid) return fail(ErrorCode::uuid_parsing_failed, uuid_failure_message(member.key));
                slot = info.slot_for_uuid(out, *parsed.uuid);
            } else {
                const auto& words = *static_cast<const EnumInfo*>(info.key->info);
                const std::size_t variant = find_word(words.words, words.count, member.key);
                if (variant == words.count)
                    return fail(ErrorCode::unknown_variant,
                                unknown_variant_message(member.key, words.words, words.count));
                slot = info.slot_for_index(out, variant);
            }
            if (!read(*info.value, member.value, slot)) return false;
        }
        return true;
    }

    bool read_record(const RecordInfo& record, Buffered& node, void* out) {
        if (node.type == Buffered::Type::array) {
            std::size_t taken = 0;
            for (std::size_t i = 0; i < record.count; ++i) {
                const FieldInfo& f = record.fields[i];
                if (taken < node.items.size()) {
                    if (!read(*f.type, node.items[taken++], f.member(out))) return false;
                } else if (f.has_default) {
                    f.set_default(out);
                } else {
                    return fail(ErrorCode::invalid_length,
                                invalid_length_message(i, record_length_expectation(record)));
                }
            }
            if (taken < node.items.size())
                return fail(ErrorCode::invalid_length,
                            invalid_length_message(node.items.size(), value_tree_ ? std::string("fewer elements in array")
                                                                                  : in_sequence_expectation(taken)));
            return true;
        }
        if (node.type != Buffered::Type::object) return invalid_type(node, record_expectation(record));
        SeenFields seen(record.count);
        std::size_t hint = 0;
        for (auto& member : node.members) {
            const std::size_t i = find_field(record, member.key, hint);
            if (i == record.count) {
                if (record.lenient) continue;
                return fail(ErrorCode::unknown_field, unknown_field_message(member.key, record));
            }
            if (seen.test(i)) return fail(ErrorCode::duplicate_field, duplicate_field_message(record.fields[i].key));
            const FieldInfo& f = record.fields[i];
            if (!read(*f.type, member.value, f.member(out))) return false;
            seen.set(i);
            hint = i + 1;
        }
        for (std::size_t i = 0; i < record.count; ++i) {
            if (seen.test(i)) continue;
            const FieldInfo& f = record.fields[i];
            if (f.has_default)
                f.set_default(out);
            else if (f.type->kind == Kind::optional)
                static_cast<const OptionalInfo*>(f.type->info)->reset(f.member(out));
            else
                return fail(ErrorCode::missing_field, missing_field_message(f.key));
        }
        return true;
    }

    bool read_unit_enum(const EnumInfo& info, const Buffered& node, void* out) {
        const std::string* word = nullptr;
        const Buffered* value = nullptr;
        if (node.type == Buffered::Type::string) {
            word = &node.text;
        } else if (node.type == Buffered::Type::object) {
            if (node.members.size() != 1) {
                Found map;
                map.type = Found::Type::map;
                return fail(ErrorCode::invalid_value, invalid_value_message(map, "map with a single key"));
            }
            word = &node.members[0].key;
            value = &node.members[0].value;
        } else {
            return invalid_type(node, "string or map");
        }
        const std::size_t variant = find_word(info.words, info.count, *word);
        if (variant == info.count)
            return fail(ErrorCode::unknown_variant, unknown_variant_message(*word, info.words, info.count));
        if (value != nullptr && value->type != Buffered::Type::null &&
            (value_tree_ || value->type != Buffered::Type::object || !value->members.empty()))
            return invalid_type(*value, "unit");
        info.store(out, variant);
        return true;
    }

    bool tag_value(const VariantInfo& info, const Buffered& node, std::size_t& variant) {
        if (node.type == Buffered::Type::string) {
            for (variant = 0; variant < info.count; ++variant)
                if (info.alternatives[variant].word == node.text) return true;
            return fail(ErrorCode::unknown_variant, unknown_tag_message(node.text, info));
        }
        if (node.type == Buffered::Type::u64 && !value_tree_) {
            if (node.u64 < info.count) {
                variant = static_cast<std::size_t>(node.u64);
                return true;
            }
            return fail(ErrorCode::invalid_value,
                        invalid_value_message(found_of(node), "variant index 0 <= i < " + std::to_string(info.count)));
        }
        return invalid_type(node, "variant identifier");
    }

    bool read_tagged(const VariantInfo& info, Buffered& node, void* out) {
        std::size_t variant = 0;
        Buffered rest;
        if (node.type == Buffered::Type::object) {
            bool have_tag = false;
            rest.type = Buffered::Type::object;
            for (auto& member : node.members) {
                if (member.key == info.tag) {
                    if (have_tag) return fail(ErrorCode::duplicate_field, duplicate_field_message(info.tag));
                    if (!tag_value(info, member.value, variant)) return false;
                    have_tag = true;
                } else {
                    rest.members.push_back(std::move(member));
                }
            }
            if (!have_tag) return fail(ErrorCode::missing_field, missing_field_message(info.tag));
        } else if (node.type == Buffered::Type::array) {
            if (node.items.empty()) return fail(ErrorCode::missing_field, missing_field_message(info.tag));
            if (!tag_value(info, node.items[0], variant)) return false;
            rest.type = Buffered::Type::array;
            rest.items.reserve(node.items.size() - 1);
            for (std::size_t i = 1; i < node.items.size(); ++i) rest.items.push_back(std::move(node.items[i]));
        } else {
            return invalid_type(node, tagged_expectation(info));
        }
        const AlternativeInfo& alternative = info.alternatives[variant];
        const bool saved = value_tree_;
        value_tree_ = false;  // the rest is buffered content, whatever it came from
        const bool ok = read_record(*alternative.record, rest, alternative.emplace(out));
        value_tree_ = saved;
        return ok;
    }

    bool value_tree_;
    ReadError& error_;
};

void fill_number(const nlohmann::json& value, Buffered& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_unsigned:
            out.type = Buffered::Type::u64;
            out.u64 = value.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            const auto n = value.get<std::int64_t>();
            // A tree built in code holds non-negative integers as signed ones too.
            if (n >= 0) {
                out.type = Buffered::Type::u64;
                out.u64 = static_cast<std::uint64_t>(n);
            } else {
                out.type = Buffered::Type::i64;
                out.i64 = n;
            }
            break;
        }
        default:
            out.type = Buffered::Type::f64;
            out.f64 = value.get<double>();
            break;
    }
}

template <class Json>
void convert(Json&& value, Buffered& out) {
    constexpr bool moving = !std::is_lvalue_reference_v<Json>;
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary: out.type = Buffered::Type::null; break;
        case nlohmann::json::value_t::boolean:
            out.type = Buffered::Type::boolean;
            out.boolean = value.template get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_float: fill_number(value, out); break;
        case nlohmann::json::value_t::string:
            out.type = Buffered::Type::string;
            if constexpr (moving)
                out.text = std::move(value.template get_ref<nlohmann::json::string_t&>());
            else
                out.text = value.template get_ref<const nlohmann::json::string_t&>();
            break;
        case nlohmann::json::value_t::array: {
            out.type = Buffered::Type::array;
            auto& items = value.template get_ref<std::conditional_t<moving, nlohmann::json::array_t&,
                                                                    const nlohmann::json::array_t&>>();
            out.items.resize(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                if constexpr (moving)
                    convert(std::move(items[i]), out.items[i]);
                else
                    convert(items[i], out.items[i]);
            }
            break;
        }
        case nlohmann::json::value_t::object: {
            out.type = Buffered::Type::object;
            auto& members = value.template get_ref<std::conditional_t<moving, nlohmann::json::object_t&,
                                                                      const nlohmann::json::object_t&>>();
            out.members.reserve(members.size());
            for (auto& [key, member] : members) {
                auto& slot = out.members.emplace_back();
                slot.key = key;
                if constexpr (moving)
                    convert(std::move(member), slot.value);
                else
                    convert(member, slot.value);
            }
            break;
        }
    }
}

}  // namespace

void buffered_from_value(const nlohmann::json& value, Buffered& out) { convert(value, out); }
void buffered_from_value(nlohmann::json&& value, Buffered& out) { convert(std::move(value), out); }

void value_from_buffered(Buffered&& value, nlohmann::json& out) {
    switch (value.type) {
        case Buffered::Type::null: out = nullptr; break;
        case Buffered::Type::boolean: out = value.boolean; break;
        case Buffered::Type::u64: out = value.u64; break;
        case Buffered::Type::i64: out = value.i64; break;
        case Buffered::Type::f64: out = value.f64; break;
        case Buffered::Type::string: out = std::move(value.text); break;
        case Buffered::Type::array: {
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            items.resize(value.items.size());
            for (std::size_t i = 0; i < value.items.size(); ++i) value_from_buffered(std::move(value.items[i]), items[i]);
            break;
        }
        case Buffered::Type::object: {
            out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            for (auto& member : value.members) value_from_buffered(std::move(member.value), members[member.key]);
            break;
        }
    }
}

bool read_buffered(const TypeOps& type, Buffered& node, void* out, bool value_tree, ReadError& error) {
    BufferedReader reader(value_tree, error);
    return reader.read(type, node, out);
}

bool read_tree(const nlohmann::json& value, const TypeOps& type, void* out, ReadError& error) {
    if (type.kind == Kind::any) {
        *static_cast<nlohmann::json*>(out) = value;
        return true;
    }
    Buffered node;
    convert(value, node);
    return read_buffered(type, node, out, true, error);
}

bool read_tree(nlohmann::json&& value, const TypeOps& type, void* out, ReadError& error) {
    if (type.kind == Kind::any) {
        *static_cast<nlohmann::json*>(out) = std::move(value);
        return true;
    }
    Buffered node;
    convert(std::move(value), node);
    return read_buffered(type, node, out, true, error);
}

}  // namespace json_records::detail
