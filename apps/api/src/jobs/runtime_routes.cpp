#include "jobs/runtime_routes.h"

#include <memory>
#include <utility>

namespace jobs::runtime {
namespace {

using SharedGetter = std::shared_ptr<const Getter>;

rt::Task<api::Result<jobs::RouteAccess>> job_access(SharedGetter getter) {
    auto opened = (*getter)();
    auto runtime = co_await std::move(opened);
    if (!runtime) co_return base::fail(std::move(runtime.error()));
    // The wake keeps the runtime it belongs to.
    jobs::RouteAccess access{(*runtime)->jobs, [held = *runtime] { held->wake_worker(); }};
    co_return access;
}

rt::Task<api::Result<recordings::http::RouteAccess>> recording_access(SharedGetter getter) {
    auto opened = (*getter)();
    auto runtime = co_await std::move(opened);
    if (!runtime) co_return base::fail(std::move(runtime.error()));
    co_return recordings::http::RouteAccess{(*runtime)->recordings, (*runtime)->deletion_jobs};
}

rt::Task<api::Result<providers::ProviderList>> registered_providers(SharedGetter getter) {
    auto opened = (*getter)();
    auto runtime = co_await std::move(opened);
    if (!runtime) co_return base::fail(std::move(runtime.error()));
    co_return (*runtime)->providers;
}

}  // namespace

jobs::RuntimeGetter job_routes_access(Getter getter) {
    auto shared = std::make_shared<const Getter>(std::move(getter));
    return [shared] { return job_access(shared); };
}

recordings::http::RuntimeGetter recording_routes_access(Getter getter) {
    auto shared = std::make_shared<const Getter>(std::move(getter));
    return [shared] { return recording_access(shared); };
}

desktop_settings::ProviderRegistry provider_registry(Getter getter) {
    auto shared = std::make_shared<const Getter>(std::move(getter));
    return [shared] { return registered_providers(shared); };
}

}  // namespace jobs::runtime
