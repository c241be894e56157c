#include "account_sync/wire.h"

#include "account_sync/notice.h"
#include "account_sync/setting_outcome.h"
#include "account_sync/vocabulary.h"
#include "json_records/records.h"
#include "json_records/value_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace wire_tests {

namespace wire = account_sync::wire;
namespace hw = account_sync::history_wire;
using account_sync::Category;
using account_sync::SettingKey;
using wire::Value;

const std::string record_a = "0f0e0d0c-0b0a-4908-8706-050403020100";
const std::string device_a = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string device_b = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string fixed_theme = "00000000-0000-4000-8000-000000000008";

Value parsed(std::string_view text) { return Value::parse(text); }

template <class T>
std::string outcome(const wire::Checked<T>& result) {
    return result ? "ok" : std::string(result.error());
}

// A valid value, changed by each case, then validated: the case's code or "ok".
using Change = std::function<void(Value&)>;
struct Case {
    std::string name;
    Change change;
    std::string_view expected;
};

template <class Validate>
void expect_codes(const Value& base, const std::vector<Case>& cases, Validate validate) {
    for (const auto& c : cases) {
        Value value = base;
        c.change(value);
        EXPECT_EQ(validate(value), c.expected) << c.name << ": " << value.dump().substr(0, 200);
    }
}

Value selection() { return parsed(R"({"provider":"openai","model":"gpt-4o-mini"})"); }
Value hint(std::string text) { return Value{{"kind", "hint"}, {"enabled", true}, {"text", std::move(text)}}; }
Value setting(std::string_view key, Value value) { return Value{{"kind", "setting"}, {"key", key}, {"value", value}}; }
Value polish() {
    return parsed(R"({"instructions":"Keep it short.","formatting":{"rewrite":"light","layout":"automatic",
        "lists":true,"remove_fillers":false,"self_corrections":true,"spoken_punctuation":false}})");
}
Value source_transcript() {
    return Value{{"kind", "original"},
                 {"text", "hello there"},
                 {"attempt_id", device_b},
                 {"recorded_at_ms", 1700000000000u},
                 {"input_language", "en"},
                 {"output_language", {{"mode", "preserve"}}},
                 {"selection", selection()}};
}
Value derived_version() {
    return Value{{"kind", "edited"},
                 {"text", "hello, there"},
                 {"original_record_id", record_a},
                 {"parent_record_id", record_a},
                 {"created_at_ms", 5u}};
}
Value data_record(std::string_view category, std::string_view id, Value data) {
    return Value{{"schema_version", 1u}, {"id", id}, {"origin_device_id", device_a}, {"category", category},
                 {"data", std::move(data)}};
}
Value live(Value data) { return Value{{"state", "live"}, {"data", std::move(data)}}; }

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}

Change set(std::string key, Value value) {
    return [key, value](Value& v) { v[key] = value; };
}
Change erase(std::string key) {
    return [key](Value& v) { v.erase(key); };
}
Change at(std::string key, Change inner) {
    return [key, inner](Value& v) { inner(v[key]); };
}
Change both(Change a, Change b) {
    return [a, b](Value& v) {
        a(v);
        b(v);
    };
}
const Change unchanged = [](Value&) {};

TEST(CompactSize, counts_the_canonical_text_not_the_senders) {
    // Sorted keys, no white space, escapes as the writer makes them: the slash and non-ASCII raw.
    const auto value = parsed("{ \"b\" : \"/\\u00e9\\u0001\\n\" , \"a\" : [ 1 , 2.5 ] }");
    const std::string compact = R"({"a":[1,2.5],"b":"/é\u0001\n"})";
    EXPECT_EQ(account_sync::json::compact_size(value), compact.size());
}

TEST(OneOf, matches_whole_texts_only) {
    EXPECT_EQ(*wire::one_of("he", {"en", "he"}), "he");
    EXPECT_EQ(outcome(wire::one_of("He", {"en", "he"})), "unexpected_value");
    EXPECT_EQ(outcome(wire::one_of("e", {"en", "he"})), "unexpected_value");
    EXPECT_EQ(outcome(wire::one_of("", {})), "unexpected_value");
}

