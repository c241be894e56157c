#include "cleanup/modes/processing.h"


#include "cleanup/modes/draft_runs.h"
#include "cleanup/modes/split.h"
#include "cleanup/provider.h"
#include "cleanup/text.h"
#include "cleanup/validation/coverage.h"
#include "cleanup/validation/polish.h"
#include "cleanup/validation/repair.h"
#include "jobs/runtime.h"
#include "json_records/value_tree.h"
#include "runtime/once_cell.h"
#include "lib/words.h"
#include "vocabulary/processing.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace cleanup::modes::processing {
namespace {

constexpr std::string_view rewrite_light =
    "Keep the original wording wherever possible; make only light grammatical and punctuation corrections.";
constexpr std::string_view rewrite_polished =
    "Polish grammar and flow while preserving the speaker's voice, meaning and all substantive information.";
constexpr std::string_view rewrite_concise =
    "Rewrite as concise finished prose. Remove redundant phrasing, but preserve all substantive information and the "
    "speaker's tone.";
constexpr std::string_view layout_single_line =
    "Keep editable output on one line. Use inline punctuation instead of paragraph or list breaks. Protected snippets "
    "keep their exact formatting.";
constexpr std::string_view layout_automatic =
    "Use paragraph breaks between distinct ideas, not at every pause or sentence.";
constexpr std::string_view lists_vertical =
    "When the speaker names a grocery list, shopping list, checklist, list of items, or steps and then enumerates the "
    "items, format the enumeration as a vertical list. This is required even when a conversational or hypothetical "
    "introduction comes first. Keep that introduction as prose, end it with a colon, and put each item on its own "
    "bullet line. Use numbered lines for ordered steps. A sentence merely discussing lists without enumerating items "
    "stays prose.";
constexpr std::string_view lists_inline = "Keep enumerations inline; do not create bullet or numbered lists.";
constexpr std::string_view fillers_remove =
    "Remove nonmeaningful fillers, accidental repetitions and abandoned false starts. Keep meaningful emphasis and "
    "uncertainty.";
constexpr std::string_view fillers_keep = "Preserve fillers, repetitions and false starts.";
constexpr std::string_view corrections_resolve =
    "Resolve explicit self-corrections: 'Tuesday, actually Thursday' becomes 'Thursday'. Keep the corrected value, "
    "not both. Do not guess ambiguous recognition errors.";
constexpr std::string_view corrections_keep =
    "Preserve spoken corrections as spoken; do not remove earlier alternatives.";
constexpr std::string_view punctuation_interpret =
    "Interpret clear spoken formatting cues such as 'open quote', 'close quote', 'colon', 'dot dot dot', 'open "
    "parentheses', 'close parentheses', 'new line' and 'new paragraph', including their Hebrew equivalents. "
    "Distinguish formatting intent from literal discussion: 'it does not add new lines' stays prose. Use apostrophes "
    "for contractions and possession; quoted speech uses quotation marks; parenthetical asides may use parentheses. "
    "Do not mechanically convert every mention of punctuation.";
constexpr std::string_view punctuation_keep =
    "Do not convert spoken punctuation or layout commands; preserve their words. Still punctuate sentences naturally.";
constexpr std::string_view dash_rule =
    "Do not use em dashes (—) or en dashes (–) to join words or clauses; use a comma, period, colon or "
    "parentheses instead. Keep hyphens inside words, names, numbers and identifiers (e-mail, CRM-236).";
// The `\n` pairs of the first example are the two characters, not line feeds.
constexpr std::string_view closing_paragraph =
    "\nThese preferences override conflicting style requests above. Examples when the corresponding preference is enabled: 'buy these items apples milk bread' -> 'Buy these items:\\n- Apples\\n- Milk\\n- Bread'; "
    "'הוא אמר פתח מירכאות אני מגיע סגור מירכאות' -> 'הוא אמר: \""
    "אני מגיע\""
    "'; 'תשלח את ה pull request מחר בעצם ביום חמישי' -> 'תשלח את ה-pull request ביום חמישי'. Examples illustrate formatting only; never add their content to the output.";

api::ApiError refusal(api::ErrorCode code, std::string_view message) {
    return api::ApiError::make(code, std::string(message), false);
}

nlohmann::json context_members(const ContextSnapshot& context) {
    nlohmann::json user = nlohmann::json::object();
    user["Application Context"] = context.application;
    user["Clipboard Context"] = context.clipboard;
    user["Selected Text"] = context.selected_text;
    return user;
}

}  // namespace

