#include "limits/storage.h"
#include "durable_writes.h"

#include "storage_support.h"

#include "json_records/records.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace {

using limits::setting::Limits;
using limits::setting::MapEnvironment;
using limits::storage::StorageLedger;
using limits::storage::StorageReservation;
using limits::storage::StorageUsage;
using limits::storage::UsageTotals;
using storage_test::eventually;
using storage_test::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Figures chosen by the test, with calls counted and, on demand, held until released.
class FakeDisk {
public:
    void set(const fs::path& root, UsageTotals figures) {
        std::lock_guard lock(mutex_);
        figures_[limits::storage::normal_path(root)] = figures;
    }
    void hold_when(std::function<bool(const std::vector<fs::path>&)> predicate) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(predicate);
        released_ = false;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void fail_with(std::optional<api::ApiError> error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    std::vector<fs::path> call(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return calls_.at(index);
    }
    std::size_t holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }

    api::Result<StorageUsage> measure(std::vector<fs::path> roots) {
        std::unique_lock lock(mutex_);
        calls_.push_back(roots);
        if (hold_ && hold_(roots)) {
            ++holding_;
            changed_.wait(lock, [&] { return released_; });
            --holding_;
        }
        if (failure_) return base::fail(*failure_);
        StorageUsage usage;
        for (const auto& root : roots) {
            const auto key = limits::storage::normal_path(root);
            auto found = figures_.find(key);
            usage.per_root[key] = found == figures_.end() ? UsageTotals{} : found->second;
        }
        return usage;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<fs::path, UsageTotals> figures_;
    std::vector<std::vector<fs::path>> calls_;
    std::function<bool(const std::vector<fs::path>&)> hold_;
    bool released_ = false;
    std::size_t holding_ = 0;
    std::optional<api::ApiError> failure_;
};

class LedgerTest : public ::testing::Test {
protected:
    ~LedgerTest() override { disk_->release(); }

    std::shared_ptr<StorageLedger> make_ledger(Limits limits = {}) {
        limits::storage::LedgerServices services;
        services.executor = runtime_.executor();
        services.clock = clock_;
        services.measure = [disk = disk_](std::vector<fs::path> roots, std::optional<fs::path>) {
            return disk->measure(std::move(roots));
        };
        return StorageLedger::create(data_, limits, std::move(services));
    }

    // The first background measurement, finished and its cycle ended.
    void prime(const std::shared_ptr<StorageLedger>& ledger) {
        ledger->measure_now();
        ASSERT_TRUE(eventually([&] { return ledger->usage(data_).has_value() && !ledger->measuring(); }));
    }

    api::Result<StorageReservation> reserve(const std::shared_ptr<StorageLedger>& ledger, const fs::path& dir,
                                            const fs::path& item, std::uint64_t bytes) {
        return rt::block_on(runtime_, limits::storage::reserve(ledger, dir, item, bytes));
    }

    std::future<api::Result<StorageReservation>> reserve_later(const std::shared_ptr<StorageLedger>& ledger,
                                                               fs::path dir, fs::path item, std::uint64_t bytes) {
        return std::async(std::launch::async, [this, ledger, dir, item, bytes] { return reserve(ledger, dir, item, bytes); });
    }

