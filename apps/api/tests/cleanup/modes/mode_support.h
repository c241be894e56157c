#pragma once
// Shared parts of the mode store tests: a job source held in memory, a store on a scratch modes
// folder with a runtime to drive it, and builders of jobs, profiles and requests.
#include "cleanup/modes/records.h"
#include "cleanup/modes/store.h"
#include "jobs/disk.h"
#include "jobs/records.h"
#include "json_records/records.h"
#include "memory_jobs.h"
#include "scratch_dir.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modes_test {

namespace fs = std::filesystem;
using base::Uuid;
using cleanup::modes::ModeKind;
using cleanup::modes::ModeProfile;
using cleanup::modes::ModeSettings;
using cleanup::modes::ProcessingAttempt;
using cleanup::modes::ProcessRequest;
namespace store = cleanup::modes::store;

inline std::string storage_message() {
    return "Storage operation failed; check free space and data-directory permissions. Retained audio is not removed.";
}

inline jobs::Job succeeded_job(std::string raw_text, std::vector<std::string> hints = {}) {
    jobs::Job job;
    job.id = Uuid::random_v4();
    job.request.recording_id = Uuid::random_v4();
    job.request.idempotency_key = Uuid::random_v4();
    job.request.options.vocabulary.hints = std::move(hints);
    jobs::Succeeded done;
    done.result.transcript.raw_text = std::move(raw_text);
    job.status = std::move(done);
    return job;
}

inline ModeProfile profile_of(ModeKind kind) {
    auto settings = store::default_settings();
    for (auto& profile : settings.profiles)
        if (profile.kind == kind) return profile;
    return {};
}

inline ModeProfile with_model(ModeProfile profile) {
    profile.text_model = providers::ModelSelection{providers::ProviderId::openai, "gpt-test"};
    return profile;
}

inline ProcessRequest request_for(const ModeProfile& profile, Uuid operation_id, std::string selected = "",
                                  std::string clipboard = "") {
    ProcessRequest request;
    request.operation_id = operation_id;
    request.profile_id = profile.id;
    request.profile_revision = profile.revision;
    request.context.application = "Editor";
    request.context.selected_text = std::move(selected);
    request.context.clipboard = std::move(clipboard);
    return request;
}

// A store on a scratch modes folder; its runs execute on the fixture's runtime.
class ModeFixture : public ::testing::Test {
protected:
    platform::testing::ScratchDir scratch{"sorvane-modes"};
    rt::Runtime runtime{2};
    std::shared_ptr<jobs::testing::MemoryJobs> jobs = std::make_shared<jobs::testing::MemoryJobs>();
    std::shared_ptr<store::ModeStore> modes = make_store();
    std::vector<std::string> logged;
    std::mutex log_mutex;

    std::shared_ptr<store::ModeStore> make_store() {
        auto made = std::make_shared<store::ModeStore>();
        made->root = scratch / "modes";
        fs::create_directories(made->root);
        made->jobs = jobs;
        store::fill_standins(made->neighbours);
        made->log = [this](jobs::LogLevel, std::string_view, std::string_view message) {
            std::lock_guard lock(log_mutex);
            logged.emplace_back(message);
        };
        return made;
    }

    ~ModeFixture() override { runtime.stop(); }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }

    // Waits (bounded) until no run is in flight.
    bool settled() {
        for (int i = 0; i < 500; ++i) {
            auto count = run([](store::ModeStore& s) -> rt::Task<std::size_t> {
                auto guard = co_await s.mode_lock.lock();
                co_return guard.running().size();
            }(*modes));
            if (count == 0 && modes->live_count() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    fs::path record_file(const Uuid& job, const Uuid& operation) const { return modes->record_path(job, operation); }

    ProcessingAttempt stored(const Uuid& job, const Uuid& operation) const {
        auto read = json_records::read_bytes<ProcessingAttempt>(platform::testing::file_content(record_file(job, operation)));
        EXPECT_TRUE(read.has_value());
        return read ? *read : ProcessingAttempt{};
    }
};

}  // namespace modes_test
