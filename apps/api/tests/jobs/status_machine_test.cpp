// The status machine and the cancel rules, as one table over stored status, requested status,
// the cancel flag and a recovery that is already canceled.
#include "jobs/status_machine.h"

#include "job_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace jobs_test {
namespace {

using jobs::disk::apply_transition;

const api::ApiError first_error = error(api::ErrorCode::provider_failed, "The provider failed.");

jobs::JobStatus status_named(std::string_view name) {
    if (name == "queued") return jobs::Queued{};
    if (name == "transcribing") return jobs::Transcribing{};
    if (name == "succeeded") return succeeded("hello");
    if (name == "succeeded/cleanup") return succeeded("hello", cleanup::ResultPending{});
    if (name == "succeeded/text") return succeeded("hello there");
    if (name == "failed") return jobs::Failed{first_error};
    if (name == "failed/other") return jobs::Failed{error(api::ErrorCode::provider_failed, "Another failure.")};
    ADD_FAILURE() << "no status " << name;
    return jobs::Queued{};
}

// What the table expects: "refused", "kept" (the stored job answered as it is, nothing written),
// or the name of the status written ("failed/canceled" for the cancel failure).
std::string outcome_of(const api::Result<jobs::disk::Applied>& applied) {
    if (!applied) {
        EXPECT_EQ(applied.error(), jobs::disk::invalid_transition_error());
        return "refused";
    }
    if (!applied->write) return "kept";
    const auto& status = applied->job.status;
    const char* names[] = {"queued", "transcribing", "succeeded", "failed"};
    if (const auto* failed = std::get_if<jobs::Failed>(&status); failed && failed->error == jobs::disk::retry_canceled_error())
        return "failed/canceled";
    for (const char* name : {"succeeded", "succeeded/cleanup", "succeeded/text", "failed", "failed/other"})
        if (status == status_named(name)) return name;
    return names[status.index()];
}

TEST(StatusMachine, applies_every_move_with_and_without_cancellation) {
    struct Case {
        std::string_view stored;
        bool stored_canceled;
        bool cancel_retries;
        std::string_view requested;
        std::string_view expected;
    };
    const Case cases[] = {
        // Plain moves.
        {"queued", false, false, "queued", "queued"},
        {"queued", false, false, "transcribing", "transcribing"},
        {"queued", false, false, "succeeded", "refused"},
        {"queued", false, false, "failed", "failed"},
        {"transcribing", false, false, "queued", "queued"},
        {"transcribing", false, false, "transcribing", "transcribing"},
        {"transcribing", false, false, "succeeded", "succeeded"},
        {"transcribing", false, false, "failed", "failed"},
        {"succeeded", false, false, "queued", "refused"},
        {"succeeded", false, false, "transcribing", "refused"},
        {"succeeded", false, false, "succeeded", "succeeded"},
        {"succeeded", false, false, "succeeded/cleanup", "succeeded/cleanup"},
        {"succeeded", false, false, "succeeded/text", "refused"},
        {"succeeded", false, false, "failed", "refused"},
        {"failed", false, false, "queued", "refused"},
        {"failed", false, false, "transcribing", "refused"},
        {"failed", false, false, "succeeded", "refused"},
        {"failed", false, false, "failed", "failed"},
        {"failed", false, false, "failed/other", "refused"},
        // The cancel flag: a running attempt keeps running, a finished job is answered as it is.
        {"queued", false, true, "queued", "failed/canceled"},
        {"queued", false, true, "transcribing", "transcribing"},
        {"transcribing", false, true, "queued", "transcribing"},
        {"transcribing", false, true, "failed", "transcribing"},
        {"succeeded", false, true, "queued", "kept"},
        {"failed", false, true, "queued", "kept"},
        // A recovery canceled earlier: every later request to queue turns into the cancel failure.
        {"queued", true, false, "queued", "failed/canceled"},
        {"transcribing", true, false, "queued", "failed/canceled"},
        {"transcribing", true, false, "succeeded", "succeeded"},
        {"transcribing", true, false, "failed", "failed"},
        {"succeeded", true, false, "succeeded/cleanup", "succeeded/cleanup"},
        {"succeeded", true, false, "queued", "refused"},
        {"failed", true, false, "transcribing", "kept"},
        {"failed", true, false, "queued", "refused"},
    };
    for (const auto& c : cases) {
        std::optional<jobs::RecognitionRecovery> recovery;
        if (c.stored_canceled) recovery = jobs::RecognitionRecovery{1, start_ms + 9, true, true, {}};
        const auto stored = job_with(uuid(1), status_named(c.stored), recovery);
        auto applied = apply_transition(stored, {status_named(c.requested), std::nullopt}, c.cancel_retries, start_ms);
        const std::string what = std::string(c.stored) + (c.stored_canceled ? " (canceled)" : "") + " -> " +
                                 std::string(c.requested) + (c.cancel_retries ? " with cancel" : "");
        EXPECT_EQ(outcome_of(applied), c.expected) << what;
        if (!applied) continue;
        if (!applied->write) {
            EXPECT_EQ(applied->job, stored) << what;
            continue;
        }
        ASSERT_TRUE(applied->job.recovery) << what;
        const bool canceled = c.stored_canceled || c.cancel_retries;
        EXPECT_EQ(applied->job.recovery->canceled, canceled) << what;
        if (canceled) {
            EXPECT_FALSE(applied->job.recovery->next_retry_at_ms) << what;
            EXPECT_FALSE(applied->job.recovery->waiting_for_capacity) << what;
        }
    }
}

TEST(StatusMachine, keeps_or_replaces_the_recovery_record) {
    jobs::RecognitionRecovery stored_recovery{2, start_ms + 5000, false, false,
                                              {{1, start_ms, first_error}, {2, start_ms + 2, first_error}}};
    const auto stored = job_with(uuid(1), jobs::Queued{}, stored_recovery);

    auto kept = apply_transition(stored, {jobs::Transcribing{}, std::nullopt}, false, start_ms);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->job.recovery, stored_recovery);

