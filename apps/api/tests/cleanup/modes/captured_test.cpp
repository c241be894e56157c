// Mode snapshots on a scratch modes folder: reading, binding and settling their context, waiting
// for it on a hand-driven clock, processing a job once with its snapshot, the live outcome and the
// text a delivery types.
#include "cleanup/modes/captured.h"
#include "cleanup/modes/processing.h"
#include "cleanup/modes/retention.h"
#include "cleanup/modes/draft_runs.h"
#include "echo_client.h"
#include "mode_support.h"

#include "base/digest.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace modes_test {
namespace {

namespace captured = cleanup::modes::captured;
using cleanup::modes::AttemptFailed;
using cleanup::modes::AttemptPending;
using cleanup::modes::AttemptSucceeded;
using cleanup::modes::CapturedMode;
using cleanup::modes::ContextSnapshot;
using platform::testing::file_content;
using namespace std::chrono_literals;

const std::string snapshot_message = "Mode snapshot storage is unavailable. Saved audio and transcripts are retained.";
const std::string unavailable_message =
    "Original context is unavailable. Process the saved transcript with fresh context, or start a new dictation.";

ContextSnapshot context_of(std::string application, std::string selected, std::string clipboard) {
    return ContextSnapshot{std::move(application), std::move(selected), std::move(clipboard)};
}

ModeProfile with_context(ModeProfile profile) {
    profile.context.application = true;
    profile.context.selected_text = true;
    profile.context.clipboard = true;
    return profile;
}

// ---- the record -------------------------------------------------------------------------------

TEST(CapturedModeRecord, reads_as_the_snapshot_file_rules_say) {
    const std::string id = "00112233-4455-6677-8899-aabbccddeeff";
    const std::string profile = json_records::to_compact(profile_of(ModeKind::super));
    struct Case {
        std::string name;
        std::string text;
        bool valid;
        bool erased = false;
        bool pending = false;
        std::string clipboard;
    };
    const Case cases[] = {
        {"flags missing", R"({"recording_id":")" + id + R"(","profile":)" + profile + R"(,"context":{"application":"a","selected_text":"s","clipboard":"c"}})", true, false, false, "c"},
        {"flags given", R"({"recording_id":")" + id + R"(","profile":)" + profile + R"(,"context":{},"context_erased":true,"context_pending":false})", true, true, false, ""},
        {"extra top-level key", R"({"recording_id":")" + id + R"(","profile":)" + profile + R"(,"context":{"clipboard":"c"},"later":1})", true, false, false, "c"},
        {"no clipboard", R"({"recording_id":")" + id + R"(","profile":)" + profile + R"(,"context":{"application":"a"},"context_pending":true})", true, false, true, ""},
        {"extra key in context", R"({"recording_id":")" + id + R"(","profile":)" + profile + R"(,"context":{"title":"a"}})", false},
        {"no context", R"({"recording_id":")" + id + R"(","profile":)" + profile + R"(})", false},
        {"no profile", R"({"recording_id":")" + id + R"(","context":{}})", false},
        {"repeated key", R"({"recording_id":")" + id + R"(","recording_id":")" + id + R"(","profile":)" + profile + R"(,"context":{}})", false},
        {"capital id", R"({"recording_id":"00112233-4455-6677-8899-AABBCCDDEEFF","profile":)" + profile + R"(,"context":{}})", true},
    };
    for (const auto& c : cases) {
        auto read = json_records::read_bytes<CapturedMode>(c.text);
        ASSERT_EQ(read.has_value(), c.valid) << c.name;
        if (!read) continue;
        EXPECT_EQ(read->recording_id.to_string(), id) << c.name;
        EXPECT_EQ(read->context_erased, c.erased) << c.name;
        EXPECT_EQ(read->context_pending, c.pending) << c.name;
        EXPECT_EQ(read->context.clipboard, c.clipboard) << c.name;
    }
    // Written in the declared order, both flags always present.
    CapturedMode written{*base::uuid_from_text(id), profile_of(ModeKind::regular), {}, false, false};
    const auto text = json_records::to_compact(written);
    EXPECT_EQ(text.rfind(R"({"recording_id":")" + id + R"(","profile":{)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("context":{"application":"","selected_text":"","clipboard":""},"context_erased":false,"context_pending":false})"), std::string::npos) << text;
}

TEST(RequestDigest, hashes_the_compact_request_with_its_escapes) {
    ProcessRequest request;
    request.operation_id = *base::uuid_from_text("00112233-4455-6677-8899-AABBCCDDEEFF");
    request.profile_id = "super";
    request.profile_revision = 7;
    request.context = context_of("Ed\"it\tor", std::string("a\x01" "b"), "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D / caf\xC3\xA9\x7F");
    const std::string expected_text =
        R"({"operation_id":"00112233-4455-6677-8899-aabbccddeeff","profile_id":"super","profile_revision":7,)"
        R"("context":{"application":"Ed\"it\tor","selected_text":"a\u0001b","clipboard":")"
        "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D / caf\xC3\xA9\x7F\"}}";
    EXPECT_EQ(json_records::to_compact(request), expected_text);
    EXPECT_EQ(*captured::request_digest(request), "a0f69e0a3d7f220e71954e2f09982e9a1ca8933c0edb5634d6ebf799cc2d759c");

    auto changed = request;
    changed.context.clipboard.back() = '~';
    EXPECT_NE(*captured::request_digest(changed), *captured::request_digest(request));
}

TEST(SealRequest, seals_every_final_record_and_keeps_an_earlier_digest) {
    ProcessingAttempt attempt;
    attempt.request = request_for(profile_of(ModeKind::command), Uuid::random_v4(), "picked", "clip");
    const auto digest = *captured::request_digest(attempt.request);

    attempt.state = AttemptPending{};
    ASSERT_TRUE(captured::seal_request(attempt));
    EXPECT_FALSE(attempt.request_digest);
    EXPECT_EQ(attempt.request.context.clipboard, "clip");

    // A failed record's texts are never read again: they go as well.
    attempt.state = AttemptFailed{api::ApiError::make(api::ErrorCode::provider_failed, "no", true)};
    ASSERT_TRUE(captured::seal_request(attempt));
    EXPECT_EQ(attempt.request_digest, digest);
    EXPECT_EQ(attempt.request.context, ContextSnapshot{});

    attempt.request.context.selected_text = "again";
    attempt.request_digest = "kept";
    attempt.state = AttemptSucceeded{"done"};
    ASSERT_TRUE(captured::seal_request(attempt));
    EXPECT_EQ(attempt.request_digest, "kept");
    EXPECT_EQ(attempt.request.context, ContextSnapshot{});
}

// ---- snapshots on disk ------------------------------------------------------------------------

class Snapshots : public ModeFixture {
protected:
    std::atomic<int> prewarmed{0};

