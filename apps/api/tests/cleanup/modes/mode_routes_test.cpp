// The mode and processing routes over a store on a scratch folder.
#include "cleanup/modes/routes.h"
#include "http/test_client.h"
#include "json_records/records.h"
#include "lib/data_changes.h"
#include "mode_support.h"

#include <nlohmann/json.hpp>

namespace {

using namespace modes_test;

class ModeRoutes : public ModeFixture {
protected:
    http::TestClient client{http::Router::build(cleanup::modes::routes::router(getter()), http::static_fallback(), {}),
                            runtime.executor()};

    std::function<rt::Task<api::Result<cleanup::modes::routes::StoreHandle>>()> getter() {
        return [this]() -> rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> { co_return modes; };
    }
    http::ClientResponse put_modes(const ModeSettings& settings) {
        const std::string body = R"({"api_version":"1","data":)" + json_records::to_compact(settings) + "}";
        return client.call(http::Method::put, "/api/v1/modes", {{"content-type", "application/json"}}, body);
    }
    ModeSettings read(const http::ClientResponse& response) {
        auto parsed = nlohmann::json::parse(response.body);
        auto settings = json_records::read_bytes<ModeSettings>(parsed["data"].dump());
        EXPECT_TRUE(settings);
        return settings ? *settings : ModeSettings{};
    }
};

TEST_F(ModeRoutes, SavesRaiseRevisionsAndStaleOnesAreConflicts) {
    auto first = client.call(http::Method::get, "/api/v1/modes", {}, "");
    ASSERT_EQ(first.status, 200) << first.body;
    ModeSettings settings = read(first);
    EXPECT_EQ(settings.revision, 1u);
    EXPECT_EQ(client.call(http::Method::get, "/api/v1/modes/export", {}, "").body, first.body);

    settings.profiles[0].name = "Plain";
    auto saved = put_modes(settings);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(read(saved).revision, 2u);
    EXPECT_EQ(read(saved).profiles[0].revision, 2u);
    EXPECT_EQ(read(saved).profiles[1].revision, 1u);

    struct Case {
        const char* name;
        std::function<void(ModeSettings&)> change;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"stale document", [](ModeSettings&) {}, 409, "Modes changed in another window. Reload before saving."},
        {"stale mode",
         [](ModeSettings& s) {
             s.revision = 2;
             s.profiles[0].name = "Again";
         },
         409, "This mode changed. Reload before saving."},
    };
    for (const auto& c : cases) {
        ModeSettings stale = settings;  // still revision 1, mode revision 1
        c.change(stale);
        auto refused = put_modes(stale);
        EXPECT_EQ(refused.status, c.status) << c.name << refused.body;
        EXPECT_NE(refused.body.find(c.message), std::string::npos) << c.name << refused.body;
    }
    auto bad = client.call(http::Method::put, "/api/v1/modes", {{"content-type", "application/json"}}, "{}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find(std::string(cleanup::modes::routes::bad_settings_message)), std::string::npos);
}

TEST_F(ModeRoutes, OnlyASuccessfulSaveAnnouncesAChange) {
    ModeSettings settings = read(client.call(http::Method::get, "/api/v1/modes", {}, ""));
    auto stale = settings;
    stale.revision = 7;
    auto unselected = settings;
    unselected.active = "nowhere";

    const std::pair<const char*, ModeSettings> refused[] = {{"stale", stale}, {"no active mode", unselected}};
    for (const auto& [name, document] : refused) {
        const auto before = lib::subscribe_data_changed();
        EXPECT_NE(put_modes(document).status, 200) << name;
        EXPECT_FALSE(before.changed()) << name;
    }
    // Saving the same document again is a save too: its revision rises.
    for (int round = 0; round < 2; ++round) {
        const auto before = lib::subscribe_data_changed();
        auto saved = put_modes(settings);
        ASSERT_EQ(saved.status, 200) << saved.body;
        EXPECT_TRUE(before.changed()) << round;
        settings = read(saved);
    }
}

TEST_F(ModeRoutes, DefaultsAndProvidersNeedNoStore) {
    http::TestClient bare{http::Router::build(cleanup::modes::routes::router(
                                                  []() -> rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> {
                                                      co_return base::fail(api::ApiError::make(
                                                          api::ErrorCode::storage_failed, "no store", true));
                                                  }),
                                              http::static_fallback(), {}),
                          runtime.executor()};
    EXPECT_EQ(bare.call(http::Method::get, "/api/v1/modes/defaults", {}, "").status, 200);
    EXPECT_EQ(bare.call(http::Method::get, "/api/v1/modes", {}, "").status, 503);
}

TEST_F(ModeRoutes, ARegularRequestAnswers202AndItsReplayTheSameRecord) {
    auto job = succeeded_job("hello there");
    jobs->put(job);
    const auto profile = profile_of(ModeKind::regular);
    const auto request = request_for(profile, Uuid::random_v4());
    const std::string body = R"({"api_version":"1","data":)" + json_records::to_compact(request) + "}";
    const std::string path = "/api/v1/jobs/" + job.id.to_string() + "/processing";
    auto started = client.call(http::Method::post, path, {{"content-type", "application/json"}}, body);
    ASSERT_EQ(started.status, 202) << started.body;
    auto replay = client.call(http::Method::post, path, {{"content-type", "application/json"}}, body);
    ASSERT_EQ(replay.status, 202) << replay.body;
    EXPECT_EQ(nlohmann::json::parse(replay.body)["data"]["id"], nlohmann::json::parse(started.body)["data"]["id"]);
    auto listed = client.call(http::Method::get, path, {}, "");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(nlohmann::json::parse(listed.body)["data"].size(), 1u);
    auto bad = client.call(http::Method::post, path, {{"content-type", "application/json"}}, "{\"api_version\":\"1\"}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find(std::string(cleanup::modes::routes::bad_request_message)), std::string::npos);
}

TEST_F(ModeRoutes, ARecordingModeIsBoundOnceAndShowsInTheLiveView) {
    auto job = succeeded_job("the spoken words");
    jobs->put(job);
    const std::string mode_path = "/api/v1/recordings/" + job.request.recording_id.to_string() + "/mode";
    const auto body_of = [](const ModeProfile& profile) {
        return R"({"api_version":"1","data":{"profile":)" + json_records::to_compact(profile) + "}}";
    };
    const auto post = [&](const std::string& body) {
        return client.call(http::Method::post, mode_path, {{"content-type", "application/json"}}, body);
    };

    const auto live_path = "/api/v1/jobs/" + job.id.to_string() + "/live-processing";
    auto unbound = client.call(http::Method::get, live_path, {}, "");
    ASSERT_EQ(unbound.status, 200) << unbound.body;
    EXPECT_EQ(unbound.body, R"({"api_version":"1","data":{"bound":false,"attempt":null,"selected_attempt":null,"delivery":null}})");

    auto super = with_model(profile_of(ModeKind::super));
    auto bound = post(body_of(super));
    ASSERT_EQ(bound.status, 200) << bound.body;
    auto data = nlohmann::json::parse(bound.body)["data"];
    EXPECT_EQ(data["recording_id"], job.request.recording_id.to_string());
    EXPECT_EQ(data["context"], nlohmann::json::parse(R"({"application":"","selected_text":"","clipboard":""})"));
    EXPECT_EQ(data["context_erased"], false);
    EXPECT_EQ(data["context_pending"], false);
    EXPECT_EQ(post(body_of(super)).body, bound.body);

    auto changed = super;
    changed.revision += 1;
    auto refused = post(body_of(changed));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("This recording already has a different mode snapshot."), std::string::npos);
    auto command = post(body_of(with_model(profile_of(ModeKind::command))));
    EXPECT_EQ(command.status, 400);
    EXPECT_NE(command.body.find("Command mode needs explicitly selected target text."), std::string::npos);
    for (const std::string& bad : {std::string(R"({"api_version":"2","data":{"profile":{}}})"),
                                  R"({"api_version":"1","data":{"profile":)" + json_records::to_compact(super) + R"(,"extra":1}})"}) {
        auto rejected = post(bad);
        EXPECT_EQ(rejected.status, 400) << bad;
        EXPECT_NE(rejected.body.find("Expected a version-one recording mode snapshot."), std::string::npos) << rejected.body;
    }

    auto live = client.call(http::Method::get, live_path, {}, "");
    ASSERT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(nlohmann::json::parse(live.body)["data"]["bound"], true);
    auto missing = client.call(http::Method::get, "/api/v1/jobs/" + Uuid::random_v4().to_string() + "/live-processing", {}, "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Transcription job was not found."), std::string::npos);
}

}  // namespace

