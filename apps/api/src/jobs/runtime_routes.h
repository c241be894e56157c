#pragma once
// What each router takes from the one runtime getter: the job routes' store and worker wake, the
// recording routes' store and deletion check, the settings routes' providers, the providers
// route's status of each provider.
#include "api_routes/health.h"
#include "desktop_settings/routes.h"
#include "jobs/routes.h"
#include "jobs/runtime.h"
#include "recordings/http.h"

namespace jobs::runtime {

jobs::RuntimeGetter job_routes_access(Getter getter);
recordings::http::RuntimeGetter recording_routes_access(Getter getter);
desktop_settings::ProviderRegistry provider_registry(Getter getter);
// The runtime's provider registry as each provider reports itself, in registry order, and the
// managed speech worker the desktop registered, if any.
std::shared_ptr<api_routes::ProviderStatusSource> provider_status(Getter getter);

}  // namespace jobs::runtime
