// The job store's update path, folder scan, index and announcements, on a real temporary folder.
#include "jobs/disk.h"
#include "jobs/status_machine.h"

#include "durable_writes.h"
#include "files_faults.h"
#include "job_support.h"
#include "jobs/recording_audio.h"
#include "limits/storage.h"
#include "recordings/store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace jobs_test {
namespace {

using jobs::JobTransition;

class JobStoreTest : public StoreTest {};

TEST_F(JobStoreTest, writes_the_job_it_returns_and_announces_it_after_the_write) {
    const auto stored = job_with(uuid(1), jobs::Queued{});
    put_job(stored);
    std::uint64_t sequence_at_signal = 0;
    std::string file_at_signal;
    auto config_with_probe = config();
    config_with_probe.data_changed = [&] {
        sequence_at_signal = store_->events().current_sequence();
        file_at_signal = read_text(job_file(uuid(1)));
    };
    store_ = std::make_shared<jobs::disk::JobStore>(config_with_probe);
    auto receiver = store().subscribe();

    now_ = start_ms + 50;
    auto saved = run(store().update_job(uuid(1), {jobs::Transcribing{}, std::nullopt}, false));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(file_job(uuid(1)), *saved);
    EXPECT_EQ(saved->updated_at_ms, start_ms + 50);
    EXPECT_EQ(saved->recovery, jobs::RecognitionRecovery{});  // none stored: the empty one is written

    EXPECT_EQ(sequence_at_signal, 1u);
    EXPECT_EQ(file_at_signal, json_records::to_compact(*saved));
    auto events = store().events().since(0);
    ASSERT_EQ(events.jobs.size(), 1u);
    EXPECT_EQ(*events.jobs[0], *saved);
    auto received = run(receiver.recv());
    ASSERT_TRUE(received);
    EXPECT_EQ(**received, *saved);
    EXPECT_EQ(latency_->calls(), (std::vector<std::string>{"mark:job_status_durable"}));
}

TEST_F(JobStoreTest, a_creation_and_an_update_are_on_the_disk_before_they_answer) {
    {
        platform::testing::StepLog log;
        auto created = run(store().create_transcription(request_for(uuid(0xA0), uuid(1))));
        ASSERT_TRUE(created);
        EXPECT_TRUE(platform::testing::replaced_durably(log, job_file(created->id)));
    }
    put_job(job_with(uuid(1), jobs::Transcribing{}));
    platform::testing::StepLog log;
    ASSERT_TRUE(run(store().update_status(uuid(1), succeeded("done"))));
    EXPECT_TRUE(platform::testing::replaced_durably(log, job_file(uuid(1))));
}

TEST_F(JobStoreTest, an_update_without_subscribers_succeeds) {
    put_job(job_with(uuid(1), jobs::Transcribing{}));
    auto saved = run(store().update_status(uuid(1), succeeded("done")));
    ASSERT_TRUE(saved);
    EXPECT_EQ(latency_->calls(), (std::vector<std::string>{"mark:raw_result_durable"}));
}

TEST_F(JobStoreTest, accepts_a_record_of_exactly_4_mib_and_refuses_one_byte_more) {
    now_ = start_ms + 10;
    // The record the store will write, with an empty text: the text makes up the rest.
    auto shape = job_with(uuid(1), succeeded(""), jobs::RecognitionRecovery{});
    shape.updated_at_ms = start_ms + 10;
    const std::size_t room = jobs::disk::max_record_bytes - json_records::to_compact(shape).size();

    struct Case {
        std::uint8_t id;
        std::size_t text;
        bool written;
    };
    for (const Case c : {Case{1, room, true}, Case{2, room + 1, false}}) {
        const auto before = job_with(uuid(c.id), jobs::Transcribing{});
        put_job(before);
        const std::string before_bytes = read_text(job_file(uuid(c.id)));
        auto saved = run(store().update_status(uuid(c.id), succeeded(std::string(c.text, 'a'))));
        EXPECT_EQ(saved.has_value(), c.written) << c.text;
        if (c.written) {
            EXPECT_EQ(fs::file_size(job_file(uuid(c.id))), jobs::disk::max_record_bytes);
        } else {
            EXPECT_EQ(saved.error(), error(api::ErrorCode::storage_failed,
                                           "Job result exceeds the 4 MiB storage limit; retained audio is available."));
            EXPECT_EQ(read_text(job_file(uuid(c.id))), before_bytes);
        }
    }
    EXPECT_EQ(store().events().current_sequence(), 1u);
}

TEST_F(JobStoreTest, cancel_on_a_finished_job_changes_nothing) {
    for (auto [n, status] : {std::pair<std::uint8_t, jobs::JobStatus>{1, succeeded("x")},
                             {2, jobs::Failed{error(api::ErrorCode::provider_failed, "x", false)}}}) {
        const auto stored = job_with(uuid(n), status);
        put_job(stored);
        const auto bytes = read_text(job_file(uuid(n)));
        now_ = start_ms + 1000;
        auto answer = run(store().cancel_retries(uuid(n)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, stored);
        EXPECT_EQ(read_text(job_file(uuid(n))), bytes);
    }
    EXPECT_EQ(store().events().current_sequence(), 0u);
    EXPECT_EQ(data_changed_.load(), 0);
}

TEST_F(JobStoreTest, cancel_on_a_queued_job_fails_it_and_releases_its_queue_slot) {
    auto created = run(store().create_transcription(request_for(uuid(0xA0), uuid(1))));
    ASSERT_TRUE(created);
    EXPECT_EQ(capacity_->pending(), 1u);

    auto canceled = run(store().cancel_retries(created->id));
    ASSERT_TRUE(canceled);
    EXPECT_EQ(canceled->status, jobs::JobStatus{jobs::Failed{error(
                                    api::ErrorCode::interrupted, "Transcription retry canceled; saved audio is retained.",
                                    false)}});
    ASSERT_TRUE(canceled->recovery);
    EXPECT_TRUE(canceled->recovery->canceled);
    EXPECT_FALSE(canceled->recovery->next_retry_at_ms);
    EXPECT_FALSE(canceled->recovery->waiting_for_capacity);
    EXPECT_EQ(capacity_->pending(), 0u);
    EXPECT_EQ(store().queue_slots_held(), 0u);
}

TEST_F(JobStoreTest, refused_moves_change_nothing) {
    put_job(job_with(uuid(1), jobs::Queued{}));
    const auto bytes = read_text(job_file(uuid(1)));
    auto refused = run(store().update_status(uuid(1), succeeded("x")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), jobs::disk::invalid_transition_error());
    EXPECT_EQ(read_text(job_file(uuid(1))), bytes);

    auto missing = run(store().update_status(uuid(7), jobs::Queued{}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), error(api::ErrorCode::recording_not_found, "Transcription job was not found.", false));
    EXPECT_EQ(store().events().current_sequence(), 0u);
}

TEST_F(JobStoreTest, moves_audio_preparation_figures_into_finished_jobs_only) {
    const auto recording = uuid(0xA0);
    const jobs::AudioPreparation first{3200, 1600, 100, 50, 50, 4};
    const jobs::AudioPreparation second{6400, 3200, 200, 100, 100, 8};
    put_job(job_with(uuid(1), jobs::Queued{}));

    give_figures(recording, first);
    auto started = run(store().update_status(uuid(1), jobs::Transcribing{}));
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->audio_preparation);  // figures of an earlier attempt are dropped

    auto done = run(store().update_status(uuid(1), succeeded("x")));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->audio_preparation);

