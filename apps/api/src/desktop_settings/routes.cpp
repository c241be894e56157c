#include "desktop_settings/routes.h"

#include "api_error_http.h"
#include "desktop_settings/cloud_check.h"
#include "desktop_settings/save.h"
#include "http/json_body.h"
#include "runtime/runtime.h"

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace desktop_settings {

KeyVerifiedHandle key_verified_from(providers::ProviderList registry) {
    return std::make_shared<const KeyVerified>([registry = std::move(registry)](providers::ProviderId id) {
        for (const auto& provider : registry) {
            if (!provider) continue;
            const auto status = provider->status();
            if (status.provider == id && status.available) return true;
        }
        return false;
    });
}

rt::Task<api::Result<RouteState>> state(SettingsRouterState router_state) {
    if (router_state.key_verified && router_state.settings)
        co_return RouteState{std::move(router_state.settings), std::move(router_state.key_verified)};

    auto settings = co_await shared_state();
    if (!settings) co_return base::fail(std::move(settings.error()));
    if (!router_state.providers) {
        static const KeyVerifiedHandle nothing_verified = std::make_shared<const KeyVerified>([](providers::ProviderId) {
            return false;
        });
        co_return RouteState{std::move(*settings), nothing_verified};
    }
    auto registry = co_await router_state.providers();
    if (!registry) co_return base::fail(std::move(registry.error()));
    co_return RouteState{std::move(*settings), key_verified_from(std::move(*registry))};
}

rt::Task<http::Response> get_settings(SettingsRouterState router_state, http::Request) {
    auto shared = co_await state(std::move(router_state));
    if (!shared) co_return api::to_http_response(std::move(shared.error()));
    co_return http::envelope_response(current(*shared->settings));
}

rt::Task<http::Response> put_settings(SettingsRouterState router_state, http::Request request) {
    // Every way of not getting a version-one document is answered with the one sentence.
    auto settings = co_await http::read_json_body<Settings>(request);
    if (!settings) co_return http::sentence_rejection(bad_settings_body_message);
    auto shared = co_await state(std::move(router_state));
    if (!shared) co_return api::to_http_response(std::move(shared.error()));
    auto saved = co_await save_settings_file(shared->settings, std::move(*settings));
    if (!saved) co_return api::to_http_response(std::move(saved.error()));
    co_return http::envelope_response(std::move(*saved));
}

rt::Task<http::Response> setup_answer(const RouteState& shared) {
    // File attribute queries and key reads (the keyring among them) wait, so they run off the executor.
    auto build = [settings = shared.settings, verified = shared.key_verified] {
        return setup_status(*settings, *verified);
    };
    auto status = co_await rt::blocking(std::move(build));
    co_return http::envelope_response(std::move(status));
}

rt::Task<http::Response> get_setup(SettingsRouterState router_state, http::Request) {
    auto shared = co_await state(std::move(router_state));
    if (!shared) co_return api::to_http_response(std::move(shared.error()));
    co_return co_await setup_answer(*shared);
}

http::RouteTable router(SettingsRouterState router_state) {
    http::RouteTable table(http::BodyLimit::of(body_limit_bytes));
    table.get("/api/v1/settings", [router_state](http::Request request) {
        return get_settings(router_state, std::move(request));
    });
    table.put("/api/v1/settings", [router_state](http::Request request) {
        return put_settings(router_state, std::move(request));
    });
    table.get("/api/v1/setup", [router_state](http::Request request) {
        return get_setup(router_state, std::move(request));
    });
    table.merge(cloud_check::router(router_state));
    return table;
}

}  // namespace desktop_settings
