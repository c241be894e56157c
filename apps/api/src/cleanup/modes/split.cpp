#include "cleanup/modes/split.h"


#include "cleanup/text.h"
#include "lib/words.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace cleanup::modes::split {
namespace {

using processing::Span;
using processing::Spans;

bool is_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// Byte offsets just past each sentence end of a spoken text.
std::vector<std::size_t> sentence_ends(std::string_view text) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = lib::words::next_code_point(text, at);
        const bool line_feed = c == U'\n';
        if (!line_feed && !is_mark(c)) continue;
        if (at == text.size()) {
            ends.push_back(at);
            break;
        }
        std::size_t after = at;
        const char32_t next = lib::words::next_code_point(text, after);
        if (!lib::words::is_white_space(next)) {
            if (line_feed) ends.push_back(at);
            continue;  // a mark inside a number or before another mark ends nothing
        }
        std::size_t end = at;
        while (end < text.size()) {
            std::size_t probe = end;
            if (!lib::words::is_white_space(lib::words::next_code_point(text, probe))) break;
            end = probe;
        }
        ends.push_back(end);
        at = end;
    }
    return ends;
}

void append_joined(Spans& chunk, Span span) {
    if (!span.is_protected && !chunk.empty() && !chunk.back().is_protected) {
        chunk.back().text += span.text;
        return;
    }
    chunk.push_back(std::move(span));
}

}  // namespace

std::chrono::milliseconds chunk_deadline(const ModeProfile& profile) {
    std::uint64_t wait = profile.polish_timeout_ms.value_or(3000);
    if (profile.fallback_model) wait = std::max<std::uint64_t>(wait, profile.fallback_after_ms ? *profile.fallback_after_ms + 2000 : 3500);
    wait = std::min<std::uint64_t>(wait, 5000);
    return std::chrono::milliseconds(wait > 25 ? wait - 25 : 0);
}

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool inside = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const bool space = lib::words::is_white_space(lib::words::next_code_point(text, at));
        if (!space && !inside) ++words;
        inside = !space;
    }
    return words;
}

