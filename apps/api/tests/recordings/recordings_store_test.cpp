// The recording store below the routes: opening it, loading records and audio, the one-shot
// ingest, deletion with its tombstone, and the import of retained native audio.
#include "recordings/deletion.h"
#include "recordings/folders.h"
#include "recordings/ingest.h"
#include "recordings/job_audio.h"
#include "recordings/native_import.h"
#include "recordings_support.h"

#include "durable_writes.h"
#include "files_faults.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

using namespace recordings_test;
namespace folders = recordings::folders;
using recordings::Recording;

const api::ApiError storage_failure{api::ErrorCode::storage_failed,
                                    "Storage operation failed; check free space and data-directory permissions. "
                                    "Retained audio is not removed.",
                                    true, std::nullopt};

Recording uploading_record(const base::Uuid& id, std::uint64_t length) {
    return Recording{metadata_of(id, length), recordings::StorageLocation::self_hosted_server, recordings::Uploading{0}};
}

// ---- opening and loading ------------------------------------------------------------------------

TEST_F(StoreTest, opening_removes_only_abandoned_upload_folders) {
    const std::string id = first_id.to_string();
    const std::string simple = "7c9e6679742540de944be07fc1f90ae7";
    fs::create_directories(recordings_dir() / (id + ".uploading"));                          // abandoned
    fs::create_directories(recordings_dir() / ("{" + second_id.to_string() + "}.uploading"));  // abandoned, braced
    fs::create_directories(recordings_dir() / (simple + ".uploading"));
    put(recordings_dir() / (simple + ".uploading") / "upload.json", "{}");  // a session: kept
    fs::create_directories(recordings_dir() / id);                          // a final folder
    fs::create_directories(recordings_dir() / "not-a-uuid.uploading");
    fs::create_directories(recordings_dir() / (id + ".UPLOADING"));
    put(recordings_dir() / (second_id.to_string() + ".uploading.file"), "x");
    fs::create_symlink(recordings_dir() / id, recordings_dir() / "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.uploading");
    fs::create_directories(recordings_dir() / (id + ".importing") / "audio");  // a crashed import
    fs::create_directories(recordings_dir() / (id + ".deleting"));             // a crashed deletion

    open_store(limits::setting::Limits{});
    std::vector<std::string> kept{id,
                                  id + ".UPLOADING",
                                  simple + ".uploading",
                                  second_id.to_string() + ".uploading.file",
                                  "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.uploading",
                                  "not-a-uuid.uploading"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(recordings_dir()), kept);
}

TEST_F(StoreTest, opening_sweeps_leftover_temporary_files_from_every_recording_folder) {
    const std::string u = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const auto saved = final_dir(first_id);
    const auto resumable = uploading_dir(second_id);
    fs::create_directories(saved);
    fs::create_directories(resumable);
    put(resumable / "upload.json", "{}");
    const fs::path swept[] = {saved / ("recording." + u + ".tmp"), saved / ("extents." + u + ".tmp"),
                              resumable / ("upload." + u + ".tmp"), recordings_dir() / ("x." + u + ".tmp")};
    const fs::path kept[] = {saved / "notes.tmp", recordings_dir() / "other" / ("recording." + u + ".tmp")};
    fs::create_directories(recordings_dir() / "other");
    for (const auto& path : swept) put(path, "partial");
    for (const auto& path : kept) put(path, "partial");
    for (const auto& path : swept) fs::last_write_time(path, an_hour_ago);
    for (const auto& path : kept) fs::last_write_time(path, an_hour_ago);
    // A write that began after the opening.
    const auto recent = saved / ("prepared." + u + ".tmp");
    put(recent, "partial");
    fs::last_write_time(recent, fs::file_time_type::clock::now() + std::chrono::hours(1));

    open_store(limits::setting::Limits{});
    for (const auto& path : swept) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(resumable / "upload.json"));
}

