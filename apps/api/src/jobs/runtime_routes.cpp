#include "jobs/runtime_routes.h"

#include "json_records/value_tree.h"
#include "local_stt/engine.h"
#include "local_stt/managed.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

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

class RegistryStatus final : public api_routes::ProviderStatusSource {
public:
    explicit RegistryStatus(Getter getter) : getter_(std::move(getter)) {}

    rt::Task<api::Result<std::vector<api_routes::ProviderReport>>> reports() override {
        auto opened = getter_();
        auto runtime = co_await std::move(opened);
        if (!runtime) co_return base::fail(std::move(runtime.error()));
        // A cloud backend's status reads its key, which may wait on the keyring.
        auto read = [list = (*runtime)->providers] {
            std::vector<api_routes::ProviderReport> reports;
            for (const auto& provider : list) {
                const auto status = provider->status();
                reports.push_back({status.provider, status.execution_location != providers::ExecutionLocation::cloud,
                                   status.configured, status.available});
            }
            return reports;
        };
        co_return co_await rt::blocking(std::move(read));
    }

    std::optional<api_routes::ManagedWorkerView> managed_worker() override {
        auto context = local_stt::desktop_context();
        if (!context || !context->manager) return std::nullopt;
        const auto& manager = *context->manager;
        api_routes::ManagedWorkerView view;
        if (auto ready = manager.ready_worker()) view.ready_model = ready->model;
        view.runtime = std::make_shared<const nlohmann::json>(json_records::to_value(manager.worker_state()));
        return view;
    }

private:
    Getter getter_;
};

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

std::shared_ptr<api_routes::ProviderStatusSource> provider_status(Getter getter) {
    return std::make_shared<RegistryStatus>(std::move(getter));
}

}  // namespace jobs::runtime