std::vector<Spans> split_spans(const Spans& spans) {
    std::size_t total = 0;
    for (const auto& span : spans) {
        if (!span.is_protected) total += word_count(span.text);
    }
    if (total <= chunk_words) return {spans};

    std::vector<Spans> chunks;
    Spans current;
    std::size_t counter = 0;
    auto add_piece = [&](std::string_view piece) {
        append_joined(current, Span{std::string(piece), false});
        counter += word_count(piece);
        if (counter >= chunk_words) {
            chunks.push_back(std::move(current));
            current.clear();
            counter = 0;
        }
    };
    for (const auto& span : spans) {
        if (span.is_protected) {
            append_joined(current, span);
            continue;
        }
        std::string_view text = span.text;
        std::size_t start = 0;
        for (std::size_t end : sentence_ends(text)) {
            add_piece(text.substr(start, end - start));
            start = end;
        }
        if (start < text.size()) add_piece(text.substr(start));  // a tail may close a chunk too
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

std::uint32_t spoken_sentences(std::string_view text) {
    std::uint32_t count = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool cut = i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == '?' || text[i] == '\n';
        if (!cut) continue;
        const std::size_t end = i == text.size() ? i : i + 1;
        if (processing::has_alphanumeric(text.substr(start, end - start))) ++count;
        start = end;
    }
    return count;
}

namespace {

struct ChunkOutcome {
    std::size_t index = 0;
    api::Result<std::string> result = base::fail(api::ApiError{});
    Diagnostics record;
};

rt::Task<ChunkOutcome> chunk_request(processing::Models models, processing::Spans spans,
                                     std::shared_ptr<const ProcessingAttempt> attempt, std::size_t index) {
    auto cell = std::make_shared<diagnostics::Cell>();
    const rt::TimePoint started = models.clock->now();
    processing::Pipeline pipeline;
    pipeline.run_models = [models, attempt](processing::ModelRequest request,
                                            diagnostics::Handle record) -> rt::Task<api::Result<std::string>> {
        co_return co_await processing::run_models(models, std::move(request), attempt->profile, std::move(record),
                                                  std::nullopt);
    };
    const auto& profile = attempt->profile;
    ModelSelection selection = profile.text_model ? *profile.text_model : profile.fallback_model.value_or(ModelSelection{});
    ChunkOutcome outcome;
    outcome.index = index;
    outcome.result = co_await processing::send_spans(pipeline, std::move(spans), *attempt, std::move(selection), cell);
    outcome.record = cell->copy();
    outcome.record.processing_ms = diagnostics::whole_ms(models.clock->now() - started);
    co_return outcome;
}

rt::Task<processing::AttemptOutcome> head_outcome(processing::HeadStart head) { co_return co_await head.outcome(); }

}  // namespace

rt::Task<api::Result<std::string>> polish_chunks(processing::Models models, std::vector<processing::Spans> chunks,
                                                 const ProcessingAttempt& attempt,
                                                 std::optional<processing::HeadStart> head_start,
                                                 diagnostics::Handle record) {
    const rt::TimePoint due = models.clock->now() + chunk_deadline(attempt.profile);
    rt::Event wake;
    auto timer = co_await rt::start_child(rt::alarm(models.clock, due), wake);

    if (head_start) {
        auto head = co_await rt::start_child(head_outcome(std::move(*head_start)), wake);
        while (!head.finished() && models.clock->now() < due) co_await wake.wait();
        if (head.finished()) {
            processing::AttemptOutcome drafted = head.take();
            if (drafted.result) {
                if (record) record->update([&](Diagnostics& run) { diagnostics::absorb_draft(run, drafted.record); });
                co_return std::move(*drafted.result);
            }
        }
    }

    std::vector<std::string> outputs;
    for (const auto& chunk : chunks) outputs.push_back(processing::render(chunk));
    std::vector<bool> done(chunks.size(), false);
    api::ApiError last_error =
        api::ApiError::make(api::ErrorCode::provider_timeout, std::string(deadline_message), true);

    auto shared_attempt = std::make_shared<const ProcessingAttempt>(attempt);
    std::vector<rt::Child<ChunkOutcome>> running;
    std::size_t next = 0, answered = 0;
    bool yielded = false;
    while (answered < chunks.size()) {
        while (running.size() < chunks_in_flight && next < chunks.size()) {
            running.push_back(co_await rt::start_child(chunk_request(models, chunks[next], shared_attempt, next), wake));
            ++next;
        }
        auto finished = std::find_if(running.begin(), running.end(), [](const auto& c) { return c.finished(); });
        if (finished != running.end()) {
            ChunkOutcome outcome = finished->take();
            running.erase(finished);
            ++answered;
            if (record) record->update([&](Diagnostics& run) { diagnostics::merge_part(run, outcome.record); });
            if (outcome.result) {
                outputs[outcome.index] = std::move(*outcome.result);
                done[outcome.index] = true;
            } else {
                last_error = std::move(outcome.result.error());
            }
            continue;
        }
        if (models.clock->now() >= due) {
            if (yielded) break;
            // Past the deadline, requests that answer on their first step are still taken.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            yielded = true;
            continue;
        }
        co_await wake.wait();
    }
    running.clear();  // late requests are dropped with their records

    if (std::find(done.begin(), done.end(), true) == done.end()) co_return base::fail(std::move(last_error));
    std::uint32_t kept_sentences = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (done[i]) continue;
        std::string spoken;
        for (const auto& span : chunks[i]) {
            if (span.is_protected) {
                spoken += span.text;
            } else {
                kept_sentences += spoken_sentences(span.text);
                spoken += cleanup::text::normalize_punctuation(span.text);
            }
        }
        outputs[i] = std::move(spoken);
    }
    diagnostics::count_original_sentences(record, kept_sentences);
    std::string joined;
    for (const auto& output : outputs) joined += output;
    if (joined.size() > processing::output_limit_bytes) {
        co_return base::fail(
            api::ApiError::make(api::ErrorCode::invalid_provider_response, std::string(output_limit_message), false));
    }
    co_return joined;
}

}  // namespace cleanup::modes::split