TEST_F(StoreTest, an_uploading_recording_counts_the_bytes_its_journal_accepted) {
    struct Case {
        const char* what;
        std::optional<std::size_t> audio;
        std::optional<std::string> journal;
        std::uint64_t received;
    };
    const Case cases[] = {
        {"offset below the audio", 1'000, R"({"offset":600})", 600},
        {"offset past the audio", 1'000, R"({"offset":4000})", 1'000},
        {"negative offset", 1'000, R"({"offset":-5})", 0},
        {"fractional offset", 1'000, R"({"offset":12.5})", 0},
        {"no offset", 1'000, R"({"identity":1})", 0},
        {"not an object", 1'000, R"([600])", 0},
        {"no journal", 1'000, std::nullopt, 1'000},
        {"journal not JSON", 1'000, "{offset", 1'000},
        {"no audio", std::nullopt, R"({"offset":600})", 0},
    };
    for (const auto& c : cases) {
        fs::remove_all(uploading_dir(first_id));
        fs::create_directories(uploading_dir(first_id));
        auto stored = uploading_record(first_id, 2'000);
        stored.audio = recordings::Saved{};  // whatever the file says, it is still arriving
        put(uploading_dir(first_id) / "recording.json", json_records::to_compact(stored));
        if (c.audio) put(uploading_dir(first_id) / "audio", std::string(*c.audio, 'a'));
        if (c.journal) put(uploading_dir(first_id) / "upload.json", *c.journal);

        auto loaded = run(folders::load_recording(*store_, first_id));
        ASSERT_TRUE(loaded.has_value()) << c.what;
        EXPECT_EQ(loaded->audio, recordings::AudioState(recordings::Uploading{c.received})) << c.what;
        auto opened = run(folders::open_audio(*store_, first_id));
        ASSERT_FALSE(opened.has_value()) << c.what;
        EXPECT_EQ(opened.error(), folders::audio_not_saved()) << c.what;
    }
}

TEST_F(StoreTest, loading_prefers_the_final_folder_and_reports_what_is_missing) {
    auto missing = run(folders::load_recording(*store_, first_id));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), (api::ApiError{api::ErrorCode::recording_not_found, "Recording was not found.", false, {}}));
    EXPECT_FALSE(fs::exists(final_dir(first_id)));

    plant_saved(first_id, "abc");
    fs::create_directories(uploading_dir(first_id));
    put(uploading_dir(first_id) / "recording.json", json_records::to_compact(uploading_record(first_id, 9)));
    auto loaded = run(folders::load_recording(*store_, first_id));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->audio, recordings::AudioState(recordings::Saved{}));

    put(final_dir(first_id) / "recording.json", R"({"broken":)");
    auto broken = run(folders::load_recording(*store_, first_id));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), storage_failure);
}

TEST_F(StoreTest, opening_audio_offers_the_prepared_copy_only_when_consistent) {
    plant_saved(first_id, "audio bytes");
    const auto dir = final_dir(first_id);
    put(dir / "prepared.pcm", std::string(32'000, '\0'));
    struct Case {
        std::string count;
        bool offered;
    };
    const Case cases[] = {{"32000", true}, {" 32000\n", true}, {"0", false},    {"3", false},    {"-2", false},
                          {"1.5", false},  {"{}", false},      {"32000 x", false}, {"31999", false}, {"32001", false}};
    for (const auto& c : cases) {
        put(dir / "prepared.json", c.count);
        auto opened = run(folders::open_audio(*store_, first_id));
        ASSERT_TRUE(opened.has_value()) << c.count;
        EXPECT_EQ(opened->audio_path, dir / "audio");
        EXPECT_EQ(opened->prepared.has_value(), c.offered) << c.count;
        if (c.offered) {
            EXPECT_EQ(*opened->prepared, (recordings::PreparedAudio{dir / "prepared.pcm", 32'000}));
        }
    }
    fs::remove(dir / "audio");
    auto gone = run(folders::open_audio(*store_, first_id));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), folders::audio_not_saved());
}

TEST_F(StoreTest, the_job_store_opens_saved_audio_through_its_interface) {
    plant_saved(first_id, "abc");
    auto audio = recordings::job_audio::of_store(store_);
    auto opened = run(audio->open_audio(first_id));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->audio_path, final_dir(first_id) / "audio");
    EXPECT_EQ((*opened)->metadata, metadata_of(first_id, 3));
    EXPECT_EQ(run(audio->open_audio(second_id)).error().code, api::ErrorCode::recording_not_found);
}

TEST_F(StoreTest, the_listing_keeps_saved_recordings_newest_first) {
    const auto third = id_of("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    plant_saved(first_id, "a");
    plant_saved(second_id, "b");
    plant_saved(third, "c");
    auto newer = Recording{metadata_of(second_id, 1), recordings::StorageLocation::browser, recordings::Saved{}};
    newer.metadata.created_at_ms = start_ms + 5;
    put(final_dir(second_id) / "recording.json", json_records::to_compact(newer));
    auto deleted = Recording{metadata_of(third, 1), recordings::StorageLocation::browser, recordings::Deleted{}};
    put(final_dir(third) / "recording.json", json_records::to_compact(deleted));
    fs::create_directories(uploading_dir(first_id));
    put(recordings_dir() / "notes.txt", "x");

    auto listed = run(folders::list_recording_entries(*store_));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].metadata.id, second_id);
    EXPECT_EQ((*listed)[1].metadata.id, first_id);

    // A folder without a record and a record that does not read hide nothing else.
    fs::create_directories(recordings_dir() / ("{" + third.to_string() + "}"));
    fs::remove_all(final_dir(third));
    put(final_dir(second_id) / "recording.json", "{broken");
    auto rest = run(folders::list_recording_entries(*store_));
    ASSERT_TRUE(rest.has_value());
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ((*rest)[0].metadata.id, first_id);

    fs::remove_all(recordings_dir());
    auto failed = run(folders::list_recording_entries(*store_));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), storage_failure);
}