TEST(SettingPayload, refuses_in_check_order) {
    const auto theme = setting("theme", "dark");
    expect_codes(theme,
                 {
                     {"valid", unchanged, "ok"},
                     {"capital value", set("value", "Dark"), "unexpected_value"},
                     {"number value", set("value", 1u), "not_a_string"},
                     {"unknown key", set("key", "language"), "unknown_setting"},
                     {"key case", set("key", "Theme"), "unknown_setting"},
                     {"fourth key first", both(set("key", "language"), set("extra", 1u)), "unexpected_fields"},
                     {"kind", set("kind", "settings"), "unexpected_value"},
                     {"kind number", set("kind", 1u), "not_a_string"},
                     {"key number", set("key", 3u), "not_a_string"},
                     {"output as text", both(set("key", "output_language"), set("value", "preserve")),
                      "unexpected_value"},
                     {"preserve with language",
                      both(set("key", "output_language"), set("value", parsed(R"({"mode":"preserve","language":"en"})"))),
                      "unexpected_fields"},
                     {"translate fr",
                      both(set("key", "output_language"), set("value", parsed(R"({"mode":"translate","language":"fr"})"))),
                      "unexpected_value"},
                     {"translate he",
                      both(set("key", "output_language"), set("value", parsed(R"({"mode":"translate","language":"he"})"))),
                      "ok"},
                     {"provider case",
                      both(set("key", "transcription_model"),
                           set("value", parsed(R"({"provider":"OpenAI","model":"whisper-1"})"))),
                      "unexpected_value"},
                     {"unsafe model",
                      both(set("key", "transcription_model"), set("value", parsed(R"({"provider":"local","model":"-x"})"))),
                      "unsafe_model_id"},
                     {"cleanup reasoning max",
                      both(set("key", "cleanup"),
                           set("value", Value{{"mode", "enabled"}, {"selection", selection()}, {"reasoning", "max"}})),
                      "unexpected_value"},
                     {"cleanup off with selection",
                      both(set("key", "cleanup"), set("value", Value{{"mode", "off"}, {"selection", selection()}})),
                      "unexpected_fields"},
                     {"cleanup enabled",
                      both(set("key", "cleanup"),
                           set("value", Value{{"mode", "enabled"}, {"selection", selection()}, {"reasoning", "low"}})),
                      "ok"},
                 },
                 [](const Value& v) { return outcome(wire::decode_setting(v)); });
}

TEST(SettingPayload, polish_instructions_limits) {
    struct PolishCase {
        std::string instructions;
        std::string_view expected;
    };
    const PolishCase cases[] = {
        {std::string(16384, 'a'), "ok"},
        {std::string(16385, 'a'), "invalid_polish_instructions"},
        {"  \n\r\n ", "invalid_polish_instructions"},
        {"\u3000\u00a0", "invalid_polish_instructions"},  // Unicode white space
        {"", "invalid_polish_instructions"},
        {std::string("a\0b", 3), "invalid_polish_instructions"},
        {"\xEF\xBB\xBF", "ok"},  // U+FEFF is blank only for dictionary texts
    };
    for (const auto& c : cases) {
        Value value = polish();
        value["instructions"] = c.instructions;
        EXPECT_EQ(outcome(wire::decode_setting(setting("polish_instructions", value))), c.expected)
            << c.instructions.substr(0, 20);
    }
    Value bad = polish();
    bad["formatting"]["layout"] = "single-line";
    EXPECT_EQ(outcome(wire::decode_super_polish(bad)), "unexpected_value");
    bad = polish();
    bad["formatting"]["spoken_punctuation"] = "no";
    EXPECT_EQ(outcome(wire::decode_super_polish(bad)), "not_a_boolean");
    bad = polish();
    bad["formatting"] = "light";
    EXPECT_EQ(outcome(wire::decode_super_polish(bad)), "not_an_object");
}

TEST(SettingPayload, safe_model_identifiers) {
    const std::pair<std::string, bool> cases[] = {
        {"meta-llama/llama-3.1-8b:free_v2~x", true},
        {"a", true},
        {std::string(256, 'm'), true},
        {std::string(257, 'm'), false},
        {"", false},
        {"-model", false},
        {".model", false},
        {"/model", false},
        {"model..v2", false},
        {"org//model", false},
        {"org/model/", false},
        {"my model", false},
        {"modèle", false},
    };
    for (const auto& [text, safe] : cases) EXPECT_EQ(wire::is_safe_model_id(text), safe) << text;
}

TEST(DictionaryPayload, refuses_in_check_order) {
    const Value correction = Value{{"kind", "correction"}, {"enabled", true}, {"from", "teh"}, {"to", "the"}};
    expect_codes(correction,
                 {
                     {"valid", unchanged, "ok"},
                     {"to empty", set("to", ""), "invalid_dictionary_text"},
                     {"to number with blank from", both(set("from", " "), set("to", 5u)), "not_a_string"},
                     {"kind case", set("kind", "Correction"), "unknown_entry_kind"},
                     {"no kind", erase("kind"), "unknown_entry_kind"},
                     {"kind number", set("kind", 1u), "unknown_entry_kind"},
                     {"extra key", set("text", "x"), "unexpected_fields"},
                     {"enabled text", set("enabled", "yes"), "not_a_boolean"},
                     {"enabled before texts", both(set("enabled", 1u), set("to", 5u)), "not_a_boolean"},
                 },
                 [](const Value& v) { return outcome(wire::decode_dictionary_entry(v)); });
    const std::pair<std::string, std::string_view> hints[] = {
        {"\xEF\xBB\xBF", "invalid_dictionary_text"},
        {" \t\u2028", "invalid_dictionary_text"},
        {std::string(8192, 'h'), "ok"},
        {std::string(8193, 'h'), "invalid_dictionary_text"},
        {std::string("a\0", 2), "invalid_dictionary_text"},
    };
    for (const auto& [text, expected] : hints)
        EXPECT_EQ(outcome(wire::decode_dictionary_entry(hint(text))), expected) << text.substr(0, 10);
    EXPECT_EQ(outcome(wire::decode_dictionary_entry(parsed(R"({"kind":"Hint","enabled":true,"text":"x"})"))),
              "unknown_entry_kind");
    EXPECT_EQ(outcome(wire::decode_dictionary_entry(parsed(R"(["hint"])"))), "unknown_entry_kind");
}