std::string formatting_preferences(const Formatting& formatting) {
    std::string out;
    out.reserve(2048);
    switch (formatting.rewrite) {
        case Rewrite::light: out += rewrite_light; break;
        case Rewrite::polished: out += rewrite_polished; break;
        case Rewrite::concise: out += rewrite_concise; break;
    }
    const bool single_line = formatting.layout == Layout::single_line;
    out += '\n';
    out += single_line ? layout_single_line : layout_automatic;
    out += '\n';
    out += !single_line && formatting.lists ? lists_vertical : lists_inline;
    out += '\n';
    out += formatting.remove_fillers ? fillers_remove : fillers_keep;
    out += '\n';
    out += formatting.self_corrections ? corrections_resolve : corrections_keep;
    out += '\n';
    out += formatting.spoken_punctuation ? punctuation_interpret : punctuation_keep;
    out += '\n';
    out += dash_rule;
    out += closing_paragraph;
    return out;
}

bool has_alphanumeric(std::string_view text) {
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        if (lib::words::is_alphanumeric(lib::words::next_code_point(text, at))) return true;
    }
    return false;
}

bool is_blank(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!lib::words::is_white_space(lib::words::next_code_point(text, at))) return false;
    }
    return true;
}

bool is_editable(const Span& span) { return !span.is_protected && has_alphanumeric(span.text); }

std::vector<std::string> editable_spans(const Spans& spans) {
    std::vector<std::string> out;
    for (const auto& span : spans) {
        if (is_editable(span)) out.push_back(span.text);
    }
    return out;
}

std::string render(const Spans& spans) {
    std::string out;
    for (const auto& span : spans) out += span.text;
    return out;
}

std::string command_system_text(const ModeProfile& profile) {
    std::string out;
    out.reserve(command_rule_text.size() + mode_instructions_heading.size() + profile.instructions.size() +
                command_reply_text.size());
    out += command_rule_text;
    out += mode_instructions_heading;
    out += profile.instructions;
    out += command_reply_text;
    return out;
}

std::string command_user_text(const ContextSnapshot& context, std::string_view message) {
    nlohmann::json user = context_members(context);
    user["User Message"] = std::string(message);
    return json_records::value_to_compact(user);
}

std::string span_system_text(const ModeProfile& profile) {
    std::string out;
    out += span_rule_text;
    out += recognition_rule_text;
    out += span_reply_text;
    out += profile.instructions;
    out += preferences_heading;
    out += formatting_preferences(profile.formatting);
    return out;
}

std::string span_user_text(const ContextSnapshot& context, const Glossary& glossary,
                           const std::vector<std::string>& editable) {
    nlohmann::json user = context_members(context);
    if (!glossary.terms.empty()) user["Glossary"] = glossary.terms;
    if (!glossary.mishearings.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& entry : glossary.mishearings) {
            nlohmann::json item = {{"heard", entry.heard}, {"meant", entry.meant}};
            if (entry.when) item["when"] = *entry.when;
            list.push_back(std::move(item));
        }
        user["Known Mishearings"] = std::move(list);
    }
    user["editable_spans"] = editable;
    return json_records::value_to_compact(user);
}

namespace {

std::string_view trim_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t next = at;
        if (!lib::words::is_white_space(lib::words::next_code_point(text, next))) break;
        at = next;
    }
    return text.substr(at);
}

std::string_view trim_end(std::string_view text) {
    // Walk forward, remembering where the last non-white character ended.
    std::size_t at = 0, end = 0;
    while (at < text.size()) {
        if (!lib::words::is_white_space(lib::words::next_code_point(text, at))) end = at;
    }
    return text.substr(0, end);
}

std::string single_line(std::string_view text) {
    std::string out;
    std::size_t at = 0, word_start = 0;
    bool inside = false;
    auto flush = [&](std::size_t end) {
        if (!out.empty()) out += ' ';
        out.append(text.substr(word_start, end - word_start));
    };
    while (at < text.size()) {
        const std::size_t here = at;
        const bool space = lib::words::is_white_space(lib::words::next_code_point(text, at));
        if (!space && !inside) word_start = here;
        if (space && inside) flush(here);
        inside = !space;
    }
    if (inside) flush(text.size());
    return out;
}

