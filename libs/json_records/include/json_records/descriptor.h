#pragma once
// Record descriptors: a record, a unit enum or a tagged enum is described once, and the same
// type-erased table serves the text readers, the buffered and value-tree readers and the writers.
//
//   template <> inline constexpr auto record_fields<HintEntry> = record<HintEntry>("HintEntry",
//       field("id", &HintEntry::id),
//       field("text", &HintEntry::text),
//       defaulted("enabled", &HintEntry::enabled, true));
//   template <> inline constexpr auto enum_words<TextLanguage> = words("TextLanguage", {"en", "he"});
//   template <> inline constexpr auto tagged_enum<OutputLanguage> = tagged<OutputLanguage>(
//       "mode", "OutputLanguage", alternative<Preserve>("preserve"), alternative<Translate>("translate"));
//
// A std::pair is a two-element array ([x, y]): fewer elements, more, or another kind are refused.
//
// A field is required unless its member is a std::optional (absent or null reads as none) or it
// is `defaulted` (absent, or left off the end of the array form, takes the default). An absent
// optional is written as null unless the field says `.omit_none()`; `.omit_default()` leaves a
// defaulted field out while it holds its default. `record<T>(...).lenient()` skips undeclared keys.
//
// A unit enum's enumerators must be 0..N-1 in the order of its words. A tagged enum is a
// std::variant of structs, its alternatives listed in the variant's order; each alternative is a
// described record (named "variant Enum::Variant" so that messages read "struct variant ...") or
// an empty struct without a description (a strict record with no keys).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/uuid.h"

namespace json_records {

// ---- the type-erased tables the codec works from -------------------------------------------

enum class Kind : std::uint8_t {
    boolean, integer, floating, string, uuid, uuid_set, optional, list, map, record, unit_enum, tagged, any, pair
};

struct TypeOps {
    Kind kind;
    const void* info;  // IntegerInfo, FloatInfo, OptionalInfo, ListInfo, MapInfo, RecordInfo, EnumInfo, VariantInfo, PairInfo
};

struct FloatInfo {
    std::string_view name;  // "f64", "f32": the expectation in messages
    std::uint8_t size;      // 8: double, 4: float (written in its own shortest form)
};

struct IntegerInfo {
    std::string_view name;  // "u32", "i64": the expectation in messages
    bool is_signed;
    std::uint8_t size;
    std::int64_t min;
    std::uint64_t max;
};

struct OptionalInfo {
    const TypeOps* value;
    void* (*emplace)(void* optional);
    const void* (*get)(const void* optional);  // nullptr when none
    void (*reset)(void* optional);
};

struct ListInfo {
    const TypeOps* element;
    void* (*append)(void* list);
    std::size_t (*size)(const void* list);
    const void* (*at)(const void* list, std::size_t index);
};

struct MapInfo {
    const TypeOps* key;  // string, uuid or unit enum
    const TypeOps* value;
    // Exactly one of the three is set, by the key type; each replaces an earlier entry (last wins).
    void* (*slot_for_text)(void* map, std::string&& key);
    void* (*slot_for_uuid)(void* map, const base::Uuid& key);
    void* (*slot_for_index)(void* map, std::size_t variant);
    void (*for_each)(const void* map, void* context, void (*visit)(void* context, const void* key, const void* value));
};

struct PairInfo {
    const TypeOps* first;
    const TypeOps* second;
    void* (*first_of)(void* pair);
    void* (*second_of)(void* pair);
    const void* (*first_of_const)(const void* pair);
    const void* (*second_of_const)(const void* pair);
};

struct FieldInfo {
    std::string_view key;
    const TypeOps* type;
    void* (*member)(void* record);
    bool has_default;  // absent (or left off the end of the array form) takes the default
    bool omit_none;    // writers leave the key out when the optional value is none
    void (*set_default)(void* record);
    bool (*holds_default)(const void* record);  // set when writers leave the key out at its default
};

struct RecordInfo {
    std::string_view name;  // "Envelope": messages say "struct Envelope"
    const FieldInfo* fields;
    std::size_t count;
    bool lenient;  // undeclared keys are skipped instead of refused
};

struct EnumInfo {
    std::string_view name;
    const std::string_view* words;
    std::size_t count;
    std::size_t (*load)(const void* value);
    void (*store)(void* value, std::size_t variant);
};

struct AlternativeInfo {
    std::string_view word;
    const RecordInfo* record;
    void* (*emplace)(void* variant);
    const void* (*get)(const void* variant);
};

struct VariantInfo {
    std::string_view tag;
    std::string_view name;  // "JobStatus": messages say "internally tagged enum JobStatus"
    const AlternativeInfo* alternatives;
    std::size_t count;
    std::size_t (*index)(const void* variant);
};

// ---- description points, specialised beside each record -------------------------------------

struct NotDescribed {};

template <class T>
inline constexpr auto record_fields = NotDescribed{};
template <class T>
inline constexpr auto enum_words = NotDescribed{};
template <class T>
inline constexpr auto tagged_enum = NotDescribed{};

template <class T>
inline constexpr bool is_record = !std::is_same_v<std::remove_cv_t<decltype(record_fields<T>)>, NotDescribed>;
template <class T>
inline constexpr bool is_unit_enum = !std::is_same_v<std::remove_cv_t<decltype(enum_words<T>)>, NotDescribed>;
template <class T>
inline constexpr bool is_tagged_enum = !std::is_same_v<std::remove_cv_t<decltype(tagged_enum<T>)>, NotDescribed>;

// ---- builders ---------------------------------------------------------------------------------

struct NoDefault {};
struct EmptyDefault {};
template <class V>
struct DefaultValue {
    V value;
};

template <class Owner, class M, class D>
struct FieldSpec {
    using member_type = M;
    using default_type = D;
    std::string_view key;
    M Owner::*member;
    D fallback;
    bool omit_when_none = false;
    bool omit_when_default = false;

