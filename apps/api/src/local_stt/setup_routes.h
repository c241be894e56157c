#pragma once
// The setup page's controls of the managed speech engine, for the settings slot of the API's
// router: PUT /api/v1/setup/execution, POST /api/v1/setup/models/{model}/{action} and POST
// /api/v1/setup/runtime/{action}. Each answers the fresh setup status document.
#include "desktop_settings/routes.h"
#include "http/router.h"
#include "runtime/task.h"

#include <string_view>

namespace local_stt::setup {

inline constexpr std::string_view bad_execution_message = "Choose automatic, cpu or gpu execution.";
inline constexpr std::string_view unknown_action_message = "Unknown model action.";
inline constexpr std::string_view unknown_runtime_action_message = "Unknown runtime action.";

rt::Task<http::Response> set_execution(desktop_settings::SettingsRouterState router_state, http::Request request);
rt::Task<http::Response> model_action(desktop_settings::SettingsRouterState router_state, http::Request request);
rt::Task<http::Response> runtime_action(desktop_settings::SettingsRouterState router_state, http::Request request);

// The three routes with the settings routes' body limit; merge them into the settings table.
http::RouteTable router(desktop_settings::SettingsRouterState router_state);

}  // namespace local_stt::setup