    void SetUp() override {
        modes->neighbours.prewarm = [this](const providers::ModelSelection&) { ++prewarmed; };
    }

    // Read once no task is left running.
    std::size_t drafts() const { return modes->drafts->entries.size(); }

    fs::path path_of(const Uuid& recording) const { return captured::snapshot_path(*modes, recording); }

    std::optional<CapturedMode> on_disk(const Uuid& recording) const {
        if (!fs::exists(path_of(recording))) return std::nullopt;
        auto read = json_records::read_bytes<CapturedMode>(file_content(path_of(recording)));
        EXPECT_TRUE(read.has_value());
        return read ? std::optional<CapturedMode>(*read) : std::nullopt;
    }

    api::Result<CapturedMode> attach(const Uuid& recording, ModeProfile profile, ContextSnapshot context = {},
                                     bool pending = false) {
        return run(captured::attach_mode(*modes, recording, std::move(profile), std::move(context), pending));
    }
    api::Result<bool> complete(const Uuid& recording, std::optional<ContextSnapshot> context) {
        return run(captured::complete_context(*modes, recording, std::move(context)));
    }
    void write_snapshot_file(const CapturedMode& snapshot) {
        fs::create_directories(path_of(snapshot.recording_id).parent_path());
        platform::testing::put_file(path_of(snapshot.recording_id), json_records::to_compact(snapshot));
    }
};

TEST_F(Snapshots, a_recording_without_a_snapshot_reads_as_none) {
    auto read = run(captured::read_snapshot(*modes, Uuid::random_v4()));
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(fs::exists(modes->root / "captures"));
}

TEST_F(Snapshots, a_bad_snapshot_is_set_aside_once_and_reads_as_none) {
    const auto empty = Uuid::random_v4();
    const auto folder = Uuid::random_v4();
    fs::create_directories(path_of(empty).parent_path());
    platform::testing::put_file(path_of(empty), "");
    fs::create_directories(path_of(folder));
    for (const auto& id : {empty, folder}) {
        auto read = run(captured::read_snapshot(*modes, id));
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_FALSE(read->has_value());
        EXPECT_FALSE(fs::exists(path_of(id)));
        EXPECT_TRUE(fs::exists(path_of(id).string() + ".corrupt"));
    }
    EXPECT_EQ(logged.size(), 2u);
    // Once aside, the recording binds again.
    EXPECT_TRUE(attach(empty, profile_of(ModeKind::regular)).has_value());
    EXPECT_EQ(logged.size(), 2u);
}

TEST_F(Snapshots, binding_and_settling_move_through_the_three_states) {
    const auto super = with_model(with_context(profile_of(ModeKind::super)));
    auto command = with_model(profile_of(ModeKind::command));
    command.context.clipboard = true;
    const auto big = std::string(65'537, 'x');
    struct Case {
        std::string name;
        ModeProfile profile;
        std::optional<ContextSnapshot> given;  // none: attached pending and settled with nothing
        bool attach_pending;
        std::optional<ContextSnapshot> settle_with;
        bool settled_result;
        bool erased;
        ContextSnapshot context;
    };
    const Case cases[] = {
        {"captured at attach", super, context_of("Editor", "sel", "clip"), false, std::nullopt, false, false,
         context_of("Editor", "sel", "clip")},
        {"pending, then captured", super, std::nullopt, true, context_of("Editor", "", "clip"), true, false,
         context_of("Editor", "", "clip")},
        {"pending, then nothing", super, std::nullopt, true, std::nullopt, true, true, {}},
        {"pending, then too large", super, std::nullopt, true, context_of(big, "", ""), true, true, {}},
        {"pending command, blank selection", command, std::nullopt, true, context_of("", " \t", "clip"), true, true, {}},
        {"pending command, a selection", command, std::nullopt, true, context_of("Editor", "words", "clip"), true, false,
         context_of("", "words", "clip")},
        {"regular keeps no text", profile_of(ModeKind::regular), std::nullopt, true, context_of("Editor", "s", "c"), true,
         false, {}},
    };
    for (const auto& c : cases) {
        const auto recording = Uuid::random_v4();
        auto attached = attach(recording, c.profile, c.given.value_or(ContextSnapshot{}), c.attach_pending);
        ASSERT_TRUE(attached.has_value()) << c.name << ": " << attached.error().message;
        EXPECT_EQ(attached->context_pending, c.attach_pending) << c.name;
        auto settled = complete(recording, c.settle_with);
        ASSERT_TRUE(settled.has_value()) << c.name;
        EXPECT_EQ(*settled, c.settled_result) << c.name;
        auto stored = on_disk(recording);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_FALSE(stored->context_pending) << c.name;
        EXPECT_EQ(stored->context_erased, c.erased) << c.name;
        EXPECT_EQ(stored->context, c.context) << c.name;
        // Settled once: a later settler changes nothing, byte for byte.
        const auto bytes = file_content(path_of(recording));
        EXPECT_FALSE(*complete(recording, context_of("Other", "other", "other"))) << c.name;
        EXPECT_EQ(file_content(path_of(recording)), bytes) << c.name;
    }
}

TEST_F(Snapshots, a_repeated_binding_answers_the_stored_one_and_another_is_refused) {
    const auto recording = Uuid::random_v4();
    auto super = with_model(profile_of(ModeKind::super));
    super.fallback_model = providers::ModelSelection{providers::ProviderId::gemini, "gemini-test"};
    ASSERT_TRUE(attach(recording, super).has_value());
    EXPECT_EQ(prewarmed.load(), 2);
    EXPECT_EQ(drafts(), 1u);
    EXPECT_TRUE(modes->drafts->entries.contains(recording));
    const auto before = fs::last_write_time(path_of(recording));

    auto again = attach(recording, super);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->profile, super);
    EXPECT_EQ(fs::last_write_time(path_of(recording)), before);
    EXPECT_EQ(prewarmed.load(), 2);
    EXPECT_EQ(drafts(), 1u);

    auto bumped = super;
    bumped.revision += 1;
    for (auto refused : {attach(recording, bumped), attach(recording, super, {}, true)}) {
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, api::ErrorCode::invalid_request);
        EXPECT_EQ(refused.error().message, "This recording already has a different mode snapshot.");
    }

