#include "cleanup/validation/polish.h"

#include "cleanup/validation/anchors.h"
#include "cleanup/validation/comparison.h"
#include "cleanup/validation/meaning.h"
#include "cleanup/validation/same_words.h"
#include "cleanup/validation/tokenize.h"
#include "json_records/records.h"
#include "lib/words.h"
#include "local_stt/text.h"

#include <unordered_set>

namespace cleanup::validation::polish {
namespace {

struct Scripts {
    bool latin = false;
    bool hebrew = false;
};

Scripts scripts_of(std::string_view text) {
    Scripts found;
    std::size_t at = 0;
    while (at < text.size() && !(found.latin && found.hebrew)) {
        const char32_t c = lib::words::next_code_point(text, at);
        if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0x24F)) found.latin = true;
        if (c >= 0x5D0 && c <= 0x5EA) found.hebrew = true;
    }
    return found;
}

}  // namespace

std::optional<std::string_view> rejection_reason(std::string_view source, std::string_view polished,
                                                 const Formatting& formatting, PolishCheck polish_check) {
    // Both texts are tokenized once, for the same-words walk and the later checks; a rewrite that
    // the walk refuses without reading it is not tokenized here either.
    std::optional<TokenizedText> source_tokens, polished_tokens;
    if (!refused_before_tokens(source, polished)) {
        source_tokens = tokenize(source);
        polished_tokens = tokenize(polished);
        if (same_token_words(source_tokens->tokens, *polished_tokens, formatting.spoken_punctuation,
                             formatting.remove_fillers))
            return std::nullopt;
    }
    if (local_stt::trim_white_space(polished).empty() || polished.find('\0') != std::string_view::npos) return "empty";
    const Scripts a = scripts_of(source);
    const Scripts b = scripts_of(polished);
    if (a.latin != b.latin || a.hebrew != b.hebrew) return "script";
    if (polish_check == PolishCheck::off) return std::nullopt;
    if (polished.size() > 3 * source.size() + 128) return "length";

    const bool strict = polish_check == PolishCheck::strict;
    if (!source_tokens) {
        source_tokens = tokenize(source);
        polished_tokens = tokenize(polished);
    }
    const ComparisonList source_list = source_words(*source_tokens, formatting.self_corrections, strict);
    const ComparisonList polished_list = polished_words(*polished_tokens, formatting, strict);

    if (anchors(source_list, formatting, strict) != anchors(polished_list, formatting, strict)) return "anchors";
    const bool negation_kept =
        strict ? negation_strict(source_list, polished_list) : negation_balanced(source_list, polished_list);
    if (!negation_kept) return "negation";
    if (!cue_window_check(source_tokens->tokens, *polished_tokens, formatting.spoken_punctuation)) return "cues";

    const auto source_lemmas = grounding_lemmas(source_list);
    if (!source_lemmas.empty()) {
        const std::unordered_set<std::string> grounded(source_lemmas.begin(), source_lemmas.end());
        const auto polished_lemmas = grounding_lemmas(polished_list);
        if (polished_lemmas.empty()) return "grounding";
        std::size_t count = 0;
        for (const auto& l : polished_lemmas) count += grounded.contains(l) ? 1 : 0;
        if (2 * count < polished_lemmas.size()) return "grounding";
    }
    if (has_first_person(source_list) != has_first_person(polished_list)) return "speaker";
    return std::nullopt;
}

api::Result<std::string> check_model_text(std::string_view reply) {
    auto decoded = json_records::read_bytes<Text>(reply);
    if (!decoded)
        return base::fail(api::ApiError::make(api::ErrorCode::invalid_provider_response,
                                              std::string(invalid_result_message), true));
    std::string text = std::move(decoded->text);
    if (local_stt::trim_white_space(text).empty() || text.size() > max_model_text_bytes ||
        text.find('\0') != std::string::npos)
        return base::fail(api::ApiError::make(api::ErrorCode::invalid_provider_response,
                                              std::string(empty_or_excessive_message), true));
    return text;
}

}  // namespace cleanup::validation::polish