    rt::Runtime runtime_{2};
    std::shared_ptr<http::ManualClock> clock_ = std::make_shared<http::ManualClock>();
    std::shared_ptr<FakeDisk> disk_ = std::make_shared<FakeDisk>();
    fs::path data_ = "/srv/Data";
};

enum class Outcome { granted, full, duplicate };

struct Held {
    const char* dir;
    const char* item;
    std::uint64_t bytes;
};

struct ReserveCase {
    const char* name;
    std::uint64_t device_limit;
    std::uint64_t total_limit;
    std::uint64_t max_entries;
    UsageTotals data;  // the data directory as measured
    std::vector<Held> held;
    const char* item;
    std::uint64_t bytes;
    bool quick;  // decided from the cached figures, without measuring
    Outcome outcome;
};

TEST_F(LedgerTest, reservation_table) {
    const ReserveCase cases[] = {
        {"exactly reaching the device limit", 1000, 20 * GiB, 50'000, {900, 10}, {{"/srv/Data", "/srv/Data/r1", 50}},
         "/srv/Data/r2", 50, true, Outcome::granted},
        {"one byte over the device limit", 1000, 20 * GiB, 50'000, {900, 10}, {{"/srv/Data", "/srv/Data/r1", 50}},
         "/srv/Data/r2", 51, false, Outcome::full},
        {"exactly reaching the total limit", 20 * GiB, 1000, 50'000, {900, 10}, {}, "/srv/Data/r", 100, true,
         Outcome::granted},
        {"one byte over the total limit", 20 * GiB, 1000, 50'000, {900, 10}, {}, "/srv/Data/r", 101, false, Outcome::full},
        {"49,990 entries and 2 pending: the walk grants", 20 * GiB, 20 * GiB, 50'000, {0, 49'990},
         {{"/srv/Data", "/srv/Data/a", 1}, {"/srv/Data", "/srv/Data/b", 1}}, "/srv/Data/c", 1, false, Outcome::granted},
        {"49,996 entries and none pending: the walk grants", 20 * GiB, 20 * GiB, 50'000, {0, 49'996}, {}, "/srv/Data/c",
         1, false, Outcome::granted},
        {"49,997 entries and one pending: full", 20 * GiB, 20 * GiB, 50'000, {0, 49'997},
         {{"/srv/Data", "/srv/Data/a", 1}}, "/srv/Data/c", 1, false, Outcome::full},
        {"the device folder at the entry limit", 20 * GiB, 20 * GiB, 100, {0, 100}, {}, "/srv/Data/c", 1, false,
         Outcome::full},
        {"zero bytes still count their entries", 20 * GiB, 20 * GiB, 50'000, {0, 49'995},
         {{"/srv/Data", "/srv/Data/a", 0}}, "/srv/Data/c", 0, false, Outcome::granted},
        {"the same item twice", 20 * GiB, 20 * GiB, 50'000, {10, 10}, {{"/srv/Data", "/srv/Data/x", 5}}, "/srv/Data/x",
         5, false, Outcome::duplicate},
        {"the same item twice in other spelling", 20 * GiB, 20 * GiB, 50'000, {10, 10}, {{"/srv/Data", "/srv/Data/x", 5}},
         "/srv//Data/./x/", 5, false, Outcome::duplicate},
        {"the same item on full storage", 1000, 20 * GiB, 50'000, {1000, 10}, {{"/srv/Data", "/srv/Data/x", 0}},
         "/srv/Data/x", 1, false, Outcome::full},
        {"a pending item outside the device folder", 1000, 20 * GiB, 50'000, {900, 10},
         {{"/srv/Models", "/srv/Models/m", 500}}, "/srv/Data/r", 100, true, Outcome::granted},
        {"a size near the largest value saturates", 20 * GiB, 20 * GiB, 50'000, {10, 10}, {}, "/srv/Data/r", max_u64,
         false, Outcome::full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk_ = std::make_shared<FakeDisk>();
        Limits limits;
        limits.device_storage_bytes = c.device_limit;
        limits.storage_bytes = c.total_limit;
        limits.max_storage_entries = c.max_entries;
        disk_->set(data_, c.data);
        auto ledger = make_ledger(limits);
        prime(ledger);
        std::vector<StorageReservation> held;
        for (const auto& h : c.held) {
            auto granted = reserve(ledger, h.dir, h.item, h.bytes);
            ASSERT_TRUE(granted.has_value()) << h.item;
            held.push_back(std::move(*granted));
        }
        const std::size_t calls_before = disk_->calls();
        auto result = reserve(ledger, data_, c.item, c.bytes);
        EXPECT_EQ(disk_->calls() == calls_before, c.quick);
        switch (c.outcome) {
            case Outcome::granted: EXPECT_TRUE(result.has_value()); break;
            case Outcome::full:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), api::ApiError::make(api::ErrorCode::storage_full,
                                                              std::string(limits::storage::storage_full_message), true));
                break;
            case Outcome::duplicate:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(),
                          api::ApiError::make(api::ErrorCode::rate_limited,
                                              "This recording is already uploading; query its ID before retrying.", true));
                break;
        }
        EXPECT_EQ(ledger->reservation_count(), c.held.size() + (result.has_value() ? 1 : 0));
    }
}

