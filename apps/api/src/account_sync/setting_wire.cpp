#include "account_sync/setting_wire.h"

#include "account_sync/fixed_ids.h"
#include "vocabulary/unicode.h"

namespace account_sync::wire {
namespace {

using json::Members;

constexpr std::size_t max_model_id_bytes = 256;
constexpr std::size_t max_polish_bytes = 16384;
constexpr std::size_t max_dictionary_text_bytes = 8192;

// The member `mode` as a text, or none when the value is no object or has no text there.
std::optional<std::string_view> tagged_mode(const Value& value) {
    const Value* mode = json::find(value, "mode");
    if (!mode || !mode->is_string()) return std::nullopt;
    return std::string_view(mode->get_ref<const std::string&>());
}

Checked<std::string> text_among_allowed(const Members& object, std::string_view key,
                                std::initializer_list<std::string_view> allowed) {
    auto text = json::string(object, key);
    if (!text) return base::fail(text.error());
    return one_of(*text, allowed);
}

bool model_id_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether nothing but characters of `skip` remains.
template <class Skip>
bool only_chars(std::string_view text, Skip skip) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = vocabulary::unicode::next_char(text, at);
        if (!skip(c.code)) return false;
        at = c.end;
    }
    return true;
}

bool polish_blank(std::string_view text) { return only_chars(text, vocabulary::unicode::is_white_space); }

constexpr std::string_view rewrite_words[] = {"light", "polished", "concise"};

}  // namespace

Checked<std::string> one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
    for (const auto candidate : allowed)
        if (candidate == text) return std::string(candidate);
    return base::fail(json::unexpected_value);
}

