#include "latency/active.h"

#include "../limits/storage_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using latency::ActiveRecords;
using latency::AttemptOutcome;
using latency::JobFacts;
using latency::JobPhase;
using latency::LatencyTrace;
using latency::ModeKind;
using latency::ProviderId;
using latency::Stage;
using storage_test::read_text;
using storage_test::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Mark {
    const char* stage;
    std::uint64_t elapsed_ms;
};

LatencyTrace trace_of(std::vector<Mark> marks, std::optional<std::uint64_t> silence_prepare_ms = std::nullopt) {
    LatencyTrace trace;
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.elapsed_ms < b.elapsed_ms; });
    for (const auto& mark : marks) trace.events.push_back({mark.stage, mark.elapsed_ms});
    if (silence_prepare_ms) trace.details.emplace("silence_prepare_ms", *silence_prepare_ms);
    return trace;
}

TEST(StageRules, every_rule_and_its_examples) {
    struct Case {
        const char* name;
        std::vector<Mark> marks;
        Stage stage;
        std::optional<std::uint64_t> expected;
        ProviderId provider = ProviderId::local;
        AttemptOutcome outcome = AttemptOutcome::succeeded;
        std::optional<std::uint64_t> silence_prepare_ms = std::nullopt;
    };
    const Case cases[] = {
        {"readiness takes the first audio at or after the request",
         {{"capture_requested", 100}, {"first_audio", 50}, {"first_audio", 400}}, Stage::capture_readiness, 300},
        {"readiness falls back to the start request",
         {{"capture_requested", 0}, {"first_audio", 700'000'000}, {"start_requested", 699'999'000}},
         Stage::capture_readiness, 1000},
        {"readiness falls back to the shortcut", {{"shortcut_pressed", 10}, {"first_audio", 90}}, Stage::capture_readiness, 80},
        {"readiness needs a first audio", {{"capture_requested", 10}}, Stage::capture_readiness, std::nullopt},
        {"handoff", {{"audio_durable", 10}, {"audio_import_requested", 14}}, Stage::capture_handoff, 4},
        {"native import", {{"audio_import_requested", 14}, {"audio_imported", 60}}, Stage::native_import, 46},
        {"maintenance wait", {{"audio_import_requested", 14}, {"audio_import_lock_acquired", 15}},
         Stage::import_maintenance_wait, 1},
        {"budget wait", {{"import_budget_requested", 20}, {"import_budget_acquired", 22}}, Stage::import_budget_wait, 2},
        {"queue of zero", {{"job_durable", 1000}, {"recognition_started", 1000}}, Stage::queue, 0},
        {"a later end is not tried once the first is found",
         {{"job_durable", 1000}, {"recognition_started", 1000 + 604'800'001}, {"recognition_started", 1000 + 604'800'002}},
         Stage::queue, std::nullopt},
        {"exactly 7 days", {{"job_durable", 0}, {"recognition_started", 604'800'000}}, Stage::queue, 604'800'000},
        {"preparation marks", {{"preparation_started", 5}, {"preparation_finished", 25}}, Stage::preparation, 20},
        {"preparation from the silence detail", {}, Stage::preparation, 42, ProviderId::local, AttemptOutcome::succeeded, 42},
        {"marks win over the silence detail", {{"preparation_started", 5}, {"preparation_finished", 6}}, Stage::preparation,
         1, ProviderId::local, AttemptOutcome::succeeded, 42},
        {"a silence detail over 7 days", {}, Stage::preparation, std::nullopt, ProviderId::local,
         AttemptOutcome::succeeded, 604'800'001},
        {"asr sums the local runs",
         {{"final_inference_start", 100}, {"final_inference_done", 300}, {"final_inference_start", 500},
          {"final_inference_done", 900}},
         Stage::asr, 600},
        {"asr with a run left open",
         {{"final_inference_start", 100}, {"final_inference_done", 300}, {"final_inference_start", 500}}, Stage::asr,
         std::nullopt},
        {"asr ignores an end without a start", {{"final_inference_done", 50}, {"final_inference_start", 100},
                                                {"final_inference_done", 130}}, Stage::asr, 30},
        {"asr of a cloud provider",
         {{"final_inference_start", 100}, {"final_inference_done", 300}}, Stage::asr, std::nullopt, ProviderId::openai},
        {"cloud request", {{"cloud_request_started", 10}, {"cloud_request_finished", 510}}, Stage::cloud_request, 500,
         ProviderId::gemini},
        {"raw availability once succeeded", {{"stop_accepted", 100}, {"raw_result_durable", 900}},
         Stage::raw_availability, 800},
        {"no raw availability while pending", {{"stop_accepted", 100}, {"raw_result_durable", 900}},
         Stage::raw_availability, std::nullopt, ProviderId::local, AttemptOutcome::pending},
        {"insertion", {{"delivery_started", 10}, {"paste_sent", 45}}, Stage::insertion, 35},
        {"stop to insertion", {{"stop_accepted", 10}, {"paste_sent", 45}}, Stage::stop_to_insertion, 35},
        {"upload is never computed", {{"upload_started", 1}, {"upload_finished", 2}}, Stage::upload, std::nullopt},
        {"cleanup is never computed", {{"mode_processing_start", 1}, {"mode_processing_done", 2}}, Stage::cleanup,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto stages = latency::stage_durations(trace_of(c.marks, c.silence_prepare_ms), c.provider, c.outcome);
        auto found = stages.find(c.stage);
        if (c.expected) {
            ASSERT_NE(found, stages.end()) << c.name;
            EXPECT_EQ(found->second, *c.expected) << c.name;
        } else {
            EXPECT_EQ(found, stages.end()) << c.name;
        }
    }
}

base::Uuid uuid(const char* text) { return *base::uuid_from_text(text); }

class ActiveTest : public ::testing::Test {
protected:
    JobFacts job(int n, int recording) const {
        JobFacts facts;
        facts.attempt_id = base::Uuid{};
        facts.attempt_id.bytes[0] = 0xa0;
        facts.attempt_id.bytes[15] = static_cast<std::uint8_t>(n);
        facts.recording_id = base::Uuid{};
        facts.recording_id.bytes[0] = 0xb0;
        facts.recording_id.bytes[15] = static_cast<std::uint8_t>(recording);
        facts.provider = ProviderId::local;
        facts.model = "whisper-tiny";
        return facts;
    }
    fs::path file() const { return dir_ / "latency.json"; }
    void tick(std::chrono::milliseconds by) { clock_->advance(by); }

    TempDir dir_;
    std::shared_ptr<latency::ManualTraceClock> clock_ = std::make_shared<latency::ManualTraceClock>();
    latency::TraceTable traces_{clock_};
    latency::FileLock lock_;
    ActiveRecords active_{traces_, lock_};
};

// One dictation from the shortcut to the paste, then the mode pass: the file holds exactly this.
TEST_F(ActiveTest, a_dictation_road_leaves_this_latency_file) {
    JobFacts facts;
    facts.attempt_id = uuid("5b1d8c5e-4a6f-4d3c-9e2b-7f0a1c2d3e4f");
    facts.recording_id = uuid("0f9e8d7c-6b5a-4938-8271-605f4e3d2c1b");
    facts.provider = ProviderId::local;
    facts.model = "whisper-tiny";
    const auto& id = facts.recording_id;

    traces_.mark_start_at(id, "shortcut_pressed", clock_->now() - 20ms);
    traces_.record_text_detail(id, "mode", "super");
    tick(10ms), traces_.mark(id, "capture_requested");
    tick(120ms), traces_.mark(id, "capture_started");
    tick(80ms), traces_.mark(id, "first_audio");
    tick(2000ms), traces_.mark(id, "stop_accepted");
    tick(15ms), traces_.mark(id, "audio_durable");
    tick(5ms), traces_.mark(id, "audio_import_requested");
    tick(3ms), traces_.mark(id, "audio_import_lock_acquired");
    tick(2ms), traces_.mark(id, "import_budget_requested");
    tick(1ms), traces_.mark(id, "import_budget_acquired");
    tick(40ms), traces_.mark(id, "audio_imported");

    tick(4ms);
    active_.start_record(facts, file());
    traces_.mark(id, "job_durable");
    EXPECT_FALSE(fs::exists(file()));
    active_.ensure_record(facts, file());
    tick(6ms);
    facts.phase = JobPhase::transcribing;
    active_.start_provider_attempt(facts, 1);
    traces_.mark(id, "recognition_started");
    active_.finish_record(id);
    ASSERT_EQ(latency::load(file()).size(), 1u);
    EXPECT_EQ(latency::load(file())[0].outcome, AttemptOutcome::pending);

    active_.set_warm_state(id, latency::WarmState::warm);
    traces_.mark(id, "preparation_started");
    tick(20ms), traces_.mark(id, "preparation_finished");
    traces_.mark(id, "final_inference_start");
    tick(300ms), traces_.mark(id, "final_inference_done");
    traces_.mark(id, "recognition_finished");
    tick(4ms), traces_.mark(id, "raw_result_durable");
    facts.phase = JobPhase::succeeded;
    active_.job_stored(facts, file());

    tick(100ms), traces_.mark(id, "delivery_started");
    tick(30ms), traces_.mark(id, "paste_sent");
    traces_.mark(id, "delivery_finished");
    active_.finish_record(id);
    latency::update_mode_record(file(), facts.attempt_id, ModeKind::super, Stage::cleanup, 1200,
                                AttemptOutcome::succeeded);
    active_.finish_record(id);  // a later finish keeps the mode pass

    EXPECT_EQ(read_text(file()),
              R"({"records":[{"recording_id":"0f9e8d7c-6b5a-4938-8271-605f4e3d2c1b",)"
              R"("attempt_id":"5b1d8c5e-4a6f-4d3c-9e2b-7f0a1c2d3e4f","retry_of":null,"provider_attempt":1,)"
              R"("platform":"linux","provider":"local",)"
              R"("model_sha256":"53c1e3428eb9e3d6c0dd97679ba418fcd54518dae89628caf4136ab01f7b641e",)"
              R"("mode":"super","warm":"warm","measurement":"unclassified","outcome":"succeeded",)"
              R"("stages_ms":{"capture_readiness":200,"capture_handoff":5,"native_import":46,)"
              R"("import_maintenance_wait":3,"import_budget_wait":1,"preparation":20,"queue":6,"asr":300,)"
              R"("cleanup":1200,"raw_availability":400,"insertion":30,"stop_to_insertion":530},)"
              R"("stage_outcomes":{"cleanup":"succeeded"}}]})");
}

TEST_F(ActiveTest, a_job_queued_again_stores_a_failed_attempt_and_starts_the_next) {
    auto facts = job(1, 1);
    const auto& id = facts.recording_id;
    traces_.mark(id, "capture_requested");
    active_.start_record(facts, file());
    traces_.mark(id, "job_durable");
    tick(5ms);
    active_.start_provider_attempt(facts, 1);
    traces_.mark(id, "recognition_started");
    active_.finish_record(id);
    tick(50ms);
    facts.phase = JobPhase::queued;
    active_.job_stored(facts, file());

    tick(7ms);
    active_.ensure_record(facts, file());
    active_.start_provider_attempt(facts, 2);
    traces_.mark(id, "recognition_started");
    active_.finish_record(id);

    auto records = latency::load(file());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].provider_attempt, 1u);
    EXPECT_EQ(records[0].outcome, AttemptOutcome::failed);
    EXPECT_EQ(records[0].stages_ms.at(Stage::queue), 5u);
    EXPECT_EQ(records[1].provider_attempt, 2u);
    EXPECT_EQ(records[1].outcome, AttemptOutcome::pending);
    EXPECT_EQ(records[1].stages_ms.at(Stage::queue), 7u);
}