TEST(DataRecord, refuses_in_check_order) {
    const Value base = data_record("dictionary", record_a, hint("Tamble"));
    expect_codes(base,
                 {
                     {"valid", unchanged, "ok"},
                     {"version text", set("schema_version", "1"), "unsupported_version"},
                     {"version float", set("schema_version", 1.0), "unsupported_version"},
                     {"version 2", set("schema_version", 2u), "unsupported_version"},
                     {"settings in dictionary", set("category", "settings"), "wrong_category"},
                     {"category case", set("category", "Settings"), "unknown_category"},
                     {"category number", set("category", 1u), "not_a_string"},
                     {"uppercase id", set("id", "0F0E0D0C-0B0A-4908-8706-050403020100"), "invalid_uuid"},
                     {"braced id", set("id", "{" + record_a + "}"), "invalid_uuid"},
                     {"simple id", set("id", "0f0e0d0c0b0a49088706050403020100"), "invalid_uuid"},
                     {"id number", set("id", 7u), "not_a_string"},
                     {"fixed id on dictionary", set("id", "00000000-0000-4000-8000-000000000003"), "id_mismatch"},
                     {"missing plus extra", both(erase("id"), set("other", 1u)), "unexpected_fields"},
                     {"not an object", [](Value& v) { v = Value::array(); }, "not_an_object"},
                 },
                 [](const Value& v) { return outcome(wire::validate_data_record(v, Category::dictionary)); });
    const Value theme = data_record("settings", fixed_theme, setting("theme", "light"));
    EXPECT_EQ(outcome(wire::validate_data_record(theme, Category::settings)), "ok");
    Value wrong_fixed = theme;
    wrong_fixed["id"] = "00000000-0000-4000-8000-000000000007";
    EXPECT_EQ(outcome(wire::validate_data_record(wrong_fixed, Category::settings)), "id_mismatch");
}

TEST(PortableRecord, refuses_in_check_order) {
    const Value base = Value{{"schema_version", 1u}, {"id", record_a},     {"origin_device_id", device_a},
                             {"category", "dictionary"}, {"revision", 3u}, {"content", live(hint("x"))}};
    const Value deleted = Value{{"state", "deleted"}};
    expect_codes(base,
                 {
                     {"valid", unchanged, "ok"},
                     {"revision 0", set("revision", 0u), "not_positive"},
                     {"revision -0.5", set("revision", -0.5), "not_a_safe_integer"},
                     {"deleted fixed id ok",
                      both(set("id", "00000000-0000-4000-8000-000000000003"), set("content", deleted)), "ok"},
                     {"live fixed id", set("id", "00000000-0000-4000-8000-000000000003"), "id_mismatch"},
                     {"deleted with data", set("content", Value{{"state", "deleted"}, {"data", hint("x")}}),
                      "unexpected_fields"},
                     {"state case", set("content", Value{{"state", "Live"}, {"data", hint("x")}}),
                      "unknown_content_state"},
                     {"no state", set("content", Value{{"data", hint("x")}}), "unknown_content_state"},
                     {"content text", set("content", "live"), "unknown_content_state"},
                     {"transcripts", both(set("category", "transcripts"), set("content", live(derived_version()))),
                      "ok"},
                     {"oversized non-object",
                      [](Value& v) { v = Value::array({std::string(786432, 'x')}); }, "record_too_large"},
                 },
                 [](const Value& v) { return outcome(wire::validate_portable_record(v)); });
}

Value synced_record() {
    return Value{{"schema_version", 1u},      {"uid", "user-1"},          {"account_epoch", 2u},
                 {"consent_generation", 3u},  {"category", "dictionary"}, {"operation_id", device_b},
                 {"device_id", device_a},     {"record_id", record_a},    {"origin_device_id", device_a},
                 {"base_revision", 0u},       {"content", live(hint("x"))}};
}

TEST(SyncedRecord, refuses_in_check_order) {
    const auto transcripts = both(set("category", "transcripts"),
                                  both(set("history_enrollment_id", device_b), set("content", live(source_transcript()))));
    expect_codes(synced_record(),
                 {
                     {"valid", unchanged, "ok"},
                     {"transcripts", transcripts, "ok"},
                     {"settings with enrolment", set("history_enrollment_id", device_b), "unexpected_fields"},
                     {"transcripts without enrolment", set("category", "transcripts"), "unexpected_fields"},
                     {"category 2 with enrolment", both(set("category", 2u), set("history_enrollment_id", device_b)),
                      "unexpected_fields"},
                     {"category 2", set("category", 2u), "not_a_string"},
                     {"base 9007199254740990", set("base_revision", 9007199254740990u), "ok"},
                     {"base exhausted", set("base_revision", 9007199254740991u), "revision_exhausted"},
                     {"base 2^53", set("base_revision", 9007199254740992u), "not_a_safe_integer"},
                     {"uid empty", set("uid", ""), "invalid_uid"},
                     {"uid 128 non-ASCII", set("uid", repeat("é", 128)), "ok"},
                     {"uid 129 ASCII", set("uid", std::string(129, 'u')), "invalid_uid"},
                     {"uid NUL", set("uid", std::string("a\0b", 3)), "invalid_uid"},
                     {"uid before base", both(set("uid", ""), set("base_revision", "x")), "invalid_uid"},
                     {"record id before category", both(set("record_id", "x"), set("category", "nope")),
                      "invalid_uuid"},
                     {"epoch 0", set("account_epoch", 0u), "not_positive"},
                     {"generation 0", set("consent_generation", 0u), "not_positive"},
                     {"device id", set("device_id", "x"), "invalid_uuid"},
                     {"oversized",
                      at("content", at("data", set("text", std::string(786432, 'x')))), "record_too_large"},
                 },
                 [](const Value& v) { return outcome(wire::validate_sync_record(v)); });
}