    // An absent optional value is left out of the written object instead of written as null.
    constexpr FieldSpec omit_none() const {
        FieldSpec copy = *this;
        copy.omit_when_none = true;
        return copy;
    }
    // A value equal to the field's default is left out of the written object.
    constexpr FieldSpec omit_default() const {
        static_assert(!std::is_same_v<D, NoDefault>, "omit_default needs a defaulted field");
        FieldSpec copy = *this;
        copy.omit_when_default = true;
        return copy;
    }
};

// Required, or optional when the member is a std::optional (absent or null reads as none).
template <class Owner, class M>
constexpr FieldSpec<Owner, M, NoDefault> field(std::string_view key, M Owner::*member) {
    return {key, member, {}};
}
// Absent takes the empty value of the type (empty text, 0, false, empty list, none).
template <class Owner, class M>
constexpr FieldSpec<Owner, M, EmptyDefault> defaulted(std::string_view key, M Owner::*member) {
    return {key, member, {}};
}
// Absent takes the given value.
template <class Owner, class M, class V>
constexpr FieldSpec<Owner, M, DefaultValue<V>> defaulted(std::string_view key, M Owner::*member, V value) {
    return {key, member, DefaultValue<V>{value}};
}

template <class R, class... Descs>
struct RecordSpec {
    std::string_view name;
    bool skips_unknown;
    std::tuple<Descs...> descs;

