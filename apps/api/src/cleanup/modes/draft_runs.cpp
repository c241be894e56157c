#include "cleanup/modes/draft_runs.h"

#include "cleanup/modes/captured.h"
#include "lib/words.h"
#include "runtime/spawn.h"
#include "vocabulary/processing.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace cleanup::modes::drafts {
namespace {

bool is_mark(char c) { return c == '.' || c == '!' || c == '?'; }

// Bytes left once Unicode white space is cut from both ends.
std::size_t trimmed_size(std::string_view text) {
    std::size_t at = 0, first = text.size(), end = 0;
    while (at < text.size()) {
        const std::size_t here = at;
        if (!lib::words::is_white_space(lib::words::next_code_point(text, at))) {
            if (first == text.size()) first = here;
            end = at;
        }
    }
    return first < end ? end - first : 0;
}

std::size_t shared_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

bool eligible_profile(const ModeProfile& profile) {
    return profile.kind == ModeKind::super && profile.process_while_speaking;
}

api::ApiError draft_error(std::string_view message) {
    return api::ApiError::make(api::ErrorCode::invalid_request, std::string(message), false);
}

rt::Task<api::Result<std::string>> owned_build(processing::Pipeline pipeline, ProcessingAttempt attempt,
                                               vocabulary::Vocabulary vocabulary, diagnostics::Handle record) {
    co_return co_await processing::build_request(pipeline, attempt, vocabulary, std::move(record));
}

// The draft's closing mark check: its text, trailing white space cut, ends with `mark` after a
// character that is no sentence end of its own.
bool output_ends_with(std::string_view text, char mark) {
    std::vector<char32_t> points = lib::words::decode(text);
    while (!points.empty() && lib::words::is_white_space(points.back())) points.pop_back();
    if (points.size() < 2 || points.back() != static_cast<char32_t>(mark)) return false;
    const char32_t before = points[points.size() - 2];
    return before != U'.' && before != U'!' && before != U'?' && before != U'\u2026';
}

}  // namespace

std::shared_ptr<DraftTable> make_draft_table() { return std::make_shared<DraftTable>(); }

DraftTask& DraftTask::operator=(DraftTask&& other) noexcept {
    if (this != &other) {
        abort();
        strand_ = std::move(other.strand_);
        child_ = std::move(other.child_);
    }
    return *this;
}

void DraftTask::abort() noexcept {
    if (!child_.running()) return;
    // The cancellation is emitted on the task's own strand, never beside its running steps.
    try {
        asio::post(strand_, [child = std::move(child_)]() mutable { child.cancel(); });
    } catch (...) {
    }
}

std::chrono::milliseconds draft_deadline(const ModeProfile& profile, provider::LatencyTable& latency) {
    return processing::planned_run_budget(profile, latency);
}

rt::Task<void> register_draft(store::ModeStore& store, base::Uuid recording_id, const ModeProfile& profile) {
    if (!eligible_profile(profile)) co_return;
    DraftTable& table = *store.drafts;
    // Dropped entries go after the lock, so no draft is aborted inside it.
    std::vector<DraftEntry> dropped;
    auto guard = co_await table.mutex.lock();
    const rt::TimePoint now = table.clock->now();
    for (auto it = table.entries.begin(); it != table.entries.end();) {
        if (now - it->second.created_at >= entry_lifetime) {
            dropped.push_back(std::move(it->second));
            it = table.entries.erase(it);
        } else {
            ++it;
        }
    }
    if (table.entries.contains(recording_id)) co_return;
    if (table.entries.size() >= table_capacity) {
        auto earliest = std::min_element(table.entries.begin(), table.entries.end(), [](const auto& a, const auto& b) {
            return a.second.created_at < b.second.created_at;
        });
        dropped.push_back(std::move(earliest->second));
        table.entries.erase(earliest);
    }
    DraftEntry fresh;
    fresh.created_at = now;
    table.entries.emplace(recording_id, std::move(fresh));
    guard.unlock();
}