TEST(HistoryRecord, refuses_in_check_order) {
    expect_codes(source_transcript(),
                 {
                     {"valid", unchanged, "ok"},
                     {"no kind no text", both(erase("kind"), erase("text")), "invalid_transcript"},
                     {"numeric text", set("text", 5u), "invalid_text"},
                     {"131072 two-byte chars", set("text", repeat("é", 131072)), "ok"},
                     {"131073 two-byte chars", set("text", repeat("é", 131073)), "transcript_too_large"},
                     {"524289 bytes", set("text", std::string(524289, 'a')), "transcript_too_large"},
                     {"NUL", set("text", std::string("a\0", 2)), "transcript_too_large"},
                     {"kind case", set("kind", "Original"), "invalid_kind"},
                     {"original with parent", set("parent_record_id", record_a), "unexpected_fields"},
                     {"language de", set("input_language", "de"), "invalid_language"},
                     {"language null", set("input_language", nullptr), "not_a_string"},
                     {"translate fr", set("output_language", parsed(R"({"mode":"translate","language":"fr"})")),
                      "unexpected_value"},
                     {"recorded 0", set("recorded_at_ms", 0u), "ok"},
                     {"attempt", set("attempt_id", "x"), "invalid_uuid"},
                 },
                 [](const Value& v) { return outcome(hw::validate_history_record(v)); });
    expect_codes(derived_version(),
                 {
                     {"valid", unchanged, "ok"},
                     {"cleaned", set("kind", "cleaned"), "ok"},
                     {"with attempt", set("attempt_id", device_a), "unexpected_fields"},
                     {"created float", set("created_at_ms", 1.0), "not_a_safe_integer"},
                     {"parent", set("parent_record_id", 1u), "not_a_string"},
                 },
                 [](const Value& v) { return outcome(hw::validate_history_record(v)); });
}

Value consent_document() {
    return Value{{"schema_version", 1u},
                 {"uid", "user-1"},
                 {"account_epoch", 1u},
                 {"revision", 4u},
                 {"settings", {{"enabled", true}, {"generation", 2u}}},
                 {"dictionary", {{"enabled", false}, {"generation", 1u}}},
                 {"transcripts", {{"enabled", false}, {"generation", 1u}, {"history", {{"mode", "off"}}}}}};
}

TEST(ConsentDocument, refuses_in_check_order) {
    const Value enrolled = {{"mode", "include_existing"}, {"enrollment_id", device_b}};
    const auto block = [](Value history, Value enabled) {
        return set("transcripts", Value{{"enabled", enabled}, {"generation", 2u}, {"history", history}});
    };
    expect_codes(consent_document(),
                 {
                     {"valid", unchanged, "ok"},
                     {"enabled enrolled", block(enrolled, true), "ok"},
                     {"off with enrolment", block(Value{{"mode", "off"}, {"enrollment_id", device_b}}, false),
                      "invalid_history"},
                     {"enabled with off", block(Value{{"mode", "off"}}, true), "unexpected_fields"},
                     {"enabled later", block(Value{{"mode", "later"}, {"enrollment_id", device_b}}, true),
                      "invalid_history"},
                     {"enabled text", block(Value{{"mode", "off"}}, "true"), "invalid_history"},
                     {"enabled bad id", block(Value{{"mode", "future_only"}, {"enrollment_id", "x"}}, true),
                      "invalid_uuid"},
                     {"no history", at("transcripts", erase("history")), "unexpected_fields"},
                     {"wrong history and generation 0",
                      both(at("transcripts", set("history", "off")), at("transcripts", set("generation", 0u))),
                      "not_positive"},
                     {"transcripts text", set("transcripts", "off"), "not_an_object"},
                     {"empty uid", set("uid", ""), "ok"},
                     {"uid number", set("uid", 1u), "not_a_string"},
                     {"version 2", set("schema_version", 2u), "unsupported_version"},
                     {"revision 0", set("revision", 0u), "not_positive"},
                     {"settings enabled text", at("settings", set("enabled", "yes")), "not_a_boolean"},
                     {"dictionary generation 0", at("dictionary", set("generation", 0u)), "not_positive"},
                 },
                 [](const Value& v) { return outcome(wire::validate_consent(v)); });
}

