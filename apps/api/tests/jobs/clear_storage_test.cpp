// Storage clearing over a real runtime on a temporary data directory: exactly the listed
// recordings and what derives from them go, other recordings and the mode settings stay, and the
// refusals come before anything is removed.
#include "jobs/clear_storage.h"

#include "json_records/records.h"
#include "limits/setting.h"
#include "recordings/folders.h"
#include "recordings/native_import.h"
#include "recordings/removal.h"
#include "recordings/store.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using base::Uuid;

// The file with its missing folders.
void clear_put(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    platform::testing::put_file(path, content);
}

constexpr std::uint64_t clear_created_ms = 1'700'000'000'000;

class ClearStorage : public ::testing::Test {
protected:
    ClearStorage() {
        env.set("TAMBLE_DATA_DIR", data_dir.string());
        jobs::runtime::StartOptions options;
        options.env = &env;
        options.installation = desktop_settings::Installation{};
        options.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
        options.run_worker = false;
        auto opened = rt::block_on(runtime, jobs::runtime::open_runtime(std::move(options)));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        if (opened) api = *opened;
    }

    // A saved recording of the API's store, imported as the desktop imports its captures.
    Uuid save_recording() {
        const auto id = Uuid::random_v4();
        const auto source = scratch / ("source-" + id.to_string() + ".wav");
        clear_put(source, std::string(80, 'h') + std::string(3200, 's'));
        recordings::native_import::NativeRecording native;
        native.metadata = recordings::RecordingMetadata{id, clear_created_ms, "audio/wav", 3280, 100,
                                                        providers::InputLanguage::en, recordings::CaptureState::complete};
        native.source = source;
        auto imported = rt::block_on(runtime, recordings::native_import::import_native_audio(*api->recordings, native));
        EXPECT_TRUE(imported) << (imported ? "" : imported.error().message);
        return id;
    }

    Uuid save_job(const Uuid& recording, jobs::JobStatus status, std::uint64_t offset) {
        jobs::Job job;
        job.id = Uuid::random_v4();
        job.request.recording_id = recording;
        job.request.idempotency_key = Uuid::random_v4();
        job.request.options.selection = {providers::ProviderId::local, "base"};
        job.created_at_ms = clear_created_ms + offset;
        job.updated_at_ms = job.created_at_ms;
        job.status = std::move(status);
        clear_put(job_file(job.id), json_records::to_compact(job));
        return job.id;
    }
    Uuid finished_job(const Uuid& recording, std::uint64_t offset) {
        return save_job(recording, jobs::Failed{api::ApiError::make(api::ErrorCode::provider_failed, "no", false)}, offset);
    }

    // The records a recording's transcripts leave in the modes and references folders.
    void save_derived(const Uuid& recording, const Uuid& job) {
        clear_put(api->modes_dir / "captures" / (recording.to_string() + ".json"), "{}");
        clear_put(api->modes_dir / job.to_string() / "processing.json", "{}");
        clear_put(api->references_dir / (recording.to_string() + ".json"), "{}");
    }

    api::Result<std::vector<Uuid>> clear(std::vector<Uuid> ids, bool transcripts) {
        jobs::runtime::ClearServices services;
        services.lock_models = {};  // no settings state in these tests
        return rt::block_on(runtime, jobs::runtime::clear_storage(api, std::move(ids), transcripts, std::move(services)));
    }

    fs::path job_file(const Uuid& id) const { return data_dir / "jobs" / (id.to_string() + ".json"); }
    fs::path recording_dir(const Uuid& id) const { return data_dir / "recordings" / id.to_string(); }
    std::optional<recordings::Recording> stored(const Uuid& id) {
        auto loaded = rt::block_on(runtime, recordings::folders::load_recording(*api->recordings, id));
        if (!loaded) return std::nullopt;
        return *loaded;
    }