api::ApiError refused(const diagnostics::Handle& cell, std::string reason, std::string_view message) {
    diagnostics::note_rejection(cell, std::move(reason));
    return api::ApiError::make(api::ErrorCode::invalid_provider_response, std::string(message), true);
}

}  // namespace

api::Result<std::string> merge_reply(std::string_view reply, std::size_t sent_spans, const Spans& spans,
                                     const ModeProfile& profile, const diagnostics::Handle& cell) {
    auto parsed = json_records::read_bytes<provider::Spans>(reply);
    if (!parsed) return base::fail(diagnostics::note_rejection(cell, "json"));
    const std::vector<std::string>& rewrites = parsed->spans;
    if (rewrites.size() != sent_spans) return base::fail(refused(cell, "span_count", span_count_message));

    std::string out;
    std::size_t next = 0;
    for (const auto& span : spans) {
        if (!is_editable(span)) {
            out += span.text;
        } else {
            if (next == rewrites.size()) return base::fail(diagnostics::note_rejection(cell, "span_count"));
            const std::string& rewrite = rewrites[next++];
            if ((!is_blank(span.text) && is_blank(rewrite)) || rewrite.find('\0') != std::string::npos) {
                return base::fail(diagnostics::note_rejection(cell, "empty_span"));
            }
            std::string accepted = rewrite;
            const auto& switches = profile.formatting;
            const auto strictness = profile.polish_check;
            if (auto reason = validation::polish::rejection_reason(span.text, rewrite, switches, strictness)) {
                diagnostics::note_rejection(cell, "polish:" + std::string(*reason));
                auto repaired =
                    validation::repair::repair_polish(span.text, rewrite, switches, strictness);
                if (!repaired) {
                    return base::fail(api::ApiError::make(api::ErrorCode::invalid_provider_response,
                                                          std::string(polish_refused_message), true));
                }
                diagnostics::count_original_sentences(cell, repaired->restored);
                accepted = std::move(repaired->text);
            }
            if (validation::coverage::compare(span.text, accepted)) {
                return base::fail(diagnostics::note_rejection(cell, "dropped"));
            }
            const std::string normalized = cleanup::text::normalize_punctuation(accepted);
            const std::string_view source = span.text;
            const std::string_view lead = source.substr(0, source.size() - trim_start(source).size());
            const std::string_view trail = source.substr(trim_end(source).size());
            out += lead;
            if (profile.formatting.layout == Layout::single_line) {
                out += single_line(normalized);
            } else {
                out += trim_end(trim_start(normalized));
            }
            out += trail;
        }
        if (out.size() > output_limit_bytes) return base::fail(diagnostics::note_rejection(cell, "too_long"));
    }
    if (is_blank(out)) return base::fail(diagnostics::note_rejection(cell, "empty"));
    return out;
}