rt::Task<void> record_draft_request(store::ModeStore& store, DraftEntry& entry, base::Uuid recording_id,
                                    const processing::ModelAccess& access, bool worth) {
    if (!entry.pending || entry.run) co_return;
    DraftTable& table = *store.drafts;
    if (!worth) {
        table.trace->record_text_detail(recording_id, "mode_draft_skipped", "rarely_reused");
        co_return;
    }
    const ModeProfile& profile = entry.pending->profile;
    if (profile.text_model && access.model_wait) {
        const auto wait = co_await access.model_wait(*profile.text_model);
        if (wait) co_return;
    }
    entry.run_started = true;
    table.trace->count_detail(recording_id, "mode_draft_requests");
    table.trace->count_detail(recording_id, "mode_release_draft_requests");
    const auto deadline = draft_deadline(profile, *access.models.latency);
    ProcessingAttempt copy = *entry.pending;
    copy.profile.fallback_model.reset();
    auto [publish, outcome] = rt::Watch<DraftOutcome>::channel();
    // The draft and its children share one strand: its races and cancellations stay on it.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    DraftRun run;
    run.key = entry.pending_key;
    run.input = entry.pending->raw_text;
    run.started_at = table.clock->now();
    run.outcome = std::move(outcome);
    rt::Child<bool> task(strand, draft_task(std::move(copy), entry.vocabulary, access.models, deadline, std::move(publish)),
                         rt::Event());
    run.task = DraftTask(strand, std::move(task));
    entry.run = std::move(run);
}

rt::Task<void> update_live_draft(store::ModeStore& store, base::Uuid recording_id, ProcessingAttempt request,
                                 vocabulary::Vocabulary vocabulary) {
    const ModeProfile& profile = request.profile;
    if (!eligible_profile(profile)) co_return;
    if (!profile.text_model || profile.text_model->provider == providers::ProviderId::local) co_return;
    if (trimmed_size(request.raw_text) < min_trimmed_bytes || request.raw_text.size() > max_live_bytes) co_return;
    auto key = draft_key_for(request, vocabulary);
    if (!key || key->size() > max_key_bytes) co_return;
    DraftTable& table = *store.drafts;
    const bool worth = drafts_worth_starting(table.history);
    auto access = co_await processing::models_of(store);

    std::optional<ProcessingAttempt> replaced;
    auto guard = co_await table.mutex.lock();
    auto found = table.entries.find(recording_id);
    if (found == table.entries.end() || found->second.run_started) co_return;
    DraftEntry& entry = found->second;
    replaced = std::exchange(entry.pending, std::move(request));
    entry.pending_key = std::move(*key);
    entry.vocabulary = std::move(vocabulary);
    if (entry.released && entry.release_requested && access) {
        co_await record_draft_request(store, entry, recording_id, *access, worth);
    }
    guard.unlock();
}

rt::Task<void> offer_live_text(store::ModeStore& store, base::Uuid recording_id, std::string text,
                               vocabulary::Vocabulary vocabulary) {
    auto read = co_await captured::read_snapshot(store, recording_id);
    if (!read || !*read) co_return;
    CapturedMode snapshot = std::move(**read);
    if (snapshot.context_pending || snapshot.context_erased) co_return;
    if (!eligible_profile(snapshot.profile)) co_return;
    auto allowed = store::apply_context_policy(snapshot.profile, snapshot.context);
    if (!allowed) co_return;
    std::string input = text;
    if (store.neighbours.replacement_pass) {
        auto replaced = store.neighbours.replacement_pass(text, vocabulary);
        if (!replaced) co_return;
        input = std::move(*replaced);
    }
    std::vector<Mishearing> mishearings;
    if (store.neighbours.read_learning) {
        auto learned = co_await store.neighbours.read_learning(store.learning);
        if (learned) mishearings = std::move(*learned);
    }

    ProcessingAttempt request;
    request.id = base::Uuid::random_v4();
    request.request.operation_id = request.id;
    request.request.profile_id = snapshot.profile.id;
    request.request.profile_revision = snapshot.profile.revision;
    request.request.context = std::move(*allowed);
    request.profile = std::move(snapshot.profile);
    request.raw_text = std::move(text);
    request.input_text = std::move(input);
    request.prompt_version = current_prompt_version;
    request.state = AttemptPending{};
    request.glossary = vocabulary::collect_unique_strings(vocabulary.hints, mishearings);
    co_await update_live_draft(store, recording_id, std::move(request), std::move(vocabulary));
}

rt::Task<void> release_draft(std::shared_ptr<store::ModeStore> store, base::Uuid recording_id) {
    DraftTable& table = *store->drafts;
    bool start = false;
    {
        auto guard = co_await table.mutex.lock();
        auto found = table.entries.find(recording_id);
        if (found != table.entries.end() && !found->second.released) {
            found->second.released = true;
            start = true;
        }
    }
    if (start) rt::spawn(co_await asio::this_coro::executor, start_draft(std::move(store), recording_id), "draft start");
}