    // Regular warms nothing and registers no draft; Super without drafts only warms.
    ASSERT_TRUE(attach(Uuid::random_v4(), profile_of(ModeKind::regular)).has_value());
    auto quiet = super;
    quiet.process_while_speaking = false;
    ASSERT_TRUE(attach(Uuid::random_v4(), quiet).has_value());
    EXPECT_EQ(prewarmed.load(), 4);
    EXPECT_EQ(drafts(), 1u);

    // A Command binding without a selection is the policy's refusal; nothing is written.
    const auto command_recording = Uuid::random_v4();
    auto command = attach(command_recording, with_model(profile_of(ModeKind::command)));
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().message, "Command mode needs explicitly selected target text.");
    EXPECT_FALSE(fs::exists(path_of(command_recording)));
}

TEST_F(Snapshots, removing_a_snapshot_discards_its_recordings_draft) {
    const auto kept = Uuid::random_v4();
    const auto removed = Uuid::random_v4();
    const auto super = with_model(profile_of(ModeKind::super));
    ASSERT_TRUE(attach(kept, super).has_value());
    ASSERT_TRUE(attach(removed, super).has_value());
    ASSERT_EQ(drafts(), 2u);
    ASSERT_TRUE(run(cleanup::modes::retention::remove_captured(*modes, std::vector<Uuid>{removed})).has_value());
    EXPECT_FALSE(fs::exists(path_of(removed)));
    EXPECT_FALSE(modes->drafts->entries.contains(removed));
    EXPECT_TRUE(modes->drafts->entries.contains(kept));
}