std::optional<FallbackPlan> model_order(const ModeProfile& profile, provider::LatencyTable& table) {
    if (!profile.text_model || !profile.fallback_model) return std::nullopt;
    const std::uint64_t least = profile.fallback_after_ms.value_or(1500);
    std::uint64_t learned = 3000;
    {
        std::lock_guard lock(table.mutex);
        auto found = table.samples.find(provider::latency_key(*profile.text_model, profile.fast_processing));
        if (found != table.samples.end() && found->second.size() > 2) {
            std::vector<std::uint64_t> sorted(found->second.begin(), found->second.end());
            std::sort(sorted.begin(), sorted.end());
            const std::size_t n = sorted.size();
            const std::uint64_t median = (sorted[(n - 1) / 2] + sorted[n / 2]) / 2;
            learned = std::min<std::uint64_t>(2 * median, 15'000);
        }
    }
    return FallbackPlan{*profile.fallback_model, std::chrono::milliseconds(std::max(least, learned))};
}

std::chrono::milliseconds planned_run_budget(const ModeProfile& profile, provider::LatencyTable& table) {
    std::optional<std::chrono::milliseconds> wait;
    if (auto plan = model_order(profile, table)) wait = plan->wait;
    return diagnostics::run_time_budget(profile, wait);
}

void record_latency(provider::LatencyTable& table, const ModelSelection& selection, bool fast, std::uint64_t ms) {
    std::string key = provider::latency_key(selection, fast);
    std::lock_guard lock(table.mutex);
    auto& samples = table.samples[std::move(key)];
    if (samples.size() >= latency_samples) samples.pop_front();
    samples.push_back(ms);
}

api::Result<Spans> vocabulary_spans(std::string_view text, const vocabulary::Vocabulary& vocabulary) {
    auto processed = vocabulary::processing::apply(text, vocabulary);
    if (!processed) return base::fail(std::move(processed.error()));
    using Piece = vocabulary::processing::TextPiece;
    const auto& pieces = processed->pieces;
    const auto kept = vocabulary::processing::kept_pieces(*processed, pieces.size());
    Spans spans;
    for (std::size_t i = kept.first; i < kept.last; ++i)
        spans.push_back(Span{pieces[i].text, pieces[i].kind == Piece::Kind::protected_text});
    return spans;
}

rt::Task<api::Result<std::string>> send_spans(const Pipeline& pipeline, Spans spans, const ProcessingAttempt& attempt,
                                              ModelSelection selection, diagnostics::Handle record) {
    std::vector<std::string> editable = editable_spans(spans);
    if (editable.empty()) co_return render(spans);
    ModelRequest request;
    request.system = span_system_text(attempt.profile);
    request.user = span_user_text(attempt.request.context, attempt.glossary, editable);
    request.selection = std::move(selection);
    auto shared_spans = std::make_shared<const Spans>(std::move(spans));
    const std::size_t sent = editable.size();
    request.check = [shared_spans, sent, profile = attempt.profile](std::string_view reply,
                                                                    const diagnostics::Handle& cell) {
        return merge_reply(reply, sent, *shared_spans, profile, cell);
    };
    co_return co_await pipeline.run_models(std::move(request), std::move(record));
}

rt::Task<api::Result<std::string>> build_request(const Pipeline& pipeline, const ProcessingAttempt& attempt,
                                                 const vocabulary::Vocabulary& vocabulary, diagnostics::Handle record) {
    if (is_blank(attempt.raw_text)) co_return std::string();
    auto passed = vocabulary_spans(attempt.raw_text, vocabulary);
    if (!passed) co_return base::fail(std::move(passed.error()));
    Spans spans = std::move(*passed);
    const ModeProfile& profile = attempt.profile;
    if (profile.kind == ModeKind::regular) co_return render(spans);
    if (attempt.raw_text.size() > input_limit_bytes) {
        co_return base::fail(refusal(api::ErrorCode::invalid_request, too_long_message));
    }
    const auto& chosen = profile.text_model ? profile.text_model : profile.fallback_model;
    if (!chosen) co_return base::fail(refusal(api::ErrorCode::provider_unavailable, no_model_message));
    ModelSelection selection = *chosen;

    if (profile.kind == ModeKind::command) {
        ModelRequest request;
        request.system = command_system_text(profile);
        request.user = command_user_text(attempt.request.context, render(spans));
        request.selection = std::move(selection);
        request.check = [](std::string_view reply, const diagnostics::Handle&) {
            return validation::polish::check_model_text(reply);
        };
        co_return co_await pipeline.run_models(std::move(request), std::move(record));
    }

    bool any_editable = false;
    for (const auto& span : spans) any_editable = any_editable || is_editable(span);
    if (!any_editable) co_return render(spans);
    std::vector<Spans> chunks = split::split_spans(spans);
    if (chunks.size() >= 2) co_return co_await pipeline.polish_chunks(std::move(chunks), std::move(record));
    co_return co_await send_spans(pipeline, std::move(spans), attempt, std::move(selection), std::move(record));
}

SendRequest client_request(std::shared_ptr<provider::TextModelClient> client) {
    return [client](ModelSelection selection, std::string system, std::string user, bool fast,
                    diagnostics::Handle attempt) -> rt::Task<api::Result<std::string>> {
        provider::ResponseNotes notes;
        if (attempt) {
            notes.first_response = [attempt](std::chrono::steady_clock::time_point started) {
                diagnostics::note_first_response(attempt, started);
            };
            notes.complete = [attempt](std::chrono::steady_clock::time_point started, const nlohmann::json& reply) {
                diagnostics::note_response(attempt, started, reply);
            };
            notes.capacity_refused = [attempt] { diagnostics::mark_capacity_refused(attempt); };
        }
        co_return co_await client->request_noted(std::move(selection), std::move(system), std::move(user), fast,
                                                 std::move(notes));
    };
}

namespace {

bool retried(const api::ApiError& error) {
    return error.code == api::ErrorCode::rate_limited || error.code == api::ErrorCode::invalid_provider_response;
}

std::uint64_t since(const Models& models, rt::TimePoint start) { return diagnostics::whole_ms(models.clock->now() - start); }

void finish_run(const diagnostics::Handle& run, const Models& models, const AttemptOutcome& winner,
                std::string_view role, const ModelSelection& selection, rt::TimePoint start) {
    if (!run) return;
    const std::uint64_t now_ms = since(models, start);
    run->update([&](Diagnostics& record) {
        const Diagnostics& own = winner.record;
        record.first_response_ms = own.first_response_ms;
        record.response_complete_ms = own.response_complete_ms;
        record.input_tokens = own.input_tokens;
        record.output_tokens = own.output_tokens;
        record.thought_tokens = own.thought_tokens;
        record.served_by = own.served_by;
        record.original_sentences = own.original_sentences;
        record.local_capacity_exhausted = diagnostics::all_local_capacity_exhausted(record);
        const bool succeeded = winner.result.has_value();
        record.fallback_used = succeeded && role == "fallback";
        record.selected_model = succeeded ? std::optional(selection) : std::nullopt;
        for (auto& attempt : record.model_attempts) {
            if (attempt.state != "pending") continue;
            attempt.state = "abandoned";
            attempt.elapsed_ms = now_ms > attempt.started_after_ms ? now_ms - attempt.started_after_ms : 0;
        }
    });
}

std::optional<api::ApiError> failure_of(const AttemptOutcome& outcome) {
    if (outcome.result) return std::nullopt;
    return outcome.result.error();
}

// Children own their copy of what they use: a dropped run's child may still unwind after it.
rt::Task<AttemptOutcome> owned_attempt(Models models, ModelSelection selection,
                                       std::shared_ptr<const ModelRequest> request, bool fast) {
    co_return co_await run_attempt(models, std::move(selection), std::move(request), fast);
}

rt::Task<AttemptOutcome> primary_branch(Models models, ModelSelection selection,
                                        std::shared_ptr<const ModelRequest> request, bool fast,
                                        std::optional<HeadStart> head_start) {
    if (head_start) {
        AttemptOutcome drafted = co_await head_start->outcome();
        if (drafted.result || !diagnostics::all_local_capacity_exhausted(drafted.record)) co_return drafted;
    }
    co_return co_await run_attempt(models, std::move(selection), std::move(request), fast);
}

}  // namespace

rt::Task<AttemptOutcome> run_attempt(const Models& models, ModelSelection selection,
                                     std::shared_ptr<const ModelRequest> request, bool fast) {
    auto cell = std::make_shared<diagnostics::Cell>();
    const rt::TimePoint start = models.clock->now();
    auto once = [&]() -> rt::Task<api::Result<std::string>> {
        auto reply = co_await models.send(selection, request->system, request->user, fast, cell);
        if (!reply) co_return reply;
        co_return request->check(*reply, cell);
    };
    api::Result<std::string> result = co_await once();
    if (!result && retried(result.error())) {
        cell->update([](Diagnostics& record) {
            record.rejection.reset();
            record.local_capacity_exhausted = false;
        });
        result = co_await once();
    }
    AttemptOutcome outcome{std::move(result), cell->copy()};
    outcome.record.processing_ms = since(models, start);
    co_return outcome;
}

rt::Task<api::Result<std::string>> run_models(const Models& models, ModelRequest request, const ModeProfile& profile,
                                              diagnostics::Handle run, std::optional<HeadStart> head_start) {
    const rt::TimePoint start = head_start ? head_start->started : models.clock->now();
    const bool from_draft = head_start.has_value();
    const std::string first_role = profile.text_model ? "primary" : "fallback";
    const ModelSelection first = request.selection;
    const bool fast = profile.fast_processing;
    auto shared = std::make_shared<const ModelRequest>(std::move(request));
    diagnostics::open_attempt(run, first, first_role, 0);

    rt::Event wake;
    auto primary = co_await rt::start_child(primary_branch(models, first, shared, fast, std::move(head_start)), wake);
    const auto plan = model_order(profile, *models.latency);

    AttemptOutcome winner;
    std::string winner_role = first_role;
    ModelSelection winner_selection = first;
    if (!plan) {
        while (!primary.finished()) co_await wake.wait();
        winner = primary.take();
        diagnostics::note_attempt(run, first_role, failure_of(winner), winner.record);
    } else {
        auto timer = co_await rt::start_child(rt::alarm(models.clock, start + plan->wait), wake);
        const int first_done = co_await rt::race(primary, timer, wake, models.ties);
        auto start_fallback = [&]() -> rt::Task<rt::Child<AttemptOutcome>> {
            diagnostics::open_attempt(run, plan->selection, "fallback", since(models, start));
            co_return co_await rt::start_child(owned_attempt(models, plan->selection, shared, fast), wake);
        };
        if (first_done == 0) {
            timer.cancel();
            winner = primary.take();
            diagnostics::note_attempt(run, "primary", failure_of(winner), winner.record);
            if (!winner.result) {
                auto fallback = co_await start_fallback();
                while (!fallback.finished()) co_await wake.wait();
                winner = fallback.take();
                winner_role = "fallback";
                winner_selection = plan->selection;
                diagnostics::note_attempt(run, "fallback", failure_of(winner), winner.record);
            }
        } else {
            timer.take();
            auto fallback = co_await start_fallback();
            const int raced = co_await rt::race(primary, fallback, wake, models.ties);
            rt::Child<AttemptOutcome>& first_child = raced == 0 ? primary : fallback;
            rt::Child<AttemptOutcome>& other = raced == 0 ? fallback : primary;
            const std::string first_child_role = raced == 0 ? "primary" : "fallback";
            winner = first_child.take();
            winner_role = first_child_role;
            winner_selection = raced == 0 ? first : plan->selection;
            diagnostics::note_attempt(run, first_child_role, failure_of(winner), winner.record);
            if (!winner.result) {
                while (!other.finished()) co_await wake.wait();
                winner = other.take();
                winner_role = raced == 0 ? "fallback" : "primary";
                winner_selection = raced == 0 ? plan->selection : first;
                diagnostics::note_attempt(run, winner_role, failure_of(winner), winner.record);
            } else {
                other.cancel();
            }
        }
    }
    if (winner_role == "primary" && winner.result && !from_draft) {
        record_latency(*models.latency, first, fast, winner.record.processing_ms);
    }
    finish_run(run, models, winner, winner_role, winner_selection, start);
    co_return std::move(winner.result);
}

rt::Task<api::Result<std::string>> with_deadline(const Models& models, std::chrono::milliseconds deadline,
                                                 diagnostics::Handle run,
                                                 rt::Task<api::Result<std::string>> processing) {
    const rt::TimePoint start = models.clock->now();
    rt::TimePoint due = start + deadline;
    rt::Event wake;
    auto work = co_await rt::start_child(std::move(processing), wake);
    for (;;) {
        auto timer = co_await rt::start_child(rt::alarm(models.clock, due), wake);
        // The processing is examined first: a tie goes to it.
        const int first_done = co_await rt::race(work, timer, wake, rt::Ties());
        if (first_done == 0) co_return work.take();
        timer.take();
        std::optional<rt::TimePoint> extended;
        if (run) {
            const Diagnostics record = run->copy();
            for (const auto& attempt : record.model_attempts) {
                if (attempt.role != "fallback" || attempt.state != "pending") continue;
                const rt::TimePoint candidate = start + std::chrono::milliseconds(attempt.started_after_ms + 3000);
                if (!extended || candidate > *extended) extended = candidate;
            }
        }
        if (extended && *extended > due) {
            due = *extended;
            continue;
        }
        work.cancel();
        if (run) run->update([](Diagnostics& record) { diagnostics::mark_timed_out(record); });
        co_return base::fail(api::ApiError::make(api::ErrorCode::provider_timeout, std::string(timed_out_message), true));
    }
}

Pipeline model_pipeline(Models models, ProcessingAttempt attempt, std::optional<HeadStart> head_start) {
    Pipeline pipeline;
    auto shared_attempt = std::make_shared<const ProcessingAttempt>(std::move(attempt));
    auto head = std::make_shared<std::optional<HeadStart>>(std::move(head_start));
    pipeline.run_models = [models, shared_attempt, head](ModelRequest request,
                                                          diagnostics::Handle record) -> rt::Task<api::Result<std::string>> {
        std::optional<HeadStart> first = std::exchange(*head, std::nullopt);
        co_return co_await run_models(models, std::move(request), shared_attempt->profile, std::move(record),
                                      std::move(first));
    };
    pipeline.polish_chunks = [models, shared_attempt, head](std::vector<Spans> chunks,
                                                            diagnostics::Handle record) -> rt::Task<api::Result<std::string>> {
        std::optional<HeadStart> first = std::exchange(*head, std::nullopt);
        co_return co_await split::polish_chunks(models, std::move(chunks), *shared_attempt, std::move(first),
                                                std::move(record));
    };
    return pipeline;
}

rt::Task<api::Result<std::shared_ptr<provider::TextModelClient>>> shared_client() {
    // Never destroyed: what it holds waits with executors that are gone at exit.
    static auto* cell = new rt::OnceCell<std::shared_ptr<provider::TextModelClient>>();
    auto init = []() -> rt::Task<api::Result<std::shared_ptr<provider::TextModelClient>>> {
        auto runtime = co_await jobs::runtime::shared();
        if (!runtime) co_return base::fail(std::move(runtime.error()));
        auto provider = co_await provider::CleanupProvider::create(co_await asio::this_coro::executor);
        std::shared_ptr<provider::TextModelClient> client = provider->attach_handle((*runtime)->work);
        co_return client;
    };
    auto client = co_await cell->get_or_try_init(std::move(init));
    if (!client) co_return base::fail(std::move(client.error()));
    co_return **client;
}

std::function<rt::Task<api::Result<std::string>>(store::RunInput)> run_pipeline(ClientSource source) {
    return [source = std::move(source)](store::RunInput input) -> rt::Task<api::Result<std::string>> {
        auto client = co_await source();
        if (!client) co_return base::fail(std::move(client.error()));
        Models models;
        models.send = client_request(*client);
        models.latency = (*client)->latency_table();
        // The run and its children share one strand: its races and cancellations stay on it.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        auto work = [](Models models, store::RunInput input) -> rt::Task<api::Result<std::string>> {
            if (input.store) {
                co_return co_await drafts::choose_draft(*input.store, input.trace_key, input.attempt,
                                                             input.vocabulary, models, input.diagnostics);
            }
            Pipeline pipeline = model_pipeline(models, input.attempt, std::nullopt);
            co_return co_await build_request(pipeline, input.attempt, input.vocabulary, input.diagnostics);
        };
        co_return co_await asio::co_spawn(strand, work(std::move(models), std::move(input)), asio::use_awaitable);
    };
}