    give_figures(recording, second);
    auto cleaned = run(store().update_status(uuid(1), succeeded("x", cleanup::ResultPending{})));
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->audio_preparation, second);
    auto again = run(store().update_status(uuid(1), succeeded("x", cleanup::ResultOff{})));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->audio_preparation, second);  // none recorded: the older figures stay
}

TEST_F(JobStoreTest, a_failed_write_unloads_the_index_and_the_next_operation_rescans) {
    put_job(job_with(uuid(1), jobs::Queued{}, std::nullopt, start_ms));
    auto first = run(store().reload());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);

    // A job the loaded index does not know about yet.
    put_job(job_with(uuid(2), jobs::Queued{}, std::nullopt, start_ms + 1));
    auto unchanged = run(store().reload());
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->size(), 1u);

    const auto bytes = read_text(job_file(uuid(1)));
    platform::files::testing::fail_writes_after(0, std::make_error_code(std::errc::no_space_on_device));
    auto failed = run(store().update_status(uuid(1), jobs::Transcribing{}));
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error(api::ErrorCode::storage_failed, storage_message()));
    EXPECT_EQ(read_text(job_file(uuid(1))), bytes);
    EXPECT_EQ(store().events().current_sequence(), 0u);
    EXPECT_TRUE(latency_->calls().empty());

    auto rescanned = run(store().reload());
    ASSERT_TRUE(rescanned);
    ASSERT_EQ(rescanned->size(), 2u);
    EXPECT_EQ((*rescanned)[1].id, uuid(2));
}