// ---- ingest -------------------------------------------------------------------------------------

TEST_F(StoreTest, ingest_saves_exactly_the_declared_bytes) {
    const std::string audio = pattern_bytes(65'537);
    auto saved = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, audio.size()), body_in_pieces(audio, 7)));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(*saved, (Recording{metadata_of(first_id, audio.size()), recordings::StorageLocation::self_hosted_server,
                                 recordings::Saved{}}));
    EXPECT_EQ(names_in(recordings_dir()), std::vector<std::string>{first_id.to_string()});
    EXPECT_EQ(names_in(final_dir(first_id)), (std::vector<std::string>{"audio", "extents.json", "recording.json"}));
    EXPECT_EQ(get(final_dir(first_id) / "audio"), audio);
    EXPECT_EQ(get(final_dir(first_id) / "extents.json"),
              R"([{"sequence":0,"byte_offset":0,"byte_length":65536},{"sequence":1,"byte_offset":65536,"byte_length":1}])");
    EXPECT_EQ(get(final_dir(first_id) / "recording.json"), json_records::to_compact(*saved));
    EXPECT_EQ(ledger_->reservation_count(), 0u);
}

TEST_F(StoreTest, ingest_answers_once_its_records_are_on_the_disk) {
    platform::testing::StepLog log;
    auto saved = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, 3), body_in_pieces("abc", 2)));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_TRUE(platform::testing::replaced_durably(log, final_dir(first_id) / "recording.json"));
    EXPECT_TRUE(platform::testing::replaced_durably(log, final_dir(first_id) / "extents.json"));
}