// A bound Super snapshot, its live text offered while speaking, the release and the final run of
// its saved job: the draft is the only model request.
TEST_F(Snapshots, a_live_text_offered_to_a_bound_recording_is_drafted_and_reused_by_its_final_run) {
    namespace processing = cleanup::modes::processing;
    namespace drafts = cleanup::modes::drafts;
    auto client = std::make_shared<modes_echo::EchoClient>();
    processing::ClientSource source = [client]() -> rt::Task<api::Result<std::shared_ptr<cleanup::provider::TextModelClient>>> {
        co_return std::shared_ptr<cleanup::provider::TextModelClient>(client);
    };
    modes->pipeline = processing::run_pipeline(source);
    modes->models = std::make_shared<processing::ModelSource>(processing::client_models(source));

    auto job = succeeded_job("see you tomorrow", {"Tamsin"});
    jobs->put(job);
    const Uuid recording = job.request.recording_id;
    const auto super = with_context(with_model(profile_of(ModeKind::super)));
    ASSERT_TRUE(attach(recording, super, context_of("Editor", "", "")).has_value());
    ASSERT_TRUE(modes->drafts->entries.contains(recording));

    // While the capture runs the offer is only kept; a recording whose context is still pending
    // keeps none.
    const Uuid waiting = Uuid::random_v4();
    ASSERT_TRUE(attach(waiting, super, {}, true).has_value());
    run(drafts::offer_live_text(*modes, waiting, "see you tomorrow", job.request.options.vocabulary));
    EXPECT_FALSE(modes->drafts->entries.at(waiting).pending.has_value());
    run(drafts::offer_live_text(*modes, recording, "see you tomorrow", job.request.options.vocabulary));
    EXPECT_TRUE(modes->drafts->entries.at(recording).pending.has_value());
    EXPECT_EQ(client->asked.load(), 0);

    run(drafts::release_draft(modes, recording));
    for (int i = 0; i < 500 && client->asked.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client->asked.load(), 1);

    auto started = run(captured::process_with_snapshot(modes, job.id));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    ASSERT_TRUE(started->has_value());
    ASSERT_TRUE(settled());
    const auto record = stored(job.id, job.id);
    const auto* done = std::get_if<AttemptSucceeded>(&record.state);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text, "See you tomorrow.");
    EXPECT_TRUE(record.diagnostics.reused_draft);
    EXPECT_EQ(client->asked.load(), 1);
    EXPECT_FALSE(modes->drafts->entries.contains(recording));
}

TEST_F(Snapshots, settling_a_recording_without_a_snapshot_creates_nothing) {
    auto settled = complete(Uuid::random_v4(), context_of("a", "b", "c"));
    ASSERT_TRUE(settled.has_value());
    EXPECT_FALSE(*settled);
    EXPECT_FALSE(fs::exists(modes->root / "captures"));
}

// ---- waiting on a hand-driven clock -------------------------------------------------------------

class Waiting : public Snapshots {
protected:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();

    void SetUp() override {
        Snapshots::SetUp();
        modes->steady = clock;
    }