TEST_F(JobStoreTest, the_scan_reads_only_job_file_names) {
    put_job(job_with(uuid(1), jobs::Queued{}));
    write_text(jobs_dir() / "a.json", "{}");
    write_text(jobs_dir() / "notes.txt", "notes");
    write_text(jobs_dir() / (uuid(2).to_string() + ".tmp"), "partial");
    write_text(jobs_dir() / (uuid(3).to_string() + ".json.abc.tmp"), "partial");
    auto listed = run(jobs::disk::list_job_files(jobs_dir()));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, uuid(1));
    auto active = run(store().reload());
    ASSERT_TRUE(active);
    EXPECT_EQ(active->size(), 1u);
    EXPECT_TRUE(logged().empty());
}

TEST_F(JobStoreTest, sets_unreadable_job_files_aside_and_goes_on) {
    put_job(job_with(uuid(1), jobs::Queued{}, std::nullopt, start_ms));
    write_text(job_file(uuid(2)), json_records::to_compact(job_with(uuid(2), jobs::Queued{})) + " \n\t\r");
    write_text(job_file(uuid(3)), json_records::to_compact(job_with(uuid(3), jobs::Queued{})) + "x");
    fs::create_directory(job_file(uuid(6)));

    auto active = run(store().reload());
    ASSERT_TRUE(active) << active.error().message;
    EXPECT_EQ(active->size(), 2u);
    const std::vector<std::string> expected = {
        uuid(1).to_string() + ".json",
        uuid(2).to_string() + ".json",
        uuid(3).to_string() + ".json.corrupt",
        uuid(6).to_string() + ".json.corrupt",
    };
    EXPECT_EQ(names_in_jobs(), expected);
    EXPECT_EQ(logged().size(), 2u);
}

// Job ids whose text has hexadecimal letters, so that their spellings differ in case.
Uuid lettered(std::uint8_t n) {
    Uuid id = uuid(n);
    id.bytes[1] = 0xAB;
    id.bytes[12] = 0xEF;
    return id;
}

// Other spellings of an id's text.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
std::string without_hyphens(std::string text) {
    std::erase(text, '-');
    return text;
}