TEST_F(ActiveTest, finishing_twice_keeps_one_record_at_the_end) {
    auto other = job(9, 9);
    active_.start_record(other, file());
    auto facts = job(1, 1);
    active_.start_record(facts, file());
    active_.finish_record(facts.recording_id);
    active_.finish_record(other.recording_id);
    active_.finish_record(facts.recording_id);
    auto records = latency::load(file());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].attempt_id, other.attempt_id);
    EXPECT_EQ(records[1].attempt_id, facts.attempt_id);
}

TEST_F(ActiveTest, a_finish_without_an_active_record_writes_nothing) {
    active_.finish_record(job(1, 1).recording_id);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ActiveTest, a_full_table_gives_up_one_entry_whose_finishes_then_store_nothing) {
    for (int i = 0; i < 64; ++i) active_.start_record(job(i, i), file());
    active_.start_record(job(64, 64), file());
    EXPECT_EQ(active_.size(), 64u);
    int missing = -1;
    for (int i = 0; i < 64; ++i)
        if (!active_.active(job(i, i).recording_id)) missing = i;
    ASSERT_GE(missing, 0);
    active_.finish_record(job(missing, missing).recording_id);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(active_.active(job(64, 64).recording_id).has_value());
}

TEST_F(ActiveTest, the_mode_comes_from_the_trace_else_from_the_stored_record) {
    auto facts = job(3, 3);
    latency::Record stored;
    stored.recording_id = facts.recording_id;
    stored.attempt_id = facts.attempt_id;
    stored.model_sha256 = std::string(64, 'a');
    stored.mode = ModeKind::command;
    ASSERT_TRUE(latency::save(file(), {stored}).has_value());
    active_.start_record(facts, file());
    EXPECT_EQ(active_.active(facts.recording_id)->mode, ModeKind::command);

    auto fresh = job(4, 4);
    traces_.record_text_detail(fresh.recording_id, "mode", "super");
    active_.start_record(fresh, file());
    auto record = active_.active(fresh.recording_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->mode, ModeKind::super);
    EXPECT_EQ(record->model_sha256, "53c1e3428eb9e3d6c0dd97679ba418fcd54518dae89628caf4136ab01f7b641e");
    EXPECT_EQ(record->platform, latency::Platform::linux_os);
    EXPECT_EQ(active_.active(job(5, 5).recording_id), std::nullopt);

    auto unknown = job(6, 6);
    active_.start_record(unknown, dir_ / "none.json");
    EXPECT_EQ(active_.active(unknown.recording_id)->mode, ModeKind::regular);
}

