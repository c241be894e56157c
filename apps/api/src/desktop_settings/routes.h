#pragma once
// The settings and setup routes: GET and PUT /api/v1/settings, GET /api/v1/setup and the cloud key
// check POST /api/v1/setup/cloud/{provider}/test, one sub-router with a 64 KiB body limit. Every handler first obtains the settings state and the key-verified
// predicate through `state`.
#include "api_error.h"
#include "desktop_settings/setup_status.h"
#include "desktop_settings/state.h"
#include "http/router.h"
#include "providers/provider.h"
#include "runtime/task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace desktop_settings {

inline constexpr std::uint64_t body_limit_bytes = 64 * 1024;
inline constexpr std::string_view bad_settings_body_message = "Expected a version-one settings document.";

using KeyVerifiedHandle = std::shared_ptr<const KeyVerified>;

// The job runtime's registered transcription providers, in registration order, or the error that
// kept the runtime from opening (jobs::runtime's shared state).
using ProviderRegistry = std::function<rt::Task<api::Result<providers::ProviderList>>()>;

struct SettingsRouterState {
    // When both are given they are used as they are and nothing process-wide is built.
    KeyVerifiedHandle key_verified;
    StateHandle settings;
    // Otherwise the process-wide settings state and this registry; without a registry no key counts
    // as verified.
    ProviderRegistry providers;
};

struct RouteState {
    StateHandle settings;
    KeyVerifiedHandle key_verified;
};

// True for a provider id when the first registered provider whose status names it reports its
// current key as verified (its `available` flag).
KeyVerifiedHandle key_verified_from(providers::ProviderList registry);

// The state getter every handler awaits before it touches shared state.
rt::Task<api::Result<RouteState>> state(SettingsRouterState router_state);

// 200 with the fresh setup status, built on the blocking pool (it reads keys and file attributes).
rt::Task<http::Response> setup_answer(const RouteState& shared);

rt::Task<http::Response> get_settings(SettingsRouterState router_state, http::Request request);
rt::Task<http::Response> put_settings(SettingsRouterState router_state, http::Request request);
rt::Task<http::Response> get_setup(SettingsRouterState router_state, http::Request request);

// The routes, the credential check's among them, for the settings slot of the API's router.
http::RouteTable router(SettingsRouterState router_state);

}  // namespace desktop_settings