TEST_F(LedgerTest, an_item_released_may_be_reserved_again) {
    auto ledger = make_ledger();
    prime(ledger);
    auto first = reserve(ledger, data_, data_ / "rec.uploading", 10);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(reserve(ledger, data_, data_ / "rec.uploading", 10).has_value());
    first = reserve(ledger, data_, data_ / "other", 1);  // drops the first reservation
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(reserve(ledger, data_, data_ / "rec.uploading", 10).has_value());
}

TEST_F(LedgerTest, a_release_counts_until_the_measurement_it_schedules) {
    disk_->set(data_, {100, 10});
    auto ledger = make_ledger();
    prime(ledger);
    {
        auto granted = reserve(ledger, data_, data_ / "job.json", 50);
        ASSERT_TRUE(granted.has_value());
    }
    EXPECT_EQ(ledger->usage(data_), (UsageTotals{150, 14}));
    EXPECT_EQ(limits::storage::budget(*ledger), (limits::storage::StorageBudget{5 * GiB, 150}));
    // The measurement 2 s later sees what really landed on disk.
    ASSERT_TRUE(eventually([&] { return clock_->armed_timers() == 1; }));
    clock_->advance(2s);
    EXPECT_TRUE(eventually([&] { return ledger->usage(data_) == UsageTotals{100, 10}; }));
}

TEST_F(LedgerTest, a_release_after_a_measured_grant_is_corrected_too) {
    Limits limits;
    limits.max_storage_entries = 14;
    disk_->set(data_, {100, 10});
    auto ledger = make_ledger(limits);
    prime(ledger);
    {
        // 4 + 10 >= 14: only the walk grants, and that path schedules nothing.
        auto granted = reserve(ledger, data_, data_ / "a", 1000);
        ASSERT_TRUE(granted.has_value());
        EXPECT_FALSE(ledger->measuring());
    }
    EXPECT_EQ(ledger->usage_bytes(data_), 1100u);
    EXPECT_TRUE(ledger->measuring());
    ASSERT_TRUE(eventually([&] { return clock_->armed_timers() == 1; }));
    clock_->advance(2s);
    EXPECT_TRUE(eventually([&] { return ledger->usage_bytes(data_) == 100u; }));
}

TEST_F(LedgerTest, two_schedules_during_a_measurement_give_one_repeat_two_seconds_after_it) {
    auto ledger = make_ledger();
    disk_->hold_when([](const auto&) { return true; });
    ledger->measure_now();
    ASSERT_TRUE(eventually([&] { return disk_->holding() == 1; }));
    ledger->schedule_measure(0s);
    ledger->schedule_measure(5s);
    disk_->hold_when(nullptr);
    disk_->release();

    ASSERT_TRUE(eventually([&] { return clock_->armed_timers() == 1; }));
    EXPECT_EQ(disk_->calls(), 1u);
    clock_->advance(1999ms);
    EXPECT_EQ(clock_->armed_timers(), 1u);
    EXPECT_EQ(disk_->calls(), 1u);
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return disk_->calls() == 2 && !ledger->measuring(); }));
    EXPECT_EQ(clock_->armed_timers(), 0u);
    clock_->advance(10s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(disk_->calls(), 2u);
}

