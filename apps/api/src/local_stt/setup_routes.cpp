#include "local_stt/setup_routes.h"

#include "api_error_http.h"
#include "desktop_settings/setup_status.h"
#include "http/json_body.h"
#include "local_stt/engine.h"
#include "local_stt/managed.h"
#include "runtime/runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_stt::setup {
namespace {

using api::ApiError;
using api::ErrorCode;

ApiError invalid(std::string_view message) { return ApiError::make(ErrorCode::invalid_request, std::string(message), false); }

// The managed engine behind the settings state; a state built without one has no models to act on.
api::Result<std::shared_ptr<managed::Manager>> engine_of(const desktop_settings::RouteState& shared) {
    auto manager = shared.settings->engine ? manager_of(*shared.settings->engine) : nullptr;
    if (!manager) return base::fail(ApiError::make(ErrorCode::storage_failed, std::string(managed::model_storage_message), true));
    return manager;
}

bool plain_model_id(std::string_view id) {
    if (id.size() > 64) return false;
    for (unsigned char c : id)
        if (!(c < 128 && std::isalnum(c)) && c != '-') return false;
    return true;
}

}  // namespace

rt::Task<http::Response> set_execution(desktop_settings::SettingsRouterState router_state, http::Request request) {
    auto preference = co_await http::read_json_body<managed::ExecutionPreference>(request);
    if (!preference) co_return api::to_http_response(invalid(bad_execution_message));
    auto shared = co_await desktop_settings::state(std::move(router_state));
    if (!shared) co_return api::to_http_response(std::move(shared.error()));
    auto manager = engine_of(*shared);
    if (!manager) co_return api::to_http_response(std::move(manager.error()));
    auto saved = co_await (*manager)->save_preference(*preference);
    if (!saved) co_return api::to_http_response(std::move(saved.error()));
    co_return co_await desktop_settings::setup_answer(*shared);
}

rt::Task<http::Response> model_action(desktop_settings::SettingsRouterState router_state, http::Request request) {
    const std::string model(request.params.text("model").value_or(""));
    const std::string action(request.params.text("action").value_or(""));
    if (!plain_model_id(model)) co_return api::to_http_response(invalid(managed::unknown_model_message));
    auto shared = co_await desktop_settings::state(std::move(router_state));
    if (!shared) co_return api::to_http_response(std::move(shared.error()));
    if (action != "cancel" && action != "verify" && action != "delete" && action != "download")
        co_return api::to_http_response(invalid(unknown_action_message));
    auto manager = engine_of(*shared);
    if (!manager) co_return api::to_http_response(std::move(manager.error()));
    api::Result<void> done;
    if (action == "download")
        done = co_await (*manager)->start_download(model);
    else if (action == "cancel")
        done = (*manager)->cancel_download(model);
    else if (action == "verify")
        done = co_await (*manager)->start_verification(model);
    else
        done = co_await (*manager)->delete_model(model);
    if (!done) co_return api::to_http_response(std::move(done.error()));
    co_return co_await desktop_settings::setup_answer(*shared);
}

rt::Task<http::Response> runtime_action(desktop_settings::SettingsRouterState router_state, http::Request request) {
    const std::string action(request.params.text("action").value_or(""));
    auto shared = co_await desktop_settings::state(std::move(router_state));
    if (!shared) co_return api::to_http_response(std::move(shared.error()));
    if (action != "stop" && action != "retry") co_return api::to_http_response(invalid(unknown_runtime_action_message));
    auto manager = engine_of(*shared);
    if (!manager) co_return api::to_http_response(std::move(manager.error()));
    api::Result<void> done;
    if (action == "stop") {
        done = co_await (*manager)->try_select_model(std::nullopt);
    } else {
        const auto settings = desktop_settings::current(*shared->settings);
        std::optional<std::string> model;
        if (settings.transcription.selection.provider == providers::ProviderId::local) model = settings.transcription.selection.model;
        done = co_await (*manager)->retry(std::move(model));
    }
    if (!done) co_return api::to_http_response(std::move(done.error()));
    co_return co_await desktop_settings::setup_answer(*shared);
}

http::RouteTable router(desktop_settings::SettingsRouterState router_state) {
    http::RouteTable table(http::BodyLimit::of(desktop_settings::body_limit_bytes));
    table.put("/api/v1/setup/execution", [router_state](http::Request request) { return set_execution(router_state, std::move(request)); });
    table.post("/api/v1/setup/models/{model}/{action}",
               [router_state](http::Request request) { return model_action(router_state, std::move(request)); });
    table.post("/api/v1/setup/runtime/{action}",
               [router_state](http::Request request) { return runtime_action(router_state, std::move(request)); });
    return table;
}

}  // namespace local_stt::setup