bool is_safe_model_id(std::string_view text) {
    if (text.empty() || text.size() > max_model_id_bytes || !model_id_alnum(text.front())) return false;
    for (const char c : text)
        if (!model_id_alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_' && c != '~') return false;
    if (text.find("..") != std::string_view::npos || text.find("//") != std::string_view::npos) return false;
    return text.back() != '/';  // the first byte is no slash, so only the end can leave an empty piece
}

bool is_valid_dictionary_text(std::string_view text) {
    if (only_chars(text, [](std::int32_t c) { return c == 0xFEFF || vocabulary::unicode::is_white_space(c); }))
        return false;
    return text.find('\0') == std::string_view::npos && text.size() <= max_dictionary_text_bytes;
}

Checked<OutputLanguage> decode_output_language(const Value& value) {
    const auto mode = tagged_mode(value);
    if (!mode) return base::fail(json::unexpected_value);
    if (*mode == "translate") {
        auto object = json::exact_object(value, {"mode", "language"});
        if (!object) return base::fail(object.error());
        auto language = text_among_allowed(**object, "language", {"en", "he"});
        if (!language) return base::fail(language.error());
        return OutputLanguage{std::move(*language)};
    }
    if (*mode == "preserve") {
        auto object = json::exact_object(value, {"mode"});
        if (!object) return base::fail(object.error());
        return OutputLanguage{};
    }
    return base::fail(json::unexpected_value);
}

Value encode_output_language(const OutputLanguage& language) {
    if (!language.translate_to) return Value{{"mode", "preserve"}};
    return Value{{"mode", "translate"}, {"language", *language.translate_to}};
}

Checked<ModelSelection> decode_model_selection(const Value& value) {
    auto object = json::exact_object(value, {"provider", "model"});
    if (!object) return base::fail(object.error());
    auto provider = text_among_allowed(**object, "provider", {"openai", "gemini", "grok", "local", "openrouter"});
    if (!provider) return base::fail(provider.error());
    auto model = json::string(**object, "model");
    if (!model) return base::fail(model.error());
    if (!is_safe_model_id(*model)) return base::fail(unsafe_model_id);
    return ModelSelection{std::move(*provider), std::string(*model)};
}

Value encode_model_selection(const ModelSelection& selection) {
    return Value{{"provider", selection.provider}, {"model", selection.model}};
}

Checked<Cleanup> decode_cleanup(const Value& value) {
    const auto mode = tagged_mode(value);
    if (!mode) return base::fail(json::unexpected_value);
    if (*mode == "enabled") {
        auto object = json::exact_object(value, {"mode", "selection", "reasoning"});
        if (!object) return base::fail(object.error());
        auto selection = decode_model_selection((*object)->at("selection"));
        if (!selection) return base::fail(selection.error());
        auto reasoning =
            text_among_allowed(**object, "reasoning", {"provider_default", "off", "minimal", "low", "medium", "high"});
        if (!reasoning) return base::fail(reasoning.error());
        return Cleanup{CleanupEnabled{std::move(*selection), std::move(*reasoning)}};
    }
    if (*mode == "off") {
        auto object = json::exact_object(value, {"mode"});
        if (!object) return base::fail(object.error());
        return Cleanup{};
    }
    return base::fail(json::unexpected_value);
}

Checked<SuperPolish> decode_super_polish(const Value& value) {
    auto object = json::exact_object(value, {"instructions", "formatting"});
    if (!object) return base::fail(object.error());
    auto instructions = json::string(**object, "instructions");
    if (!instructions) return base::fail(instructions.error());
    if (instructions->empty() || instructions->size() > max_polish_bytes ||
        instructions->find('\0') != std::string_view::npos || polish_blank(*instructions))
        return base::fail(invalid_polish_instructions);
    auto formatting = json::exact_object((*object)->at("formatting"), {"rewrite", "layout", "lists", "remove_fillers",
                                                                       "self_corrections", "spoken_punctuation"});
    if (!formatting) return base::fail(formatting.error());
    const Members& f = **formatting;
    auto rewrite = text_among_allowed(f, "rewrite", {"light", "polished", "concise"});
    if (!rewrite) return base::fail(rewrite.error());
    auto layout = text_among_allowed(f, "layout", {"automatic", "single_line"});
    if (!layout) return base::fail(layout.error());
    SuperPolish out;
    out.instructions = std::string(*instructions);
    for (std::size_t i = 0; i < std::size(rewrite_words); ++i)
        if (rewrite_words[i] == *rewrite) out.formatting.rewrite = static_cast<Rewrite>(i);
    out.formatting.single_line = *layout == "single_line";
    bool* flags[] = {&out.formatting.lists, &out.formatting.remove_fillers, &out.formatting.self_corrections,
                     &out.formatting.spoken_punctuation};
    const std::string_view flag_keys[] = {"lists", "remove_fillers", "self_corrections", "spoken_punctuation"};
    for (std::size_t i = 0; i < std::size(flag_keys); ++i) {
        auto flag = json::boolean(f, flag_keys[i]);
        if (!flag) return base::fail(flag.error());
        *flags[i] = *flag;
    }
    return out;
}

Checked<Setting> decode_setting(const Value& value) {
    auto object = json::exact_object(value, {"kind", "key", "value"});
    if (!object) return base::fail(object.error());
    if (auto kind = json::literal(**object, "kind", "setting"); !kind) return base::fail(kind.error());
    auto key_text = json::string(**object, "key");
    if (!key_text) return base::fail(key_text.error());
    const auto key = setting_key_named(*key_text);
    if (!key) return base::fail(unknown_setting);
    const Value& raw = (*object)->at("value");
    const auto text_value = [&](std::initializer_list<std::string_view> allowed) -> Checked<Setting> {
        if (!raw.is_string()) return base::fail(json::not_a_string);
        auto text = one_of(raw.get_ref<const std::string&>(), allowed);
        if (!text) return base::fail(text.error());
        return Setting{*key, std::move(*text)};
    };
    const auto typed = [&](auto decoded) -> Checked<Setting> {
        if (!decoded) return base::fail(decoded.error());
        return Setting{*key, std::move(*decoded)};
    };
    switch (*key) {
    case SettingKey::ui_language: return text_value({"en", "he"});
    case SettingKey::input_language: return text_value({"en", "he", "mixed"});
    case SettingKey::output_language: return typed(decode_output_language(raw));
    case SettingKey::transcription_model: return typed(decode_model_selection(raw));
    case SettingKey::dictation_mode: return text_value({"regular", "super", "command"});
    case SettingKey::cleanup: return typed(decode_cleanup(raw));
    case SettingKey::delivery: return text_value({"raw", "dictionary", "cleaned"});
    case SettingKey::theme: return text_value({"system", "light", "dark"});
    case SettingKey::polish_instructions: return typed(decode_super_polish(raw));
    }
    return base::fail(unknown_setting);
}

Value encode_setting_value(const Setting& setting) {
    struct Visitor {
        Value operator()(const std::string& text) const { return text; }
        Value operator()(const OutputLanguage& language) const { return encode_output_language(language); }
        Value operator()(const ModelSelection& selection) const { return encode_model_selection(selection); }
        Value operator()(const Cleanup& cleanup) const {
            if (!cleanup.enabled) return Value{{"mode", "off"}};
            return Value{{"mode", "enabled"},
                         {"selection", encode_model_selection(cleanup.enabled->selection)},
                         {"reasoning", cleanup.enabled->reasoning}};
        }
        Value operator()(const SuperPolish& polish) const {
            const Formatting& f = polish.formatting;
            return Value{{"instructions", polish.instructions},
                         {"formatting",
                          {{"rewrite", rewrite_words[static_cast<std::size_t>(f.rewrite)]},
                           {"layout", f.single_line ? "single_line" : "automatic"},
                           {"lists", f.lists},
                           {"remove_fillers", f.remove_fillers},
                           {"self_corrections", f.self_corrections},
                           {"spoken_punctuation", f.spoken_punctuation}}}};
        }
    };
    return std::visit(Visitor{}, setting.value);
}

Value encode_setting(const Setting& setting) {
    return Value{{"kind", "setting"}, {"key", name_of(setting.key)}, {"value", encode_setting_value(setting)}};
}

Checked<DictionaryEntry> decode_dictionary_entry(const Value& value) {
    const Value* kind = json::find(value, "kind");
    if (!kind || !kind->is_string()) return base::fail(unknown_entry_kind);
    const auto& name = kind->get_ref<const std::string&>();
    struct Read {
        bool enabled;
        std::string first;
        std::string second;
    };
    // The kind's exact key set, then `enabled`, then its texts as strings, then their rule.
    const auto read = [&](std::initializer_list<std::string_view> keys, std::string_view first,
                          std::string_view second) -> Checked<Read> {
        auto object = json::exact_object(value, keys);
        if (!object) return base::fail(object.error());
        auto enabled = json::boolean(**object, "enabled");
        if (!enabled) return base::fail(enabled.error());
        Read out{*enabled, {}, {}};
        auto a = json::string(**object, first);
        if (!a) return base::fail(a.error());
        out.first = std::string(*a);
        if (!second.empty()) {
            auto b = json::string(**object, second);
            if (!b) return base::fail(b.error());
            out.second = std::string(*b);
        }
        if (!is_valid_dictionary_text(out.first)) return base::fail(invalid_dictionary_text);
        if (!second.empty() && !is_valid_dictionary_text(out.second)) return base::fail(invalid_dictionary_text);
        return out;
    };
    if (name == "hint") {
        auto r = read({"kind", "enabled", "text"}, "text", {});
        if (!r) return base::fail(r.error());
        return Hint{r->enabled, std::move(r->first)};
    }
    if (name == "correction") {
        auto r = read({"kind", "enabled", "from", "to"}, "from", "to");
        if (!r) return base::fail(r.error());
        return Correction{r->enabled, std::move(r->first), std::move(r->second)};
    }
    if (name == "snippet") {
        auto r = read({"kind", "enabled", "phrase", "text"}, "phrase", "text");
        if (!r) return base::fail(r.error());
        return Snippet{r->enabled, std::move(r->first), std::move(r->second)};
    }
    return base::fail(unknown_entry_kind);
}

Value encode_dictionary_entry(const DictionaryEntry& entry) {
    struct Visitor {
        Value operator()(const Hint& h) const { return Value{{"kind", "hint"}, {"enabled", h.enabled}, {"text", h.text}}; }
        Value operator()(const Correction& c) const {
            return Value{{"kind", "correction"}, {"enabled", c.enabled}, {"from", c.from}, {"to", c.to}};
        }
        Value operator()(const Snippet& s) const {
            return Value{{"kind", "snippet"}, {"enabled", s.enabled}, {"phrase", s.phrase}, {"text", s.text}};
        }
    };
    return std::visit(Visitor{}, entry);
}

base::Uuid fixed_setting_id(SettingKey key) { return builtin_id(static_cast<std::uint8_t>(key)); }

std::optional<SettingKey> fixed_setting_key(const base::Uuid& id) {
    const auto index = builtin_id_index(id);
    if (!index) return std::nullopt;
    return static_cast<SettingKey>(*index);
}

}  // namespace account_sync::wire
