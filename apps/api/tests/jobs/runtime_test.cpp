// The job runtime's opening over real temporary data directories: the lock against a second
// process and a second opener, one opening for racing first callers, folder preparation, the
// recovery of interrupted jobs, unreadable job files, the saved device limit, the work limits and
// the routes fed by the getter.
#include "base/time.h"
#include "jobs/recovery.h"
#include "jobs/routes.h"
#include "jobs/runtime.h"
#include "jobs/runtime_routes.h"
#include "jobs/status_machine.h"
#include "json_records/records.h"
#include "lib/data_changes.h"
#include "lib/local_api.h"
#include "lib/router.h"
#include "local_stt/engine.h"
#include "platform/files.h"
#include "http/test_client.h"
#include "files_faults.h"
#include "recordings/http.h"
#include "recordings/store.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using base::Uuid;
using jobs::runtime::RuntimeHandle;

constexpr std::uint64_t created_ms = 1'700'000'000'000;
constexpr std::uint64_t gib = 1'073'741'824;

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Uuid numbered(std::uint8_t n) {
    Uuid id;
    id.bytes = {0x5a, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, n};
    return id;
}

jobs::Job job_with(std::uint8_t n, jobs::JobStatus status, std::optional<jobs::RecognitionRecovery> recovery) {
    jobs::Job job;
    job.id = numbered(n);
    job.request.recording_id = numbered(static_cast<std::uint8_t>(n + 100));
    job.request.idempotency_key = numbered(static_cast<std::uint8_t>(n + 200));
    job.request.options.selection = {providers::ProviderId::local, "base"};
    job.created_at_ms = created_ms + n;
    job.updated_at_ms = job.created_at_ms;
    job.status = std::move(status);
    job.recovery = std::move(recovery);
    return job;
}

// A temporary file as an interrupted write of an earlier process leaves it.
fs::path leftover(const fs::path& target, std::string_view id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
    auto path = target.parent_path() / (target.stem().string() + "." + std::string(id) + ".tmp");
    put(path, "partial");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    return path;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "runtime-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        data_dir_ = root_ / "Data";
        env_.set("TAMBLE_DATA_DIR", data_dir_.string());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    jobs::runtime::StartOptions options(bool run_worker = false) {
        jobs::runtime::StartOptions options;
        options.env = &env_;
        options.installation = desktop_settings::Installation{};
        options.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
        options.run_worker = run_worker;
        options.diagnostics = [this](jobs::LogLevel level, std::string_view target, std::string_view message) {
            std::lock_guard lock(log_mutex_);
            logged_.push_back(std::string(level == jobs::LogLevel::warning ? "warning " : "error ") +
                              std::string(target) + ": " + std::string(message));
        };
        return options;
    }

    std::vector<std::string> logged() {
        std::lock_guard lock(log_mutex_);
        return logged_;
    }

    api::Result<RuntimeHandle> open(bool run_worker = false) {
        return rt::block_on(runtime_, jobs::runtime::open_runtime(options(run_worker)));
    }

    fs::path job_file(const Uuid& id) const { return data_dir_ / "jobs" / (id.to_string() + ".json"); }
    void save(const jobs::Job& job) { put(job_file(job.id), json_records::to_compact(job)); }
    jobs::Job stored(const Uuid& id) const {
        auto job = json_records::read_bytes<jobs::Job>(read(job_file(id)));
        EXPECT_TRUE(job) << id.to_string();
        return job ? *job : jobs::Job{};
    }

    fs::path root_;
    fs::path data_dir_;
    limits::setting::MapEnvironment env_;
    rt::Runtime runtime_{4};
    std::mutex log_mutex_;
    std::vector<std::string> logged_;
};

const std::string deferred_warning =
    "warning kasbon_tamble_api::jobs::runtime: Job recovery write deferred; retained history remains readable";

// ---- the data directory lock --------------------------------------------------------------------

struct ChildRun {
    int exit_code = -1;
    std::string output;
};