TEST_F(StoreTest, a_failed_ingest_leaves_neither_folder) {
    struct Case {
        const char* what;
        std::string audio;
        std::uint64_t declared;
        api::ErrorCode code;
        std::string_view message;
    };
    const Case cases[] = {
        {"one byte more", "abcd", 3, api::ErrorCode::invalid_request, recordings::ingest::too_long_message},
        {"one byte fewer", "ab", 3, api::ErrorCode::interrupted, recordings::ingest::incomplete_message},
    };
    for (const auto& c : cases) {
        auto result = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, c.declared), body_in_pieces(c.audio, 1)));
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().code, c.code) << c.what;
        EXPECT_EQ(result.error().message, c.message) << c.what;
        EXPECT_TRUE(names_in(recordings_dir()).empty()) << c.what;
    }

    // A sender that goes away mid-stream.
    auto pipe = http::body_pipe();
    pipe.writer.write("ab");
    {
        auto dropped = std::move(pipe.writer);
    }
    auto cut = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, 5), std::move(pipe.body)));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message, recordings::ingest::interrupted_message);
    EXPECT_TRUE(names_in(recordings_dir()).empty());
    EXPECT_EQ(ledger_->reservation_count(), 0u);
}

TEST_F(StoreTest, an_ingest_waiting_past_the_idle_time_stops_and_cleans_up) {
    auto pipe = http::body_pipe();
    pipe.writer.write("ab");
    auto pending = asio::co_spawn(runtime_.executor(),
                                  recordings::ingest::store_upload(*store_, metadata_of(first_id, 5), std::move(pipe.body)),
                                  asio::use_future);
    ASSERT_TRUE(eventually([&] { return clock_->armed_timers() > 0; }));
    EXPECT_TRUE(fs::exists(uploading_dir(first_id) / "audio"));
    clock_->advance(std::chrono::seconds(31));
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (api::ApiError{api::ErrorCode::provider_timeout,
                                             "Upload stopped making progress; retry from retained client audio.", true, {}}));
    EXPECT_TRUE(names_in(recordings_dir()).empty());
}

TEST_F(StoreTest, ingest_refuses_what_its_admission_does_not_allow) {
    plant_saved(second_id, "kept");
    const auto kept = get(final_dir(second_id) / "recording.json");
    auto exists = run(recordings::ingest::store_upload(*store_, metadata_of(second_id, 1), http::Body::from_bytes("x")));
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(exists.error(), (api::ApiError{api::ErrorCode::idempotency_conflict,
                                             "This recording ID already exists; retained audio was not overwritten.",
                                             false, {}}));
    EXPECT_EQ(get(final_dir(second_id) / "recording.json"), kept);
    EXPECT_EQ(get(final_dir(second_id) / "audio"), "kept");

    {
        auto exclusive = store_->maintenance.try_exclusive();
        auto refused = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, 1), http::Body::from_bytes("x")));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "History maintenance is active; retry upload.");
        EXPECT_EQ(refused.error().code, api::ErrorCode::rate_limited);
    }
    {
        auto one = store_->device_upload_slots->try_acquire();
        auto two = store_->device_upload_slots->try_acquire();
        auto refused = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, 1), http::Body::from_bytes("x")));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "Device upload slots are full; retry upload.");
    }
    auto invalid = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, 0), http::Body::from_bytes("")));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message, folders::invalid_metadata_message);

    // A leftover uploading folder is replaced, and the ingest goes through.
    fs::create_directories(uploading_dir(first_id));
    put(uploading_dir(first_id) / "stale", "old");
    auto saved = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, 1), http::Body::from_bytes("x")));
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(fs::exists(uploading_dir(first_id)));
    EXPECT_FALSE(fs::exists(final_dir(first_id) / "stale"));
}

