// The reader corpus: one table of inputs, the type they are read as, and the value read (as its
// compact text) or the exact error with its position and, for request bodies, its path.
#include <gtest/gtest.h>

#include "test_records.h"

namespace json_records_test {
namespace {

using Reader = std::string (*)(std::string_view);

struct Case {
    std::string name;
    std::string input;
    Reader read;
    std::string expected;
};

constexpr std::string_view id_text = "00112233-4455-6677-8899-aabbccddeeff";
const std::string id_json = "\"" + std::string(id_text) + "\"";
const std::string result_json =
    R"({"raw_text":"hi","input_language":"he","output_language":{"mode":"preserve"}})";

std::vector<Case> corpus() {
    using json_records::Envelope;
    using E = Envelope<NoFields>;
    return {
        // White space, byte-order mark, trailing bytes.
        {"object form", R"({"id":null,"text":"a","enabled":true})", bytes_as<HintEntry>,
         R"({"id":null,"text":"a","enabled":true})"},
        {"white space around", " \t\r\n{\"text\":\"a\",\"enabled\":true} \t\r\n", bytes_as<HintEntry>,
         R"({"id":null,"text":"a","enabled":true})"},
        {"character after value", R"({"text":"a","enabled":true} x)", bytes_as<HintEntry>,
         "error: trailing characters at line 1 column 29"},
        {"form feed is not white space", "{\"text\":\"a\",\"enabled\":true}\f", bytes_as<HintEntry>,
         "error: trailing characters at line 1 column 28"},
        {"second envelope", R"({"api_version":"1","data":{}} {"api_version":"1","data":{}})", bytes_as<E>,
         "error: trailing characters at line 1 column 31"},
        {"byte-order mark", "\xEF\xBB\xBF{}", bytes_as<HintEntry>, "error: expected value at line 1 column 1"},
        {"empty input", "", bytes_as<HintEntry>, "error: EOF while parsing a value at line 1 column 0"},
        {"white space only", " \n ", bytes_as<HintEntry>, "error: EOF while parsing a value at line 2 column 1"},
        {"lines are counted", "{\n\"text\": 1}", bytes_as<HintEntry>,
         "error: invalid type: integer `1`, expected a string at line 2 column 9"},
        {"cut off inside object", R"({"text":"a")", bytes_as<HintEntry>,
         "error: EOF while parsing an object at line 1 column 11"},
        {"cut off after comma", R"({"text":"a",)", bytes_as<HintEntry>,
         "error: EOF while parsing a value at line 1 column 12"},
        {"missing comma", R"({"text":"a" "enabled":true})", bytes_as<HintEntry>,
         "error: expected `,` or `}` at line 1 column 13"},
        {"missing colon", R"({"text" "a"})", bytes_as<HintEntry>, "error: expected `:` at line 1 column 9"},
        {"trailing comma in object", R"({"text":"a","enabled":true,})", bytes_as<HintEntry>,
         "error: trailing comma at line 1 column 28"},
        {"key not a string", R"({text:"a"})", bytes_as<HintEntry>, "error: key must be a string at line 1 column 2"},
        {"misspelt literal", R"({"text":"a","enabled":ture})", bytes_as<HintEntry>,
         "error: expected ident at line 1 column 24"},

        // Keys: duplicates, undeclared keys, escapes, missing keys.
        {"duplicate key", R"({"text":"a","text":"a","enabled":true})", bytes_as<HintEntry>,
         "error: duplicate field `text` at line 1 column 18"},
        {"key differing in case", R"({"Text":"a"})", bytes_as<HintEntry>,
         "error: unknown field `Text`, expected one of `id`, `text`, `enabled` at line 1 column 7"},
        {"undeclared key after all declared ones", R"({"text":"a","enabled":true,"x":1})", bytes_as<HintEntry>,
         "error: unknown field `x`, expected one of `id`, `text`, `enabled` at line 1 column 30"},
        {"undeclared key with its value cut off", R"({"x":)", bytes_as<HintEntry>,
         "error: unknown field `x`, expected one of `id`, `text`, `enabled` at line 1 column 4"},
        {"record without fields", R"({"x":1})", bytes_as<NoFields>,
         "error: unknown field `x`, there are no fields at line 1 column 4"},
        {"escaped key", R"({"te\u0078t":"a","enabled":true})", bytes_as<HintEntry>,
         R"({"id":null,"text":"a","enabled":true})"},
        {"escaped underscore in key", R"({"name":"n","fallback\u005fafter_ms":5})", bytes_as<Profile>,
         R"({"name":"n","fallback_after_ms":5})"},
        {"empty object", "{}", bytes_as<HintEntry>, "error: missing field `text` at line 1 column 2"},
        {"missing keys are named in declared order", R"({"enabled":true})", bytes_as<HintEntry>,
         "error: missing field `text` at line 1 column 16"},
        {"last required key missing", R"({"text":"a"})", bytes_as<HintEntry>,
         "error: missing field `enabled` at line 1 column 12"},
        {"lenient record skips any value", R"({"id":"a","x":{"y":[1,2.5e3,"\u00e9",null,true]},"label":"b"})",
         bytes_as<Preset>, R"({"id":"a","label":"b"})"},
        {"lenient record takes a skipped key twice", R"({"id":"a","x":1,"x":2,"label":"b"})", bytes_as<Preset>,
         R"({"id":"a","label":"b"})"},
        {"lenient record checks the skipped value", R"({"id":"a","x":[1,}],"label":"b"})", bytes_as<Preset>,
         "error: expected value at line 1 column 18"},
        {"skipped empty containers", R"({"id":"a","x":{},"y":[],"label":"b"})", bytes_as<Preset>,
         R"({"id":"a","label":"b"})"},
        {"skipped nested containers", R"({"x":{"a":{"b":[1,{"c":null}]}},"id":"a","label":"b"})", bytes_as<Preset>,
         R"({"id":"a","label":"b"})"},
        {"skipped list without comma", R"({"x":[1 2]})", bytes_as<Preset>,
         "error: expected `,` or `]` at line 1 column 9"},
        {"skipped object without colon", R"({"x":{"a" 1}})", bytes_as<Preset>, "error: expected `:` at line 1 column 11"},
        {"skipped object with trailing comma", R"({"x":{"a":1,}})", bytes_as<Preset>,
         "error: key must be a string at line 1 column 13"},
        {"skipped number cut short", R"({"x":1.})", bytes_as<Preset>, "error: invalid number at line 1 column 8"},
        {"lenient record still refuses duplicates", R"({"id":"a","id":"b","label":"b"})", bytes_as<Preset>,
         "error: duplicate field `id` at line 1 column 14"},

        // The array form.
        {"array form", R"([null,"a",true])", bytes_as<HintEntry>, R"({"id":null,"text":"a","enabled":true})"},
        {"array form one short", R"([null,"a"])", bytes_as<HintEntry>,
         "error: invalid length 2, expected struct HintEntry with 3 elements at line 1 column 10"},
        {"array form one long", R"([null,"a",true,1])", bytes_as<HintEntry>,
         "error: trailing characters at line 1 column 16"},
        {"array form trailing comma", R"([null,"a",true,])", bytes_as<HintEntry>,
         "error: trailing comma at line 1 column 16"},
        {"array form needs the optional element", R"([])", bytes_as<HintEntry>,
         "error: invalid length 0, expected struct HintEntry with 3 elements at line 1 column 2"},
        {"defaulted elements may be left off", R"(["p","m"])", bytes_as<Model>,
         R"({"provider":"p","model":"m","only_hosts":[],"ignore_hosts":[]})"},
        {"required element left off", R"(["p"])", bytes_as<Model>,
         "error: invalid length 1, expected struct Model with 4 elements at line 1 column 5"},
        {"defaulted first, required second", "[]", bytes_as<Stamp>,
         "error: invalid length 1, expected struct Stamp with 2 elements at line 1 column 2"},
        {"declared default", R"({"label":"x"})", bytes_as<Stamp>, R"({"count":7,"label":"x"})"},
        {"missing separator in array form", R"([null "a"])", bytes_as<HintEntry>,
         "error: expected `,` or `]` at line 1 column 7"},
        {"cut off in array form", R"([null,"a")", bytes_as<HintEntry>,
         "error: EOF while parsing a list at line 1 column 9"},
        {"array of a record without fields", "[]", bytes_as<NoFields>, "{}"},

        // null where a value is required, optional values.
        {"null for a text", R"({"text":null,"enabled":true})", bytes_as<HintEntry>,
         "error: invalid type: null, expected a string at line 1 column 12"},
        {"null for a defaulted list", R"({"provider":"p","model":"m","only_hosts":null})", bytes_as<Model>,
         "error: invalid type: null, expected a sequence at line 1 column 45"},
        {"empty list", R"({"provider":"p","model":"m","only_hosts":[]})", bytes_as<Model>,
         R"({"provider":"p","model":"m","only_hosts":[],"ignore_hosts":[]})"},
        {"null for a record", "null", bytes_as<E>, "error: invalid type: null, expected struct Envelope at line 1 column 4"},
        {"number for a record", "12", bytes_as<HintEntry>,
         "error: invalid type: integer `12`, expected struct HintEntry at line 1 column 2"},
        {"optional given as null", R"({"name":"n","fallback_after_ms":null})", bytes_as<Profile>,
         R"({"name":"n","fallback_after_ms":null})"},
        {"optional left out", R"({"name":"n"})", bytes_as<Profile>, R"({"name":"n","fallback_after_ms":null})"},
        {"optional given as null and again", R"({"name":"n","fallback_after_ms":null,"fallback_after_ms":1})",
         bytes_as<Profile>, "error: duplicate field `fallback_after_ms` at line 1 column 56"},
        {"misspelt null for an optional", R"({"name":"n","fallback_after_ms":nul})", bytes_as<Profile>,
         "error: expected ident at line 1 column 36"},
        {"string for a boolean", R"({"text":"a","enabled":"true"})", bytes_as<HintEntry>,
         "error: invalid type: string \"true\", expected a boolean at line 1 column 28"},
        {"array for a text", R"({"text":[1]})", bytes_as<HintEntry>,
         "error: invalid type: sequence, expected a string at line 1 column 8"},

        // Integers at and past the 64-bit edges; floats.
        {"u64 zero", "0", bytes_as<std::uint64_t>, "0"},
        {"u64 largest", "18446744073709551615", bytes_as<std::uint64_t>, "18446744073709551615"},
        {"u64 one past the largest", "18446744073709551616", bytes_as<std::uint64_t>,
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {"u64 negative", "-1", bytes_as<std::uint64_t>, "error: invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"u64 minus zero", "-0", bytes_as<std::uint64_t>,
         "error: invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {"u64 with fraction", "1.0", bytes_as<std::uint64_t>,
         "error: invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"u64 with exponent", "1e2", bytes_as<std::uint64_t>,
         "error: invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
        {"leading zero", "01", bytes_as<std::uint64_t>, "error: invalid number at line 1 column 2"},
        {"u32 largest", "4294967295", bytes_as<std::uint32_t>, "4294967295"},
        {"u32 one past the largest", "4294967296", bytes_as<std::uint32_t>,
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"u32 negative", "-1", bytes_as<std::uint32_t>, "error: invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"i64 smallest", "-9223372036854775808", bytes_as<std::int64_t>, "-9223372036854775808"},
        {"i64 largest", "9223372036854775807", bytes_as<std::int64_t>, "9223372036854775807"},
        {"i64 one past the largest", "9223372036854775808", bytes_as<std::int64_t>,
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"i64 one below the smallest", "-9223372036854775809", bytes_as<std::int64_t>,
         "error: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
        {"f64 from an integer", "3", bytes_as<double>, "3.0"},
        {"f64 from a negative integer", "-3", bytes_as<double>, "-3.0"},
        {"f64 fraction", "0.1", bytes_as<double>, "0.1"},
        {"f64 exponent", "15E-8", bytes_as<double>, "1.5e-7"},
        {"f64 beyond the range", "1e400", bytes_as<double>, "error: number out of range at line 1 column 5"},
        {"f64 below the range", "-1e-400", bytes_as<double>, "-0.0"},
        {"f64 huge integer", "1" + std::string(400, '0'), bytes_as<double>,
         "error: number out of range at line 1 column 401"},
        {"NaN is no number", "NaN", bytes_as<double>, "error: expected value at line 1 column 1"},
        {"leading plus", "+1", bytes_as<double>, "error: expected value at line 1 column 1"},
        {"leading point", ".5", bytes_as<double>, "error: expected value at line 1 column 1"},
        {"point without digits", "1.x", bytes_as<double>, "error: invalid number at line 1 column 3"},
        {"point at the end", "1.", bytes_as<double>, "error: EOF while parsing a value at line 1 column 2"},
        {"exponent without digits", "1e+]", bytes_as<double>, "error: invalid number at line 1 column 4"},
        {"minus alone", "-", bytes_as<double>, "error: invalid number at line 1 column 1"},
        {"integer record fields", R"({"small":1,"big":2,"signed":-3,"real":4})", bytes_as<Numbers>,
         R"({"small":1,"big":2,"signed":-3,"real":4.0})"},

        // Strings: escapes, surrogates, control characters, UTF-8.
        {"every escape", R"("\"\\\/\b\f\n\r\t\u00e9\u00E9")", bytes_as<std::string>,
         "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xC3\xA9\""},
        {"surrogate pair", R"("\ud83d\ude00")", bytes_as<std::string>, "\"\xF0\x9F\x98\x80\""},
        {"trailing surrogate alone", R"("\ude00")", bytes_as<std::string>,
         "error: lone leading surrogate in hex escape at line 1 column 7"},
        {"leading surrogate then a letter", R"("\ud83dx")", bytes_as<std::string>,
         "error: unexpected end of hex escape at line 1 column 8"},
        {"leading surrogate then another escape", R"("\ud83d\n")", bytes_as<std::string>,
         "error: unexpected end of hex escape at line 1 column 9"},
        {"leading surrogate then no trailing one", R"("\ud83d\u0041")", bytes_as<std::string>,
         "error: lone leading surrogate in hex escape at line 1 column 13"},
        {"unknown escape", R"("\x")", bytes_as<std::string>, "error: invalid escape at line 1 column 3"},
        {"bad hex digit", R"("\u12g4")", bytes_as<std::string>, "error: invalid escape at line 1 column 7"},
        {"short hex escape", R"("\u12")", bytes_as<std::string>, "error: EOF while parsing a string at line 1 column 6"},
        {"raw tab", "\"a\tb\"", bytes_as<std::string>,
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"escaped tab", R"("a\tb")", bytes_as<std::string>, R"("a\tb")"},
        {"unterminated string", R"("abc)", bytes_as<std::string>, "error: EOF while parsing a string at line 1 column 4"},
        {"invalid UTF-8", "\"a\xFF\"", bytes_as<std::string>, "error: invalid unicode code point at line 1 column 4"},
        {"overlong UTF-8", "\"\xC0\x80\"", bytes_as<std::string>, "error: invalid unicode code point at line 1 column 4"},
        {"encoded surrogate", "\"\xED\xA0\x80\"", bytes_as<std::string>,
         "error: invalid unicode code point at line 1 column 5"},
        {"invalid UTF-8 in a key", "{\"\xFF\":1}", bytes_as<HintEntry>,
         "error: invalid unicode code point at line 1 column 4"},
        {"invalid UTF-8 beside an escape", "\"\xC3\\u00a9\"", bytes_as<std::string>,
         "error: invalid unicode code point at line 1 column 9"},
        {"text input is not checked", "\"a\xFF\"", text_as<std::string>, "\"a\xFF\""},
        {"invalid UTF-8 in a skipped value", "{\"id\":\"a\",\"x\":\"\xFF\",\"label\":\"b\"}", bytes_as<Preset>,
         R"({"id":"a","label":"b"})"},
        {"raw control character in a skipped value", "{\"id\":\"a\",\"x\":\"\x01\"}", bytes_as<Preset>,
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        {"bad escape in a skipped value", R"({"id":"a","x":"\q"})", bytes_as<Preset>,
         "error: invalid escape at line 1 column 17"},

        // UUID text.
        {"uuid simple", "\"00112233445566778899AABBCCDDEEFF\"", bytes_as<Uuid>, id_json},
        {"uuid hyphenated upper case", "\"00112233-4455-6677-8899-AABBCCDDEEFF\"", bytes_as<Uuid>, id_json},
        {"uuid braced", "\"{00112233-4455-6677-8899-aabbccddeeff}\"", bytes_as<Uuid>, id_json},
        {"uuid urn", "\"urn:uuid:00112233-4455-6677-8899-aabbccddeeff\"", bytes_as<Uuid>, id_json},
        {"uuid urn in capitals", "\"URN:UUID:00112233-4455-6677-8899-aabbccddeeff\"", bytes_as<Uuid>,
         "error: UUID parsing failed: invalid character: found `U` at 1 at line 1 column 47"},
        {"uuid hyphen moved", "\"0011223-34455-6677-8899-aabbccddeeff\"", bytes_as<Uuid>,
         "error: UUID parsing failed: invalid group length in group 0: expected 8, found 7 at line 1 column 38"},
        {"uuid braced without hyphens", "\"{00112233445566778899aabbccddeeff}\"", bytes_as<Uuid>,
         "error: UUID parsing failed: invalid group count: expected 5, found 1 at line 1 column 36"},
        {"uuid empty", "\"\"", bytes_as<Uuid>, "error: UUID parsing failed: invalid length: found 0 at line 1 column 2"},
        {"uuid as a number", "5", bytes_as<Uuid>,
         "error: invalid type: integer `5`, expected a formatted UUID string at line 1 column 1"},

        // Unit enums.
        {"enum word", R"("he")", bytes_as<InputLanguage>, R"("he")"},
        {"enum word in capitals", R"("HE")", bytes_as<InputLanguage>,
         "error: unknown variant `HE`, expected one of `en`, `he`, `mixed` at line 1 column 4"},
        {"enum word with a space", R"(" he")", bytes_as<TextLanguage>,
         "error: unknown variant ` he`, expected `en` or `he` at line 1 column 5"},
        {"enum word with an escape", R"("h\u0065")", bytes_as<InputLanguage>, R"("he")"},
        {"enum object form", R"({"he":null})", bytes_as<InputLanguage>, R"("he")"},
        {"enum object form with white space", R"({ "he" : null })", bytes_as<InputLanguage>, R"("he")"},
        {"enum object form with an object value", R"({"he":{}})", bytes_as<InputLanguage>,
         "error: invalid type: map, expected unit at line 1 column 6"},
        {"enum object form with two keys", R"({"he":null,"en":null})", bytes_as<InputLanguage>,
         "error: expected value at line 1 column 11"},
        {"enum empty object", "{}", bytes_as<InputLanguage>, "error: expected value at line 1 column 2"},
        {"enum object form without colon", R"({"he" null})", bytes_as<InputLanguage>,
         "error: expected `:` at line 1 column 7"},
        {"enum object form misspelt null", R"({"he":nul})", bytes_as<InputLanguage>,
         "error: expected ident at line 1 column 10"},
        {"enum object form unquoted key", R"({he:null})", bytes_as<InputLanguage>,
         "error: key must be a string at line 1 column 2"},
        {"enum object form unknown word before colon", R"({"fr" null})", bytes_as<InputLanguage>,
         "error: unknown variant `fr`, expected one of `en`, `he`, `mixed` at line 1 column 5"},
        {"enum number", "5", bytes_as<InputLanguage>, "error: expected value at line 1 column 1"},
        {"enum null", "null", bytes_as<InputLanguage>, "error: expected value at line 1 column 1"},
        {"enum array", "[]", bytes_as<InputLanguage>, "error: expected value at line 1 column 1"},
        {"enum list mixing forms", R"({"languages":["en",{"he":null}]})", bytes_as<Collections>,
         R"({"languages":["en","he"],"ids":[],"counts":{},"names":{},"stages_ms":{}})"},

        // The envelope.
        {"envelope", R"({"api_version":"1","data":{}})", bytes_as<E>, R"({"api_version":"1","data":{}})"},
        {"envelope data first", R"({"data":{},"api_version":"1"})", bytes_as<E>, R"({"api_version":"1","data":{}})"},
        {"envelope escaped key", R"({"d\u0061ta":{},"api_version":"1"})", bytes_as<E>,
         R"({"api_version":"1","data":{}})"},
        {"envelope version object form", R"({"api_version":{"1":null},"data":{}})", bytes_as<E>,
         R"({"api_version":"1","data":{}})"},
        {"envelope empty", "{}", bytes_as<E>, "error: missing field `api_version` at line 1 column 2"},
        {"envelope without data", R"({"api_version":"1"})", bytes_as<E>, "error: missing field `data` at line 1 column 19"},
        {"envelope without version", R"({"data":{}})", bytes_as<E>,
         "error: missing field `api_version` at line 1 column 11"},
        {"envelope version twice", R"({"api_version":"1","api_version":"1"})", bytes_as<E>,
         "error: duplicate field `api_version` at line 1 column 32"},
        {"envelope third key", R"({"api_version":"1","data":{},"extra":[1,}})", bytes_as<E>,
         "error: unknown field `extra`, expected `api_version` or `data` at line 1 column 36"},
        {"envelope version 2", R"({"api_version":"2","data":{}})", bytes_as<E>,
         "error: unknown variant `2`, expected `1` at line 1 column 18"},
        {"envelope version 1.0", R"({"api_version":"1.0","data":{}})", bytes_as<E>,
         "error: unknown variant `1.0`, expected `1` at line 1 column 20"},
        {"envelope version number", R"({"api_version":1,"data":{}})", bytes_as<E>,
         "error: expected value at line 1 column 16"},
        {"envelope version true", R"({"api_version":true,"data":{}})", bytes_as<E>,
         "error: expected value at line 1 column 16"},
        {"envelope data null", R"({"api_version":"1","data":null})", bytes_as<E>,
         "error: invalid type: null, expected struct NoFields at line 1 column 30"},
        {"envelope array form", R"(["1",{}])", bytes_as<E>, R"({"api_version":"1","data":{}})"},
        {"envelope empty array", "[]", bytes_as<E>,
         "error: invalid length 0, expected struct Envelope with 2 elements at line 1 column 2"},
        {"envelope version alone", R"(["1"])", bytes_as<E>,
         "error: invalid length 1, expected struct Envelope with 2 elements at line 1 column 5"},
        {"envelope third element", R"(["1",{},3])", bytes_as<E>, "error: trailing characters at line 1 column 9"},
        {"envelope trailing comma", R"(["1",{},])", bytes_as<E>, "error: trailing comma at line 1 column 9"},

        // Path prefixes of the request-body reader.
        {"path to a list element", R"({"api_version":"1","data":{"hints":[{"enabled":true}]}})",
         body_as<Envelope<Vocabulary>>, "error: data.hints[0]: missing field `text` at line 1 column 52"},
        {"no path from the document reader", R"({"api_version":"1","data":{"hints":[{"enabled":true}]}})",
         bytes_as<Envelope<Vocabulary>>, "error: missing field `text` at line 1 column 52"},
        {"path to an undeclared key", R"({"api_version":"1","data":{"acknowledge_paid":true,"extra":1}})",
         body_as<Envelope<Start>>,
         "error: data.extra: unknown field `extra`, expected `acknowledge_paid` at line 1 column 58"},
        {"path to a value", R"({"api_version":"1","data":{"hints":[{"text":"a","enabled":1}]}})",
         body_as<Envelope<Vocabulary>>,
         "error: data.hints[0].enabled: invalid type: integer `1`, expected a boolean at line 1 column 59"},
        {"no path at the root", R"({"api_version":"1"})", body_as<Envelope<Start>>,
         "error: missing field `data` at line 1 column 19"},
        {"no path for trailing characters", R"({"api_version":"1","data":{"acknowledge_paid":true}}x)",
         body_as<Envelope<Start>>, "error: trailing characters at line 1 column 53"},
        {"path to a separator in a list", R"({"api_version":"1","data":{"languages":["en",]}})",
         body_as<Envelope<Collections>>, "error: data.languages[1]: trailing comma at line 1 column 46"},
        {"path to an unnamed key", R"({"api_version":"1","data":{"hints":[],}})", body_as<Envelope<Vocabulary>>,
         "error: data.?: trailing comma at line 1 column 39"},
        {"path through a unit enum's object form", R"({"api_version":"1","data":{"languages":[{"he":1}]}})",
         body_as<Envelope<Collections>>,
         "error: data.languages[0].he: invalid type: integer `1`, expected unit at line 1 column 47"},
        {"path of a map key", R"({"api_version":"1","data":{"names":{"nope":"x"}}})", body_as<Envelope<Collections>>,
         "error: data.names.nope: UUID parsing failed: invalid character: found `n` at 1 at line 1 column 42"},
        {"path to a tagged enum's body", R"({"api_version":"1","data":{"id":)" + id_json +
                                             R"(,"status":{"state":"failed"}}})",
         body_as<Envelope<Job>>, "error: data.status: missing field `error` at line 1 column 99"},
        {"path into a skipped value", R"({"api_version":"1","data":{"id":"a","x":[1,}]}})", body_as<Envelope<Preset>>,
         "error: data.x: expected value at line 1 column 44"},
        {"path inside buffered content", R"({"api_version":"1","data":{"state":{"state":"done","x":[1,]}}})",
         body_as<Envelope<Attempt>>, "error: data.state.x[1]: trailing comma at line 1 column 59"},

        // The nesting budget.
        {"127 open arrays", nested(127), bytes_as<nlohmann::json>, nested(127)},
        {"128 open arrays", nested(128), bytes_as<nlohmann::json>, "error: recursion limit exceeded at line 1 column 128"},
        {"127 open through a tagged enum's buffering", R"({"state":{"state":"pending","x":)" + nested(125) + "}}",
         bytes_as<Attempt>, R"({"state":{"state":"pending"}})"},
        {"128 open through a tagged enum's buffering", R"({"state":{"state":"pending","x":)" + nested(126) + "}}",
         bytes_as<Attempt>, "error: recursion limit exceeded at line 1 column 158"},
        {"skipped value takes no budget", R"({"id":"a","x":)" + nested(200) + R"(,"label":"b"})", bytes_as<Preset>,
         R"({"id":"a","label":"b"})"},
        {"any value takes budget", R"({"value":)" + nested(127) + "}", bytes_as<Free>,
         "error: recursion limit exceeded at line 1 column 136"},
        {"unit enum object form takes budget", nested(126, R"({"he":null})"), bytes_as<nlohmann::json>,
         nested(126, R"({"he":null})")},
        {"deep nesting does not overflow the stack", std::string(100000, '['), bytes_as<nlohmann::json>,
         "error: recursion limit exceeded at line 1 column 128"},
        {"deep nesting in a skipped value", R"({"x":)" + std::string(100000, '['), bytes_as<Preset>,
         "error: EOF while parsing a list at line 1 column 100005"},

        // Internally tagged enums.
        {"tag first", R"({"id":)" + id_json + R"(,"status":{"state":"succeeded","result":)" + result_json + "}}",
         bytes_as<Job>,
         R"({"id":)" + id_json + R"(,"status":{"state":"succeeded","result":)" + result_json + "}}"},
        {"tag last", R"({"id":)" + id_json + R"(,"status":{"result":)" + result_json + R"(,"state":"succeeded"}})",
         bytes_as<Job>,
         R"({"id":)" + id_json + R"(,"status":{"state":"succeeded","result":)" + result_json + "}}"},
        {"tagged array form", R"(["succeeded",)" + result_json + "]", bytes_as<JobStatus>,
         R"({"state":"succeeded","result":)" + result_json + "}"},
        {"tagged array form without data", R"(["queued"])", bytes_as<JobStatus>, R"({"state":"queued"})"},
        {"tagged empty array", "[]", bytes_as<JobStatus>, "error: missing field `state` at line 1 column 2"},
        {"tagged array form with surplus", R"({"id":)" + id_json + R"(,"status":["queued",1]})", bytes_as<Job>,
         "error: invalid length 1, expected 0 elements in sequence at line 1 column 67"},
        {"tag twice", R"({"state":"queued","state":"queued"})", bytes_as<JobStatus>,
         "error: duplicate field `state` at line 1 column 25"},
        {"tag missing", R"({"x":1})", bytes_as<JobStatus>, "error: missing field `state` at line 1 column 7"},
        {"tag names no variant", R"({"state":"Queued"})", bytes_as<JobStatus>,
         "error: unknown variant `Queued`, expected one of `queued`, `transcribing`, `succeeded`, `failed` at line 1 "
         "column 17"},
        {"tag a number", R"({"state":1})", bytes_as<JobStatus>,
         "error: invalid type: integer `1`, expected variant identifier at line 1 column 10"},
        {"tag in object form", R"({"state":{"queued":null}})", bytes_as<JobStatus>,
         "error: invalid type: map, expected variant identifier at line 1 column 9"},
        {"tagged enum as a string", R"("queued")", bytes_as<JobStatus>,
         "error: invalid type: string \"queued\", expected internally tagged enum JobStatus at line 1 column 8"},
        {"strict variant without data refuses keys", R"({"id":)" + id_json + R"(,"status":{"state":"queued","x":1}})",
         bytes_as<Job>, "error: unknown field `x`, there are no fields at line 1 column 79"},
        {"unit variant ignores keys", R"({"state":{"x":[1],"state":"pending"}})", bytes_as<Attempt>,
         R"({"state":{"state":"pending"}})"},
        {"lenient variant skips keys", R"({"state":{"x":[1],"state":"done","text":"t"}})", bytes_as<Attempt>,
         R"({"state":{"state":"done","text":"t"}})"},
        {"body error placed after the tagged value", "{\"state\":{\"state\":\"done\"} \n }", bytes_as<Attempt>,
         "error: missing field `text` at line 2 column 2"},
        {"tagged enum at the top", R"({"state":"done"})", bytes_as<AttemptState>,
         "error: missing field `text` at line 1 column 16"},
        {"buffered tag by index", R"(["succeeded",{"raw_text":"hi","input_language":"he","output_language":{"language":"he","mode":1}}])",
         bytes_as<JobStatus>,
         R"({"state":"succeeded","result":{"raw_text":"hi","input_language":"he","output_language":{"mode":"translate","language":"he"}}})"},
        {"tag index in text", R"({"raw_text":"hi","input_language":"he","output_language":{"mode":1}})",
         bytes_as<Transcript>, "error: invalid type: integer `1`, expected variant identifier at line 1 column 66"},
        {"buffered tag index too large", R"(["succeeded",{"raw_text":"hi","input_language":"he","output_language":{"mode":2}}])",
         bytes_as<JobStatus>, "error: invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 82"},
        {"buffered unit enum with an empty object", R"(["succeeded",{"raw_text":"hi","input_language":{"he":{}},"output_language":["preserve"]}])",
         bytes_as<JobStatus>,
         R"({"state":"succeeded","result":{"raw_text":"hi","input_language":"he","output_language":{"mode":"preserve"}}})"},
        {"buffered unit enum as a number", R"(["succeeded",{"raw_text":"hi","input_language":5}])", bytes_as<JobStatus>,
         "error: invalid type: integer `5`, expected string or map at line 1 column 50"},
        {"buffered unit enum with two keys", R"(["succeeded",{"raw_text":"hi","input_language":{"he":null,"en":null}}])",
         bytes_as<JobStatus>, "error: invalid value: map, expected map with a single key at line 1 column 70"},
        {"buffered unit enum with a value", R"(["succeeded",{"raw_text":"hi","input_language":{"he":1}}])",
         bytes_as<JobStatus>, "error: invalid type: integer `1`, expected unit at line 1 column 57"},
        {"buffered record array one long", R"(["succeeded",["hi","he",["translate","he","x"]]])", bytes_as<JobStatus>,
         "error: invalid length 2, expected 1 element in sequence at line 1 column 48"},
        {"buffered record array one short", R"(["succeeded",["hi"]])", bytes_as<JobStatus>,
         "error: invalid length 1, expected struct Transcript with 4 elements at line 1 column 20"},
        {"buffered duplicate key", R"(["succeeded",{"raw_text":"a","raw_text":"b"}])", bytes_as<JobStatus>,
         "error: duplicate field `raw_text` at line 1 column 45"},
        {"buffered wrong kind for a record", R"(["succeeded",1])", bytes_as<JobStatus>,
         "error: invalid type: integer `1`, expected struct Transcript at line 1 column 15"},
        {"buffered numbers", R"(["succeeded",{"raw_text":"hi","input_language":"en","output_language":["preserve"],"confidence":-0}])",
         bytes_as<JobStatus>,
         R"({"state":"succeeded","result":{"raw_text":"hi","input_language":"en","output_language":{"mode":"preserve"},"confidence":-0.0}})"},

        // Maps and sets.
        {"map key twice keeps the last value", R"({"counts":{"a":1,"b":2,"a":3}})", bytes_as<Collections>,
         R"({"languages":[],"ids":[],"counts":{"a":3,"b":2},"names":{},"stages_ms":{}})"},
        {"map keyed by UUID", R"({"names":{"00112233445566778899AABBCCDDEEFF":"x"}})", bytes_as<Collections>,
         R"({"languages":[],"ids":[],"counts":{},"names":{)" + id_json + R"(:"x"},"stages_ms":{}})"},
        {"map key that is no UUID", R"({"names":{"x":"y"}})", bytes_as<Collections>,
         "error: UUID parsing failed: invalid character: found `x` at 1 at line 1 column 13"},
        {"map keyed by enum words", R"({"stages_ms":{"asr":1,"capture":2}})", bytes_as<Collections>,
         R"({"languages":[],"ids":[],"counts":{},"names":{},"stages_ms":{"capture":2,"asr":1}})"},
        {"map key that is no word", R"({"stages_ms":{"queue":1}})", bytes_as<Collections>,
         "error: unknown variant `queue`, expected one of `capture`, `upload`, `asr` at line 1 column 21"},
        {"map for a list", R"({"counts":[]})", bytes_as<Collections>,
         "error: invalid type: sequence, expected a map at line 1 column 10"},
        {"set holds each UUID once, in byte order",
         R"({"ids":["ffffffff-0000-0000-0000-000000000000","00112233445566778899aabbccddeeff",)" + id_json + "]}",
         bytes_as<Collections>,
         R"({"languages":[],"ids":[)" + id_json +
             R"(,"ffffffff-0000-0000-0000-000000000000"],"counts":{},"names":{},"stages_ms":{}})"},

        // Free-form values.
        {"any value keeps integers and floats apart", R"({"value":{"b":[1,-1,1.0,-0,18446744073709551616],"a":"x"}})",
         bytes_as<Free>, R"({"value":{"a":"x","b":[1,-1,1.0,-0.0,1.8446744073709552e19]},"extra":null})"},
        {"any value repeated key keeps the last", R"({"value":{"a":1,"a":2}})", bytes_as<Free>,
         R"({"value":{"a":2},"extra":null})"},
        {"any value must be given", R"({"extra":1})", bytes_as<Free>, "error: missing field `value` at line 1 column 11"},
    };
}

TEST(Reader, follows_the_corpus) {
    for (const auto& c : corpus()) {
        EXPECT_EQ(c.read(c.input), c.expected) << c.name << "\n  input: " << c.input.substr(0, 200);
    }
}

TEST(Reader, reports_the_kind_and_code_of_an_error) {
    struct Expectation {
        std::string input;
        json_records::ErrorKind kind;
        json_records::ErrorCode code;
    };
    const Expectation cases[] = {
        {R"({"text":)", json_records::ErrorKind::end_of_input, json_records::ErrorCode::eof_while_parsing_value},
        {R"({"text":"a",})", json_records::ErrorKind::syntax, json_records::ErrorCode::trailing_comma},
        {R"({"x":1})", json_records::ErrorKind::data, json_records::ErrorCode::unknown_field},
        {R"({"text":"a","enabled":true}])", json_records::ErrorKind::syntax, json_records::ErrorCode::trailing_characters},
    };
    for (const auto& c : cases) {
        auto result = json_records::read_bytes<HintEntry>(c.input);
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error().kind, c.kind) << c.input;
        EXPECT_EQ(result.error().code, c.code) << c.input;
    }
}

TEST(Reader, unwraps_request_payloads) {
    EXPECT_TRUE(json_records::read_envelope<Start>(R"({"api_version":"1","data":{"acknowledge_paid":true}})")
                    .value()
                    .acknowledge_paid);
    auto refused = json_records::read_envelope<Start>(R"({"api_version":"1","data":{"acknowledge_paid":1}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().path, "data.acknowledge_paid");
    EXPECT_EQ(refused.error().kind, json_records::ErrorKind::data);
}

TEST(Reader, leaves_nothing_of_a_failed_read) {
    // The last key fails: no partly read record comes back, only the error.
    auto result = json_records::read_bytes<Vocabulary>(R"({"hints":[{"text":"a","enabled":true},{"text":"b"}]})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "missing field `enabled`");
}

}  // namespace
}  // namespace json_records_test