ChildRun run_child(const std::string& mode, const fs::path& data_dir) {
    const std::string command = std::string(RUNTIME_LOCK_CHILD) + " " + mode + " '" + data_dir.string() + "'";
    ChildRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

int flock_exit_code(const fs::path& lock_file) {
    const std::string command = "flock -n '" + lock_file.string() + "' true";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that holds the runtime until its standard input is closed.
class Holder {
public:
    explicit Holder(const fs::path& data_dir) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            const std::string dir = data_dir.string();
            ::execl(RUNTIME_LOCK_CHILD, RUNTIME_LOCK_CHILD, "hold", dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
    }
    ~Holder() { stop(); }

    std::string first_line() {
        std::string line;
        char c = 0;
        while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::close(input_);
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

TEST_F(RuntimeTest, a_second_process_is_refused_at_once_while_the_runtime_is_held) {
    auto held = open();
    ASSERT_TRUE(held) << held.error().message;

    EXPECT_EQ(flock_exit_code(data_dir_ / "tamble.lock"), 1);
    const auto second = run_child("open", data_dir_);
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_EQ(second.output, std::string(jobs::runtime::data_dir_in_use_message) + "\n");

    // A second opener in this process is refused the same way: the lock belongs to the open file.
    auto again = open();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, api::ErrorCode::storage_failed);
    EXPECT_TRUE(again.error().retryable);
    EXPECT_EQ(again.error().message, jobs::runtime::data_dir_in_use_message);

    held->reset();
    EXPECT_EQ(flock_exit_code(data_dir_ / "tamble.lock"), 0);
}

TEST_F(RuntimeTest, an_opening_refused_by_another_process_succeeds_once_it_has_exited) {
    Holder holder(data_dir_);
    ASSERT_EQ(holder.first_line(), "held");
    put(data_dir_ / "previews" / "earlier.wav", "kept while refused");
    const auto in_flight = leftover(job_file(numbered(1)));  // the holder's to sweep, not ours

    jobs::runtime::RuntimeCell cell(options());
    auto refused = rt::block_on(runtime_, cell.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, jobs::runtime::data_dir_in_use_message);
    // A refused opening touches nothing in the data directory.
    EXPECT_TRUE(fs::exists(data_dir_ / "previews" / "earlier.wav"));
    EXPECT_TRUE(fs::exists(in_flight));

    holder.stop();
    auto opened = rt::block_on(runtime_, cell.get());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(cell.openings(), 2u);
    EXPECT_FALSE(fs::exists(data_dir_ / "previews" / "earlier.wav"));
}

TEST_F(RuntimeTest, a_lock_file_left_behind_keeps_its_content) {
    put(data_dir_ / "tamble.lock", "left by a crashed process");
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(read(data_dir_ / "tamble.lock"), "left by a crashed process");
}

// ---- the getter ---------------------------------------------------------------------------------

std::vector<api::Result<RuntimeHandle>> race(rt::Runtime& runtime, jobs::runtime::RuntimeCell& cell, int callers) {
    std::vector<std::future<api::Result<RuntimeHandle>>> calls;
    for (int i = 0; i < callers; ++i) calls.push_back(asio::co_spawn(runtime.executor(), cell.get(), asio::use_future));
    std::vector<api::Result<RuntimeHandle>> results;
    for (auto& call : calls) results.push_back(call.get());
    return results;
}

TEST_F(RuntimeTest, sixty_four_first_callers_share_one_opening) {
    jobs::runtime::RuntimeCell cell(options());
    const auto results = race(runtime_, cell, 64);
    ASSERT_TRUE(results.front()) << results.front().error().message;
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->get(), results.front()->get());
    }
    EXPECT_EQ(cell.openings(), 1u);
    EXPECT_EQ(cell.peek().get(), results.front()->get());
}

TEST_F(RuntimeTest, the_providers_are_built_off_the_executors) {
    // Building them reads the speech engine's state files, which no executor thread may wait on.
    std::atomic<int> on_executor{-1};
    auto opts = options();
    opts.providers = [&](const limits::setting::Environment&, rt::Executor) {
        on_executor = runtime_.context().get_executor().running_in_this_thread() ? 1 : 0;
        return providers::ProviderList{};
    };
    auto opened = rt::block_on(runtime_, jobs::runtime::open_runtime(std::move(opts)));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(on_executor.load(), 0);
}

TEST_F(RuntimeTest, a_failed_opening_is_tried_again_by_the_next_caller) {
    ASSERT_TRUE(platform::files::mkdirs(data_dir_));
    auto other = platform::files::try_lock_exclusive(data_dir_ / "tamble.lock");
    ASSERT_TRUE(other);
    std::optional<platform::files::ExclusiveLock> holder(std::move(*other));

    jobs::runtime::RuntimeCell cell(options());
    const auto refused = race(runtime_, cell, 64);
    for (const auto& result : refused) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, jobs::runtime::data_dir_in_use_message);
    }
    // Each waiter ran its own attempt after the one before it failed; nothing was remembered.
    EXPECT_EQ(cell.openings(), 64u);
    EXPECT_EQ(cell.peek(), nullptr);

    holder.reset();
    auto opened = rt::block_on(runtime_, cell.get());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(cell.openings(), 65u);
}

