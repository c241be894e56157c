#include "latency/record.h"

#include "../limits/storage_support.h"

#include "durable_writes.h"
#include "json_records/records.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using latency::AttemptOutcome;
using latency::ModeKind;
using latency::Record;
using latency::Stage;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;
namespace fs = std::filesystem;

constexpr std::string_view digest = "53c1e3428eb9e3d6c0dd97679ba418fcd54518dae89628caf4136ab01f7b641e";

const std::string base_record =
    R"({"recording_id":"11111111-1111-4111-8111-111111111111","attempt_id":"22222222-2222-4222-8222-222222222222",)"
    R"("retry_of":null,"provider_attempt":1,"platform":"linux","provider":"local",)"
    R"("model_sha256":"53c1e3428eb9e3d6c0dd97679ba418fcd54518dae89628caf4136ab01f7b641e","mode":"regular",)"
    R"("warm":"unknown","measurement":"unclassified","outcome":"pending","stages_ms":{"queue":5},"stage_outcomes":{}})";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string document(const std::string& records) { return R"({"records":[)" + records + "]}"; }

std::string many(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + base_record;
    return out;
}

Record record(std::uint8_t attempt, std::uint64_t provider_attempt, AttemptOutcome outcome) {
    Record r;
    r.recording_id.bytes[0] = 0x11;
    r.attempt_id.bytes[0] = attempt;
    r.provider_attempt = provider_attempt;
    r.model_sha256 = std::string(digest);
    r.outcome = outcome;
    return r;
}

std::uint64_t inode_of(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_ino;
}

class LatencyFileTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_ / "latency.json"; }

    TempDir dir_;
};

TEST_F(LatencyFileTest, strict_load_table) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t records;
    };
    const Case cases[] = {
        {"a valid record", document(base_record), 1},
        {"white space around", " \n" + document(base_record) + "\t\n", 1},
        {"no records", R"({"records":[]})", 0},
        {"a 63-character digest", document(replaced(base_record, digest, digest.substr(1))), 0},
        {"a g among the digits", document(replaced(base_record, "53c1", "53g1")), 0},
        {"uppercase hexadecimal", document(replaced(base_record, "53c1e3428eb9e3d6", "53C1E3428EB9E3D6")), 1},
        {"a duration of 7 days", document(replaced(base_record, R"("queue":5)", R"("queue":604800000)")), 1},
        {"a duration over 7 days", document(replaced(base_record, R"("queue":5)", R"("queue":604800001)")), 0},
        {"provider attempt 3", document(replaced(base_record, R"("provider_attempt":1)", R"("provider_attempt":3)")), 1},
        {"provider attempt 4", document(replaced(base_record, R"("provider_attempt":1)", R"("provider_attempt":4)")), 0},
        {"an undeclared key", document(replaced(base_record, R"("warm")", R"("extra":1,"warm")")), 0},
        {"no outcome", document(replaced(base_record, R"("outcome":"pending",)", "")), 0},
        {"an outcome outside its set", document(replaced(base_record, R"("outcome":"pending")", R"("outcome":"done")")), 0},
        {"no retry_of", document(replaced(base_record, R"("retry_of":null,)", "")), 1},
        {"another platform", document(replaced(base_record, R"("linux")", R"("windows")")), 1},
        {"a stage outside its set", document(replaced(base_record, R"("queue":5)", R"("ASR":5)")), 0},
        {"a key beside records", R"({"records":[],"version":1})", 0},
        {"text after the document", document(base_record) + "x", 0},
        {"one bad record among good ones", document(base_record + ",{}," + base_record), 0},
        {"256 records", document(many(256)), 256},
        {"257 records", document(many(257)), 0},
        {"not JSON", "latency", 0},
    };
    for (const auto& c : cases) {
        write_text(file(), c.text);
        EXPECT_EQ(latency::load(file()).size(), c.records) << c.name;
    }
    EXPECT_TRUE(latency::load(dir_ / "missing.json").empty());
}