TEST(ConsentDocument, category_changes_raise_generations_and_revision) {
    auto consent = wire::new_consent("user-1");
    EXPECT_EQ(outcome(wire::validate_consent(wire::encode_consent(consent))), "ok");
    consent = wire::set_consent_category(consent, Category::settings, true);
    consent = wire::set_consent_category(consent, Category::settings, true);
    EXPECT_EQ(consent.settings, (wire::Toggle{true, 2}));
    EXPECT_EQ(consent.revision, 3u);

    auto off = wire::set_consent_category(wire::new_consent("u"), Category::transcripts, false);
    EXPECT_EQ(wire::transcripts_generation(off), 1u);
    EXPECT_EQ(off.revision, 2u);

    // Turning transcripts on goes through the enrolment; this operation never builds a block the
    // validator refuses.
    auto on = wire::set_consent_category(wire::new_consent("u"), Category::transcripts, true);
    EXPECT_EQ(outcome(wire::validate_consent(wire::encode_consent(on))), "ok");
    EXPECT_FALSE(wire::consent_category(on, Category::transcripts).enabled);

    auto enrolled = wire::enroll_transcripts(wire::new_consent("u"), *base::uuid_from_text(device_b),
                                             account_sync::HistoryMode::future_only);
    EXPECT_EQ(outcome(wire::validate_consent(wire::encode_consent(enrolled))), "ok");
    const auto transcripts = wire::consent_category(enrolled, Category::transcripts);
    EXPECT_TRUE(transcripts.enabled);
    EXPECT_EQ(transcripts.generation, 2u);
    const auto turned_off = wire::set_consent_category(enrolled, Category::transcripts, false);
    EXPECT_EQ(outcome(wire::validate_consent(wire::encode_consent(turned_off))), "ok");
    EXPECT_EQ(wire::transcripts_generation(turned_off), 3u);
}

// ---- portable file ----------------------------------------------------------------------------------

wire::PortableFile sample_file() {
    wire::PortableFile file;
    file.export_id = *base::uuid_from_text(device_b);
    file.created_at_ms = 1700000000123;
    file.settings.push_back({wire::fixed_setting_id(SettingKey::theme), *base::uuid_from_text(device_a),
                             Category::settings, wire::Setting{SettingKey::theme, std::string("dark")}});
    file.dictionary.push_back({*base::uuid_from_text(record_a), *base::uuid_from_text(device_a), Category::dictionary,
                               wire::DictionaryEntry{wire::Correction{true, "teh", "the"}}});
    return file;
}

TEST(PortableFile, export_writes_the_golden_text) {
    const std::string golden = R"({
  "created_at_ms": 1700000000123,
  "dictionary": [
    {
      "category": "dictionary",
      "data": {
        "enabled": true,
        "from": "teh",
        "kind": "correction",
        "to": "the"
      },
      "id": "0f0e0d0c-0b0a-4908-8706-050403020100",
      "origin_device_id": "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
      "schema_version": 1
    }
  ],
  "export_id": "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb",
  "format": "kasbon-tamble-portable",
  "format_version": 1,
  "settings": [
    {
      "category": "settings",
      "data": {
        "key": "theme",
        "kind": "setting",
        "value": "dark"
      },
      "id": "00000000-0000-4000-8000-000000000008",
      "origin_device_id": "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
      "schema_version": 1
    }
  ]
})";
    EXPECT_EQ(wire::portable_file_text(sample_file()), golden);
    wire::PortableFile empty = sample_file();
    empty.settings.clear();
    empty.dictionary.clear();
    const auto text = wire::portable_file_text(empty);
    EXPECT_NE(text.find("\"settings\": []"), std::string::npos) << text;
    EXPECT_EQ(outcome(wire::read_portable_file(text)), "ok");
}

TEST(PortableFile, export_reads_back_the_same_records) {
    const auto file = sample_file();
    auto read = wire::read_portable_file(wire::portable_file_text(file));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, file);
    EXPECT_EQ(outcome(wire::read_portable_file(wire::portable_file_text(file) + "\n")), "ok");
}

TEST(PortableFile, refuses_in_check_order) {
    const Value base = wire::encode_portable_file(sample_file());
    const auto text_of = [](const Value& v) { return v.dump(); };
    const auto read = [&](const Value& v) { return outcome(wire::read_portable_file(text_of(v))); };
    const Value dictionary_hint = data_record("dictionary", "11111111-1111-4111-8111-111111111111", hint("x"));
    expect_codes(base,
                 {
                     {"valid", unchanged, "ok"},
                     {"array", [](Value& v) { v = Value::array(); }, "not_an_object"},
                     {"no format only", [](Value& v) { v = Value{{"a", 1}}; }, "not_a_portable_file"},
                     {"wrong format", set("format", "kasbon-tamble"), "not_a_portable_file"},
                     {"version 2", set("format_version", 2u), "unsupported_version"},
                     {"version text", set("format_version", "1"), "unsupported_version"},
                     {"extra key", set("extra", 1u), "unexpected_fields"},
                     {"version before key set", both(set("extra", 1u), set("format_version", 2u)),
                      "unsupported_version"},
                     {"export id", set("export_id", "x"), "invalid_uuid"},
                     {"created negative", set("created_at_ms", -1), "not_a_safe_integer"},
                     {"settings object", set("settings", Value::object()), "not_an_array"},
                     {"ten invalid settings", set("settings", Value(std::vector<Value>(10, Value(1)))),
                      "too_many_records"},
                     {"setting in dictionary", at("dictionary", [](Value& d) { d.push_back(d[0]); d[1]["category"] = "settings"; }),
                      "wrong_category"},
                     {"same id twice", at("dictionary", [](Value& d) { d.push_back(d[0]); }), "duplicate_id"},
                     {"fixed id in the dictionary",
                      at("dictionary", [](Value& d) { d[0]["id"] = "00000000-0000-4000-8000-000000000008"; }),
                      "id_mismatch"},
                     {"two records of one key", at("settings", [](Value& s) { s.push_back(s[0]); }), "duplicate_id"},
                     {"empty lists", both(set("settings", Value::array()), set("dictionary", Value::array())), "ok"},
                     {"201 snippets",
                      set("dictionary",
                          [] {
                              Value list = Value::array();
                              for (int i = 0; i < 201; ++i) {
                                  char id[37];
                                  std::snprintf(id, sizeof id, "11111111-1111-4111-8111-%012d", i + 100);
                                  list.push_back(data_record("dictionary", id,
                                                             Value{{"kind", "snippet"},
                                                                   {"enabled", true},
                                                                   {"phrase", "p"},
                                                                   {"text", "t"}}));
                              }
                              return list;
                          }()),
                      "too_many_entries"},
                 },
                 read);
    (void)dictionary_hint;
    // The same id in both lists can only be built, not read (the identity rule refuses it first).
    auto file = sample_file();
    file.dictionary[0].id = file.settings[0].id;
    EXPECT_EQ(outcome(wire::check_portable_file(file)), "duplicate_id");
    EXPECT_EQ(outcome(wire::read_portable_file("\xEF\xBB\xBF" + base.dump())), "malformed_json");
    EXPECT_EQ(outcome(wire::read_portable_file(base.dump() + " {}")), "malformed_json");
    EXPECT_EQ(outcome(wire::read_portable_file(R"({"format":"kasbon-tamble-portable","format":"x"})")),
              "malformed_json");
    EXPECT_EQ(outcome(wire::read_portable_file(std::string(524289, ' '))), "too_large");
    std::string padded = base.dump();
    padded.insert(1, 524288 - padded.size(), ' ');
    ASSERT_EQ(padded.size(), 524288u);
    EXPECT_EQ(outcome(wire::read_portable_file(padded)), "ok");
}

