#pragma once
// Repair of a rejected rewrite, sentence by sentence: both texts are cut into sentences, aligned by
// the tokens they share, and every aligned block that still fails the checks gets the spoken wording
// back. The mixed result is kept only when it passes the checks as a whole.
#include "api_error.h"
#include "cleanup/validation/settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::validation::repair {

inline constexpr std::size_t max_sentences = 256;

// A byte range of a text.
struct Segment {
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const Segment&) const = default;
};

// Contiguous segments covering the text; each ends after a line feed, or after . ! ? … followed by
// whitespace or the end, with the whitespace after it; every segment but the first holds a letter
// or digit.
std::vector<Segment> split_sentences(std::string_view text);

struct Repaired {
    std::string text;
    std::uint32_t restored = 0;  // source sentences put back

    bool operator==(const Repaired&) const = default;
};

std::optional<Repaired> repair_polish(std::string_view source, std::string_view polished, const Formatting& formatting,
                                      PolishCheck polish_check);

// How mode processing judges a model's span: the polish check's outcome as one error, the reason
// for the run's diagnostics, and the content coverage of the text finally chosen.
inline constexpr std::string_view polish_error_message =
    "Polishing changed protected values, negation or language, or returned unrelated text. The original text is "
    "available.";

// Nothing when polish::rejection_reason accepts the candidate; otherwise invalid_provider_response,
// retryable, polish_error_message, whichever test failed.
api::Result<void> check_polish(std::string_view source, std::string_view candidate, const Formatting& formatting,
                               PolishCheck polish_check);
// polish::rejection_reason for the same arguments.
std::optional<std::string_view> polish_rejection(std::string_view source, std::string_view candidate,
                                                 const Formatting& formatting, PolishCheck polish_check);
// coverage::compare: true when the candidate leaves out too much of the source's content words.
bool drops_content(std::string_view source, std::string_view candidate);

}  // namespace cleanup::validation::repair