TEST_F(LatencyFileTest, the_size_limit_is_2_MiB_exactly) {
    std::string text = document(base_record);
    text.append(latency::max_file_bytes - text.size(), ' ');
    write_text(file(), text);
    EXPECT_EQ(latency::load(file()).size(), 1u);
    write_text(file(), text + " ");
    EXPECT_EQ(fs::file_size(file()), 2'097'153u);
    EXPECT_TRUE(latency::load(file()).empty());
}

TEST_F(LatencyFileTest, a_record_without_retry_of_is_written_back_with_null) {
    write_text(file(), document(replaced(base_record, R"("retry_of":null,)", "")));
    auto records = latency::load(file());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].retry_of, std::nullopt);
    ASSERT_TRUE(latency::save(file(), records).has_value());
    EXPECT_EQ(read_text(file()), document(base_record));
}

TEST_F(LatencyFileTest, save_writes_compact_text_with_stages_in_stage_order) {
    Record r = record(0x22, 2, AttemptOutcome::succeeded);
    r.retry_of = base::Uuid{};
    r.retry_of->bytes[15] = 9;
    r.provider = latency::ProviderId::openai;
    r.mode = ModeKind::command;
    r.warm = latency::WarmState::warm;
    r.stages_ms[Stage::cloud_request] = 40;
    r.stages_ms[Stage::queue] = 3;
    r.stages_ms[Stage::upload] = 7;
    r.stages_ms[Stage::capture_readiness] = 1;
    r.stage_outcomes[Stage::cleanup] = AttemptOutcome::failed;
    ASSERT_TRUE(latency::save(file(), {r}).has_value());
    EXPECT_EQ(read_text(file()),
              R"({"records":[{"recording_id":"11000000-0000-0000-0000-000000000000",)"
              R"("attempt_id":"22000000-0000-0000-0000-000000000000","retry_of":"00000000-0000-0000-0000-000000000009",)"
              R"("provider_attempt":2,"platform":"linux","provider":"openai","model_sha256":")" +
                  std::string(digest) +
                  R"(","mode":"command","warm":"warm","measurement":"unclassified","outcome":"succeeded",)"
                  R"("stages_ms":{"capture_readiness":1,"upload":7,"queue":3,"cloud_request":40},)"
                  R"("stage_outcomes":{"cleanup":"failed"}}]})");
    EXPECT_EQ(latency::load(file()), std::vector<Record>{r});
}

TEST_F(LatencyFileTest, save_replaces_the_file_in_one_step_and_leaves_no_temporary_file) {
    ASSERT_TRUE(latency::save(file(), {record(1, 1, AttemptOutcome::pending)}).has_value());
    const auto first = inode_of(file());
    platform::testing::StepLog log;
    ASSERT_TRUE(latency::save(file(), {record(2, 1, AttemptOutcome::pending)}).has_value());
    EXPECT_TRUE(platform::testing::replaced_durably(log, file()));
    EXPECT_NE(inode_of(file()), first);
    EXPECT_EQ(latency::load(file())[0].attempt_id.bytes[0], 2);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"latency.json"});
}

