#pragma once
// Shared parts of the job tests: a temporary data directory with a store on a fixed clock,
// fakes of the work limiter, the recording store's audio and the latency bookkeeping, and
// builders of requests and jobs.
#include "jobs/disk.h"
#include "jobs/records.h"
#include "json_records/records.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace jobs_test {

namespace fs = std::filesystem;
using base::Uuid;

inline constexpr std::uint64_t start_ms = 1'700'000'000'000;

inline std::string storage_message() {
    return "Storage operation failed; check free space and data-directory permissions. Retained audio is not removed.";
}

// Counts held units the way the work limiter does; permits are a plain number.
class FakeCapacity final : public jobs::WorkCapacity {
public:
    std::uint64_t max_pending = 32;

    api::Result<jobs::QueueSlot> reserve_queue_slot(bool force) override {
        std::lock_guard lock(mutex_);
        if (!force && pending_ >= max_pending)
            return base::fail(api::ApiError::make(api::ErrorCode::rate_limited, std::string(jobs::queue_full_message), true));
        ++pending_;
        return jobs::QueueSlot(token([this] {
            std::lock_guard inner(mutex_);
            --pending_;
        }));
    }

    std::optional<jobs::WorkPermit> acquire_work_permit() override {
        std::lock_guard lock(mutex_);
        if (permits_ == 0) return std::nullopt;
        --permits_;
        return jobs::WorkPermit(token([this] {
            std::lock_guard inner(mutex_);
            ++permits_;
        }));
    }

    std::uint64_t pending() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    int permits() const {
        std::lock_guard lock(mutex_);
        return permits_;
    }
    void set_permits(int permits) {
        std::lock_guard lock(mutex_);
        permits_ = permits;
    }

private:
    struct Token {
        std::function<void()> on_release;
        ~Token() {
            if (on_release) on_release();
        }
    };
    static std::shared_ptr<void> token(std::function<void()> on_release) {
        auto held = std::make_shared<Token>();
        held->on_release = std::move(on_release);
        return held;
    }

    mutable std::mutex mutex_;
    std::uint64_t pending_ = 0;
    int permits_ = 1;
};

// Every recording's audio opens, except those given an error.
class FakeAudio final : public jobs::RecordingAudio {
public:
    rt::Task<api::Result<jobs::OpenedAudio>> open_audio(Uuid recording_id) override {
        ++opened;
        std::optional<api::ApiError> refusal;
        {
            std::lock_guard lock(mutex_);
            if (auto found = errors_.find(recording_id); found != errors_.end()) refusal = found->second;
        }
        if (refusal) co_return base::fail(*refusal);
        co_return jobs::OpenedAudio{};
    }
    void refuse(const Uuid& recording_id, api::ApiError error) {
        std::lock_guard lock(mutex_);
        errors_.insert_or_assign(recording_id, std::move(error));
    }

    std::atomic<int> opened{0};

private:
    std::mutex mutex_;
    std::map<Uuid, api::ApiError> errors_;
};