ModelSource client_models(ClientSource source) {
    ModelSource out;
    out.get = [source = std::move(source)]() -> rt::Task<api::Result<ModelAccess>> {
        auto client = co_await source();
        if (!client) co_return base::fail(std::move(client.error()));
        ModelAccess access;
        access.models.send = client_request(*client);
        access.models.latency = (*client)->latency_table();
        access.model_wait = [client = *client](ModelSelection selection) {
            return client->model_wait(std::move(selection));
        };
        co_return access;
    };
    return out;
}

rt::Task<api::Result<ModelAccess>> models_of(const store::ModeStore& store) {
    if (store.models && store.models->get) co_return co_await store.models->get();
    // Never destroyed, like the client it reaches.
    static const auto* process_wide = new ModelSource(client_models());
    co_return co_await process_wide->get();
}

rt::Task<api::Result<std::string>> bounded(const Models& models, std::chrono::milliseconds limit,
                                           rt::Task<api::Result<std::string>> work, api::ApiError late) {
    const rt::TimePoint now = models.clock->now();
    if (limit > rt::TimePoint::max() - now) co_return co_await std::move(work);
    rt::Event wake;
    auto running = co_await rt::start_child(std::move(work), wake);
    auto timer = co_await rt::start_child(rt::alarm(models.clock, now + limit), wake);
    // The work is examined first: a tie goes to it.
    if (co_await rt::race(running, timer, wake, rt::Ties()) == 0) co_return running.take();
    running.cancel();
    co_return base::fail(std::move(late));
}

}  // namespace cleanup::modes::processing