TEST_F(LedgerTest, a_burst_of_quick_grants_schedules_one_measurement_two_seconds_after_the_first) {
    auto ledger = make_ledger();
    prime(ledger);
    std::vector<StorageReservation> held;
    for (int i = 0; i < 5; ++i) {
        auto granted = reserve(ledger, data_, data_ / ("item" + std::to_string(i)), 1);
        ASSERT_TRUE(granted.has_value());
        held.push_back(std::move(*granted));
    }
    ASSERT_TRUE(eventually([&] { return clock_->armed_timers() == 1; }));
    EXPECT_EQ(disk_->calls(), 1u);
    // The grants after the first arrived while it was scheduled: its one measurement covers them.
    clock_->advance(2s);
    ASSERT_TRUE(eventually([&] { return disk_->calls() == 2 && !ledger->measuring(); }));
    EXPECT_EQ(clock_->armed_timers(), 0u);
}

TEST_F(LedgerTest, right_after_start_a_reservation_waits_for_the_first_measurement) {
    disk_->hold_when([](const std::vector<fs::path>& roots) { return roots.size() == 1; });
    auto ledger = make_ledger();
    ledger->measure_now();
    ASSERT_TRUE(eventually([&] { return disk_->holding() == 1; }));
    auto pending = reserve_later(ledger, data_, data_ / "rec", 10);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(disk_->calls(), 1u);
    disk_->release();
    auto granted = pending.get();
    EXPECT_TRUE(granted.has_value());
    EXPECT_EQ(disk_->calls(), 1u);
}

TEST_F(LedgerTest, a_reservation_for_an_untracked_folder_measures_at_once) {
    disk_->hold_when([](const std::vector<fs::path>& roots) { return roots.size() == 1; });
    auto ledger = make_ledger();
    ledger->measure_now();
    ASSERT_TRUE(eventually([&] { return disk_->holding() == 1; }));
    auto granted = reserve(ledger, "/srv/Other", "/srv/Other/file", 10);
    EXPECT_TRUE(granted.has_value());
    ASSERT_EQ(disk_->calls(), 2u);
    EXPECT_EQ(disk_->call(1), (std::vector<fs::path>{data_, "/srv/Other"}));
    // The untracked folder stays in the table and is measured from then on.
    EXPECT_TRUE(ledger->usage("/srv/Other").has_value());
}

TEST_F(LedgerTest, a_failed_measurement_refuses_and_frees_the_gate) {
    auto ledger = make_ledger();
    disk_->fail_with(api::ApiError::make(api::ErrorCode::storage_failed, "Storage operation failed.", true));
    auto refused = reserve(ledger, data_, data_ / "a", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, api::ErrorCode::storage_failed);
    EXPECT_EQ(ledger->reservation_count(), 0u);
    disk_->fail_with(std::nullopt);
    EXPECT_TRUE(reserve(ledger, data_, data_ / "a", 1).has_value());
}

TEST_F(LedgerTest, a_throwing_measurement_is_the_storage_failure) {
    limits::storage::LedgerServices services;
    services.measure = [](std::vector<fs::path>, std::optional<fs::path>) -> api::Result<StorageUsage> {
        throw std::runtime_error("walk broke");
    };
    auto ledger = StorageLedger::create(data_, {}, std::move(services));
    auto refused = reserve(ledger, data_, data_ / "a", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, api::ErrorCode::storage_failed);
    EXPECT_TRUE(refused.error().retryable);
}

TEST_F(LedgerTest, extra_roots_count_toward_the_total_and_carry_their_own_device_figures) {
    Limits limits;
    limits.storage_bytes = 1000;
    disk_->set(data_, {600, 1});
    disk_->set("/srv/State/modes", {300, 1});
    auto ledger = make_ledger(limits);
    ledger->register_root("/srv/State/modes");
    ASSERT_TRUE(eventually([&] { return ledger->usage("/srv/State/modes").has_value() && !ledger->measuring(); }));
    auto mode_run = reserve(ledger, "/srv/State/modes", "/srv/State/modes/settings.json", 100);
    EXPECT_TRUE(mode_run.has_value());
    auto refused = reserve(ledger, data_, data_ / "x", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, api::ErrorCode::storage_full);
}

