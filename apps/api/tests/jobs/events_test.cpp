// The event ring's numbering, its 256-entry window, gaps and invalidation; the index's sets.
#include "jobs/events.h"
#include "jobs/index.h"

#include "job_support.h"

#include <gtest/gtest.h>

namespace jobs_test {
namespace {

using jobs::disk::JobEvents;

jobs::disk::JobSnapshot snapshot(std::uint8_t n) {
    return std::make_shared<const jobs::Job>(job_with(uuid(n), jobs::Queued{}));
}

TEST(JobEvents, answers_the_events_after_a_cursor) {
    JobEvents events;
    for (std::uint8_t i = 1; i <= 3; ++i) events.push(snapshot(i));
    auto all = events.since(0);
    EXPECT_EQ(all.sequence, 3u);
    EXPECT_FALSE(all.gap);
    ASSERT_EQ(all.jobs.size(), 3u);
    EXPECT_EQ(all.jobs.front()->id, uuid(1));
    EXPECT_EQ(all.jobs.back()->id, uuid(3));
    auto none = events.since(3);
    EXPECT_EQ(none.sequence, 3u);
    EXPECT_FALSE(none.gap);
    EXPECT_TRUE(none.jobs.empty());
}

TEST(JobEvents, keeps_the_last_256_and_reports_gaps) {
    JobEvents events;
    for (int i = 0; i < 300; ++i) events.push(snapshot(static_cast<std::uint8_t>(i)));
    struct Case {
        std::uint64_t cursor;
        bool gap;
        std::size_t count;
    };
    const Case before[] = {{0, true, 0}, {43, true, 0}, {44, false, 256}, {45, false, 255}, {299, false, 1}, {300, false, 0}};
    for (const auto& c : before) {
        auto answer = events.since(c.cursor);
        EXPECT_EQ(answer.sequence, 300u) << c.cursor;
        EXPECT_EQ(answer.gap, c.gap) << c.cursor;
        EXPECT_EQ(answer.jobs.size(), c.count) << c.cursor;
    }

    events.invalidate();
    EXPECT_EQ(events.current_sequence(), 301u);
    const Case after[] = {{300, true, 0}, {44, true, 0}, {301, false, 0}};
    for (const auto& c : after) {
        auto answer = events.since(c.cursor);
        EXPECT_EQ(answer.sequence, 301u) << c.cursor;
        EXPECT_EQ(answer.gap, c.gap) << c.cursor;
        EXPECT_EQ(answer.jobs.size(), c.count) << c.cursor;
    }
    events.push(snapshot(1));
    auto next = events.since(301);
    EXPECT_EQ(next.sequence, 302u);
    ASSERT_EQ(next.jobs.size(), 1u);
}

TEST(JobIndex, keeps_each_job_in_the_set_of_its_status) {
    jobs::disk::JobIndex index;
    const jobs::RecognitionRecovery canceled{1, std::nullopt, false, true, {}};
    struct Case {
        jobs::Job job;
        bool active;
        bool succeeded;
    };
    const Case cases[] = {
        {job_with(uuid(1), jobs::Queued{}), true, false},
        {job_with(uuid(1), jobs::Transcribing{}), true, false},
        {job_with(uuid(1), succeeded("x")), false, true},
        {job_with(uuid(1), succeeded("x"), canceled), false, false},
        {job_with(uuid(1), jobs::Failed{error(api::ErrorCode::interrupted, "x")}), false, false},
        {job_with(uuid(1), jobs::Queued{}), true, false},
    };
    for (const auto& c : cases) {
        index.insert(c.job);
        const auto key = jobs::disk::key_of(c.job);
        EXPECT_EQ(index.active_jobs.contains(key), c.active) << c.job.status.index();
        EXPECT_EQ(index.succeeded_jobs.contains(key), c.succeeded) << c.job.status.index();
        EXPECT_EQ(index.by_idempotency_key.at(c.job.request.idempotency_key), c.job.id);
        EXPECT_EQ(index.recording_by_job.at(c.job.id), c.job.request.recording_id);
    }
}

TEST(JobIndex, orders_by_creation_time_then_id) {
    jobs::disk::JobIndex index;
    index.insert(job_with(uuid(9), jobs::Queued{}, std::nullopt, 5));
    index.insert(job_with(uuid(2), jobs::Queued{}, std::nullopt, 7));
    index.insert(job_with(uuid(1), jobs::Queued{}, std::nullopt, 7));
    std::vector<Uuid> order;
    for (const auto& key : index.active_jobs) order.push_back(key.id);
    EXPECT_EQ(order, (std::vector<Uuid>{uuid(9), uuid(1), uuid(2)}));
}

}  // namespace
}  // namespace jobs_test
