#include "latency/statistics.h"

#include "../limits/storage_support.h"

#include "http/test_client.h"
#include "lib/router.h"
#include "latency/record.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

namespace {

using storage_test::TempDir;
namespace fs = std::filesystem;

class StatisticsRouteTest : public ::testing::Test {
protected:
    http::ClientResponse get(latency::LatencyFileSource source) {
        http::TestClient client(
            http::Router::build(latency::statistics_routes(std::move(source)), http::static_fallback(), {}),
            runtime_.executor());
        return client.get("/api/v1/statistics/latency");
    }
    latency::LatencyFileSource at(fs::path file) {
        return [file]() -> rt::Task<api::Result<fs::path>> { co_return file; };
    }

    rt::Runtime runtime_{1};
    TempDir dir_;
};

TEST_F(StatisticsRouteTest, without_a_file_the_records_are_empty) {
    auto answer = get(at(dir_ / "latency.json"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body, R"({"api_version":"1","data":{"records":[]}})");
}

TEST_F(StatisticsRouteTest, the_stored_records_are_answered_as_stored) {
    latency::Record record;
    record.recording_id.bytes[0] = 1;
    record.attempt_id.bytes[0] = 2;
    record.model_sha256 = std::string(64, 'c');
    record.stages_ms[latency::Stage::asr] = 12;
    ASSERT_TRUE(latency::save(dir_ / "latency.json", {record}).has_value());
    auto answer = get(at(dir_ / "latency.json"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"api_version":"1","data":)" + storage_test::read_text(dir_ / "latency.json") + "}");
}

TEST_F(StatisticsRouteTest, an_unreadable_file_answers_empty_records) {
    storage_test::write_text(dir_ / "latency.json", R"({"records":[{}]})");
    EXPECT_EQ(get(at(dir_ / "latency.json")).body, R"({"api_version":"1","data":{"records":[]}})");
}

TEST_F(StatisticsRouteTest, a_runtime_that_cannot_open_answers_its_error) {
    latency::LatencyFileSource failing = []() -> rt::Task<api::Result<fs::path>> {
        co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed,
                                                 "Set TAMBLE_DATA_DIR to a private writable data directory.", false));
    };
    auto answer = get(std::move(failing));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body,
              R"({"api_version":"1","error":{"code":"storage_failed",)"
              R"("message":"Set TAMBLE_DATA_DIR to a private writable data directory.","retryable":false}})");
}

TEST_F(StatisticsRouteTest, the_route_answers_through_the_assembled_api_router) {
    storage_test::write_text(dir_ / "latency.json", R"({"records":[]})");
    const limits::setting::MapEnvironment env;
    lib::ModuleRouters modules;
    modules.jobs.merge(latency::statistics_routes(at(dir_ / "latency.json")));
    lib::RouterServices services;
    services.env = &env;
    http::TestClient client(lib::api_router(runtime_.executor(), std::move(modules), std::move(services)),
                            runtime_.executor());
    auto answer = client.get("/api/v1/statistics/latency");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"api_version":"1","data":{"records":[]}})");
    EXPECT_FALSE(answer.header("x-content-type-options").empty());
}

}  // namespace