rt::Task<void> start_draft(std::shared_ptr<store::ModeStore> store, base::Uuid recording_id) {
    DraftTable& table = *store->drafts;
    co_await table.clock->sleep_until(table.clock->now() + release_pause);
    const bool worth = drafts_worth_starting(table.history);
    auto access = co_await processing::models_of(*store);
    auto guard = co_await table.mutex.lock();
    auto found = table.entries.find(recording_id);
    if (found == table.entries.end() || !found->second.released || found->second.run_started) co_return;
    found->second.release_requested = true;
    if (access) co_await record_draft_request(*store, found->second, recording_id, *access, worth);
    guard.unlock();
}

rt::Task<api::Result<std::string>> run_draft(ProcessingAttempt request, vocabulary::Vocabulary vocabulary,
                                             processing::Models models, std::chrono::milliseconds deadline,
                                             diagnostics::Handle record) {
    processing::Pipeline pipeline = processing::model_pipeline(models, request, std::nullopt);
    co_return co_await processing::bounded(
        models, deadline, owned_build(std::move(pipeline), std::move(request), std::move(vocabulary), std::move(record)),
        draft_error(timed_out_message));
}

rt::Task<bool> draft_task(ProcessingAttempt request, vocabulary::Vocabulary vocabulary, processing::Models models,
                          std::chrono::milliseconds deadline, rt::Watch<DraftOutcome>::Sender publish) {
    std::function<rt::Task<api::Result<std::string>>(diagnostics::Handle)> work =
        [&](diagnostics::Handle cell) { return run_draft(request, vocabulary, models, deadline, std::move(cell)); };
    auto finished = co_await diagnostics::finish_record<api::Result<std::string>>(std::move(work));
    publish.send(DraftOutcome{std::move(finished.first), std::move(finished.second)});
    co_return true;
}

bool evaluate_draft(const DraftRun& run, const ProcessingAttempt& final_attempt,
                    const vocabulary::Vocabulary& vocabulary) {
    const std::string_view draft = run.input;
    const std::string_view final_text = final_attempt.raw_text;
    const auto key = draft_key(final_attempt, vocabulary, draft);
    if (!key || *key != run.key) return false;
    if (final_text.size() != draft.size() + 1 || final_text.substr(0, draft.size()) != draft) return false;
    const char mark = final_text.back();
    if (!is_mark(mark)) return false;

    const std::vector<char32_t> points = lib::words::decode(draft);
    if (points.empty()) return false;
    const char32_t last = points.back();
    const bool ascii_letter = (last >= U'a' && last <= U'z') || (last >= U'A' && last <= U'Z');
    if (!ascii_letter && !(last >= U'\u00AA' && lib::words::is_alphabetic(last))) return false;
    for (auto it = points.rbegin(); it != points.rend() && !lib::words::is_white_space(*it); ++it) {
        if (*it == U'.' || *it == U'@' || *it == U'/' || *it == U'\\' || *it == U':') return false;
    }

    const auto draft_pieces = vocabulary::processing::apply(draft, vocabulary);
    const auto final_pieces = vocabulary::processing::apply(final_text, vocabulary);
    if (!draft_pieces || !final_pieces) return false;
    const auto& d = draft_pieces->pieces;
    const auto& f = final_pieces->pieces;
    using Kind = vocabulary::processing::TextPiece::Kind;
    if (d.empty() || d.size() != f.size()) return false;
    if (d.back().kind != Kind::editable || f.back().kind != Kind::editable) return false;
    if (!std::equal(d.begin(), d.end() - 1, f.begin())) return false;
    if (f.back().text != d.back().text + mark) return false;

    const auto outcome = run.outcome.peek();
    if (!outcome || !outcome->result) return false;
    return output_ends_with(*outcome->result, mark);
}

rt::Task<DraftOutcome> await_draft(std::shared_ptr<DraftRun> run, base::Uuid recording_id, MatchKind kind,
                                   diagnostics::Handle final_run, latency::TraceTable& trace) {
    std::optional<DraftOutcome> published = co_await run->outcome.wait();
    run.reset();
    if (!published) {
        trace.record_text_detail(recording_id, "mode_draft_miss", "interrupted");
        co_return DraftOutcome{base::fail(draft_error(stopped_message)), Diagnostics{}};
    }
    if (published->result) {
        diagnostics::mark_draft_reused(final_run);
        trace.record_text_detail(recording_id, "mode_draft_reuse_match",
                                 kind == MatchKind::exact ? "exact" : "sentence_ending");
        trace.mark(recording_id, "mode_draft_reused");
    } else {
        trace.record_text_detail(recording_id, "mode_draft_failed", "chosen_model");
    }
    co_return std::move(*published);
}