namespace {

using namespace modes_test;

class ModeRoutesMore : public ModeFixture {
protected:
    http::TestClient client{http::Router::build(cleanup::modes::routes::router(
                                                    [this]() -> rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> {
                                                        co_return modes;
                                                    }),
                                                http::static_fallback(), {}),
                            runtime.executor()};
    std::atomic<int> runs{0};

    http::ClientResponse post(const Uuid& job, const ProcessRequest& request) {
        const std::string body = R"({"api_version":"1","data":)" + json_records::to_compact(request) + "}";
        return client.call(http::Method::post, "/api/v1/jobs/" + job.to_string() + "/processing",
                           {{"content-type", "application/json"}}, body);
    }
};

TEST_F(ModeRoutesMore, a_stale_document_is_a_conflict_before_its_mode_list_is_looked_at) {
    auto settings = store::default_settings();
    settings.revision = 7;
    settings.profiles.clear();
    const std::string body = R"({"api_version":"1","data":)" + json_records::to_compact(settings) + "}";
    auto refused = client.call(http::Method::put, "/api/v1/modes", {{"content-type", "application/json"}}, body);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(refused.body.find(std::string(store::stale_settings_message)), std::string::npos) << refused.body;
    EXPECT_FALSE(fs::exists(modes->settings_path()));
}

TEST_F(ModeRoutesMore, a_replayed_super_request_answers_202_with_the_first_attempt_and_starts_no_second_run) {
    modes->pipeline = [this](store::RunInput) -> rt::Task<api::Result<std::string>> {
        ++runs;
        for (;;) co_await rt::sleep_for(std::chrono::seconds(60));
    };
    auto job = succeeded_job("hello there");
    jobs->put(job);
    const auto request = request_for(profile_of(ModeKind::super), Uuid::random_v4());
    auto started = post(job.id, request);
    ASSERT_EQ(started.status, 202) << started.body;
    const auto first = nlohmann::json::parse(started.body)["data"];
    EXPECT_EQ(first["state"]["state"], "pending");

    auto replay = post(job.id, request);
    ASSERT_EQ(replay.status, 202) << replay.body;
    EXPECT_EQ(nlohmann::json::parse(replay.body)["data"]["id"], first["id"]);
    EXPECT_EQ(nlohmann::json::parse(replay.body)["data"]["created_at_ms"], first["created_at_ms"]);
    for (int i = 0; i < 100 && runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs.load(), 1);

    auto changed = request;
    changed.profile_revision = 2;
    auto conflict = post(job.id, changed);
    EXPECT_EQ(conflict.status, 409) << conflict.body;
    EXPECT_NE(conflict.body.find(std::string(store::operation_reused_message)), std::string::npos) << conflict.body;

    auto stale = request_for(profile_of(ModeKind::super), Uuid::random_v4());
    stale.profile_revision = 2;
    auto moved_on = post(job.id, stale);
    EXPECT_EQ(moved_on.status, 409) << moved_on.body;
    EXPECT_NE(moved_on.body.find(std::string(store::mode_changed_message)), std::string::npos) << moved_on.body;
}

}  // namespace