TEST(IngestReservation, adds_an_eighth_percent_and_16_kib) {
    EXPECT_EQ(recordings::ingest::reservation_bytes(1'073'741'824), 1'082'146'816u);
    EXPECT_EQ(recordings::ingest::reservation_bytes(~std::uint64_t{0}), ~std::uint64_t{0});
}

// ---- deletion -----------------------------------------------------------------------------------

TEST_F(StoreTest, deletion_keeps_the_record_and_the_extents_only) {
    plant_saved(first_id, "audio");
    const auto dir = final_dir(first_id);
    const std::string cloud = ".cloud-" + second_id.to_string() + ".pcm";
    const std::string inference = ".inference-" + second_id.to_string() + ".pcm";
    std::string upper_id = second_id.to_string();
    std::transform(upper_id.begin(), upper_id.end(), upper_id.begin(), ::toupper);
    // The cloud upload's checkpoint goes with the audio under the name the upload itself uses.
    EXPECT_EQ(recordings::checkpoint_file_name, "gemini-upload.json");
    for (const auto* name : {"prepared.pcm", "prepared.json", "gemini-upload.json", "notes"}) put(dir / name, "x");
    put(dir / cloud, "x");
    put(dir / inference, "x");
    put(dir / (".cloud-" + upper_id + ".pcm"), "x");
    put(dir / ".cloud-not-a-uuid.pcm", "x");
    fs::create_directories(dir / (".inference-" + first_id.to_string() + ".pcm"));

    ASSERT_TRUE(run(recordings::deletion::delete_recording(*store_, first_id)).has_value());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".cloud-" + upper_id + ".pcm", ".cloud-not-a-uuid.pcm",
                                                       ".inference-" + first_id.to_string() + ".pcm", "extents.json",
                                                       "notes", "recording.json"}));
    auto loaded = run(folders::load_recording(*store_, first_id));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->audio, recordings::AudioState(recordings::Deleted{}));
    EXPECT_EQ(loaded->metadata, metadata_of(first_id, 5));
    auto opened = run(folders::open_audio(*store_, first_id));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), folders::audio_not_saved());

    // Again: nothing left to remove, still a success. A new upload of the id is refused.
    ASSERT_TRUE(run(recordings::deletion::delete_recording(*store_, first_id)).has_value());
    auto again = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, 1), http::Body::from_bytes("x")));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, api::ErrorCode::idempotency_conflict);
}

TEST_F(StoreTest, deleting_an_upload_in_progress_leaves_a_whole_tombstone_folder) {
    fs::create_directories(uploading_dir(first_id));
    put(uploading_dir(first_id) / "recording.json", json_records::to_compact(uploading_record(first_id, 9)));
    put(uploading_dir(first_id) / "audio", "1234");
    put(uploading_dir(first_id) / "upload.json", "{}");

    ASSERT_TRUE(run(recordings::deletion::delete_recording(*store_, first_id)).has_value());
    EXPECT_EQ(names_in(recordings_dir()), std::vector<std::string>{first_id.to_string()});
    EXPECT_EQ(names_in(final_dir(first_id)), std::vector<std::string>{"recording.json"});
    auto loaded = run(folders::load_recording(*store_, first_id));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, (Recording{metadata_of(first_id, 9), recordings::StorageLocation::self_hosted_server,
                                  recordings::Deleted{}}));

    auto missing = run(recordings::deletion::delete_recording(*store_, second_id));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, api::ErrorCode::recording_not_found);
    EXPECT_FALSE(fs::exists(final_dir(second_id)));
}

TEST_F(StoreTest, a_failed_tombstone_write_leaves_the_id_usable) {
    fs::create_directories(uploading_dir(first_id));
    put(uploading_dir(first_id) / "recording.json", json_records::to_compact(uploading_record(first_id, 1)));
    put(uploading_dir(first_id) / "audio", "");

    platform::files::testing::fail_writes_after(0, std::make_error_code(std::errc::no_space_on_device));
    auto failed = run(recordings::deletion::delete_recording(*store_, first_id));
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), storage_failure);
    // No final folder appeared, so the upload is still what the id names.
    EXPECT_EQ(names_in(recordings_dir()), std::vector<std::string>{first_id.to_string() + ".uploading"});
    auto loaded = run(folders::load_recording(*store_, first_id));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(std::holds_alternative<recordings::Uploading>(loaded->audio));

    auto saved = run(recordings::ingest::store_upload(*store_, metadata_of(first_id, 1), http::Body::from_bytes("x")));
    EXPECT_TRUE(saved.has_value());
}