    jobs::RecognitionRecovery replacement{3, std::nullopt, false, false, {}};
    auto replaced = apply_transition(stored, {jobs::Transcribing{}, replacement}, false, start_ms);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->job.recovery, replacement);

    auto empty = apply_transition(job_with(uuid(1), jobs::Queued{}), {jobs::Queued{}, std::nullopt}, false, start_ms);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->job.recovery, jobs::RecognitionRecovery{});

    // A caller's record cannot clear the flag.
    jobs::RecognitionRecovery canceled = stored_recovery;
    canceled.canceled = true;
    auto sticky = apply_transition(job_with(uuid(1), jobs::Transcribing{}, canceled),
                                   {succeeded("x"), stored_recovery}, false, start_ms);
    ASSERT_TRUE(sticky);
    EXPECT_TRUE(sticky->job.recovery->canceled);
}

TEST(StatusMachine, a_canceled_attempt_that_asks_for_a_retry_fails_and_keeps_its_failure) {
    auto running = apply_transition(job_with(uuid(1), jobs::Transcribing{}), {jobs::Queued{}, std::nullopt}, true, start_ms);
    ASSERT_TRUE(running);
    ASSERT_TRUE(std::holds_alternative<jobs::Transcribing>(running->job.status));

    auto recovery = *running->job.recovery;
    recovery.attempts_started = 1;
    recovery.failures.push_back({1, start_ms, first_error});
    recovery.next_retry_at_ms = start_ms + 2000;
    auto retried = apply_transition(running->job, {jobs::Queued{}, recovery}, false, start_ms + 10);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->job.status, jobs::JobStatus{jobs::Failed{jobs::disk::retry_canceled_error()}});
    EXPECT_EQ(retried->job.recovery->failures.size(), 1u);
    EXPECT_FALSE(retried->job.recovery->next_retry_at_ms);
}

TEST(StatusMachine, updated_time_never_goes_back) {
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t stored;
        std::uint64_t now;
        std::uint64_t expected;
    };
    const Case cases[] = {{100, 500, 500}, {500, 500, 501}, {900, 500, 901}, {largest, 5, largest}, {largest - 1, 0, largest}};
    for (const auto& c : cases) {
        EXPECT_EQ(jobs::disk::next_updated_at(c.stored, c.now), c.expected) << c.stored << " " << c.now;
        auto job = job_with(uuid(1), jobs::Queued{});
        job.updated_at_ms = c.stored;
        auto applied = apply_transition(job, {jobs::Queued{}, std::nullopt}, false, c.now);
        ASSERT_TRUE(applied);
        EXPECT_EQ(applied->job.updated_at_ms, c.expected);
    }
}

}  // namespace
}  // namespace jobs_test