    std::future<api::Result<std::optional<CapturedMode>>> start_wait(Uuid recording) {
        return asio::co_spawn(runtime.executor(), captured::wait_for_context(*modes, recording), asio::use_future);
    }
};

// Counts sleepers so the test knows the wait is in place before it acts.
class CountingClock final : public rt::Clock {
public:
    explicit CountingClock(std::shared_ptr<rt::ManualClock> inner) : inner_(std::move(inner)) {}
    rt::TimePoint now() override { return inner_->now(); }
    rt::Task<void> sleep_until(rt::TimePoint due) override {
        ++sleepers;
        co_await inner_->sleep_until(due);
    }
    std::atomic<int> sleepers{0};

private:
    std::shared_ptr<rt::ManualClock> inner_;
};

TEST_F(Waiting, a_context_settled_after_one_second_ends_the_wait) {
    auto counting = std::make_shared<CountingClock>(clock);
    modes->steady = counting;
    const auto recording = Uuid::random_v4();
    ASSERT_TRUE(attach(recording, with_context(with_model(profile_of(ModeKind::super))), {}, true).has_value());
    auto waiting = start_wait(recording);
    for (int i = 0; i < 2000 && counting->sleepers.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(counting->sleepers.load(), 1);
    clock->advance(1s);
    ASSERT_TRUE(*complete(recording, context_of("Editor", "sel", "clip")));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_FALSE((*result)->context_erased);
    EXPECT_EQ((*result)->context, context_of("Editor", "sel", "clip"));
}

TEST_F(Waiting, a_context_that_never_comes_is_erased_at_five_seconds) {
    auto counting = std::make_shared<CountingClock>(clock);
    modes->steady = counting;
    const auto recording = Uuid::random_v4();
    ASSERT_TRUE(attach(recording, with_model(profile_of(ModeKind::super)), {}, true).has_value());
    auto waiting = start_wait(recording);
    for (int i = 0; i < 2000 && counting->sleepers.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(counting->sleepers.load(), 1);
    // A settling of another recording wakes the wait; it goes on with the same deadline.
    const auto other = Uuid::random_v4();
    ASSERT_TRUE(attach(other, with_model(profile_of(ModeKind::super)), {}, true).has_value());
    ASSERT_TRUE(*complete(other, std::nullopt));
    for (int i = 0; i < 2000 && counting->sleepers.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    clock->advance(4999ms);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    clock->advance(1ms);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE((*result)->context_erased);
    EXPECT_FALSE((*result)->context_pending);
    EXPECT_TRUE(on_disk(recording)->context_erased);
}

TEST_F(Waiting, a_file_claiming_both_flags_ends_the_wait_as_erased) {
    const auto recording = Uuid::random_v4();
    write_snapshot_file(CapturedMode{recording, profile_of(ModeKind::super), {}, true, true});
    auto waiting = start_wait(recording);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE((*result)->context_erased);
    EXPECT_FALSE((*result)->context_pending);
}

// ---- processing a job with its snapshot ----------------------------------------------------------

class Live : public Snapshots {
protected:
    std::atomic<int> runs{0};
    rt::Event release;
    std::string answer = "Rewritten.";

    void SetUp() override {
        Snapshots::SetUp();
        modes->pipeline = [this](store::RunInput) -> rt::Task<api::Result<std::string>> {
            ++runs;
            co_await release.wait();
            co_return answer;
        };
    }

    jobs::Job saved_job(std::string raw = "the spoken words") {
        auto job = succeeded_job(std::move(raw));
        jobs->put(job);
        return job;
    }

    api::Result<std::optional<ProcessingAttempt>> process(const Uuid& job) {
        return run(captured::process_with_snapshot(modes, job));
    }
};

TEST_F(Live, nothing_is_due_without_success_snapshot_or_with_canceled_retries) {
    auto queued = succeeded_job("x");
    queued.status = jobs::Queued{};
    jobs->put(queued);
    auto unbound = saved_job();
    auto canceled = saved_job();
    canceled.recovery = jobs::RecognitionRecovery{};
    canceled.recovery->canceled = true;
    jobs->put(canceled);
    ASSERT_TRUE(attach(canceled.request.recording_id, profile_of(ModeKind::regular)).has_value());
    for (const auto& id : {queued.id, unbound.id, canceled.id}) {
        auto processed = process(id);
        ASSERT_TRUE(processed.has_value()) << processed.error().message;
        EXPECT_FALSE(processed->has_value());
        EXPECT_FALSE(fs::exists(modes->job_dir(id)));
    }
    auto missing = process(Uuid::random_v4());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Transcription job was not found.");
}

TEST_F(Live, erased_context_records_the_outcome_each_kind_has_without_a_model) {
    struct Case {
        ModeKind kind;
        bool succeeds;
        bool original_used;
    };
    for (const auto& c : {Case{ModeKind::super, true, true}, Case{ModeKind::regular, true, false},
                          Case{ModeKind::command, false, false}}) {
        auto job = succeeded_job("teh words");
        job.request.options.vocabulary.corrections = {{"teh", "the"}};
        jobs->put(job);
        write_snapshot_file(CapturedMode{job.request.recording_id, with_model(profile_of(c.kind)), {}, true, false});
        auto processed = process(job.id);
        ASSERT_TRUE(processed.has_value() && processed->has_value()) << static_cast<int>(c.kind);
        const ProcessingAttempt& attempt = **processed;
        EXPECT_EQ(attempt.id, job.id);
        EXPECT_EQ(attempt.request.operation_id, job.id);
        EXPECT_EQ(attempt.request.context, ContextSnapshot{});
        EXPECT_EQ(attempt.raw_text, "teh words");
        EXPECT_EQ(attempt.input_text, "the words");
        EXPECT_EQ(attempt.prompt_version, 5u);
        EXPECT_EQ(attempt.diagnostics.original_used, c.original_used);
        ASSERT_TRUE(attempt.request_digest.has_value());
        EXPECT_EQ(attempt.request_digest->size(), 64u);
        if (c.succeeds) {
            EXPECT_EQ(std::get<AttemptSucceeded>(attempt.state).text, "the words");
        } else {
            const auto& error = std::get<AttemptFailed>(attempt.state).error;
            EXPECT_EQ(error.code, api::ErrorCode::invalid_request);
            EXPECT_FALSE(error.retryable);
            EXPECT_EQ(error.message, unavailable_message);
        }
        EXPECT_EQ(stored(job.id, job.id), attempt);
        EXPECT_EQ(runs.load(), 0);
        // Once recorded, a second call answers the record whatever the snapshot says now.
        write_snapshot_file(CapturedMode{job.request.recording_id, with_model(profile_of(ModeKind::super)),
                                         context_of("Editor", "", ""), false, false});
        EXPECT_EQ(**process(job.id), attempt);
    }
}

TEST_F(Live, a_captured_snapshot_runs_once_with_its_own_profile_and_context) {
    auto job = saved_job();
    auto profile = with_context(with_model(profile_of(ModeKind::super)));
    profile.id = "gone-from-settings";
    ASSERT_TRUE(attach(job.request.recording_id, profile, context_of("Editor", "sel", "clip")).has_value());

    // Two callers at once (the job runtime and a delivery): one run, one live attempt.
    auto first = asio::co_spawn(runtime.executor(), captured::process_with_snapshot(modes, job.id), asio::use_future);
    auto second = asio::co_spawn(runtime.executor(), captured::process_with_snapshot(modes, job.id), asio::use_future);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.has_value() && a->has_value()) << (a ? "" : a.error().message);
    ASSERT_TRUE(b.has_value() && b->has_value()) << (b ? "" : b.error().message);
    EXPECT_EQ((*a)->id, job.id);
    EXPECT_EQ((*b)->id, job.id);
    EXPECT_EQ((*a)->profile.id, "gone-from-settings");
    EXPECT_EQ((*a)->request.context, context_of("Editor", "sel", "clip"));
    for (int i = 0; i < 500 && runs.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    release.set();
    ASSERT_TRUE(settled());
    EXPECT_EQ(runs.load(), 1);

    // Done: the record sealed, the snapshot's texts gone.
    const auto done = stored(job.id, job.id);
    EXPECT_EQ(std::get<AttemptSucceeded>(done.state).text, "Rewritten.");
    EXPECT_EQ(done.request.context, ContextSnapshot{});
    const auto snapshot = on_disk(job.request.recording_id);
    EXPECT_TRUE(snapshot->context_erased);
    EXPECT_EQ(snapshot->context, ContextSnapshot{});
}

TEST_F(Live, a_failed_live_run_keeps_no_context) {
    modes->pipeline = [](store::RunInput) -> rt::Task<api::Result<std::string>> {
        co_return base::fail(api::ApiError::make(api::ErrorCode::provider_failed, "The model failed.", true));
    };
    auto job = saved_job();
    auto command = with_context(with_model(profile_of(ModeKind::command)));
    ASSERT_TRUE(attach(job.request.recording_id, command, context_of("Editor", "secret words", "secret clip")).has_value());
    ASSERT_TRUE(process(job.id).has_value());
    ASSERT_TRUE(settled());
    const auto done = stored(job.id, job.id);
    ASSERT_TRUE(std::holds_alternative<AttemptFailed>(done.state));
    EXPECT_EQ(done.request.context, ContextSnapshot{});
    EXPECT_EQ(on_disk(job.request.recording_id)->context, ContextSnapshot{});
    EXPECT_EQ(file_content(record_file(job.id, job.id)).find("secret"), std::string::npos);
    EXPECT_EQ(file_content(path_of(job.request.recording_id)).find("secret"), std::string::npos);
}

TEST_F(Live, the_outcome_gathers_binding_live_and_selected_attempts_and_the_receipt) {
    auto job = saved_job();
    auto outcome = run(captured::read_outcome(*modes, job.id));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(json_records::to_compact(*outcome), R"({"bound":false,"attempt":null,"selected_attempt":null,"delivery":null})");

    ASSERT_TRUE(attach(job.request.recording_id, profile_of(ModeKind::regular)).has_value());
    ASSERT_TRUE(process(job.id).has_value());
    const auto dir = modes->job_dir(job.id);
    platform::testing::put_file(dir / "selected", "\"" + job.id.to_string() + "\"\n");
    outcome = run(captured::read_outcome(*modes, job.id));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->bound);
    ASSERT_TRUE(outcome->attempt);
    EXPECT_EQ(outcome->selected_attempt, outcome->attempt);
    EXPECT_FALSE(outcome->delivery);

    platform::testing::put_file(dir / "selected", "\"" + Uuid::random_v4().to_string() + "\"");
    outcome = run(captured::read_outcome(*modes, job.id));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->selected_attempt);

    // Undecodable files are set aside and read as absent, so the live view keeps working.
    platform::testing::put_file(dir / "selected", "\"" + job.id.to_string() + "\" 1");
    platform::testing::put_file(dir / "delivery", "{");
    outcome = run(captured::read_outcome(*modes, job.id));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_FALSE(outcome->selected_attempt);
    EXPECT_FALSE(outcome->delivery);
    EXPECT_TRUE(fs::exists(dir / "selected.corrupt"));
    EXPECT_TRUE(fs::exists(dir / "delivery.corrupt"));
    EXPECT_TRUE(outcome->attempt);
}

TEST_F(Live, a_delivery_receipt_is_kept_in_the_record_and_alone_and_the_next_one_replaces_it) {
    auto job = saved_job();
    ASSERT_TRUE(attach(job.request.recording_id, profile_of(ModeKind::regular)).has_value());
    ASSERT_TRUE(process(job.id).has_value());
    ASSERT_TRUE(settled());
    modes->clock = [] { return std::uint64_t{1700000000123}; };
    run(captured::record_delivery(*modes, job.id, true, true, 412, std::string("Text Editor")));

    const auto dir = modes->job_dir(job.id);
    const std::string first = R"({"attempt_id":")" + job.id.to_string() +
                              R"(","original_used":false,"fallback_used":false,"selected_model":null,)"
                              R"("copied":true,"pasted":true,"at_ms":1700000000123,"stop_to_delivery_ms":412,)"
                              R"("app":"Text Editor"})";
    EXPECT_EQ(file_content(dir / "delivery"), first);
    const auto record = stored(job.id, job.id);
    ASSERT_TRUE(record.diagnostics.delivery);
    EXPECT_EQ(json_records::to_compact(*record.diagnostics.delivery), first);
    auto outcome = run(captured::read_outcome(*modes, job.id));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->delivery, record.diagnostics.delivery);

    // The next delivery of the same job: no stop instant, a name of 81 characters kept to 80.
    std::string long_name;
    for (int i = 0; i < 81; ++i) long_name += "\xC3\xA9";
    run(captured::record_delivery(*modes, job.id, true, false, std::nullopt, long_name));
    const auto again = stored(job.id, job.id).diagnostics.delivery;
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->pasted);
    EXPECT_EQ(again->stop_to_delivery_ms, std::nullopt);
    EXPECT_EQ(again->app, long_name.substr(0, 160));
    EXPECT_EQ(file_content(dir / "delivery"), json_records::to_compact(*again));
    // The stored record is otherwise the one processing wrote.
    auto without = stored(job.id, job.id);
    without.diagnostics.delivery.reset();
    auto before = record;
    before.diagnostics.delivery.reset();
    EXPECT_EQ(without, before);
    for (const auto& entry : fs::directory_iterator(dir)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(Live, a_job_without_a_processing_record_gets_no_receipt) {
    auto job = saved_job();
    run(captured::record_delivery(*modes, job.id, true, true, 5, std::string("Text Editor")));
    EXPECT_FALSE(fs::exists(modes->job_dir(job.id)));
    // An unreadable record is left as it is, with no receipt beside it.
    fs::create_directories(modes->job_dir(job.id));
    platform::testing::put_file(record_file(job.id, job.id), "{");
    run(captured::record_delivery(*modes, job.id, true, true, 5, std::string("Text Editor")));
    EXPECT_EQ(file_content(record_file(job.id, job.id)), "{");
    EXPECT_FALSE(fs::exists(modes->job_dir(job.id) / "delivery"));
}

TEST_F(Live, a_delivery_waits_for_the_live_run_and_describes_it) {
    auto job = saved_job();
    ASSERT_TRUE(attach(job.request.recording_id, with_context(with_model(profile_of(ModeKind::super))),
                       context_of("Editor", "", "")).has_value());
    auto preparing = asio::co_spawn(runtime.executor(), captured::prepare_delivery(modes, job.id), asio::use_future);
    for (int i = 0; i < 500 && runs.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(preparing.wait_for(150ms), std::future_status::timeout);
    release.set();
    ASSERT_EQ(preparing.wait_for(10s), std::future_status::ready);
    auto prepared = preparing.get();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->text, "Rewritten.");
    EXPECT_FALSE(prepared->original_used);
    EXPECT_FALSE(prepared->notice);

    // Unbound: the transcript after the vocabulary; not yet transcribed: refused at once.
    auto plain = succeeded_job("teh end");
    plain.request.options.vocabulary.corrections = {{"teh", "the"}};
    jobs->put(plain);
    auto unbound = run(captured::prepare_delivery(modes, plain.id));
    ASSERT_TRUE(unbound.has_value());
    EXPECT_EQ(unbound->text, "the end");
    EXPECT_EQ(json_records::to_compact(*unbound),
              R"({"text":"the end","original_used":false,"fallback_used":false,"selected_model":null,"notice":null})");
    auto queued = succeeded_job("x");
    queued.status = jobs::Transcribing{};
    jobs->put(queued);
    auto early = run(captured::prepare_delivery(modes, queued.id));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message, "Transcription has not completed.");
}