TEST_F(RuntimeTest, configuration_errors_come_before_any_disk_access) {
    struct Case {
        const char* variable;
        const char* value;
        api::ErrorCode code;
        std::string_view message;
    };
    const Case cases[] = {
        {"TAMBLE_DATA_DIR", "", api::ErrorCode::storage_failed, "Set TAMBLE_DATA_DIR to a private writable data directory."},
        {"TAMBLE_DATA_DIR", "relative/Data", api::ErrorCode::storage_failed,
         "Set TAMBLE_DATA_DIR to a private writable data directory."},
        {"TAMBLE_MAX_UPLOAD_BYTES", "0", api::ErrorCode::invalid_request, "TAMBLE_MAX_UPLOAD_BYTES must be a positive integer."},
        {"TAMBLE_MAX_UPLOAD_BYTES", "-5", api::ErrorCode::invalid_request, "TAMBLE_MAX_UPLOAD_BYTES must be a positive integer."},
    };
    for (const auto& c : cases) {
        limits::setting::MapEnvironment env{{"TAMBLE_DATA_DIR", data_dir_.string()}};
        env.set(c.variable, c.value);
        auto opts = options();
        opts.env = &env;
        auto opened = rt::block_on(runtime_, jobs::runtime::open_runtime(opts));
        ASSERT_FALSE(opened) << c.variable << "=" << c.value;
        EXPECT_EQ(opened.error().code, c.code) << c.value;
        EXPECT_EQ(opened.error().message, c.message) << c.value;
        EXPECT_FALSE(fs::exists(data_dir_)) << c.value;
        EXPECT_FALSE(fs::exists("relative")) << c.value;
    }
}

// ---- folders ------------------------------------------------------------------------------------

TEST_F(RuntimeTest, the_opening_prepares_the_folders_without_following_links) {
    put(data_dir_ / "previews" / "old.pcm", "x");
    put(data_dir_ / "previews" / "nested" / "old.json", "{}");
    const Uuid abandoned = numbered(1);
    const Uuid resumable = numbered(2);
    const Uuid linked = numbered(3);
    const auto recordings = data_dir_ / "recordings";
    put(recordings / (abandoned.to_string() + ".uploading") / "audio", "half");
    put(recordings / (resumable.to_string() + ".uploading") / "upload.json", "{}");
    put(recordings / (numbered(4).to_string() + ".UPLOADING") / "audio", "other case");
    put(root_ / "outside" / "audio", "not ours");
    fs::create_directory_symlink(root_ / "outside", recordings / (linked.to_string() + ".uploading"));

    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;

    EXPECT_TRUE(fs::is_directory(data_dir_ / "previews"));
    EXPECT_TRUE(fs::is_empty(data_dir_ / "previews"));
    EXPECT_FALSE(fs::exists(recordings / (abandoned.to_string() + ".uploading")));
    EXPECT_TRUE(fs::exists(recordings / (resumable.to_string() + ".uploading") / "upload.json"));
    EXPECT_TRUE(fs::exists(recordings / (numbered(4).to_string() + ".UPLOADING") / "audio"));
    EXPECT_TRUE(fs::is_symlink(recordings / (linked.to_string() + ".uploading")));
    EXPECT_EQ(read(root_ / "outside" / "audio"), "not ours");
    EXPECT_FALSE(fs::exists(data_dir_ / "references"));
    EXPECT_TRUE(fs::is_directory(data_dir_ / "jobs"));
    EXPECT_EQ(fs::status(data_dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RuntimeTest, the_opening_sweeps_what_interrupted_record_writes_left) {
    const auto recordings = data_dir_ / "recordings";
    const auto saved = recordings / numbered(1).to_string();
    const auto uploading = recordings / (numbered(2).to_string() + ".uploading");
    put(saved / "recording.json", "{}");
    put(uploading / "upload.json", "{}");
    const fs::path swept[] = {
        leftover(job_file(numbered(9))),
        leftover(data_dir_ / "latency.json"),
        leftover(data_dir_ / "storage-limit.json"),
        leftover(saved / "recording.json"),
        leftover(saved / "extents.json"),
        leftover(uploading / "upload.json"),
    };
    // Not a name an atomic write makes, and a write that began after the opening.
    put(data_dir_ / "jobs" / "notes.tmp", "x");
    const auto recent = leftover(data_dir_ / "latency.json", "1f8fad5b-d9cb-469f-a165-70867728950e");
    fs::last_write_time(recent, fs::file_time_type::clock::now() + std::chrono::hours(1));

    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    for (const auto& path : swept) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(data_dir_ / "jobs" / "notes.tmp"));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(uploading / "upload.json"));
}

TEST_F(RuntimeTest, an_unreadable_job_file_is_set_aside_and_the_rest_load) {
    const auto first = job_with(1, jobs::Queued{}, std::nullopt);
    const auto second = job_with(2, jobs::Queued{}, std::nullopt);
    save(first);
    save(second);
    const auto broken = data_dir_ / "jobs" / (numbered(3).to_string() + ".json");
    put(broken, R"({"id":"not a job")");

    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_FALSE(fs::exists(broken));
    EXPECT_EQ(read(data_dir_ / "jobs" / (numbered(3).to_string() + ".json.corrupt")), R"({"id":"not a job")");
    auto active = rt::block_on(runtime_, (*opened)->jobs->reload());
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 2u);
    EXPECT_EQ((*active)[0], first);
    EXPECT_EQ((*active)[1], second);
}