TEST_F(LatencyFileTest, an_oversized_save_writes_nothing) {
    ASSERT_TRUE(latency::save(file(), {record(1, 1, AttemptOutcome::pending)}).has_value());
    const std::string before = read_text(file());
    std::vector<Record> huge(256, record(1, 1, AttemptOutcome::pending));
    for (auto& r : huge) r.model_sha256 = std::string(10'000, 'a');
    EXPECT_FALSE(latency::save(file(), huge).has_value());
    EXPECT_EQ(read_text(file()), before);
}

TEST_F(LatencyFileTest, a_failed_save_leaves_the_file_and_no_temporary_file) {
    EXPECT_FALSE(latency::save(dir_ / "missing-folder/latency.json", {}).has_value());
    EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
}

TEST_F(LatencyFileTest, the_mode_stage_goes_into_the_latest_record_of_the_attempt) {
    const std::vector<Record> stored{record(7, 1, AttemptOutcome::failed), record(7, 2, AttemptOutcome::succeeded),
                                     record(8, 1, AttemptOutcome::succeeded)};
    ASSERT_TRUE(latency::save(file(), stored).has_value());
    base::Uuid attempt;
    attempt.bytes[0] = 7;
    latency::update_mode_record(file(), attempt, ModeKind::super, Stage::cleanup, 1200, AttemptOutcome::succeeded);
    auto records = latency::load(file());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], stored[0]);
    EXPECT_EQ(records[1].mode, ModeKind::super);
    EXPECT_EQ(records[1].stages_ms, (latency::StageDurations{{Stage::cleanup, 1200}}));
    EXPECT_EQ(records[1].stage_outcomes, (latency::StageOutcomes{{Stage::cleanup, AttemptOutcome::succeeded}}));
    EXPECT_EQ(records[2], stored[2]);
}

TEST_F(LatencyFileTest, a_mode_stage_over_7_days_or_for_an_unknown_attempt_writes_nothing) {
    ASSERT_TRUE(latency::save(file(), {record(7, 1, AttemptOutcome::pending)}).has_value());
    const auto inode = inode_of(file());
    base::Uuid attempt;
    attempt.bytes[0] = 7;
    latency::update_mode_record(file(), attempt, ModeKind::super, Stage::cleanup, 604'800'001, AttemptOutcome::failed);
    latency::update_mode_record(file(), base::Uuid{}, ModeKind::super, Stage::cleanup, 5, AttemptOutcome::failed);
    EXPECT_EQ(inode_of(file()), inode);
    EXPECT_EQ(latency::load(file())[0].mode, ModeKind::regular);
}

TEST_F(LatencyFileTest, failing_pending_records_touches_only_that_attempt) {
    const std::vector<Record> stored{record(7, 1, AttemptOutcome::pending), record(7, 2, AttemptOutcome::succeeded),
                                     record(7, 3, AttemptOutcome::pending), record(8, 1, AttemptOutcome::pending)};
    ASSERT_TRUE(latency::save(file(), stored).has_value());
    base::Uuid attempt;
    attempt.bytes[0] = 7;
    latency::fail_pending_record(file(), attempt);
    auto records = latency::load(file());
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].outcome, AttemptOutcome::failed);
    EXPECT_EQ(records[1].outcome, AttemptOutcome::succeeded);
    EXPECT_EQ(records[2].outcome, AttemptOutcome::failed);
    EXPECT_EQ(records[3].outcome, AttemptOutcome::pending);
}

TEST_F(LatencyFileTest, failing_without_a_file_creates_an_empty_one) {
    latency::fail_pending_record(file(), base::Uuid{});
    EXPECT_EQ(read_text(file()), R"({"records":[]})");
}

TEST_F(LatencyFileTest, a_change_keeps_an_unreadable_file_aside) {
    write_text(file(), "not a latency file");
    latency::fail_pending_record(file(), base::Uuid{});
    EXPECT_EQ(read_text(file()), R"({"records":[]})");
    EXPECT_EQ(read_text(dir_ / "latency.json.corrupt"), "not a latency file");

    // A second unreadable file goes beside the first, never over it.
    write_text(file(), "another bad one");
    latency::fail_pending_record(file(), base::Uuid{});
    EXPECT_EQ(read_text(dir_ / "latency.json.corrupt"), "not a latency file");
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const std::string name = entry.path().filename();
        if (name.starts_with("latency.json.") && name.ends_with(".corrupt") && name != "latency.json.corrupt")
            others.push_back(name);
    }
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(read_text(dir_ / others[0]), "another bad one");
}

TEST_F(LatencyFileTest, the_file_lives_in_the_data_directory) {
    EXPECT_EQ(latency::file_path("/srv/Data"), fs::path("/srv/Data/latency.json"));
}

}  // namespace
