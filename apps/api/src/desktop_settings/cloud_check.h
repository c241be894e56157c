#pragma once
// The setup page's key check: POST /api/v1/setup/cloud/{provider}/test sends one authenticated,
// read-only request with the key transcription would use for that provider, keeps the verdict
// (accepted, rejected, unreachable) with the key's digest in the state's CloudChecks, and answers
// the fresh setup status. The key never reaches a log or the answer; the provider's body is never
// read.
#include "desktop_settings/credentials.h"
#include "desktop_settings/routes.h"
#include "http/router.h"
#include "http_client/client.h"
#include "providers/records.h"
#include "runtime/task.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace desktop_settings::cloud_check {

inline constexpr std::string_view unknown_provider_message = "Unknown cloud provider.";
inline constexpr std::string_view no_key_message = "No provider key is stored, so there is nothing to check.";

// The check's own client: a fresh one per check.
struct Limits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{20'000};
};

// openai, gemini, grok and openrouter, exactly as written.
std::optional<providers::ProviderId> checked_provider(std::string_view name);

// The verdict of one answer, or of none: 2xx accepted, 401 and 403 rejected, anything else
// (a redirect, 404, 429, 5xx, no answer at all) unreachable.
CheckOutcome classify(const http_client::Outcome& answer);

// Checks the provider's current key and records the verdict; nothing (and nothing recorded)
// when the provider has no usable key.
rt::Task<std::optional<CheckOutcome>> check_key(StateHandle state, providers::ProviderId provider, Limits limits = {});

rt::Task<http::Response> test_provider(SettingsRouterState router_state, http::Request request, Limits limits = {});

// The one route, for the settings table.
http::RouteTable router(SettingsRouterState router_state, Limits limits = {});

}  // namespace desktop_settings::cloud_check
