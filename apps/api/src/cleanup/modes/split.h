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

inline constexpr std::string_view deadline_message = "Polishing exceeded its deadline. Original text is retained.";
inline constexpr std::string_view output_limit_message = "Polished text exceeds the output limit.";
inline constexpr std::size_t chunks_in_flight = 2;

// Sentences of a spoken text that hold a letter or digit, cut after ".", "!", "?" and line feeds.
std::uint32_t spoken_sentences(std::string_view text);

// One span request per chunk, two in flight, under one deadline; a head start that answers in time
// is the whole answer. Chunks that fail or are late keep their spoken form (their sentences counted
// as original ones) as long as one chunk succeeded; otherwise the last failure, or the deadline.
rt::Task<api::Result<std::string>> polish_chunks(processing::Models models, std::vector<processing::Spans> chunks,
                                                 const ProcessingAttempt& attempt,
                                                 std::optional<processing::HeadStart> head_start,
                                                 diagnostics::Handle record);

}  // namespace cleanup::modes::split