TEST_F(JobStoreTest, loads_files_named_by_any_spelling_of_their_id_and_only_those) {
    struct Case {
        std::uint8_t n;  // the job inside the file
        std::string name;
        bool loaded;
    };
    const auto text = [](std::uint8_t n) { return lettered(n).to_string(); };
    const Case cases[] = {
        {1, text(1) + ".json", true},
        {2, upper(text(2)) + ".json", true},
        {3, without_hyphens(text(3)) + ".json", true},
        {4, upper(without_hyphens(text(4))) + ".json", true},
        {5, "{" + text(5) + "}.json", true},
        {6, "urn:uuid:" + text(6) + ".json", true},
        {7, "urn:uuid:" + upper(text(7)) + ".json", true},
        {8, text(8).substr(0, 9) + upper(text(8).substr(9)) + ".json", true},  // mixed case
        {9, text(9) + ".JSON", false},
        {10, text(10) + ".Json", false},
        {11, text(11) + ".json.bak", false},
        {12, text(12) + ".json." + text(40) + ".tmp", false},
        {13, text(13), false},
        {14, "URN:UUID:" + text(14) + ".json", false},
        {15, "job-" + text(15) + ".json", false},
        {16, text(16) + "0.json", false},
        {17, ".json", false},
    };
    for (const auto& c : cases) {
        const auto job = job_with(lettered(c.n), jobs::Queued{}, std::nullopt, start_ms + c.n);
        write_text(jobs_dir() / c.name, json_records::to_compact(job));
    }

    auto listed = run(jobs::disk::list_job_files(jobs_dir()));
    ASSERT_TRUE(listed) << listed.error().message;
    std::set<Uuid> listed_ids;
    for (const auto& job : *listed) listed_ids.insert(job.id);
    auto active = run(store().reload());
    ASSERT_TRUE(active) << active.error().message;
    std::set<Uuid> active_ids;
    for (const auto& job : *active) active_ids.insert(job.id);
    for (const auto& c : cases) {
        EXPECT_EQ(listed_ids.contains(lettered(c.n)), c.loaded) << c.name;
        EXPECT_EQ(active_ids.contains(lettered(c.n)), c.loaded) << c.name;
        EXPECT_EQ(run(store().load_job(lettered(c.n))).has_value(), c.loaded) << c.name;
        EXPECT_TRUE(fs::exists(jobs_dir() / c.name)) << c.name;  // nothing is renamed or set aside
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(JobStoreTest, a_record_is_indexed_under_its_own_id_whatever_its_file_is_named) {
    // A file named for job 4 holds job 5; job 6's only file is spelled in capitals.
    const auto moved_in = job_with(lettered(5), jobs::Queued{}, std::nullopt, start_ms + 5);
    write_text(job_file(lettered(4)), json_records::to_compact(moved_in));
    const auto shouted = jobs_dir() / (upper(lettered(6).to_string()) + ".json");
    write_text(shouted, json_records::to_compact(job_with(lettered(6), jobs::Queued{}, std::nullopt, start_ms + 6)));
    // Job 7 has its own file and an older copy under another spelling: its own file speaks for it.
    auto own = job_with(lettered(7), jobs::Queued{}, std::nullopt, start_ms + 7);
    own.updated_at_ms = start_ms + 100;
    put_job(own);
    const auto older_copy = jobs_dir() / (without_hyphens(lettered(7).to_string()) + ".json");
    auto older = own;
    older.updated_at_ms = start_ms + 200;  // a later stamp does not outrank the store's own file
    older.status = jobs::Failed{error(api::ErrorCode::provider_failed, "copy")};
    write_text(older_copy, json_records::to_compact(older));

    auto active = run(store().reload());
    ASSERT_TRUE(active) << active.error().message;
    ASSERT_EQ(active->size(), 3u);
    EXPECT_EQ((*active)[0], moved_in);
    EXPECT_EQ((*active)[1].id, lettered(6));
    EXPECT_EQ((*active)[2], own);
    EXPECT_FALSE(run(store().load_job(lettered(4))));  // its file holds another job
    auto listed = run(jobs::disk::list_job_files(jobs_dir()));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[2], own);
    EXPECT_TRUE(logged().empty());

    // The next write puts each job under its own name, and the file it was found in goes.
    auto finished = run(store().update_status(lettered(5), jobs::Transcribing{}));
    ASSERT_TRUE(finished) << finished.error().message;
    ASSERT_TRUE(run(store().update_status(lettered(6), jobs::Transcribing{})));
    EXPECT_EQ(file_job(lettered(5)), *finished);
    EXPECT_TRUE(std::holds_alternative<jobs::Transcribing>(file_job(lettered(6)).status));
    EXPECT_FALSE(fs::exists(job_file(lettered(4))));
    EXPECT_FALSE(fs::exists(shouted));
    reopen();
    auto again = run(store().reload());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 3u);
    EXPECT_TRUE(std::holds_alternative<jobs::Transcribing>(run(store().load_job(lettered(6)))->status));
}

