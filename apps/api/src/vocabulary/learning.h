#pragma once
// The learned vocabulary: what the user taught by correcting transcripts. Its document
// (vocabulary-learning.json beside vocabulary.json) holds learned mishearings and the keys of
// declined suggestions; its routes read it, replace its mishearings, propose suggestions from one
// correction and take the user's decision on them. Every read and every change holds the file's
// one-permit lock; the dictionary's lock and this one are never held together.
//
// A stored file that does not read as a learning document is moved aside as
// `vocabulary-learning.json.corrupt` under the lock, logged once, and the document is empty from
// then on, so one bad file never refuses every decision. A file that cannot be read at all is
// the unavailable error and is left alone.
#include "api_error.h"
#include "http/router.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "vocabulary/records.h"
#include "vocabulary/storage.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocabulary::learning {

inline constexpr std::string_view log_target = "kasbon_tamble_api::vocabulary::learning";
inline constexpr std::string_view file_name = "vocabulary-learning.json";
inline constexpr std::uint64_t body_limit_bytes = 524'288;

inline constexpr std::size_t max_mishearings = 200;
inline constexpr std::size_t max_side_bytes = 200;  // heard, meant, when
inline constexpr std::size_t max_declined = 2000;
inline constexpr std::size_t max_declined_key_bytes = 416;
inline constexpr std::size_t max_compared_bytes = 200'000;
inline constexpr std::size_t max_compared_words = 3000;
inline constexpr std::size_t max_suggestions = 10;
inline constexpr int term_attempts = 3;
// Comparison tables allowed at once: each may take 18 MB.
inline constexpr std::size_t concurrent_comparisons = 2;

inline constexpr std::string_view unavailable_message =
    "Learned vocabulary is unavailable; nothing saved was intentionally removed.";
inline constexpr std::string_view invalid_message = "Use at most 200 mishearings of short, different words.";
inline constexpr std::string_view bad_body_message = "Expected a version-one request.";
inline constexpr std::string_view too_long_message = "The texts are too long to compare.";
inline constexpr std::string_view bad_term_message = "A term must be a short word or name.";
inline constexpr std::string_view kept_changing_message =
    "The dictionary kept changing; the term was not added. Try again.";

// The handle of the document: its path (resolved once) and its one-permit lock.
struct LearningFile {
    explicit LearningFile(api::Result<std::filesystem::path> location) : path(std::move(location)) {}

    const api::Result<std::filesystem::path> path;
    rt::AsyncMutex lock;
};

using LearningHandle = std::shared_ptr<LearningFile>;

// A handle on the given file with a new lock.
LearningHandle make_file(std::filesystem::path path);
// The process-wide handle: vocabulary-learning.json in the folder of the dictionary's file.
LearningHandle shared();
// The dictionary file's path with its name replaced; the dictionary's configuration error when
// its location is unusable.
api::Result<std::filesystem::path> store_path(const api::Result<std::filesystem::path>& vocabulary_path);

// storage_failed, retryable, no delay.
api::ApiError unavailable_error();

// White_Space runs become one space, ends trimmed, then full lower case.
std::string normalize(std::string_view text);

// Every rule at once, one message: sides of at most 200 bytes, not blank, without control
// characters, heard and meant different once normalised; at most 200 mishearings; at most 2000
// declined keys of at most 416 bytes.
api::Result<void> validate(const Learning& learning);

// The document; a missing file is the empty one. For holders of the lock.
rt::Task<api::Result<Learning>> load(const LearningFile& file);
// Writes the document durably; for holders of the lock who validated it.
rt::Task<api::Result<void>> save(const LearningFile& file, const Learning& learning);
// `load` under the lock.
rt::Task<api::Result<Learning>> read_learning(LearningHandle file);
// The learned mishearings, or none on any failure.
rt::Task<std::vector<Mishearing>> read_document(LearningHandle file);

// One word of a compared text.
struct Token {
    std::string norm;  // full lower case: words are equal when this is
    std::string raw;   // as written, without the non-alphanumerics at its ends
    bool starts_sentence = false;

    bool operator==(const Token&) const = default;
};

std::vector<Token> tokenize(std::string_view text);

// At most 10 suggestions from the word-by-word difference of the two texts, leaving out those
// already known (hints, learned mishearings, declined keys) and repeats. Never fails.
std::vector<Suggestion> find_candidates(std::string_view heard, std::string_view corrected,
                                        const std::vector<std::string>& hints, const Learning& learning);

// Appends one "term" suggestion when one of the words looks like a name or a term: a capital
// after its first character, digits with letters, or a capital first letter not starting a
// sentence.
void term_candidate(std::span<const Token> words, std::vector<Suggestion>& candidates);

// Runs between an attempt's read and its replacement; tests change the dictionary there.
using BetweenReadAndReplace = std::function<rt::Task<void>()>;

// The term, trimmed, appended to the dictionary's hints unless a hint has its normal form; at
// most three read-and-replace attempts while the dictionary changes meanwhile.
rt::Task<api::Result<void>> add_term(storage::VocabularyHandle vocabulary, std::string term,
                                     BetweenReadAndReplace between = {});

rt::Task<http::Response> get_learning(LearningHandle file, http::Request request);
rt::Task<http::Response> put_learning(LearningHandle file, http::Request request);
rt::Task<http::Response> suggest(LearningHandle file, storage::VocabularyHandle vocabulary, http::Request request);
rt::Task<http::Response> decide(LearningHandle file, storage::VocabularyHandle vocabulary, http::Request request);

// The four routes under a 512 KiB body limit, for the learning slot of the API's router.
http::RouteTable router(LearningHandle file, storage::VocabularyHandle vocabulary);

}  // namespace vocabulary::learning