    // Undeclared keys are read over and dropped instead of refused.
    constexpr RecordSpec lenient() const {
        RecordSpec copy = *this;
        copy.skips_unknown = true;
        return copy;
    }
};

template <class R, class... Descs>
constexpr RecordSpec<R, Descs...> record(std::string_view name, Descs... descs) {
    return {name, false, std::tuple<Descs...>{descs...}};
}

template <std::size_t N>
struct EnumWords {
    std::string_view name;
    std::array<std::string_view, N> list;
};

template <std::size_t N>
constexpr EnumWords<N> words(std::string_view name, const std::string_view (&list)[N]) {
    EnumWords<N> out{name, {}};
    for (std::size_t i = 0; i < N; ++i) out.list[i] = list[i];
    return out;
}

template <class Alt>
struct AlternativeSpec {
    std::string_view word;
};

template <class Alt>
constexpr AlternativeSpec<Alt> alternative(std::string_view word) {
    return {word};
}

template <class V, class... Alts>
struct TaggedSpec {
    std::string_view tag;
    std::string_view name;
    std::array<std::string_view, sizeof...(Alts)> words;
};

template <class V, class... Alts>
constexpr TaggedSpec<V, Alts...> tagged(std::string_view tag, std::string_view name, AlternativeSpec<Alts>... alts) {
    static_assert(std::is_same_v<V, std::variant<Alts...>>, "alternatives must follow the variant's order");
    return {tag, name, {alts.word...}};
}

// ---- type operations chosen from the member type ----------------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

extern const TypeOps bool_ops;
extern const TypeOps u8_ops;
extern const TypeOps u16_ops;
extern const TypeOps u32_ops;
extern const TypeOps u64_ops;
extern const TypeOps i32_ops;
extern const TypeOps i64_ops;
extern const TypeOps double_ops;
extern const TypeOps float_ops;
extern const TypeOps string_ops;
extern const TypeOps uuid_ops;
extern const TypeOps uuid_set_ops;
extern const TypeOps any_ops;

extern const RecordInfo empty_record;

template <class T>
struct OpsOf;

}  // namespace detail

template <class T>
inline constexpr const TypeOps& type_ops = detail::OpsOf<T>::value;

