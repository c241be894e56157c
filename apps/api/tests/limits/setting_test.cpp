#include "limits/setting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using limits::setting::Limits;
using limits::setting::MapEnvironment;

TEST(LimitsFromEnvironment, nothing_set_gives_the_defaults) {
    auto limits = Limits::from_environment(MapEnvironment{});
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->storage_bytes, 21'474'836'480u);
    EXPECT_EQ(limits->device_storage_bytes, 5'368'709'120u);
    EXPECT_EQ(limits->max_storage_entries, 50'000u);
    EXPECT_EQ(limits->upload_concurrency, 4u);
    EXPECT_EQ(limits->device_upload_concurrency, 2u);
    EXPECT_EQ(limits->max_pending_jobs, 32u);
    EXPECT_EQ(limits->device_max_pending_jobs, 8u);
    EXPECT_EQ(limits->max_jobs, 10'000u);
    EXPECT_EQ(limits->work_concurrency, 4u);
    EXPECT_EQ(limits->device_work_concurrency, 2u);
    EXPECT_EQ(limits->upload_idle, std::chrono::seconds(30));
    EXPECT_EQ(limits->work_timeout, std::chrono::seconds(900));
}

TEST(LimitsFromEnvironment, counts_follow_the_count_rule) {
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> expected;  // nothing: refused
    };
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"-7", std::nullopt},
        {"7k", std::nullopt},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++7", std::nullopt},
        {"1_000", std::nullopt},
        {"\xd9\xa7", std::nullopt},  // ARABIC-INDIC DIGIT SEVEN is no ASCII digit
        {"\xff", std::nullopt},      // not UTF-8
    };
    for (const auto& c : cases) {
        auto limits = Limits::from_environment(MapEnvironment{{"TAMBLE_MAX_JOBS", c.value}});
        if (c.expected) {
            ASSERT_TRUE(limits) << c.value;
            EXPECT_EQ(limits->max_jobs, *c.expected) << c.value;
        } else {
            ASSERT_FALSE(limits) << c.value;
            EXPECT_EQ(limits.error(), api::ApiError::make(api::ErrorCode::invalid_request,
                                                          "TAMBLE_MAX_JOBS must be a positive integer.", false))
                << c.value;
        }
    }
}

TEST(LimitsFromEnvironment, every_count_variable_names_itself_in_its_error) {
    const std::pair<std::string_view, std::uint64_t Limits::*> variables[] = {
        {"TAMBLE_STORAGE_BYTES", &Limits::storage_bytes},
        {"TAMBLE_DEVICE_STORAGE_BYTES", &Limits::device_storage_bytes},
        {"TAMBLE_MAX_STORAGE_ENTRIES", &Limits::max_storage_entries},
        {"TAMBLE_UPLOAD_CONCURRENCY", &Limits::upload_concurrency},
        {"TAMBLE_DEVICE_UPLOAD_CONCURRENCY", &Limits::device_upload_concurrency},
        {"TAMBLE_MAX_PENDING_JOBS", &Limits::max_pending_jobs},
        {"TAMBLE_DEVICE_MAX_PENDING_JOBS", &Limits::device_max_pending_jobs},
        {"TAMBLE_MAX_JOBS", &Limits::max_jobs},
        {"TAMBLE_WORK_CONCURRENCY", &Limits::work_concurrency},
        {"TAMBLE_DEVICE_WORK_CONCURRENCY", &Limits::device_work_concurrency},
    };
    for (const auto& [name, field] : variables) {
        auto set = Limits::from_environment(MapEnvironment{{name, "123"}});
        ASSERT_TRUE(set) << name;
        EXPECT_EQ((*set).*field, 123u) << name;
        auto bad = Limits::from_environment(MapEnvironment{{name, "x"}});
        ASSERT_FALSE(bad) << name;
        EXPECT_EQ(bad.error().message, std::string(name) + " must be a positive integer.");
    }
}

TEST(LimitsFromEnvironment, durations_lie_between_one_second_and_a_day) {
    const std::string_view message = "Idle/work timeouts must be integers between 1 and 86400 seconds.";
    struct Case {
        std::string_view name;
        std::string_view value;
        std::optional<long> seconds;
    };
    const Case cases[] = {
        {"TAMBLE_UPLOAD_IDLE_SECONDS", "86400", 86'400},  {"TAMBLE_UPLOAD_IDLE_SECONDS", "+1", 1},
        {"TAMBLE_UPLOAD_IDLE_SECONDS", "86401", {}},      {"TAMBLE_UPLOAD_IDLE_SECONDS", "0", {}},
        {"TAMBLE_UPLOAD_IDLE_SECONDS", "1.5", {}},        {"TAMBLE_WORK_TIMEOUT_SECONDS", "0900", 900},
        {"TAMBLE_WORK_TIMEOUT_SECONDS", "", {}},          {"TAMBLE_WORK_TIMEOUT_SECONDS", "99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        auto limits = Limits::from_environment(MapEnvironment{{c.name, c.value}});
        if (c.seconds) {
            ASSERT_TRUE(limits) << c.name << "=" << c.value;
            const auto got = c.name == "TAMBLE_UPLOAD_IDLE_SECONDS" ? limits->upload_idle : limits->work_timeout;
            EXPECT_EQ(got.count(), *c.seconds);
        } else {
            ASSERT_FALSE(limits) << c.name << "=" << c.value;
            EXPECT_EQ(limits.error().code, api::ErrorCode::invalid_request);
            EXPECT_FALSE(limits.error().retryable);
            EXPECT_EQ(limits.error().message, message);
        }
    }
}

TEST(LimitsFromEnvironment, the_first_bad_value_in_reading_order_is_the_one_reported) {
    struct Case {
        MapEnvironment env;
        std::string_view message;
    };
    const Case cases[] = {
        {{{"TAMBLE_MAX_JOBS", "x"}, {"TAMBLE_STORAGE_BYTES", "x"}}, "TAMBLE_STORAGE_BYTES must be a positive integer."},
        {{{"TAMBLE_UPLOAD_IDLE_SECONDS", "0"}, {"TAMBLE_DEVICE_WORK_CONCURRENCY", "0"}},
         "TAMBLE_DEVICE_WORK_CONCURRENCY must be a positive integer."},
        {{{"TAMBLE_WORK_TIMEOUT_SECONDS", "0"}, {"TAMBLE_UPLOAD_IDLE_SECONDS", "5"}},
         "Idle/work timeouts must be integers between 1 and 86400 seconds."},
    };
    for (const auto& c : cases) {
        auto limits = Limits::from_environment(c.env);
        ASSERT_FALSE(limits);
        EXPECT_EQ(limits.error().message, c.message);
    }
}

TEST(DeviceStorageFixedByEnvironment, presence_counts_whatever_the_value) {
    EXPECT_FALSE(limits::setting::device_storage_fixed_by_environment(MapEnvironment{}));
    const MapEnvironment empty{{"TAMBLE_DEVICE_STORAGE_BYTES", ""}};
    EXPECT_TRUE(limits::setting::device_storage_fixed_by_environment(empty));
    auto limits = Limits::from_environment(empty);
    ASSERT_FALSE(limits);
    EXPECT_EQ(limits.error().message, "TAMBLE_DEVICE_STORAGE_BYTES must be a positive integer.");
}

}  // namespace