TEST(PortableFile, limits_the_dictionary_by_kind_and_size) {
    wire::PortableFile file = sample_file();
    file.dictionary.clear();
    std::mt19937 random(7);
    const auto fresh_id = [&] {
        base::Uuid id;
        for (auto& b : id.bytes) b = static_cast<std::uint8_t>(random());
        return id;
    };
    for (int i = 0; i < 200; ++i) {
        file.dictionary.push_back({fresh_id(), fresh_id(), Category::dictionary, wire::DictionaryEntry{wire::Hint{true, "h"}}});
        file.dictionary.push_back(
            {fresh_id(), fresh_id(), Category::dictionary, wire::DictionaryEntry{wire::Correction{true, "a", "b"}}});
        file.dictionary.push_back(
            {fresh_id(), fresh_id(), Category::dictionary, wire::DictionaryEntry{wire::Snippet{true, "p", "t"}}});
    }
    EXPECT_EQ(outcome(wire::check_portable_file(file)), "ok");
    auto read = wire::read_portable_file(wire::portable_file_text(file));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->dictionary.size(), 600u);
    file.dictionary.resize(100);
    for (auto& record : file.dictionary) record.data = wire::DictionaryEntry{wire::Hint{true, std::string(2700, 'x')}};
    EXPECT_EQ(outcome(wire::check_portable_file(file)), "dictionary_too_large");
}

// ---- generated records ------------------------------------------------------------------------------

class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    base::Uuid id() {
        base::Uuid out;
        for (auto& b : out.bytes) b = static_cast<std::uint8_t>(random_());
        out.bytes[15] |= 0x10;  // never one of the fixed setting ids
        return out;
    }
    std::uint64_t number(std::uint64_t max) { return std::uniform_int_distribution<std::uint64_t>(0, max)(random_); }
    template <std::size_t N>
    std::string pick(const std::string_view (&list)[N]) {
        return std::string(list[number(N - 1)]);
    }
    std::string text() {
        static constexpr std::string_view pieces[] = {"word", " ", "é", "שלום", "\"q\"", "\\", "\n", "\x01", "😀", "/"};
        std::string out = "x";
        for (auto n = number(12); n > 0; --n) out += pick(pieces);
        return out;
    }
    wire::ModelSelection selection() {
        static constexpr std::string_view providers[] = {"openai", "gemini", "grok", "local", "openrouter"};
        static constexpr std::string_view models[] = {"whisper-1", "org/model.v2:free", "a~b_c"};
        return {pick(providers), pick(models)};
    }
    wire::OutputLanguage output() {
        if (number(1)) return {};
        return {number(1) ? "en" : "he"};
    }
    wire::Setting setting() {
        const auto key = static_cast<SettingKey>(number(8));
        static constexpr std::string_view reasoning[] = {"provider_default", "off", "minimal", "low", "medium", "high"};
        switch (key) {
        case SettingKey::ui_language: return {key, std::string(number(1) ? "en" : "he")};
        case SettingKey::input_language: return {key, std::string(number(1) ? "mixed" : "he")};
        case SettingKey::output_language: return {key, output()};
        case SettingKey::transcription_model: return {key, selection()};
        case SettingKey::dictation_mode: return {key, std::string("super")};
        case SettingKey::cleanup:
            return {key, number(1) ? wire::Cleanup{} : wire::Cleanup{wire::CleanupEnabled{selection(), pick(reasoning)}}};
        case SettingKey::delivery: return {key, std::string("cleaned")};
        case SettingKey::theme: return {key, std::string("system")};
        case SettingKey::polish_instructions:
            return {key, wire::SuperPolish{text(), {static_cast<wire::Rewrite>(number(2)), number(1) == 1,
                                                    number(1) == 1, number(1) == 1, number(1) == 1, number(1) == 1}}};
        }
        return {};
    }
    wire::DictionaryEntry entry() {
        switch (number(2)) {
        case 0: return wire::Hint{number(1) == 1, text()};
        case 1: return wire::Correction{number(1) == 1, text(), text()};
        default: return wire::Snippet{number(1) == 1, text(), text()};
        }
    }
    hw::HistoryRecord transcript() {
        static constexpr std::string_view kinds[] = {"edited", "cleaned", "corrected"};
        static constexpr std::string_view languages[] = {"en", "he", "mixed"};
        if (number(1))
            return hw::SourceTranscript{text(), id(), number(json_max), pick(languages), output(), selection()};
        return hw::DerivedVersion{pick(kinds), text(), id(), id(), number(json_max)};
    }
    // Data of the category, and the record id it must carry.
    std::pair<wire::RecordData, base::Uuid> data(Category category) {
        switch (category) {
        case Category::settings: {
            auto s = setting();
            return {wire::RecordData(std::in_place_index<0>, s), wire::fixed_setting_id(s.key)};
        }
        case Category::dictionary: return {wire::RecordData(std::in_place_index<1>, entry()), id()};
        default: return {wire::RecordData(std::in_place_index<2>, transcript()), id()};
        }
    }

    static constexpr std::uint64_t json_max = 9007199254740991;