TEST_F(RuntimeTest, jobs_found_on_disk_hold_queue_slots_beyond_the_maximum) {
    env_.set("TAMBLE_MAX_PENDING_JOBS", "2");
    for (std::uint8_t n = 1; n <= 3; ++n) save(job_with(n, jobs::Queued{}, std::nullopt));
    save(job_with(4, jobs::Failed{api::ApiError::make(api::ErrorCode::provider_failed, "Failed.", false)}, std::nullopt));

    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)->work->pending(), 3u);
    EXPECT_EQ((*opened)->jobs->queue_slots_held(), 3u);
    auto refused = (*opened)->work->reserve_queue_slot(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, jobs::queue_full_message);
}

// ---- recovery -----------------------------------------------------------------------------------

TEST_F(RuntimeTest, interrupted_jobs_are_settled_by_the_recovery_rule) {
    struct Case {
        std::uint8_t n;
        bool has_record;
        std::uint64_t attempts;
        bool canceled;
        bool queued_after;
        std::optional<std::uint64_t> delay_ms;
        std::size_t failures;
        std::string_view error_message;  // of a failed job
    };
    const std::string canceled_message = jobs::disk::retry_canceled_error().message;
    const Case cases[] = {
        {1, false, 0, false, true, std::nullopt, 0, ""},
        {2, true, 0, false, true, std::nullopt, 0, ""},
        {3, true, 1, false, true, 2000, 1, ""},
        {4, true, 2, false, true, 5000, 1, ""},
        {5, true, 3, false, false, std::nullopt, 1, jobs::runtime::interrupted_message},
        {6, true, 2, true, false, std::nullopt, 1, canceled_message},
        {7, true, 0, true, false, std::nullopt, 0, canceled_message},
    };
    for (const auto& c : cases) {
        std::optional<jobs::RecognitionRecovery> recovery;
        if (c.has_record) recovery = jobs::RecognitionRecovery{c.attempts, std::nullopt, c.attempts == 0 && !c.canceled, c.canceled, {}};
        save(job_with(c.n, jobs::Transcribing{}, recovery));
    }
    // A queued job keeps everything, a retry time in the past included.
    const auto waiting = job_with(9, jobs::Queued{}, jobs::RecognitionRecovery{1, 5, false, false, {}});
    save(waiting);
    const std::string waiting_bytes = read(job_file(waiting.id));

    const std::uint64_t before = base::unix_now_ms();
    auto opened = open();
    const std::uint64_t after = base::unix_now_ms();
    ASSERT_TRUE(opened) << opened.error().message;

    for (const auto& c : cases) {
        const auto job = stored(numbered(c.n));
        SCOPED_TRACE(::testing::Message() << "attempts " << c.attempts << " canceled " << c.canceled << " record "
                                          << c.has_record);
        ASSERT_TRUE(job.recovery);
        EXPECT_EQ(job.recovery->attempts_started, c.attempts);
        EXPECT_EQ(job.recovery->canceled, c.canceled);
        EXPECT_EQ(job.recovery->failures.size(), c.failures);
        if (c.failures > 0) {
            EXPECT_EQ(job.recovery->failures.back().attempt, c.attempts);
            EXPECT_EQ(job.recovery->failures.back().error.message, jobs::runtime::interrupted_message);
        }
        if (c.queued_after) {
            EXPECT_TRUE(std::holds_alternative<jobs::Queued>(job.status));
        } else {
            ASSERT_TRUE(std::holds_alternative<jobs::Failed>(job.status));
            EXPECT_EQ(std::get<jobs::Failed>(job.status).error.message, c.error_message);
            EXPECT_FALSE(job.recovery->waiting_for_capacity);
        }
        if (c.delay_ms) {
            ASSERT_TRUE(job.recovery->next_retry_at_ms);
            EXPECT_GE(*job.recovery->next_retry_at_ms, before + *c.delay_ms);
            EXPECT_LE(*job.recovery->next_retry_at_ms, after + *c.delay_ms);
            EXPECT_FALSE(job.recovery->waiting_for_capacity);
        } else {
            EXPECT_FALSE(job.recovery->next_retry_at_ms);
        }
        EXPECT_GT(job.updated_at_ms, job.created_at_ms);
    }
    // Nothing appended and not canceled: the waiting flag stays as it was.
    EXPECT_TRUE(stored(numbered(2)).recovery->waiting_for_capacity);
    EXPECT_EQ(read(job_file(waiting.id)), waiting_bytes);
    // Failed jobs gave their queue slots back; the queued ones hold theirs.
    EXPECT_EQ((*opened)->work->pending(), 5u);
}

