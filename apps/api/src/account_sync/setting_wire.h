#pragma once
// The payloads of settings and dictionary records as they cross the device's edge: one setting (a
// key and its value) or one dictionary entry (hint, correction, snippet). Every decoder checks the
// exact key set first, then its keys in a fixed order, and answers the first failure as one code;
// every encoder writes what its decoder accepts, keys ascending.
//
// Pure functions of their arguments: no state, no logging, any thread.
#include "account_sync/json.h"
#include "account_sync/vocabulary.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace account_sync::wire {

using json::Checked;
using json::Code;
using json::Value;

// The codes of the sync records beyond the strict readers' own.
inline constexpr Code too_large = "too_large";
inline constexpr Code not_a_portable_file = "not_a_portable_file";
inline constexpr Code unsupported_version = "unsupported_version";
inline constexpr Code not_an_array = "not_an_array";
inline constexpr Code too_many_records = "too_many_records";
inline constexpr Code duplicate_id = "duplicate_id";
inline constexpr Code too_many_entries = "too_many_entries";
inline constexpr Code dictionary_too_large = "dictionary_too_large";
inline constexpr Code record_too_large = "record_too_large";
inline constexpr Code unknown_category = "unknown_category";
inline constexpr Code wrong_category = "wrong_category";
inline constexpr Code unknown_content_state = "unknown_content_state";
inline constexpr Code id_mismatch = "id_mismatch";
inline constexpr Code invalid_uid = "invalid_uid";
inline constexpr Code revision_exhausted = "revision_exhausted";
inline constexpr Code unknown_setting = "unknown_setting";
inline constexpr Code unsafe_model_id = "unsafe_model_id";
inline constexpr Code invalid_polish_instructions = "invalid_polish_instructions";
inline constexpr Code unknown_entry_kind = "unknown_entry_kind";
inline constexpr Code invalid_dictionary_text = "invalid_dictionary_text";
inline constexpr Code invalid_transcript = "invalid_transcript";
inline constexpr Code invalid_text = "invalid_text";
inline constexpr Code transcript_too_large = "transcript_too_large";
inline constexpr Code invalid_kind = "invalid_kind";
inline constexpr Code invalid_language = "invalid_language";
inline constexpr Code invalid_history = "invalid_history";

// An owned copy of the entry of `allowed` that equals `text` byte for byte; else unexpected_value.
Checked<std::string> one_of(std::string_view text, std::initializer_list<std::string_view> allowed);

// ---- values ---------------------------------------------------------------------------------------

// "preserve" when `translate_to` is none, else "translate" into "en" or "he".
struct OutputLanguage {
    std::optional<std::string> translate_to;
    bool operator==(const OutputLanguage&) const = default;
};

struct ModelSelection {
    std::string provider;  // openai, gemini, grok, local, openrouter
    std::string model;     // a safe model identifier
    bool operator==(const ModelSelection&) const = default;
};

struct CleanupEnabled {
    ModelSelection selection;
    std::string reasoning;  // provider_default, off, minimal, low, medium, high
    bool operator==(const CleanupEnabled&) const = default;
};
// Cleanup "off" when `enabled` is none.
struct Cleanup {
    std::optional<CleanupEnabled> enabled;
    bool operator==(const Cleanup&) const = default;
};

enum class Rewrite : std::uint8_t { light, polished, concise };
struct Formatting {
    Rewrite rewrite = Rewrite::light;
    bool single_line = false;  // layout "single_line", else "automatic"
    bool lists = false;
    bool remove_fillers = false;
    bool self_corrections = false;
    bool spoken_punctuation = false;
    bool operator==(const Formatting&) const = default;
};
struct SuperPolish {
    std::string instructions;
    Formatting formatting;
    bool operator==(const SuperPolish&) const = default;
};

// A text value (ui_language, input_language, dictation_mode, delivery, theme) or the object of
// its key.
using SettingValue = std::variant<std::string, OutputLanguage, ModelSelection, Cleanup, SuperPolish>;

struct Setting {
    SettingKey key = SettingKey::ui_language;
    SettingValue value;
    bool operator==(const Setting&) const = default;
};

struct Hint {
    bool enabled = true;
    std::string text;
    bool operator==(const Hint&) const = default;
};
struct Correction {
    bool enabled = true;
    std::string from;
    std::string to;
    bool operator==(const Correction&) const = default;
};
struct Snippet {
    bool enabled = true;
    std::string phrase;
    std::string text;
    bool operator==(const Snippet&) const = default;
};
using DictionaryEntry = std::variant<Hint, Correction, Snippet>;

// ---- decoders and encoders ------------------------------------------------------------------------

Checked<Setting> decode_setting(const Value& value);
Value encode_setting(const Setting& setting);
// The JSON of the setting's value alone.
Value encode_setting_value(const Setting& setting);

Checked<OutputLanguage> decode_output_language(const Value& value);
Value encode_output_language(const OutputLanguage& language);
Checked<ModelSelection> decode_model_selection(const Value& value);
Value encode_model_selection(const ModelSelection& selection);
Checked<Cleanup> decode_cleanup(const Value& value);
Checked<SuperPolish> decode_super_polish(const Value& value);

// 1 to 256 bytes of ASCII letters, digits and - . / : _ ~, starting with a letter or digit, no
// ".." and no empty piece between slashes.
bool is_safe_model_id(std::string_view text);

Checked<DictionaryEntry> decode_dictionary_entry(const Value& value);
Value encode_dictionary_entry(const DictionaryEntry& entry);
// Something besides Unicode white space and U+FEFF, no NUL, at most 8,192 bytes.
bool is_valid_dictionary_text(std::string_view text);

// 00000000-0000-4000-8000-00000000000N, N the key's position plus one.
base::Uuid fixed_setting_id(SettingKey key);
// The key whose fixed id `id` is; none for every other id.
std::optional<SettingKey> fixed_setting_key(const base::Uuid& id);

}  // namespace account_sync::wire
