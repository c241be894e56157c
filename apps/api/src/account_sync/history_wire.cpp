#include "account_sync/history_wire.h"

namespace account_sync::history_wire {
namespace {

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::size_t transcript_chars(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

Checked<HistoryRecord> derived(const Value& value, const std::string& kind, const std::string& text) {
    auto object = json::exact_object(value, {"kind", "text", "original_record_id", "parent_record_id", "created_at_ms"});
    if (!object) return base::fail(object.error());
    auto original = json::uuid(**object, "original_record_id");
    if (!original) return base::fail(original.error());
    auto parent = json::uuid(**object, "parent_record_id");
    if (!parent) return base::fail(parent.error());
    auto created = json::safe_integer(**object, "created_at_ms");
    if (!created) return base::fail(created.error());
    return DerivedVersion{kind, text, *original, *parent, *created};
}

Checked<HistoryRecord> source(const Value& value, const std::string& text) {
    auto object = json::exact_object(
        value, {"kind", "text", "attempt_id", "recorded_at_ms", "input_language", "output_language", "selection"});
    if (!object) return base::fail(object.error());
    auto language = json::string(**object, "input_language");
    if (!language) return base::fail(language.error());
    if (*language != "en" && *language != "he" && *language != "mixed") return base::fail(wire::invalid_language);
    auto attempt = json::uuid(**object, "attempt_id");
    if (!attempt) return base::fail(attempt.error());
    auto recorded = json::safe_integer(**object, "recorded_at_ms");
    if (!recorded) return base::fail(recorded.error());
    auto output = wire::decode_output_language((*object)->at("output_language"));
    if (!output) return base::fail(output.error());
    auto selection = wire::decode_model_selection((*object)->at("selection"));
    if (!selection) return base::fail(selection.error());
    return SourceTranscript{text, *attempt, *recorded, std::string(*language), std::move(*output), std::move(*selection)};
}

}  // namespace

Checked<HistoryRecord> validate_history_record(const Value& value) {
    const Value* kind = json::find(value, "kind");
    if (!kind || !kind->is_string()) return base::fail(wire::invalid_transcript);
    const Value* text = json::find(value, "text");
    if (!text || !text->is_string()) return base::fail(wire::invalid_text);
    if (json::compact_size(value) > max_record_bytes) return base::fail(wire::transcript_too_large);
    const auto& body = text->get_ref<const std::string&>();
    if (body.find('\0') != std::string::npos || body.size() > max_text_bytes || transcript_chars(body) > max_text_chars)
        return base::fail(wire::transcript_too_large);
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "edited" || name == "cleaned" || name == "corrected") return derived(value, name, body);
    if (name == "original") return source(value, body);
    return base::fail(wire::invalid_kind);
}

Value encode_history_record(const HistoryRecord& record) {
    if (const auto* s = std::get_if<SourceTranscript>(&record))
        return Value{{"kind", "original"},
                     {"attempt_id", s->attempt_id.to_string()},
                     {"recorded_at_ms", s->recorded_at_ms},
                     {"input_language", s->input_language},
                     {"output_language", wire::encode_output_language(s->output_language)},
                     {"selection", wire::encode_model_selection(s->selection)},
                     {"text", s->text}};
    const auto& d = std::get<DerivedVersion>(record);
    return Value{{"kind", d.kind},
                 {"original_record_id", d.original_record_id.to_string()},
                 {"parent_record_id", d.parent_record_id.to_string()},
                 {"created_at_ms", d.created_at_ms},
                 {"text", d.text}};
}

}  // namespace account_sync::history_wire