TEST_F(RuntimeTest, a_recovery_write_that_fails_is_deferred_and_the_opening_goes_on) {
    const auto first = job_with(1, jobs::Transcribing{}, jobs::RecognitionRecovery{1, std::nullopt, false, false, {}});
    const auto second = job_with(2, jobs::Transcribing{}, std::nullopt);
    const auto queued = job_with(3, jobs::Queued{}, std::nullopt);
    for (const auto* job : {&first, &second, &queued}) save(*job);
    const std::string first_bytes = read(job_file(first.id));
    const std::string second_bytes = read(job_file(second.id));

    platform::files::testing::fail_writes_after(0, std::make_error_code(std::errc::no_space_on_device));
    auto opened = open();
    platform::files::testing::stop_failing_writes();
    ASSERT_TRUE(opened) << opened.error().message;
    // Each job stays as it stands on disk, and each deferral is said once.
    EXPECT_EQ(read(job_file(first.id)), first_bytes);
    EXPECT_EQ(read(job_file(second.id)), second_bytes);
    EXPECT_EQ(logged(), (std::vector<std::string>{deferred_warning, deferred_warning}));

    // The open store serves every job, the deferred ones as the active work they still are.
    auto& store = *(*opened)->jobs;
    auto read_back = rt::block_on(runtime_, store.load_job(queued.id));
    ASSERT_TRUE(read_back) << read_back.error().message;
    EXPECT_EQ(*read_back, queued);
    auto active = rt::block_on(runtime_, store.reload());
    ASSERT_TRUE(active) << active.error().message;
    ASSERT_EQ(active->size(), 3u);
    EXPECT_TRUE(std::holds_alternative<jobs::Transcribing>((*active)[0].status));

    // The next opening tries again, and this time the disk takes the writes.
    opened->reset();
    auto again = open();
    ASSERT_TRUE(again) << again.error().message;
    const auto settled = stored(first.id);
    EXPECT_TRUE(std::holds_alternative<jobs::Queued>(settled.status));
    ASSERT_TRUE(settled.recovery);
    EXPECT_EQ(settled.recovery->failures.size(), 1u);  // recorded once, by the write that succeeded
    EXPECT_TRUE(std::holds_alternative<jobs::Queued>(stored(second.id).status));
    EXPECT_EQ(logged().size(), 2u);
}

TEST_F(RuntimeTest, a_refused_recovery_write_leaves_the_later_jobs_recovered) {
    // Job 1's record is just under the 4 MiB cap: the entry its recovery adds takes it over.
    jobs::RecognitionRecovery heavy{1, std::nullopt, false, false, {}};
    heavy.failures.push_back(
        jobs::RecognitionFailure{1, created_ms, api::ApiError::make(api::ErrorCode::provider_failed, "", true)});
    auto first = job_with(1, jobs::Transcribing{}, heavy);
    const std::size_t bare = json_records::to_compact(first).size();
    first.recovery->failures.front().error.message.assign(jobs::disk::max_record_bytes - 8 - bare, 'x');
    ASSERT_EQ(json_records::to_compact(first).size(), jobs::disk::max_record_bytes - 8);
    const auto second = job_with(2, jobs::Transcribing{}, std::nullopt);
    save(first);
    save(second);
    const std::string first_bytes = read(job_file(first.id));

    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(read(job_file(first.id)), first_bytes);
    EXPECT_TRUE(std::holds_alternative<jobs::Queued>(stored(second.id).status));
    EXPECT_EQ(logged(), std::vector<std::string>{deferred_warning});
}

TEST_F(RuntimeTest, data_over_the_default_limit_but_within_the_saved_one_opens_and_recovers) {
    env_.set("TAMBLE_DESKTOP_IN_PROCESS", "1");
    put(data_dir_ / "storage-limit.json", R"({"device_storage_bytes":10737418240})");
    // 6 GiB of saved audio against the 5 GiB default; sparse, so it costs the test no disk.
    const auto audio = data_dir_ / "recordings" / numbered(90).to_string() / "audio";
    put(audio, "");
    fs::resize_file(audio, 6 * gib);
    const auto interrupted = job_with(1, jobs::Transcribing{}, std::nullopt);
    save(interrupted);

    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)->ledger->limit_bytes(), 10 * gib);
    EXPECT_TRUE(std::holds_alternative<jobs::Queued>(stored(interrupted.id).status));
    EXPECT_TRUE(logged().empty());
}

// ---- the device limit ---------------------------------------------------------------------------