TEST_F(JobStoreTest, a_record_spoiled_later_is_set_aside_when_loaded) {
    put_job(job_with(uuid(1), jobs::Queued{}));
    put_job(job_with(uuid(2), jobs::Queued{}));
    ASSERT_TRUE(run(store().ensure_index()));
    write_text(job_file(uuid(2)), "{\"id\":");

    auto loaded = run(store().load_job(uuid(2)));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Transcription job was not found.");
    EXPECT_TRUE(fs::exists(jobs_dir() / (uuid(2).to_string() + ".json.corrupt")));
    auto active = run(store().reload());
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 1u);

    // A second spoiled copy under the same name keeps the first one aside.
    write_text(job_file(uuid(2)), "[");
    EXPECT_FALSE(run(store().load_job(uuid(2))));
    EXPECT_EQ(names_in_jobs().size(), 3u);
}

TEST_F(JobStoreTest, loads_a_folder_beyond_the_job_limit_and_takes_slots_for_active_jobs) {
    auto limited = config();
    limited.limits.max_jobs = 2;
    store_ = std::make_shared<jobs::disk::JobStore>(limited);
    put_job(job_with(uuid(1), jobs::Queued{}, std::nullopt, start_ms));
    put_job(job_with(uuid(2), jobs::Transcribing{}, std::nullopt, start_ms + 1));
    put_job(job_with(uuid(3), succeeded("x"), std::nullopt, start_ms + 2));

    auto succeeded_ids = run(store().succeeded_job_ids());
    ASSERT_TRUE(succeeded_ids);
    EXPECT_EQ(*succeeded_ids, std::vector<Uuid>{uuid(3)});
    auto recordings = run(store().recording_ids());
    ASSERT_TRUE(recordings);
    EXPECT_EQ(*recordings, std::set<Uuid>{uuid(0xA0)});
    EXPECT_EQ(capacity_->pending(), 2u);  // taken whatever the limit
    EXPECT_EQ(store().queue_slots_held(), 2u);

    auto finished = run(store().update_status(uuid(2), jobs::Failed{error(api::ErrorCode::provider_failed, "x")}));
    ASSERT_TRUE(finished);
    EXPECT_EQ(capacity_->pending(), 1u);
}

TEST_F(JobStoreTest, load_job_answers_not_found_without_a_file) {
    auto missing = run(store().load_job(uuid(9)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), error(api::ErrorCode::recording_not_found, "Transcription job was not found.", false));
}

TEST_F(JobStoreTest, a_listing_failure_is_the_storage_failure) {
    fs::remove_all(jobs_dir());
    auto active = run(store().reload());
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error(), error(api::ErrorCode::storage_failed, storage_message()));
}

TEST_F(JobStoreTest, creation_asks_the_recording_store_for_the_audio) {
    recordings::store::StoreConfig recording_config;
    recording_config.data_dir = data_dir_;
    recording_config.ledger = limits::storage::StorageLedger::create(data_dir_, limits::setting::Limits{});
    auto recordings = run(recordings::store::open(recording_config));
    ASSERT_TRUE(recordings) << recordings.error().message;
    auto with_store = config();
    with_store.recordings = jobs::recording_audio(*recordings);
    store_ = std::make_shared<jobs::disk::JobStore>(with_store);

    auto created = run(store().create_transcription(request_for(uuid(0xA0), uuid(1))));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), error(api::ErrorCode::recording_not_found, "Recording was not found.", false));
    EXPECT_TRUE(names_in_jobs().empty());
}

}  // namespace
}  // namespace jobs_test
