#pragma once
// Cutting a long Super transcript into chunks at sentence ends, each polished by its own request.
#include "cleanup/modes/processing.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace cleanup::modes::split {

inline constexpr std::size_t chunk_words = 60;

// The one deadline of a chunked run, from its start: the profile's polishing wait, at most 5 s,
// less 25 ms.
std::chrono::milliseconds chunk_deadline(const ModeProfile& profile);

// Words (runs of characters other than Unicode white space) of a text.
std::size_t word_count(std::string_view text);

// One chunk (the list itself) while the spoken spans hold 60 words or fewer. Otherwise spoken text
// is cut after each sentence end (a line feed, or ".", "!", "?" or "…" followed by white space, each
// with the white space that follows) and a chunk closes after the piece (a tail included) that
// brings its words to 60 or more; protected spans count nothing and never close one. Inside a
// chunk adjacent spoken pieces are one span again. The chunks' texts in order are the transcript.
std::vector<processing::Spans> split_spans(const processing::Spans& spans);

}  // namespace cleanup::modes::split
