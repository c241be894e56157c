#include "shell/api_tasks.h"

#include "desktop_settings/routes.h"
#include "desktop_settings/state.h"
#include "jobs/routes.h"
#include "jobs/runtime.h"
#include "jobs/runtime_routes.h"
#include "language/routes.h"
#include "lib/router.h"
#include "local_stt/client.h"
#include "local_stt/engine.h"
#include "local_stt/preview.h"
#include "local_stt/setup_routes.h"
#include "json_records/value_tree.h"
#include "local_stt/managed.h"
#include "recordings/http.h"

namespace shell {
namespace {

// The providers route's facts: the runtime's provider registry and the one managed speech worker.
class ProgramProviderStatus final : public api_routes::ProviderStatusSource {
public:
    explicit ProgramProviderStatus(desktop_settings::ProviderRegistry registry) : registry_(std::move(registry)) {}

    rt::Task<api::Result<std::vector<api_routes::ProviderReport>>> reports() override {
        auto registered = co_await registry_();
        if (!registered) co_return base::fail(std::move(registered.error()));
        std::vector<api_routes::ProviderReport> out;
        for (const auto& provider : *registered) {
            if (!provider) continue;
            const auto status = provider->status();
            out.push_back({status.provider, status.execution_location == providers::ExecutionLocation::self_hosted_server,
                           status.configured, status.available});
        }
        co_return out;
    }

    std::optional<api_routes::ManagedWorkerView> managed_worker() override {
        const auto context = local_stt::desktop_context();
        if (!context || !context->manager) return std::nullopt;
        api_routes::ManagedWorkerView view;
        if (auto ready = context->manager->ready_worker()) view.ready_model = ready->model;
        view.runtime = std::make_shared<const nlohmann::json>(json_records::to_value(context->manager->worker_state()));
        return view;
    }

private:
    desktop_settings::ProviderRegistry registry_;
};

}  // namespace

http::Router program_api_router(rt::Executor executor) {
    // Every router reaches the local API's state through the one getter; it opens on first use
    // from the variables the start-up set. The settings state and the job runtime share the one
    // managed speech engine.
    desktop_settings::use_process_engine_loader(local_stt::engine_loader(executor));
    jobs::runtime::StartOptions start;
    start.providers = [](const limits::setting::Environment& env, rt::Executor on) {
        // Without the engine the client still serves valid TAMBLE_LOCAL_STT_* settings, or says
        // why it cannot.
        (void)local_stt::open_engine(env, on);
        return local_stt::Client::build(env, std::optional<rt::Executor>(on));
    };
    jobs::runtime::configure(std::move(start));
    const auto api_state = jobs::runtime::process_getter();
    const desktop_settings::SettingsRouterState settings_state{.providers = jobs::runtime::provider_registry(api_state)};
    lib::ModuleRouters modules;
    modules.jobs = jobs::router(jobs::runtime::job_routes_access(api_state));
    modules.recordings = recordings::http::router(executor, jobs::runtime::recording_routes_access(api_state));
    modules.settings = desktop_settings::router(settings_state);
    modules.settings.merge(local_stt::setup::router(settings_state));
    modules.preview = local_stt::preview::router();
    modules.language_presets = language::router();
    lib::RouterServices services;
    services.providers = std::make_shared<ProgramProviderStatus>(jobs::runtime::provider_registry(api_state));
    return lib::api_router(executor, std::move(modules), std::move(services));
}

base::Expected<void, std::string> open_program_api_state(rt::Executor executor) {
    auto opened = rt::block_on(executor, jobs::runtime::shared());
    if (!opened) return base::fail(std::move(opened.error().message));
    (void)rt::block_on(executor, desktop_settings::shared_state());
    return {};
}

rt::Task<base::Expected<ApiAnswer, http::BodyError>> api_request_task(http::Router router, http::Request request,
                                                                       std::uint64_t limit) {
    http::Response response = co_await router.handle(std::move(request));
    auto body = co_await http::collect(response.body, limit);
    if (!body) co_return base::fail(std::move(body.error()));
    co_return ApiAnswer{response.status, std::move(response.headers), std::move(*body)};
}

rt::Task<ApiAnswer> fetch_recording_audio_task(http::Router router, base::Uuid id, std::uint64_t limit) {
    http::Request request;
    request.method = http::Method::get;
    request.path = "/api/v1/recordings/" + id.to_string() + "/audio";
    http::Response response = co_await router.handle(std::move(request));
    auto body = co_await http::collect(response.body, limit);
    co_return ApiAnswer{response.status, std::move(response.headers), body ? std::move(*body) : std::string()};
}

}  // namespace shell