TEST_F(LedgerTest, registering_lists_outside_roots_once_and_always_measures) {
    auto ledger = make_ledger();
    ledger->register_root(data_ / "modes");
    ASSERT_TRUE(eventually([&] { return disk_->calls() == 1 && !ledger->measuring(); }));
    EXPECT_TRUE(ledger->extra_roots().empty());
    ledger->register_root("/srv/State/modes");
    ASSERT_TRUE(eventually([&] { return disk_->calls() == 2 && !ledger->measuring(); }));
    ledger->register_root("/srv/State/modes/");
    ASSERT_TRUE(eventually([&] { return disk_->calls() == 3 && !ledger->measuring(); }));
    EXPECT_EQ(ledger->extra_roots(), (std::vector<fs::path>{"/srv/State/modes"}));
    // Every measured root is measured again later.
    EXPECT_EQ(disk_->call(2), (std::vector<fs::path>{data_, "/srv/State/modes", data_, "/srv/State/modes"}));
}

TEST_F(LedgerTest, a_ledger_gone_ends_its_scheduled_measurement) {
    auto ledger = make_ledger();
    ledger->schedule_measure(2s);
    ASSERT_TRUE(eventually([&] { return clock_->armed_timers() == 1; }));
    ledger.reset();
    clock_->advance(2s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(disk_->calls(), 0u);
}

TEST(LedgerMerge, an_older_measurement_never_replaces_a_newer_one) {
    limits::storage::UsageTable table;
    StorageUsage figures;
    figures.per_root["/d"] = {100, 1};
    limits::storage::merge_measurements(table, 5, {7, 1}, figures);
    figures.per_root["/d"] = {200, 2};
    limits::storage::merge_measurements(table, 4, {0, 0}, figures);  // started earlier, ended later
    EXPECT_EQ(table.at("/d").bytes, 100u);
    limits::storage::merge_measurements(table, 5, {0, 0}, figures);  // a tie keeps the entry
    EXPECT_EQ(table.at("/d").bytes, 100u);
    limits::storage::merge_measurements(table, 6, {9, 2}, figures);
    EXPECT_EQ(table.at("/d").bytes, 200u);
    EXPECT_EQ(table.at("/d").committed_bytes_mark, 9u);
}

TEST(LedgerMerge, current_usage_adds_releases_since_the_measurement_and_saturates) {
    const limits::storage::RootUsage root{1, 100, 10, 5, 2};
    EXPECT_EQ(limits::storage::current_usage(root, {55, 3}), (UsageTotals{150, 14}));
    EXPECT_EQ(limits::storage::current_usage(root, {0, 0}), (UsageTotals{100, 10}));
    EXPECT_EQ(limits::storage::current_usage(root, {max_u64, max_u64}), (UsageTotals{max_u64, max_u64}));
}

TEST(LedgerLimits, set_limit_raises_and_lowers_the_total_from_the_environment_value) {
    auto ledger = StorageLedger::create("/d", {});
    ledger->set_limit(30 * GiB, true);
    EXPECT_EQ(ledger->limit_bytes(), 30 * GiB);
    EXPECT_EQ(ledger->total_limit_bytes(), 30 * GiB);
    ledger->set_limit(2 * GiB, true);
    EXPECT_EQ(ledger->total_limit_bytes(), 20 * GiB);
    ledger->set_limit(30 * GiB, false);
    EXPECT_EQ(ledger->total_limit_bytes(), 20 * GiB);
}

TEST_F(LedgerTest, a_raised_total_lets_reservations_use_it) {
    disk_->set(data_, {25 * GiB, 10});
    auto ledger = make_ledger();
    prime(ledger);
    ledger->set_limit(30 * GiB, true);
    EXPECT_TRUE(reserve(ledger, data_, data_ / "a", GiB).has_value());
}

TEST(LedgerLimits, valid_device_limits_are_whole_gib_from_1_to_100000) {
    const std::pair<std::uint64_t, bool> cases[] = {
        {GiB, true},          {GiB + 1, false},         {0, false},         {100'000 * GiB, true},
        {100'001 * GiB, false}, {3 * GiB, true},       {GiB / 2, false},   {max_u64, false},
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(limits::valid_device_limit(bytes), valid) << bytes;
}

// ---- storage-limit.json ---------------------------------------------------------------------

class LimitFileTest : public ::testing::Test {
protected:
    std::uint64_t chosen(const std::string& content, bool fixed = false) {
        storage_test::write_text(dir_ / "storage-limit.json", content);
        return limits::storage::chosen_device_limit(limits::storage::limit_file_path(dir_.path(), fixed), limits_);
    }

    TempDir dir_;
    Limits limits_;
};

TEST_F(LimitFileTest, the_saved_limit_is_taken_only_when_valid) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {R"({"device_storage_bytes":1073741824})", GiB},
        {R"( {"device_storage_bytes":107374182400000} )", 100'000 * GiB},
        {R"({"device_storage_bytes":3221225472})", 3 * GiB},
        {R"({"device_storage_bytes":1073741825})", 5 * GiB},
        {R"({"device_storage_bytes":0})", 5 * GiB},
        {R"({"device_storage_bytes":107375256141824})", 5 * GiB},
        {R"({"device_storage_bytes":1073741824,"other":1})", 5 * GiB},
        {R"({"device_storage_bytes":1073741824,"device_storage_bytes":1073741824})", 5 * GiB},
        {R"({"limit":1073741824})", 5 * GiB},
        {R"({})", 5 * GiB},
        {R"({"device_storage_bytes":5.0})", 5 * GiB},
        {R"({"device_storage_bytes":"1073741824"})", 5 * GiB},
        {R"({"device_storage_bytes":1073741824} x)", 5 * GiB},
        {"not json at all", 5 * GiB},
        {"", 5 * GiB},
    };
    for (const auto& [content, expected] : cases) EXPECT_EQ(chosen(content), expected) << content;
}

TEST_F(LimitFileTest, a_missing_file_gives_the_environment_limit) {
    EXPECT_EQ(limits::storage::chosen_device_limit(limits::storage::limit_file_path(dir_ / "none", false), limits_),
              5 * GiB);
}

TEST_F(LimitFileTest, a_limit_fixed_by_the_environment_ignores_the_file) {
    limits_.device_storage_bytes = 7 * GiB;
    EXPECT_EQ(chosen(R"({"device_storage_bytes":1073741824})", true), 7 * GiB);
}

TEST_F(LimitFileTest, start_up_applies_the_saved_limit_inside_the_desktop_app_only) {
    rt::Runtime runtime(1);
    storage_test::write_text(dir_ / "storage-limit.json", R"({"device_storage_bytes":53687091200})");
    const MapEnvironment env;

    auto outside = StorageLedger::create(dir_.path(), limits_);
    EXPECT_EQ(rt::block_on(runtime, limits::storage::apply_saved_limit(outside, env, false)), std::nullopt);
    EXPECT_EQ(outside->limit_bytes(), 5 * GiB);
    EXPECT_EQ(outside->total_limit_bytes(), 20 * GiB);

    auto inside = StorageLedger::create(dir_.path(), limits_);
    auto file = rt::block_on(runtime, limits::storage::apply_saved_limit(inside, env, true));
    EXPECT_EQ(file, (limits::storage::StorageLimitFile{dir_ / "storage-limit.json", false}));
    EXPECT_EQ(inside->limit_bytes(), 50 * GiB);
    EXPECT_EQ(inside->total_limit_bytes(), 50 * GiB);
}

TEST_F(LimitFileTest, start_up_with_the_variable_set_keeps_the_environment_values) {
    rt::Runtime runtime(1);
    storage_test::write_text(dir_ / "storage-limit.json", R"({"device_storage_bytes":1073741824})");
    const MapEnvironment env{{"TAMBLE_DEVICE_STORAGE_BYTES", "32212254720"}};
    limits_.device_storage_bytes = 30 * GiB;
    auto ledger = StorageLedger::create(dir_.path(), limits_);
    auto file = rt::block_on(runtime, limits::storage::apply_saved_limit(ledger, env, true));
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->fixed_by_environment);
    EXPECT_EQ(ledger->limit_bytes(), 30 * GiB);
    EXPECT_EQ(ledger->total_limit_bytes(), 30 * GiB);
    EXPECT_TRUE(limits::storage::limit_status(*ledger, file).fixed_by_environment);
}

TEST_F(LimitFileTest, saving_a_limit_checks_in_order_then_writes_then_applies) {
    rt::Runtime runtime(1);
    auto ledger = StorageLedger::create(dir_ / "Data", limits_);
    const auto file = limits::storage::limit_file_path(dir_ / "Data", false);
    auto save = [&](std::optional<limits::storage::StorageLimitFile> slot, std::uint64_t gb) {
        return rt::block_on(runtime, limits::storage::save_device_limit(ledger, std::move(slot), gb));
    };
    const auto invalid = [](const char* message) {
        return api::ApiError::make(api::ErrorCode::invalid_request, message, false);
    };
    EXPECT_EQ(save(std::nullopt, 8).error(), invalid("The storage limit can only be changed in the desktop app."));
    auto fixed = file;
    fixed.fixed_by_environment = true;
    EXPECT_EQ(save(fixed, 0).error(), invalid("The storage limit is set by TAMBLE_DEVICE_STORAGE_BYTES on this computer."));
    EXPECT_EQ(save(file, 0).error(), invalid("Choose a storage limit of at least 1 GB, in whole GB."));
    EXPECT_EQ(save(file, 100'001).error(), invalid("Choose a storage limit of at least 1 GB, in whole GB."));
    EXPECT_EQ(save(file, std::uint64_t{1} << 34).error(), invalid("Choose a storage limit of at least 1 GB, in whole GB."));
    EXPECT_FALSE(fs::exists(file.path));
    EXPECT_EQ(ledger->limit_bytes(), 5 * GiB);

    platform::testing::StepLog log;
    EXPECT_TRUE(save(file, 30).has_value());
    EXPECT_TRUE(platform::testing::replaced_durably(log, file.path));
    EXPECT_EQ(storage_test::read_text(file.path), R"({"device_storage_bytes":32212254720})");
    EXPECT_EQ(ledger->limit_bytes(), 30 * GiB);
    EXPECT_EQ(ledger->total_limit_bytes(), 30 * GiB);
    EXPECT_EQ(limits::storage::chosen_device_limit(file, limits_), 30 * GiB);
}

TEST_F(LimitFileTest, a_failed_write_leaves_the_limits_unchanged) {
    rt::Runtime runtime(1);
    storage_test::write_text(dir_ / "blocker", "a file where the folder should be");
    auto ledger = StorageLedger::create(dir_ / "blocker", limits_);
    auto saved = rt::block_on(runtime, limits::storage::save_device_limit(
                                           ledger, limits::storage::limit_file_path(dir_ / "blocker", false), 8));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, api::ErrorCode::storage_failed);
    EXPECT_EQ(ledger->limit_bytes(), 5 * GiB);
}

TEST(StartUp, max_upload_bytes_from_the_environment) {
    const std::string too_large = "18446744073709551616";
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {std::nullopt, 1'073'741'824}, {"+5", 5}, {"5", 5}, {"007", 7}, {"\xff\xfe", 1'073'741'824},
        {"0", std::nullopt}, {"-5", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"5 ", std::nullopt},
        {too_large, std::nullopt}, {"18446744073709551615", max_u64},
    };
    for (const auto& c : cases) {
        MapEnvironment env;
        if (c.value) env.set("TAMBLE_MAX_UPLOAD_BYTES", *c.value);
        auto result = limits::storage::max_upload_bytes(env);
        if (c.expected) {
            EXPECT_EQ(result, *c.expected) << c.value.value_or("(unset)");
        } else {
            ASSERT_FALSE(result.has_value()) << *c.value;
            EXPECT_EQ(result.error(), api::ApiError::make(api::ErrorCode::invalid_request,
                                                          "TAMBLE_MAX_UPLOAD_BYTES must be a positive integer.", false));
        }
    }
}

// ---- figures of the storage controls -----------------------------------------------------------

TEST(StorageStatus, limit_status_outside_the_desktop_is_fixed_and_names_free_space) {
    TempDir dir;
    auto ledger = StorageLedger::create(dir.path(), {});
    auto status = limits::storage::limit_status(*ledger, std::nullopt);
    EXPECT_TRUE(status.fixed_by_environment);
    EXPECT_EQ(status.limit_bytes, 5 * GiB);
    EXPECT_EQ(status.default_bytes, 5 * GiB);
    EXPECT_TRUE(status.free_bytes.has_value());

    auto gone = StorageLedger::create(dir / "removed-drive", {});
    EXPECT_EQ(limits::storage::limit_status(*gone, limits::storage::limit_file_path(dir / "removed-drive", false)),
              (limits::storage::StorageLimitStatus{5 * GiB, false, std::nullopt, 5 * GiB}));
}

TEST(StorageStatus, records_are_written_with_keys_in_byte_order) {
    EXPECT_EQ(json_records::to_compact(limits::storage::StorageLimitStatus{5 * GiB, false, std::nullopt, 10 * GiB}),
              R"({"default_bytes":5368709120,"fixed_by_environment":false,"free_bytes":null,"limit_bytes":10737418240})");
    EXPECT_EQ(json_records::to_compact(limits::storage::StorageUsageStatus{1, 2, 3, 4, 5}),
              R"({"audio_bytes":1,"data_bytes":2,"data_limit_bytes":3,"models_bytes":4,"state_bytes":5})");
    EXPECT_EQ(json_records::to_compact(limits::storage::StorageBudget{7, 6}), R"({"limit_bytes":7,"used_bytes":6})");
    EXPECT_EQ(json_records::to_compact(limits::storage::Stored{GiB}), R"({"device_storage_bytes":1073741824})");
}

TEST(StorageStatus, budget_needs_a_measurement_of_the_data_directory) {
    auto ledger = StorageLedger::create("/nowhere/Data", {});
    EXPECT_EQ(limits::storage::budget(*ledger), std::nullopt);
}

TEST(StorageStatus, usage_status_walks_data_state_and_models) {
    TempDir dir;
    storage_test::write_file(dir / "Data/recordings/r/audio", 1000);
    storage_test::write_file(dir / "Data/jobs/j.json", 20);
    storage_test::write_file(dir / "Data/native-recordings/n/audio.wav", 300);
    storage_test::write_file(dir / "State/window.json", 7);
    storage_test::write_file(dir / "Models/model.bin", 4096);
    rt::Runtime runtime(1);
    auto ledger = StorageLedger::create(dir / "Data", {});
    ledger->set_limit(8 * GiB, true);
    auto status = rt::block_on(runtime, limits::storage::usage_status(ledger, dir / "Data", dir / "State", dir / "Models"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (limits::storage::StorageUsageStatus{1300, 1320, 8 * GiB, 4096, 7}));
}

}  // namespace