TEST_F(Live, a_delivery_whose_live_record_vanishes_ends_with_the_processed_transcript) {
    auto job = saved_job("teh end");
    job.request.options.vocabulary.corrections = {{"teh", "the"}};
    jobs->put(job);
    ASSERT_TRUE(attach(job.request.recording_id, with_context(with_model(profile_of(ModeKind::super))),
                       context_of("Editor", "", "")).has_value());
    auto preparing = asio::co_spawn(runtime.executor(), captured::prepare_delivery(modes, job.id), asio::use_future);
    for (int i = 0; i < 500 && runs.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    // History deletion takes the record and the snapshot away while the run is still out.
    run([](store::ModeStore& s, Uuid job_id, Uuid recording) -> rt::Task<void> {
        auto guard = co_await s.mode_lock.lock();
        fs::remove_all(s.job_dir(job_id));
        (void)co_await cleanup::modes::retention::remove_captured(s, recording);
    }(*modes, job.id, job.request.recording_id));
    ASSERT_EQ(preparing.wait_for(10s), std::future_status::ready);
    auto prepared = preparing.get();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->text, "the end");
    release.set();
    ASSERT_TRUE(settled());
}

TEST_F(Live, live_mode_logs_one_warning_when_processing_cannot_start) {
    auto job = saved_job();
    fs::create_directories(path_of(job.request.recording_id).parent_path());
    // A snapshot the policy refuses at run start: a Command mode whose stored context has no selection.
    write_snapshot_file(CapturedMode{job.request.recording_id, with_model(profile_of(ModeKind::command)),
                                     context_of("", "", ""), false, false});
    run(captured::start_live_mode(modes, job.id));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.front(), "Live mode could not start; raw transcript retained for explicit processing.");
}

}  // namespace
}  // namespace modes_test