private:
    std::mt19937_64 random_;
};

TEST(GeneratedRecords, round_trip_through_encoder_and_validator) {
    Generator g(20261218);
    for (int round = 0; round < 300; ++round) {
        const auto category = static_cast<Category>(g.number(2));
        auto [data, id] = g.data(category);

        const wire::DataRecord record{id, g.id(), category, data};
        const Value encoded = wire::encode_data_record(record);
        auto decoded = wire::validate_data_record(Value::parse(encoded.dump()), category);
        ASSERT_TRUE(decoded) << decoded.error() << " " << encoded.dump();
        EXPECT_EQ(*decoded, record);

        const wire::PortableRecord portable{id, g.id(), category, g.number(Generator::json_max - 1) + 1,
                                            g.number(3) ? wire::RecordContent{data} : wire::RecordContent{}};
        auto portable_back = wire::validate_portable_record(Value::parse(wire::encode_portable_record(portable).dump()));
        ASSERT_TRUE(portable_back) << portable_back.error();
        EXPECT_EQ(*portable_back, portable);

        wire::SyncedRecord synced{g.text().substr(0, 60), g.number(1000) + 1, g.number(1000) + 1, category, g.id(),
                                  g.id(), id, g.id(), g.number(Generator::json_max - 1), std::nullopt, portable.content};
        if (category == Category::transcripts) synced.history_enrollment_id = g.id();
        const Value synced_json = wire::encode_sync_record(synced);
        auto synced_back = wire::validate_sync_record(Value::parse(json_records::value_to_compact(synced_json)));
        ASSERT_TRUE(synced_back) << synced_back.error() << " " << synced_json.dump();
        EXPECT_EQ(*synced_back, synced);
        EXPECT_EQ(wire::portable_from_synced(synced, portable.revision).content, portable.content);
    }
}

TEST(Conversions, skip_and_drop_only_records_that_decode) {
    Generator g(5);
    std::vector<Value> documents;
    wire::SyncedRecord synced{"u", 1, 1, Category::dictionary, g.id(), g.id(), g.id(), g.id(), 0, std::nullopt,
                              wire::RecordContent{}};
    documents.push_back(wire::encode_sync_record(synced));
    documents.push_back(Value{{"garbage", true}});
    synced.category = Category::settings;
    synced.record_id = wire::fixed_setting_id(SettingKey::theme);
    const auto settings_operation = synced.operation_id = g.id();
    documents.push_back(wire::encode_sync_record(synced));
    EXPECT_EQ(account_sync::valid_sync_records(documents).size(), 2u);
    EXPECT_TRUE(account_sync::valid_portable_records(documents).empty());

    std::deque<Value> queue(documents.begin(), documents.end());
    account_sync::drop_queued_category(queue, Category::dictionary);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0], documents[1]);
    account_sync::drop_queued_operation(queue, settings_operation);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0], documents[1]);
}

