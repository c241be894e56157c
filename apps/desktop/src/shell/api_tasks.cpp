#include "shell/api_tasks.h"

#include "cleanup/modes/routes.h"
#include "desktop_settings/state.h"
#include "jobs/runtime.h"
#include "lib/local_api.h"
#include "local_stt/client.h"
#include "local_stt/engine.h"
#include "providers/cloud/provider.h"

namespace shell {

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
        auto list = providers::cloud::ProviderRegistry::from_environment(env, on);
        for (auto& local : local_stt::Client::build(env, std::optional<rt::Executor>(on))) list.push_back(std::move(local));
        return list;
    };
    // A succeeded dictation is processed with the mode captured at its start.
    start.continue_live_mode = cleanup::modes::routes::start_live_processing;
    jobs::runtime::configure(std::move(start));
    return lib::local_api_router(executor, jobs::runtime::process_getter());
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