TEST_F(RuntimeTest, the_saved_device_limit_applies_only_inside_the_desktop_app) {
    struct Case {
        const char* saved;
        bool in_desktop;
        const char* environment_limit;
        std::uint64_t expected_limit;
        bool has_file_record;
    };
    const Case cases[] = {
        {R"({"device_storage_bytes":10737418240})", true, nullptr, 10 * gib, true},
        {R"({"device_storage_bytes":107374182400000})", true, nullptr, 100'000 * gib, true},
        {R"({"device_storage_bytes":1000000000})", true, nullptr, 5 * gib, true},
        {R"({"device_storage_bytes":0})", true, nullptr, 5 * gib, true},
        {R"({"limit":10737418240})", true, nullptr, 5 * gib, true},
        {R"({"device_storage_bytes":10737418240})", true, "3221225472", 3 * gib, true},
        {R"({"device_storage_bytes":10737418240})", false, nullptr, 5 * gib, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        limits::setting::MapEnvironment env{{"TAMBLE_DATA_DIR", data_dir_.string()}};
        if (c.in_desktop) env.set("TAMBLE_DESKTOP_IN_PROCESS", "1");
        if (c.environment_limit) env.set("TAMBLE_DEVICE_STORAGE_BYTES", c.environment_limit);
        put(data_dir_ / "storage-limit.json", c.saved);
        auto opts = options();
        opts.env = &env;
        auto opened = rt::block_on(runtime_, jobs::runtime::open_runtime(opts));
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ((*opened)->ledger->limit_bytes(), c.expected_limit);
        EXPECT_EQ((*opened)->storage_limit.has_value(), c.has_file_record);
        if (c.environment_limit) {
            EXPECT_TRUE((*opened)->storage_limit->fixed_by_environment);
        }
    }
}

// ---- work limits --------------------------------------------------------------------------------

TEST(WorkLimits, grants_never_wait_and_text_work_leaves_room_for_the_queue) {
    limits::setting::Limits limits;
    limits.max_pending_jobs = 2;
    limits.work_concurrency = 4;
    limits.device_work_concurrency = 2;
    auto work = jobs::runtime::WorkLimits::create(limits);

    auto a = work->reserve_queue_slot(false);
    auto b = work->reserve_queue_slot(false);
    ASSERT_TRUE(a && b);
    auto full = work->reserve_queue_slot(false);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, api::ErrorCode::rate_limited);
    EXPECT_TRUE(full.error().retryable);
    auto forced = work->reserve_queue_slot(true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(work->pending(), 3u);
    a->release();
    EXPECT_FALSE(work->reserve_queue_slot(false));  // still at the maximum
    forced->release();
    EXPECT_EQ(work->pending(), 1u);

    // One lane permit: a second job gets nothing and takes no pool permit.
    auto running = work->acquire_work_permit();
    ASSERT_TRUE(running);
    EXPECT_FALSE(work->acquire_work_permit());
    EXPECT_EQ(work->free_work_permits(), 3u);

    // A queued job and three free pool permits: text work may take one.
    auto text = work->acquire_text_permit();
    ASSERT_TRUE(text);
    // A queued job and two free: one device permit left, but the queue keeps the pool.
    auto second_text = work->acquire_text_permit();
    ASSERT_TRUE(second_text);
    auto third = work->acquire_text_permit();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, jobs::runtime::text_waiting_message);
    b->release();
    auto device_busy = work->acquire_text_permit();
    ASSERT_FALSE(device_busy);
    EXPECT_EQ(device_busy.error().message, jobs::runtime::device_busy_message);
    running->release();
    text->release();
    EXPECT_EQ(work->free_work_permits(), 3u);
}

// ---- the routes and the worker ------------------------------------------------------------------

TEST_F(RuntimeTest, the_routes_reach_the_stores_through_the_getter) {
    const auto queued = job_with(1, jobs::Queued{}, std::nullopt);
    save(queued);
    jobs::runtime::RuntimeCell cell(options());
    jobs::runtime::Getter getter = [&cell] { return cell.get(); };

    lib::ModuleRouters modules;
    modules.jobs = jobs::router(jobs::runtime::job_routes_access(getter));
    modules.recordings = recordings::http::router(runtime_.executor(), jobs::runtime::recording_routes_access(getter),
                                                  {&env_, nullptr});
    lib::RouterServices services;
    services.env = &env_;
    http::TestClient client(lib::api_router(runtime_.executor(), std::move(modules), std::move(services)),
                            runtime_.executor());

    auto read_job = client.get("/api/v1/jobs/" + queued.id.to_string());
    EXPECT_EQ(read_job.status, 200) << read_job.body;
    EXPECT_NE(read_job.body.find(queued.id.to_string()), std::string::npos);
    EXPECT_EQ(cell.openings(), 1u);

    // Deleting a recording with a queued job is refused under the job store's write lock.
    auto refused = client.call(http::Method::delete_, "/api/v1/recordings/" + queued.request.recording_id.to_string());
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(refused.body.find(recordings::http::active_jobs_message), std::string::npos);
    auto other = client.call(http::Method::delete_, "/api/v1/recordings/" + numbered(50).to_string());
    EXPECT_NE(other.status, 409) << other.body;
    EXPECT_EQ(cell.openings(), 1u);
}

// Reports a fixed status; never asked to transcribe here.
class StatusOnly final : public providers::TranscriptionProvider {
public:
    explicit StatusOnly(providers::ProviderStatus status) : status_(status) {}
    providers::ProviderStatus status() const override { return status_; }
    providers::ProviderId provider_id() const override { return status_.provider; }
    bool retry_automatically(const api::ApiError&) const override { return false; }
    bool ready() const override { return true; }
    void clear_caches() override {}
    rt::Task<api::Result<providers::Transcript>> transcribe(jobs::OpenedAudio, jobs::TranscriptionOptions) override {
        co_return base::fail(api::ApiError::make(api::ErrorCode::provider_failed, "Not here.", false));
    }

private:
    providers::ProviderStatus status_;
};

TEST_F(RuntimeTest, the_program_router_answers_providers_from_the_runtime_registry) {
    local_stt::clear_desktop_context();
    auto opts = options();
    opts.providers = [](const limits::setting::Environment&, rt::Executor) {
        using providers::ExecutionLocation;
        using providers::ProviderId;
        return providers::ProviderList{
            std::make_shared<StatusOnly>(providers::ProviderStatus{ExecutionLocation::cloud, true, false, ProviderId::openai}),
            std::make_shared<StatusOnly>(providers::ProviderStatus{ExecutionLocation::cloud, false, false, ProviderId::grok}),
            std::make_shared<StatusOnly>(
                providers::ProviderStatus{ExecutionLocation::self_hosted_server, true, true, ProviderId::local})};
    };
    jobs::runtime::RuntimeCell cell(opts);
    lib::RouterServices services;
    services.env = &env_;
    http::TestClient client(lib::local_api_router(runtime_.executor(), [&cell] { return cell.get(); }, std::move(services)),
                            runtime_.executor());

    auto answer = client.get("/api/v1/providers");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto entries = nlohmann::json::parse(answer.body).at("providers");
    struct Expected {
        const char* id;
        const char* status;
        const char* location;
        bool configured;
        bool available;
        std::size_t models;
    };
    const Expected expected[] = {
        {"openai", "unverified", "cloud", true, false, 4},
        {"grok", "not_configured", "cloud", false, false, 1},
        {"local", "available", "self_hosted_server", true, true, 0},
    };
    ASSERT_EQ(entries.size(), std::size(expected)) << answer.body;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& entry = entries.at(i);
        const auto& want = expected[i];
        EXPECT_EQ(entry.at("id"), want.id) << answer.body;
        EXPECT_EQ(entry.at("status"), want.status) << want.id;
        EXPECT_EQ(entry.at("execution_location"), want.location) << want.id;
        EXPECT_EQ(entry.at("configured"), want.configured) << want.id;
        EXPECT_EQ(entry.at("available"), want.available) << want.id;
        EXPECT_EQ(entry.at("models").size(), want.models) << want.id;
        EXPECT_TRUE(entry.at("runtime").is_null()) << want.id;
    }
    EXPECT_EQ(cell.openings(), 1u);
}