TEST(Vocabulary, outcomes_and_enumerations_in_their_json_form) {
    using account_sync::Outcome;
    using account_sync::Reason;
    namespace outcome = account_sync::outcome;
    EXPECT_EQ(json_records::to_compact(Outcome{outcome::Preserved{Reason::missing_key}}),
              R"({"outcome":"preserved","reason":"missing_key"})");
    EXPECT_EQ(json_records::to_compact(Outcome{outcome::Applied{}}), R"({"outcome":"applied"})");
    auto partial = json_records::read_text<Outcome>(R"({"reason":"reasoning_not_supported","outcome":"partial"})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, Outcome{outcome::Partial{Reason::reasoning_not_supported}});
    EXPECT_FALSE(json_records::read_text<Outcome>(R"({"outcome":"preserved"})"));

    for (std::size_t i = 0; i < std::size(account_sync::remote_error_names); ++i) {
        const auto error = static_cast<account_sync::RemoteError>(i);
        const auto text = json_records::to_compact(error);
        EXPECT_EQ(json_records::read_text<account_sync::RemoteError>(text), error) << text;
    }
    EXPECT_FALSE(json_records::read_text<account_sync::RemoteError>(R"("timeout")"));
    auto category = json_records::read_text<Category>(R"({"dictionary":null})");
    ASSERT_TRUE(category);
    EXPECT_EQ(*category, Category::dictionary);
    // Maps keyed by an enumeration are written in its declared order, not by name.
    const std::map<SettingKey, bool> keyed = {{SettingKey::theme, true}, {SettingKey::cleanup, false}};
    EXPECT_EQ(json_records::to_compact(keyed), R"({"cleanup":false,"theme":true})");
    const std::map<SettingKey, bool> declared = {{SettingKey::delivery, true}, {SettingKey::ui_language, false}};
    EXPECT_EQ(json_records::to_compact(declared), R"({"ui_language":false,"delivery":true})");

    const auto failed = account_sync::state_save_failed();
    EXPECT_EQ(failed.code, api::ErrorCode::storage_failed);
    EXPECT_TRUE(failed.retryable);
}

TEST(Vocabulary, notices_carry_their_category_beside_the_kind) {
    using account_sync::Notice;
    using account_sync::NoticeKind;
    const Notice stopped{NoticeKind::category_stopped, Category::transcripts};
    EXPECT_EQ(account_sync::notice_compact(stopped), R"({"kind":"category_stopped","category":"transcripts"})");
    EXPECT_EQ(account_sync::notice_compact(Notice{NoticeKind::account_reset, Category::settings}),
              R"({"kind":"account_reset"})");
    EXPECT_EQ(json_records::value_to_compact(account_sync::notice_value(stopped)),
              R"({"category":"transcripts","kind":"category_stopped"})");
    struct NoticeCase {
        std::string text;
        std::string expected;  // "ok" or the message
    };
    const NoticeCase cases[] = {
        {R"({"category":"transcripts","kind":"category_stopped","extra":[1]})", "ok"},
        {R"({"kind":"account_reset","category":null})", "ok"},
        {R"({"kind":"account_reset"})", "ok"},
        {R"(["account_reset",null])", "ok"},
        {R"(["category_stopped","dictionary"])", "ok"},
        {R"({"kind":"account_reset","category":"settings"})",
         R"(invalid type: string "settings", expected unit variant Notice::AccountReset)"},
        {R"({"kind":"category_stopped"})", "missing field `category`"},
        {R"({"category":"settings"})", "missing field `kind`"},
        {R"({"kind":"stopped"})", "unknown variant `stopped`, expected `category_stopped` or `account_reset`"},
        {R"(["account_reset"])", "invalid length 1, expected adjacently tagged enum Notice"},
        {R"({"kind":"category_stopped","category":"Settings"})",
         "unknown variant `Settings`, expected one of `settings`, `dictionary`, `transcripts`"},
    };
    for (const auto& c : cases) {
        auto read = account_sync::read_notice(Value::parse(c.text));
        EXPECT_EQ(read ? std::string("ok") : read.error().message, c.expected) << c.text;
    }
    EXPECT_EQ(*account_sync::read_notice(Value::parse(R"(["category_stopped","dictionary"])")),
              (Notice{NoticeKind::category_stopped, Category::dictionary}));
}

TEST(Vocabulary, helpers_over_records_and_names) {
    // The first 16 bytes of SHA-256 over "p", one zero byte, "u".
    EXPECT_EQ(account_sync::state_path("/s", "p", "u"), "/s/3fd4316eb6dc7ae66eb3ef021f691c49.json");
    EXPECT_NE(account_sync::state_path("/s", "p", "u"), account_sync::state_path("/s", "pu", ""));
    EXPECT_FALSE(account_sync::is_not_live_transcript(parsed(R"({"category":"transcripts","content":{"state":"live"}})")));
    EXPECT_TRUE(account_sync::is_not_live_transcript(parsed(R"({"category":"transcripts","content":{"state":"Live"}})")));
    EXPECT_TRUE(account_sync::is_not_live_transcript(parsed(R"({"category":"settings","content":{"state":"live"}})")));
    EXPECT_TRUE(account_sync::is_not_live_transcript(Value::object()));
    EXPECT_EQ(account_sync::comparable_value(parsed(R"({"kind":"setting","key":"theme"})")), Value());
    EXPECT_EQ(account_sync::comparable_value(hint("x")), hint("x"));
    EXPECT_EQ(account_sync::category_named("dictionary"), Category::dictionary);
    const Value portable = Value{{"schema_version", 1u}, {"id", record_a},     {"origin_device_id", device_a},
                                 {"category", "dictionary"}, {"revision", 1u}, {"content", live(hint("x"))}};
    EXPECT_TRUE(account_sync::decode_local_category_record(portable));
    Value transcript = portable;
    transcript["category"] = "transcripts";
    transcript["content"] = live(derived_version());
    ASSERT_TRUE(wire::parse_portable_record(transcript));
    EXPECT_FALSE(account_sync::decode_local_category_record(transcript));
    EXPECT_FALSE(account_sync::decode_local_category_record(Value{{"category", "settings"}}));
    EXPECT_FALSE(account_sync::category_named("Dictionary"));
}

}  // namespace wire_tests