TEST_F(StoreTest, deletion_never_waits_for_an_upload) {
    plant_saved(first_id, "a");
    auto appending = store_->maintenance.try_shared();
    auto refused = run(recordings::deletion::delete_recording(*store_, first_id));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (api::ApiError{api::ErrorCode::rate_limited, "An upload is active; retry deletion later.", true, {}}));
    EXPECT_TRUE(fs::exists(final_dir(first_id) / "audio"));
}

TEST(TransientNames, match_only_canonical_uuids) {
    const std::string id = first_id.to_string();
    EXPECT_TRUE(recordings::deletion::is_transient_pcm_name(".cloud-" + id + ".pcm"));
    EXPECT_TRUE(recordings::deletion::is_transient_pcm_name(".inference-" + id + ".pcm"));
    EXPECT_FALSE(recordings::deletion::is_transient_pcm_name(".cloud-{" + id + "}.pcm"));
    EXPECT_FALSE(recordings::deletion::is_transient_pcm_name(".cloud-0f8fad5bd9cb469fa16570867728950e.pcm"));
    EXPECT_FALSE(recordings::deletion::is_transient_pcm_name(".cloud-" + id + ".wav"));
    EXPECT_FALSE(recordings::deletion::is_transient_pcm_name(".cloud-"));
}

// ---- import of native audio ---------------------------------------------------------------------

class ImportTest : public StoreTest {
protected:
    recordings::native_import::NativeRecording native(const fs::path& source, std::uint64_t length) {
        return {metadata_of(first_id, length), source, std::nullopt};
    }
    fs::path native_dir() const { return data_dir() / "native-recordings" / first_id.to_string(); }
};