TEST_F(RuntimeTest, the_providers_route_answers_the_error_of_a_runtime_that_cannot_open) {
    ASSERT_TRUE(platform::files::mkdirs(data_dir_));
    auto other = platform::files::try_lock_exclusive(data_dir_ / "tamble.lock");
    ASSERT_TRUE(other);
    jobs::runtime::RuntimeCell cell(options());
    lib::RouterServices services;
    services.env = &env_;
    http::TestClient client(lib::local_api_router(runtime_.executor(), [&cell] { return cell.get(); }, std::move(services)),
                            runtime_.executor());
    auto answer = client.get("/api/v1/providers");
    EXPECT_NE(answer.status, 200);
    EXPECT_NE(answer.body.find(jobs::runtime::data_dir_in_use_message), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(R"("api_version":"1")"), std::string::npos) << answer.body;
}

TEST_F(RuntimeTest, the_process_wide_change_notice_follows_job_writes_and_removals) {
    const auto queued = job_with(1, jobs::Queued{}, std::nullopt);
    save(queued);
    jobs::runtime::RuntimeCell cell(options());
    lib::RouterServices services;
    services.env = &env_;
    http::TestClient client(lib::local_api_router(runtime_.executor(), [&cell] { return cell.get(); }, std::move(services)),
                            runtime_.executor());
    auto opened = rt::block_on(runtime_, cell.get());
    ASSERT_TRUE(opened) << opened.error().message;
    auto& store = *(*opened)->jobs;

    auto subscription = lib::subscribe_data_changed();
    EXPECT_FALSE(subscription.changed());
    // A subscriber already waiting is woken by the durable change.
    auto woken = asio::co_spawn(runtime_.executor(), subscription.next(), asio::use_future);
    jobs::JobStatus failed = jobs::Failed{api::ApiError::make(api::ErrorCode::provider_failed, "Failed.", false)};
    ASSERT_TRUE(rt::block_on(runtime_, store.update_status(queued.id, std::move(failed))));
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(woken.get(), lib::data_change_generation());
    EXPECT_FALSE(subscription.changed());

    // A recording's deletion through the routes: every earlier cursor is stale, and the notice again.
    const std::uint64_t cursor = store.events().current_sequence();
    ASSERT_FALSE(store.events().since(cursor).gap);
    auto deleted = client.call(http::Method::delete_, "/api/v1/recordings/" + queued.request.recording_id.to_string());
    EXPECT_NE(deleted.status, 409) << deleted.body;
    EXPECT_TRUE(store.events().since(cursor).gap);
    EXPECT_TRUE(subscription.changed());
}