TEST_F(ActiveTest, removing_recordings_takes_their_stored_and_active_records) {
    auto a = job(1, 1), a_again = job(2, 1), b = job(3, 2);
    for (const auto& facts : {a, b}) {
        active_.start_record(facts, file());
        active_.finish_record(facts.recording_id);
    }
    active_.start_record(a_again, file());  // replaces the active entry of recording 1
    active_.finish_record(a_again.recording_id);
    ASSERT_EQ(latency::load(file()).size(), 3u);

    active_.remove_recordings(file(), {a.recording_id});
    auto records = latency::load(file());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].attempt_id, b.attempt_id);
    EXPECT_FALSE(active_.active(a.recording_id).has_value());
    EXPECT_TRUE(active_.active(b.recording_id).has_value());

    auto elsewhere = job(7, 7);
    active_.start_record(elsewhere, dir_ / "other/latency.json");
    active_.remove_recordings(file(), {});
    EXPECT_EQ(read_text(file()), R"({"records":[]})");
    EXPECT_FALSE(active_.active(b.recording_id).has_value());
    EXPECT_TRUE(active_.active(elsewhere.recording_id).has_value());
}

TEST_F(ActiveTest, the_file_keeps_the_newest_256_records) {
    std::vector<latency::Record> stored(256);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        stored[i].attempt_id.bytes[1] = static_cast<std::uint8_t>(i);
        stored[i].model_sha256 = std::string(64, 'b');
    }
    ASSERT_TRUE(latency::save(file(), stored).has_value());
    auto facts = job(1, 1);
    active_.start_record(facts, file());
    active_.finish_record(facts.recording_id);
    auto records = latency::load(file());
    ASSERT_EQ(records.size(), 256u);
    EXPECT_EQ(records.front().attempt_id, stored[1].attempt_id);
    EXPECT_EQ(records.back().attempt_id, facts.attempt_id);
}

}  // namespace
