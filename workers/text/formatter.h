#pragma once
// The text worker's model: a deterministic formatter that changes letter case and punctuation
// only, never a word (common/formatter.h, whose rules the speech worker applies too). It follows
// no instruction in the texts it is given; the reply schema alone decides the shape of its answer
// (a spans array of exactly N, or one text).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text_worker {

// The model file the worker loads: a fixed magic line, then the formatter's settings.
inline constexpr std::string_view model_magic = "SORVANE-FORMATTER 1\n";

// Rough token count of a text as the context limit counts it (four bytes a token, rounded up).
std::size_t token_count(std::string_view text);

// The assistant message of one chat request: the JSON text the schema asks for, or nothing when
// the request is not one the formatter can answer (no user message, a schema it does not know,
// a user text whose spans are not N texts).
std::optional<std::string> answer(std::string_view request_body);

}  // namespace text_worker
