#include "lib/router.h"

#include "api_error_http.h"
#include "limits/http.h"
#include "security_headers.h"

namespace lib {
namespace {

rt::Task<http::Response> configuration_error(api::ApiError error, http::Request) {
    co_return api::to_http_response(std::move(error));
}

}  // namespace

http::Router api_router(rt::Executor executor, ModuleRouters modules, RouterServices services) {
    auto limits = limits::http::HttpLimits::from_environment(*services.env);
    if (!limits) {
        return http::Router::answering([error = std::move(limits.error())](http::Request request) {
            return configuration_error(error, std::move(request));
        });
    }
    if (!services.clock) services.clock = http::steady_clock(executor);
    if (!services.providers) services.providers = api_routes::unavailable_provider_status();

    http::RouteTable routes = api_routes::status_routes(std::move(services.providers), *services.env);
    // The recordings routes are bounded only by the request-limit layer's cap.
    modules.recordings.with_body_limit(http::BodyLimit::off());
    routes.merge(std::move(modules.recordings));
    routes.merge(std::move(modules.jobs));
    routes.merge(std::move(modules.preview));
    routes.merge(std::move(modules.language_presets));
    routes.merge(std::move(modules.vocabulary));
    routes.merge(std::move(modules.learning));
    routes.merge(std::move(modules.cleanup));
    routes.merge(std::move(modules.modes));
    routes.merge(std::move(modules.local_text));
    routes.merge(std::move(modules.custom_models));
    routes.merge(std::move(modules.settings));

    return http::Router::build(std::move(routes), http::static_fallback(),
                               {limits::http::limit_request(std::move(*limits), std::move(services.clock)),
                                http::request_tracing(std::move(services.trace)), api::security_headers()});
}

}  // namespace lib