    platform::testing::ScratchDir scratch{"clear-storage"};
    fs::path data_dir = scratch / "Data";
    limits::setting::MapEnvironment env;
    rt::Runtime runtime{2};
    jobs::runtime::RuntimeHandle api;
};

TEST_F(ClearStorage, with_transcripts_removes_exactly_the_listed_recordings_and_their_records) {
    ASSERT_TRUE(api);
    const auto cleared = save_recording();
    const auto kept = save_recording();
    const auto first = finished_job(cleared, 1);
    const auto second = finished_job(cleared, 2);
    const auto other = finished_job(kept, 3);
    save_derived(cleared, first);
    save_derived(kept, other);
    clear_put(api->modes_dir / "settings.json", R"({"revision":1})");

    auto jobs = clear({cleared}, true);
    ASSERT_TRUE(jobs) << jobs.error().message;
    EXPECT_EQ(*jobs, (std::vector<Uuid>{first, second}));

    EXPECT_FALSE(fs::exists(recording_dir(cleared)));
    EXPECT_FALSE(fs::exists(job_file(first)));
    EXPECT_FALSE(fs::exists(job_file(second)));
    EXPECT_FALSE(fs::exists(api->modes_dir / "captures" / (cleared.to_string() + ".json")));
    EXPECT_FALSE(fs::exists(api->modes_dir / first.to_string()));
    EXPECT_FALSE(fs::exists(api->references_dir / (cleared.to_string() + ".json")));

    EXPECT_TRUE(fs::exists(recording_dir(kept) / "audio"));
    EXPECT_TRUE(fs::exists(job_file(other)));
    EXPECT_TRUE(fs::exists(api->modes_dir / "captures" / (kept.to_string() + ".json")));
    EXPECT_TRUE(fs::exists(api->modes_dir / other.to_string() / "processing.json"));
    EXPECT_TRUE(fs::exists(api->references_dir / (kept.to_string() + ".json")));
    EXPECT_TRUE(fs::exists(api->modes_dir / "settings.json"));

    // Nothing is left to remove, so the same call succeeds again.
    auto again = clear({cleared}, true);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->empty());
}

TEST_F(ClearStorage, without_transcripts_deletes_only_the_audio_and_keeps_the_jobs) {
    ASSERT_TRUE(api);
    const auto cleared = save_recording();
    const auto job = finished_job(cleared, 1);
    save_derived(cleared, job);
    const auto absent = Uuid::random_v4();

    auto jobs = clear({cleared, absent}, false);
    ASSERT_TRUE(jobs) << jobs.error().message;
    EXPECT_EQ(*jobs, std::vector<Uuid>{job});
    auto record = stored(cleared);
    ASSERT_TRUE(record);
    EXPECT_TRUE(std::holds_alternative<recordings::Deleted>(record->audio));
    EXPECT_FALSE(fs::exists(recording_dir(cleared) / "audio"));
    EXPECT_TRUE(fs::exists(job_file(job)));
    EXPECT_TRUE(fs::exists(api->modes_dir / "captures" / (cleared.to_string() + ".json")));
    EXPECT_TRUE(fs::exists(api->references_dir / (cleared.to_string() + ".json")));
}

TEST_F(ClearStorage, an_unfinished_job_of_any_recording_refuses_before_anything_goes) {
    ASSERT_TRUE(api);
    const jobs::JobStatus unfinished[] = {jobs::Queued{}, jobs::Transcribing{}};
    for (const auto& status : unfinished) {
        const auto cleared = save_recording();
        const auto job = finished_job(cleared, 1);
        const auto busy = save_job(save_recording(), status, 2);
        for (bool transcripts : {true, false}) {
            auto refused = clear({cleared}, transcripts);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message, "Wait for transcription to finish before clearing storage.");
            EXPECT_EQ(refused.error().code, api::ErrorCode::idempotency_conflict);
            EXPECT_TRUE(refused.error().retryable);
            EXPECT_TRUE(fs::exists(recording_dir(cleared) / "audio"));
            EXPECT_TRUE(fs::exists(job_file(job)));
        }
        fs::remove(job_file(busy));
    }
}