rt::Task<std::optional<processing::HeadStart>> draft_decision(store::ModeStore& store, base::Uuid recording_id,
                                                              const ProcessingAttempt& final_attempt,
                                                              const vocabulary::Vocabulary& vocabulary,
                                                              diagnostics::Handle final_run) {
    DraftTable& table = *store.drafts;
    latency::TraceTable& trace = *table.trace;
    std::optional<DraftEntry> entry;
    {
        auto guard = co_await table.mutex.lock();
        auto found = table.entries.find(recording_id);
        if (found != table.entries.end()) {
            entry.emplace(std::move(found->second));
            table.entries.erase(found);
        }
    }
    if (entry) {
        std::optional<bool> matched;
        if (entry->run) {
            matched = draft_matches(entry->run->key, entry->run->input, final_attempt, vocabulary);
        } else if (entry->pending && entry->released) {
            matched = draft_matches(entry->pending_key, entry->pending->raw_text, final_attempt, vocabulary);
        }
        if (matched) record_reuse(table.history, *matched);
        entry->pending.reset();
    }
    if (!entry || !entry->run) {
        trace.record_text_detail(recording_id, "mode_draft_miss",
                                 final_attempt.profile.process_while_speaking ? "no_candidate" : "disabled");
        co_return std::nullopt;
    }
    auto run = std::make_shared<DraftRun>(std::move(*entry->run));
    entry.reset();
    const std::string_view final_text = final_attempt.raw_text;
    trace.record_number_detail(recording_id, "mode_draft_age_ms", diagnostics::whole_ms(table.clock->now() - run->started_at));
    trace.record_number_detail(recording_id, "mode_draft_input_bytes", run->input.size());
    trace.record_number_detail(recording_id, "mode_final_input_bytes", final_text.size());
    const auto final_key = draft_key_for(final_attempt, vocabulary);
    if (!final_key) co_return std::nullopt;

    MatchKind kind = MatchKind::exact;
    if (*final_key == run->key) {
        kind = MatchKind::exact;
    } else if (evaluate_draft(*run, final_attempt, vocabulary)) {
        kind = MatchKind::sentence_ending;
    } else {
        trace.record_text_detail(recording_id, "mode_draft_miss",
                                 run->input == final_text ? "settings_changed" : "input_changed");
        trace.record_number_detail(recording_id, "mode_draft_shared_prefix_bytes", shared_prefix(run->input, final_text));
        co_return std::nullopt;
    }
    processing::HeadStart head;
    head.started = run->started_at;
    head.outcome = [run, recording_id, kind, final_run, &trace]() {
        return await_draft(run, recording_id, kind, final_run, trace);
    };
    co_return head;
}

rt::Task<api::Result<std::string>> choose_draft(store::ModeStore& store, base::Uuid recording_id,
                                                ProcessingAttempt final_attempt, vocabulary::Vocabulary vocabulary,
                                                processing::Models models, diagnostics::Handle final_run) {
    auto head = co_await draft_decision(store, recording_id, final_attempt, vocabulary, final_run);
    processing::Pipeline pipeline = processing::model_pipeline(std::move(models), final_attempt, std::move(head));
    co_return co_await processing::build_request(pipeline, final_attempt, vocabulary, std::move(final_run));
}

rt::Task<void> discard_draft(store::ModeStore& store, base::Uuid recording_id) {
    DraftTable& table = *store.drafts;
    std::optional<DraftEntry> dropped;
    {
        auto guard = co_await table.mutex.lock();
        auto found = table.entries.find(recording_id);
        if (found == table.entries.end()) co_return;
        dropped.emplace(std::move(found->second));
        table.entries.erase(found);
    }
}

rt::Task<void> clear_drafts(store::ModeStore& store) {
    DraftTable& table = *store.drafts;
    std::map<base::Uuid, DraftEntry> dropped;
    {
        auto guard = co_await table.mutex.lock();
        dropped.swap(table.entries);
    }
}

}  // namespace cleanup::modes::drafts
