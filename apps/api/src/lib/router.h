#pragma once
// The local API's one router, built once at start-up: the status routes and the module routers
// joined in a fixed order, wrapped (outermost first) in security headers, request tracing and
// the request-limit layer, with a fixed 404 where static files would be.
#include "api_routes/health.h"
#include "http/clock.h"
#include "http/router.h"
#include "http/tracing.h"
#include "limits/setting.h"
#include "runtime/task.h"

#include <memory>

namespace lib {

// The routers of the API's modules. Each module fills its slot; an empty table adds nothing.
struct ModuleRouters {
    http::RouteTable recordings;        // its readers' own body limit is switched off
    http::RouteTable jobs;              // with references, batches, statistics and history
    http::RouteTable preview;           // 64 MiB + 32 KiB
    http::RouteTable language_presets;
    http::RouteTable vocabulary;        // 256 KiB
    http::RouteTable learning;
    http::RouteTable cleanup;
    http::RouteTable modes;             // 256 KiB
    http::RouteTable local_text;
    http::RouteTable custom_models;
    http::RouteTable settings;          // 64 KiB
};

struct RouterServices {
    // Read once for the limits and by the providers route; must outlive the router.
    const limits::setting::Environment* env = &limits::setting::process_environment();
    // The steady clock on the runtime's executor when empty.
    std::shared_ptr<http::Clock> clock;
    // The providers route's facts; `unavailable_provider_status` when empty.
    std::shared_ptr<api_routes::ProviderStatusSource> providers;
    http::TraceSink trace;
};

// Never fails. When the limits cannot be read, the router answers every request with that
// configuration error (status 400) and has no routes and no layers; the limits are not read
// again for the life of the process. A route given twice aborts start-up.
http::Router api_router(rt::Executor executor, ModuleRouters modules, RouterServices services = {});

}  // namespace lib