TEST_F(ClearStorage, something_else_in_a_recording_folders_place_is_refused_and_not_followed) {
    ASSERT_TRUE(api);
    const auto outside = scratch / "outside";
    clear_put(outside / "precious", "keep");
    struct Case {
        const char* name;
        std::function<void(const fs::path& place)> make;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& place) { clear_put(place, "not a folder"); }},
        {"a link to a folder", [&](const fs::path& place) { fs::create_directory_symlink(outside, place); }},
    };
    for (const auto& item : cases) {
        for (const char* suffix : {"", ".uploading"}) {
            const auto id = Uuid::random_v4();
            const auto place = data_dir / "recordings" / (id.to_string() + suffix);
            item.make(place);
            auto refused = clear({id}, true);
            ASSERT_FALSE(refused) << item.name << suffix;
            EXPECT_EQ(refused.error().message, "Unexpected recording storage entry; retained history was not followed.")
                << item.name << suffix;
            EXPECT_FALSE(refused.error().retryable);
            EXPECT_TRUE(fs::exists(fs::symlink_status(place))) << item.name << suffix;
            EXPECT_TRUE(fs::exists(outside / "precious"));
            fs::remove(place);
        }
    }
}

TEST_F(ClearStorage, an_open_upload_refuses_the_removal_of_recording_folders) {
    ASSERT_TRUE(api);
    const auto cleared = save_recording();
    auto upload = api->recordings->maintenance.try_shared();
    ASSERT_TRUE(upload);
    auto refused = clear({cleared}, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "An upload is active; retry history deletion later.");
    EXPECT_TRUE(fs::exists(recording_dir(cleared) / "audio"));
}

TEST_F(ClearStorage, a_job_entry_in_the_modes_folder_that_is_no_folder_is_a_mode_storage_failure) {
    ASSERT_TRUE(api);
    const auto cleared = save_recording();
    const auto job = finished_job(cleared, 1);
    clear_put(api->modes_dir / job.to_string(), "a file");
    clear_put(api->modes_dir / "settings.json", "{}");
    auto refused = clear({cleared}, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Mode storage is unavailable. Existing recordings and transcripts are retained.");
    // The recording folders went first and stay gone; the mode settings stay.
    EXPECT_FALSE(fs::exists(recording_dir(cleared)));
    EXPECT_TRUE(fs::exists(api->modes_dir / "settings.json"));
}

TEST_F(ClearStorage, a_repeated_id_is_cleared_once_and_its_jobs_named_once) {
    ASSERT_TRUE(api);
    const auto cleared = save_recording();
    const auto job = finished_job(cleared, 1);
    auto jobs = clear({cleared, cleared}, true);
    ASSERT_TRUE(jobs) << jobs.error().message;
    EXPECT_EQ(*jobs, std::vector<Uuid>{job});
    EXPECT_FALSE(fs::exists(recording_dir(cleared)));
}

TEST_F(ClearStorage, a_refused_guard_stops_the_clearing_before_any_removal) {
    ASSERT_TRUE(api);
    const auto cleared = save_recording();
    jobs::runtime::ClearServices services;
    services.lock_models = [](const jobs::runtime::JobsRuntime&) -> rt::Task<api::Result<jobs::runtime::Hold>> {
        co_return base::fail(api::ApiError::make(api::ErrorCode::invalid_request,
                                                 "Finish recording before changing, importing or deleting models.", false));
    };
    auto refused = rt::block_on(runtime, jobs::runtime::clear_storage(api, {cleared}, true, std::move(services)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Finish recording before changing, importing or deleting models.");
    EXPECT_TRUE(fs::exists(recording_dir(cleared) / "audio"));
}

}  // namespace