namespace detail {

// optional
template <class U>
void* optional_emplace(void* p) {
    return &static_cast<std::optional<U>*>(p)->emplace();
}
template <class U>
const void* optional_get(const void* p) {
    const auto& o = *static_cast<const std::optional<U>*>(p);
    return o ? &*o : nullptr;
}
template <class U>
void optional_reset(void* p) {
    static_cast<std::optional<U>*>(p)->reset();
}
template <class U>
inline constexpr OptionalInfo optional_info{&type_ops<U>, &optional_emplace<U>, &optional_get<U>, &optional_reset<U>};

// list
template <class L>
void* list_append(void* p) {
    auto& list = *static_cast<L*>(p);
    list.emplace_back();
    return &list.back();
}
template <class L>
std::size_t list_size(const void* p) {
    return static_cast<const L*>(p)->size();
}
template <class L>
const void* list_at(const void* p, std::size_t i) {
    return &(*static_cast<const L*>(p))[i];
}
template <class L>
inline constexpr ListInfo list_info{&type_ops<typename L::value_type>, &list_append<L>, &list_size<L>, &list_at<L>};

// map
template <class M>
void* map_slot_text(void* p, std::string&& key) {
    return &static_cast<M*>(p)->insert_or_assign(std::move(key), typename M::mapped_type{}).first->second;
}
template <class M>
void* map_slot_uuid(void* p, const base::Uuid& key) {
    return &static_cast<M*>(p)->insert_or_assign(key, typename M::mapped_type{}).first->second;
}
template <class M>
void* map_slot_index(void* p, std::size_t variant) {
    using K = typename M::key_type;
    return &static_cast<M*>(p)->insert_or_assign(static_cast<K>(variant), typename M::mapped_type{}).first->second;
}
template <class M>
void map_for_each(const void* p, void* context, void (*visit)(void*, const void*, const void*)) {
    for (const auto& [key, value] : *static_cast<const M*>(p)) visit(context, &key, &value);
}
template <class M>
constexpr MapInfo make_map_info() {
    using K = typename M::key_type;
    static_assert(std::is_same_v<K, std::string> || std::is_same_v<K, base::Uuid> || is_unit_enum<K>,
                  "map keys are texts, UUIDs or unit enums");
    MapInfo info{&type_ops<K>, &type_ops<typename M::mapped_type>, nullptr, nullptr, nullptr, &map_for_each<M>};
    if constexpr (std::is_same_v<K, std::string>)
        info.slot_for_text = &map_slot_text<M>;
    else if constexpr (std::is_same_v<K, base::Uuid>)
        info.slot_for_uuid = &map_slot_uuid<M>;
    else
        info.slot_for_index = &map_slot_index<M>;
    return info;
}
template <class M>
inline constexpr MapInfo map_info = make_map_info<M>();

// pair
template <class P>
void* pair_first(void* p) {
    return &static_cast<P*>(p)->first;
}
template <class P>
void* pair_second(void* p) {
    return &static_cast<P*>(p)->second;
}
template <class P>
const void* pair_first_const(const void* p) {
    return &static_cast<const P*>(p)->first;
}
template <class P>
const void* pair_second_const(const void* p) {
    return &static_cast<const P*>(p)->second;
}
template <class P>
inline constexpr PairInfo pair_info{&type_ops<typename P::first_type>, &type_ops<typename P::second_type>,
                                    &pair_first<P>,  &pair_second<P>,
                                    &pair_first_const<P>, &pair_second_const<P>};

// unit enum
template <class E>
std::size_t enum_load(const void* p) {
    return static_cast<std::size_t>(*static_cast<const E*>(p));
}
template <class E>
void enum_store(void* p, std::size_t variant) {
    *static_cast<E*>(p) = static_cast<E>(variant);
}
template <class E>
inline constexpr EnumInfo enum_info{enum_words<E>.name, enum_words<E>.list.data(), enum_words<E>.list.size(),
                                    &enum_load<E>, &enum_store<E>};

// record
template <class T, std::size_t I>
constexpr const auto& spec_of() {
    return std::get<I>(record_fields<T>.descs);
}
template <class T, std::size_t I>
void* member_of(void* record) {
    return &(static_cast<T*>(record)->*(spec_of<T, I>().member));
}
template <class T, std::size_t I>
void assign_default(void* record) {
    constexpr const auto& desc = spec_of<T, I>();
    using M = typename std::remove_cvref_t<decltype(desc)>::member_type;
    using D = typename std::remove_cvref_t<decltype(desc)>::default_type;
    auto& member = static_cast<T*>(record)->*(desc.member);
    if constexpr (std::is_same_v<D, EmptyDefault>)
        member = M{};
    else
        member = M(desc.fallback.value);
}
template <class T, std::size_t I>
bool holds_default(const void* record) {
    constexpr const auto& desc = spec_of<T, I>();
    using M = typename std::remove_cvref_t<decltype(desc)>::member_type;
    using D = typename std::remove_cvref_t<decltype(desc)>::default_type;
    const auto& member = static_cast<const T*>(record)->*(desc.member);
    if constexpr (std::is_same_v<D, EmptyDefault>)
        return member == M{};
    else
        return member == M(desc.fallback.value);
}
template <class T, std::size_t I>
constexpr FieldInfo make_field() {
    constexpr const auto& desc = spec_of<T, I>();
    using S = std::remove_cvref_t<decltype(desc)>;
    using M = typename S::member_type;
    using D = typename S::default_type;
    static_assert(!std::is_same_v<M, std::vector<bool>>, "std::vector<bool> has no element addresses; use another element type");
    constexpr bool has_default = !std::is_same_v<D, NoDefault>;
    static_assert(!desc.omit_when_none || is_optional<M>::value, "omit_none needs an optional member");
    FieldInfo info{desc.key, &type_ops<M>, &member_of<T, I>, has_default, desc.omit_when_none, nullptr, nullptr};
    if constexpr (has_default) {
        info.set_default = &assign_default<T, I>;
        if (desc.omit_when_default) info.holds_default = &holds_default<T, I>;
    }
    return info;
}
template <class T, std::size_t... I>
constexpr std::array<FieldInfo, sizeof...(I)> make_fields(std::index_sequence<I...>) {
    return {{make_field<T, I>()...}};
}
template <class T>
inline constexpr auto field_table =
    make_fields<T>(std::make_index_sequence<std::tuple_size_v<decltype(record_fields<T>.descs)>>{});
template <class T>
inline constexpr RecordInfo record_info{record_fields<T>.name, field_table<T>.data(), field_table<T>.size(),
                                        record_fields<T>.skips_unknown};

// tagged enum
template <class V, std::size_t I>
void* alternative_emplace(void* p) {
    return &static_cast<V*>(p)->template emplace<I>();
}
template <class V, std::size_t I>
const void* alternative_get(const void* p) {
    return std::get_if<I>(static_cast<const V*>(p));
}
template <class V>
std::size_t variant_index(const void* p) {
    return static_cast<const V*>(p)->index();
}
template <class Alt>
constexpr const RecordInfo* alternative_record() {
    if constexpr (is_record<Alt>)
        return &record_info<Alt>;
    else
        return &empty_record;
}
template <class V, std::size_t... I>
constexpr std::array<AlternativeInfo, sizeof...(I)> make_alternatives(std::index_sequence<I...>) {
    return {{AlternativeInfo{tagged_enum<V>.words[I], alternative_record<std::variant_alternative_t<I, V>>(),
                             &alternative_emplace<V, I>, &alternative_get<V, I>}...}};
}
template <class V>
inline constexpr auto alternative_table = make_alternatives<V>(std::make_index_sequence<std::variant_size_v<V>>{});
template <class V>
inline constexpr VariantInfo variant_info{tagged_enum<V>.tag, tagged_enum<V>.name, alternative_table<V>.data(),
                                          alternative_table<V>.size(), &variant_index<V>};

template <class T>
constexpr TypeOps make_ops() {
    if constexpr (is_optional<T>::value)
        return {Kind::optional, &optional_info<typename T::value_type>};
    else if constexpr (is_vector<T>::value)
        return {Kind::list, &list_info<T>};
    else if constexpr (is_map<T>::value)
        return {Kind::map, &map_info<T>};
    else if constexpr (is_pair<T>::value)
        return {Kind::pair, &pair_info<T>};
    else if constexpr (is_record<T>)
        return {Kind::record, &record_info<T>};
    else if constexpr (is_unit_enum<T>)
        return {Kind::unit_enum, &enum_info<T>};
    else if constexpr (is_tagged_enum<T>)
        return {Kind::tagged, &variant_info<T>};
    else
        static_assert(sizeof(T) == 0, "type has no JSON description (record_fields, enum_words or tagged_enum)");
}

// The scalar tables live in the library; composite ones are built here at compile time.
template <class T>
struct OpsOf {
    static constexpr TypeOps value = make_ops<T>();
};
template <>
struct OpsOf<bool> {
    static constexpr const TypeOps& value = bool_ops;
};
template <>
struct OpsOf<std::uint8_t> {
    static constexpr const TypeOps& value = u8_ops;
};
template <>
struct OpsOf<std::uint16_t> {
    static constexpr const TypeOps& value = u16_ops;
};
template <>
struct OpsOf<std::uint32_t> {
    static constexpr const TypeOps& value = u32_ops;
};
template <>
struct OpsOf<std::uint64_t> {
    static constexpr const TypeOps& value = u64_ops;
};
template <>
struct OpsOf<std::int32_t> {
    static constexpr const TypeOps& value = i32_ops;
};
template <>
struct OpsOf<std::int64_t> {
    static constexpr const TypeOps& value = i64_ops;
};
template <>
struct OpsOf<double> {
    static constexpr const TypeOps& value = double_ops;
};
template <>
struct OpsOf<float> {
    static constexpr const TypeOps& value = float_ops;
};
template <>
struct OpsOf<std::string> {
    static constexpr const TypeOps& value = string_ops;
};
template <>
struct OpsOf<base::Uuid> {
    static constexpr const TypeOps& value = uuid_ops;
};
template <>
struct OpsOf<std::set<base::Uuid>> {
    static constexpr const TypeOps& value = uuid_set_ops;
};
template <>
struct OpsOf<nlohmann::json> {
    static constexpr const TypeOps& value = any_ops;
};

}  // namespace detail
}  // namespace json_records