TEST_F(ImportTest, same_file_system_shares_the_inode_and_a_repeat_returns_the_record) {
    fs::create_directories(native_dir());
    const auto source = native_dir() / "audio.wav";
    const std::string audio = pattern_bytes(150'000);
    put(source, audio);

    auto imported = run(recordings::native_import::import_native_audio(*store_, native(source, audio.size())));
    ASSERT_TRUE(imported.has_value()) << imported.error().message;
    EXPECT_EQ(inode_of(final_dir(first_id) / "audio"), inode_of(source));
    EXPECT_EQ(names_in(final_dir(first_id)), (std::vector<std::string>{"audio", "extents.json", "recording.json"}));
    EXPECT_EQ(json_records::read_bytes<std::vector<recordings::Extent>>(get(final_dir(first_id) / "extents.json")).value(),
              recordings::extents_of(150'000));
    EXPECT_EQ(names_in(recordings_dir()), std::vector<std::string>{first_id.to_string()});
    EXPECT_EQ(get(source), audio);

    // Repeated with a changed source but equal metadata: the stored record, nothing reserved.
    put(source, "changed");
    auto repeated = run(recordings::native_import::import_native_audio(*store_, native(source, audio.size())));
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(*repeated, *imported);

    auto different = native(source, audio.size());
    different.metadata.duration_ms += 1;
    auto conflict = run(recordings::native_import::import_native_audio(*store_, different));
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error(), (api::ApiError{api::ErrorCode::idempotency_conflict,
                                               "Saved recording ID already exists with different metadata.", false, {}}));
}

TEST_F(ImportTest, another_file_system_gets_a_flushed_copy) {
    struct stat shm {};
    struct stat data {};
    ASSERT_EQ(::stat(scratch_.path().c_str(), &data), 0);
    // Debian mounts a tmpfs at /dev/shm, apart from the scratch folder's file system.
    ASSERT_EQ(::stat("/dev/shm", &shm), 0) << std::strerror(errno);
    ASSERT_NE(shm.st_dev, data.st_dev) << "/dev/shm is on the scratch folder's file system";
    platform::testing::ScratchDir elsewhere("/dev/shm/recordings-import");
    const auto source = elsewhere / "audio.wav";
    const std::string audio = pattern_bytes(150'000);
    put(source, audio);

    auto imported = run(recordings::native_import::import_native_audio(*store_, native(source, audio.size())));
    ASSERT_TRUE(imported.has_value()) << imported.error().message;
    EXPECT_EQ(get(final_dir(first_id) / "audio"), audio);
}

TEST_F(ImportTest, a_prepared_copy_comes_along_when_it_fits) {
    fs::create_directories(native_dir());
    put(native_dir() / "audio.wav", "0123456789");
    put(native_dir() / "prepared.pcm", std::string(64, '\0'));
    auto recording = native(native_dir() / "audio.wav", 10);
    recording.prepared = recordings::native_import::NativePrepared{native_dir() / "prepared.pcm", 64};
    ASSERT_TRUE(run(recordings::native_import::import_native_audio(*store_, recording)).has_value());
    EXPECT_EQ(get(final_dir(first_id) / "prepared.json"), "64");
    auto opened = run(folders::open_audio(*store_, first_id));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->prepared.has_value());
    EXPECT_EQ(opened->prepared->byte_length, 64u);
    EXPECT_EQ(recordings::native_import::reservation_bytes(recording), 10u + 64u + 0u + 16'384u);
}

TEST_F(ImportTest, an_odd_or_mismatched_prepared_copy_is_left_out) {
    fs::create_directories(native_dir());
    put(native_dir() / "audio.wav", "0123456789");
    put(native_dir() / "prepared.pcm", std::string(64, '\0'));
    auto recording = native(native_dir() / "audio.wav", 10);
    recording.prepared = recordings::native_import::NativePrepared{native_dir() / "prepared.pcm", 62};
    ASSERT_TRUE(run(recordings::native_import::import_native_audio(*store_, recording)).has_value());
    EXPECT_EQ(names_in(final_dir(first_id)), (std::vector<std::string>{"audio", "extents.json", "recording.json"}));
}

TEST_F(ImportTest, an_incomplete_source_is_refused_and_kept) {
    fs::create_directories(native_dir());
    put(native_dir() / "audio.wav", "0123456789");
    for (std::uint64_t declared : {9u, 11u}) {
        auto refused = run(recordings::native_import::import_native_audio(*store_, native(native_dir() / "audio.wav", declared)));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), (api::ApiError{api::ErrorCode::audio_not_saved,
                                                  "Native audio is incomplete; the source is retained.", true, {}}));
    }
    auto folder = run(recordings::native_import::import_native_audio(*store_, native(native_dir(), 10)));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code, api::ErrorCode::audio_not_saved);
    EXPECT_TRUE(names_in(recordings_dir()).empty());
    EXPECT_EQ(get(native_dir() / "audio.wav"), "0123456789");
    EXPECT_EQ(ledger_->reservation_count(), 0u);
}

TEST_F(ImportTest, a_paused_resumable_upload_of_the_id_stays) {
    fs::create_directories(uploading_dir(first_id));
    put(uploading_dir(first_id) / "recording.json", json_records::to_compact(uploading_record(first_id, 10)));
    put(uploading_dir(first_id) / "upload.json", "{}");
    put(uploading_dir(first_id) / "audio", "01234");
    fs::create_directories(native_dir());
    put(native_dir() / "audio.wav", "0123456789");

    ASSERT_TRUE(run(recordings::native_import::import_native_audio(*store_, native(native_dir() / "audio.wav", 10))).has_value());
    EXPECT_EQ(names_in(uploading_dir(first_id)), (std::vector<std::string>{"audio", "recording.json", "upload.json"}));
    EXPECT_EQ(get(uploading_dir(first_id) / "audio"), "01234");
    EXPECT_EQ(get(final_dir(first_id) / "audio"), "0123456789");
}

TEST_F(ImportTest, is_refused_at_once_while_an_upload_runs) {
    fs::create_directories(native_dir());
    put(native_dir() / "audio.wav", "0123456789");
    auto uploading = store_->maintenance.try_shared();
    auto refused = run(recordings::native_import::import_native_audio(*store_, native(native_dir() / "audio.wav", 10)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (api::ApiError{api::ErrorCode::rate_limited,
                                              "An upload is active; retry importing retained native audio.", true, {}}));
}

}  // namespace