// Remembers the latency calls in order, as "call:detail".
class FakeLatency final : public jobs::disk::JobLatency {
public:
    void mark(const Uuid&, std::string_view stage) override { note("mark:" + std::string(stage)); }
    void start_provider_attempt(const jobs::Job&, std::uint64_t attempt) override {
        note("start_provider_attempt:" + std::to_string(attempt));
    }
    void start_record(const jobs::Job&, const fs::path&) override { note("start_record"); }
    void ensure_record(const jobs::Job&, const fs::path&) override { note("ensure_record"); }
    void job_stored(const jobs::Job& job, const fs::path&) override {
        note("job_stored:" + std::to_string(job.status.index()));
    }
    void finish_record(const Uuid&) override { note("finish_record"); }
    void fail_pending_record(const fs::path&, const Uuid&) override { note("fail_pending_record"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

inline Uuid uuid(std::uint8_t last) {
    Uuid id;
    id.bytes[0] = 0x10;
    id.bytes[6] = 0x40;  // version 4
    id.bytes[8] = 0x80;
    id.bytes[15] = last;
    return id;
}

inline jobs::TranscriptionRequest request_for(Uuid recording, Uuid key,
                                              providers::ProviderId provider = providers::ProviderId::openai) {
    jobs::TranscriptionRequest request;
    request.recording_id = recording;
    request.idempotency_key = key;
    request.options.selection = {provider, "whisper-1"};
    request.options.input_language = providers::InputLanguage::en;
    request.options.output_language = providers::PreserveLanguage{};
    request.options.cleanup = cleanup::PolicyOff{};
    return request;
}

inline providers::Transcript transcript(std::string text) {
    providers::Transcript t;
    t.raw_text = std::move(text);
    t.selection = {providers::ProviderId::openai, "whisper-1"};
    t.execution_location = providers::ExecutionLocation::cloud;
    return t;
}

inline jobs::Succeeded succeeded(std::string text, cleanup::CleanupResult cleanup = cleanup::ResultOff{}) {
    return jobs::Succeeded{jobs::TranscriptionResult{transcript(std::move(text)), std::move(cleanup)}};
}

inline api::ApiError error(api::ErrorCode code, std::string message, bool retryable = true) {
    return api::ApiError::make(code, std::move(message), retryable);
}

inline jobs::Job job_with(Uuid id, jobs::JobStatus status, std::optional<jobs::RecognitionRecovery> recovery = std::nullopt,
                          std::uint64_t created = start_ms) {
    jobs::Job job;
    job.id = id;
    job.request = request_for(uuid(0xA0), id);  // the key follows the id, so each job has its own
    job.created_at_ms = created;
    job.updated_at_ms = created;
    job.status = std::move(status);
    job.recovery = std::move(recovery);
    return job;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A data directory in /tmp with a jobs folder, a runtime, and a store on a clock the test sets.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "jobs-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_dir_ = pattern;
        fs::create_directories(jobs_dir());
    }
    void TearDown() override {
        store_.reset();
        std::error_code ignored;
        fs::remove_all(data_dir_, ignored);
    }

    fs::path jobs_dir() const { return data_dir_ / "jobs"; }
    fs::path job_file(const Uuid& id) const { return jobs_dir() / (id.to_string() + ".json"); }

    jobs::disk::JobStoreConfig config() {
        jobs::disk::JobStoreConfig config;
        config.jobs_dir = jobs_dir();
        config.recordings = audio_;
        config.work = capacity_;
        config.latency = latency_;
        config.take_audio_preparation = [this](const Uuid& recording) -> std::optional<jobs::AudioPreparation> {
            std::lock_guard lock(figures_mutex_);
            auto found = figures_.find(recording);
            if (found == figures_.end()) return std::nullopt;
            auto taken = found->second;
            figures_.erase(found);
            return taken;
        };
        config.data_changed = [this] { ++data_changed_; };
        config.diagnostics = [this](jobs::LogLevel, std::string_view, std::string_view message) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(message);
        };
        config.clock = [this] { return now_.load(); };
        return config;
    }

    jobs::disk::JobStore& store() {
        if (!store_) store_ = std::make_shared<jobs::disk::JobStore>(config());
        return *store_;
    }
    void reopen() { store_.reset(); }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_, std::move(task));
    }

    // Writes the record as the store would, behind its back.
    void put_job(const jobs::Job& job) { write_text(job_file(job.id), json_records::to_compact(job)); }
    jobs::Job file_job(const Uuid& id) {
        auto job = json_records::read_bytes<jobs::Job>(read_text(job_file(id)));
        EXPECT_TRUE(job.has_value()) << id.to_string();
        return job ? *job : jobs::Job{};
    }
    void give_figures(const Uuid& recording, jobs::AudioPreparation figures) {
        std::lock_guard lock(figures_mutex_);
        figures_.insert_or_assign(recording, figures);
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    std::vector<std::string> names_in_jobs() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(jobs_dir())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    rt::Runtime runtime_{2};
    fs::path data_dir_;
    std::atomic<std::uint64_t> now_{start_ms};
    std::shared_ptr<FakeCapacity> capacity_ = std::make_shared<FakeCapacity>();
    std::shared_ptr<FakeAudio> audio_ = std::make_shared<FakeAudio>();
    std::shared_ptr<FakeLatency> latency_ = std::make_shared<FakeLatency>();
    std::atomic<int> data_changed_{0};
    std::shared_ptr<jobs::disk::JobStore> store_;

private:
    std::mutex figures_mutex_;
    std::map<Uuid, jobs::AudioPreparation> figures_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

}  // namespace jobs_test