TEST_F(RuntimeTest, the_worker_runs_once_the_runtime_is_open) {
    // Its recording was never saved, so the worker's first pass fails it.
    const auto queued = job_with(1, jobs::Queued{}, std::nullopt);
    save(queued);
    auto opened = open(true);
    ASSERT_TRUE(opened) << opened.error().message;

    jobs::Job job = queued;
    for (int i = 0; i < 500 && !std::holds_alternative<jobs::Failed>(job.status); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        job = stored(queued.id);
    }
    ASSERT_TRUE(std::holds_alternative<jobs::Failed>(job.status));
    EXPECT_EQ(std::get<jobs::Failed>(job.status).error.code, api::ErrorCode::recording_not_found);
}

TEST_F(RuntimeTest, live_mode_resumes_after_the_opening_for_finished_jobs_without_a_record) {
    providers::Transcript transcript;
    transcript.raw_text = "done";
    const jobs::JobStatus done = jobs::Succeeded{jobs::TranscriptionResult{transcript, cleanup::ResultOff{}}};
    const auto processed = job_with(1, done, std::nullopt);
    const auto unprocessed = job_with(2, done, std::nullopt);
    const auto canceled = job_with(3, done, jobs::RecognitionRecovery{1, std::nullopt, false, true, {}});
    for (const auto* job : {&processed, &unprocessed, &canceled}) save(*job);
    const auto text = processed.id.to_string();
    put(data_dir_ / "modes" / text / (text + ".json"), "{}");
    // A record in the state folder, where modes never live, does not count.
    const auto unprocessed_text = unprocessed.id.to_string();
    put(root_ / "State" / "modes" / unprocessed_text / (unprocessed_text + ".json"), "{}");

    std::mutex mutex;
    std::vector<Uuid> started;
    auto opts = options();
    opts.continue_live_mode = [&](RuntimeHandle, Uuid id) -> rt::Task<void> {
        std::lock_guard lock(mutex);
        started.push_back(id);
        co_return;
    };
    auto opened = rt::block_on(runtime_, jobs::runtime::open_runtime(opts));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)->modes_dir, data_dir_ / "modes");
    // Counted with the data directory, not as a root of its own.
    EXPECT_TRUE((*opened)->ledger->extra_roots().empty());
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!started.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, std::vector<Uuid>{unprocessed.id});
}

// The one process-wide cell: whatever a test does with it stays for the rest of the process, so
// its runtime, environment and folder are never destroyed.
TEST(ProcessRuntime, the_process_wide_getter_opens_once_and_a_preset_passes_through) {
    static auto* runtime = new rt::Runtime(2);
    static auto* env = new limits::setting::MapEnvironment();
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "runtime-process-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return fs::path();
        return fs::path(pattern);
    }();
    ASSERT_FALSE(folder.empty());
    static const bool configured = [] {
        env->set("TAMBLE_DATA_DIR", (folder / "Data").string());
        jobs::runtime::StartOptions options;
        options.env = env;
        options.installation = desktop_settings::Installation{};
        options.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
        options.run_worker = false;
        return jobs::runtime::configure(std::move(options));
    }();
    ASSERT_TRUE(configured);

    auto first = rt::block_on(*runtime, jobs::runtime::shared());
    ASSERT_TRUE(first) << first.error().message;
    auto second = rt::block_on(*runtime, jobs::runtime::shared_state());
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_FALSE(jobs::runtime::configure({}));  // too late: the runtime is open

    auto preset = std::make_shared<jobs::runtime::JobsRuntime>();
    auto given = rt::block_on(*runtime, jobs::runtime::shared_state(preset));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->get(), preset.get());
    std::error_code ignored;
    fs::remove_all(folder, ignored);  // the lock stays held on the removed file until the process ends
}

}  // namespace
