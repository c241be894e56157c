#pragma once
// What each router takes from the one runtime getter: the job routes' store and worker wake, the
// recording routes' store and deletion check, the settings routes' providers.
#include "desktop_settings/routes.h"
#include "jobs/routes.h"
#include "jobs/runtime.h"
#include "recordings/http.h"

namespace jobs::runtime {

jobs::RuntimeGetter job_routes_access(Getter getter);
recordings::http::RuntimeGetter recording_routes_access(Getter getter);
desktop_settings::ProviderRegistry provider_registry(Getter getter);

}  // namespace jobs::runtime
