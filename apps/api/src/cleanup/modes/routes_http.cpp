// The handlers of the mode and processing routes: thin over the mode store, which checks and keeps
// everything they answer.
#include "api_error_http.h"
#include "cleanup/modes/captured.h"
#include "cleanup/modes/preview.h"
#include "cleanup/modes/routes.h"
#include "cleanup/provider.h"
#include "http/json_body.h"
#include "lib/data_changes.h"

#include <utility>

namespace cleanup::modes::routes {
namespace {

using StateGetter = std::function<rt::Task<api::Result<StoreHandle>>()>;

http::Response envelope_with_status(http::Response response, int status) {
    response.status = status;
    return response;
}

rt::Task<http::Response> get_modes(StateGetter state, http::Request) {
    auto store = co_await state();
    if (!store) co_return api::to_http_response(std::move(store.error()));
    auto settings = co_await store::shared_settings(**store);
    if (!settings) co_return api::to_http_response(std::move(settings.error()));
    co_return http::envelope_response(std::move(*settings));
}

rt::Task<http::Response> save_modes(StateGetter state, http::Request request) {
    auto submitted = co_await http::read_json_body<ModeSettings>(request);
    if (!submitted) co_return http::sentence_rejection(bad_settings_message);
    auto store = co_await state();
    if (!store) co_return api::to_http_response(std::move(store.error()));
    auto saved = co_await store::save_settings(**store, std::move(*submitted));
    if (!saved) co_return api::to_http_response(std::move(saved.error()));
    // The tray's mode menu and the other pages follow the saved document.
    lib::notify_data_changed();
    co_return http::envelope_response(std::move(*saved));
}

rt::Task<http::Response> list_providers(http::Request) {
    co_return http::envelope_response(co_await provider::list_text_models());
}

rt::Task<http::Response> get_defaults(http::Request) { co_return http::envelope_response(store::default_settings()); }

rt::Task<http::Response> preview(StateGetter state, http::Request request) {
    auto body = co_await http::read_json_body<PreviewRequest>(request);
    if (!body) co_return http::sentence_rejection(bad_preview_message);
    auto store = co_await state();
    if (!store) co_return api::to_http_response(std::move(store.error()));
    auto previewed = co_await cleanup::modes::preview::preview(std::move(*store), std::move(*body));
    if (!previewed) co_return api::to_http_response(std::move(previewed.error()));
    co_return http::envelope_response(std::move(*previewed));
}

std::optional<base::Uuid> job_id_of(const http::Request& request) {
    return base::uuid_from_text(request.params.text("id").value_or(""));
}

rt::Task<http::Response> get_processing(StateGetter state, http::Request request) {
    const auto id = job_id_of(request);
    if (!id) co_return http::sentence_rejection("Expected a job id.");
    auto store = co_await state();
    if (!store) co_return api::to_http_response(std::move(store.error()));
    auto listed = co_await store::read_processing(**store, *id);
    if (!listed) co_return api::to_http_response(std::move(listed.error()));
    co_return http::envelope_response(std::move(*listed));
}

rt::Task<http::Response> start_processing(StateGetter state, http::Request request) {
    const auto id = job_id_of(request);
    if (!id) co_return http::sentence_rejection("Expected a job id.");
    auto body = co_await http::read_json_body<ProcessRequest>(request);
    if (!body) co_return http::sentence_rejection(bad_request_message);
    auto store = co_await state();
    if (!store) co_return api::to_http_response(std::move(store.error()));
    auto started = co_await store::start_processing(*store, *id, std::nullopt, std::move(*body));
    if (!started) co_return api::to_http_response(std::move(started.error()));
    co_return envelope_with_status(http::envelope_response(std::move(*started)), 202);
}

rt::Task<http::Response> get_live_processing(StateGetter state, http::Request request) {
    const auto id = job_id_of(request);
    if (!id) co_return http::sentence_rejection("Expected a job id.");
    auto store = co_await state();
    if (!store) co_return api::to_http_response(std::move(store.error()));
    auto outcome = co_await captured::read_outcome(**store, *id);
    if (!outcome) co_return api::to_http_response(std::move(outcome.error()));
    co_return http::envelope_response(std::move(*outcome));
}

rt::Task<http::Response> set_recording_mode(StateGetter state, http::Request request) {
    const auto id = job_id_of(request);
    if (!id) co_return http::sentence_rejection(bad_capture_message);
    auto body = co_await http::read_json_body<BrowserCapture>(request);
    if (!body) co_return http::sentence_rejection(bad_capture_message);
    auto store = co_await state();
    if (!store) co_return api::to_http_response(std::move(store.error()));
    // A page's own recording has no captured context. (Named: g++ 12 destroys a temporary
    // handed to a coroutine by value twice.)
    ContextSnapshot none;
    auto attached = co_await captured::attach_mode(**store, *id, std::move(body->profile), std::move(none), false);
    if (!attached) co_return api::to_http_response(std::move(attached.error()));
    co_return http::envelope_response(std::move(*attached));
}

}  // namespace

http::RouteTable router(StateGetter state) {
    http::RouteTable routes;
    routes.get("/api/v1/modes", [state](http::Request r) { return get_modes(state, std::move(r)); });
    routes.put("/api/v1/modes", [state](http::Request r) { return save_modes(state, std::move(r)); });
    routes.get("/api/v1/modes/providers", [](http::Request r) { return list_providers(std::move(r)); });
    routes.get("/api/v1/modes/defaults", [](http::Request r) { return get_defaults(std::move(r)); });
    routes.post("/api/v1/modes/preview", [state](http::Request r) { return preview(state, std::move(r)); });
    routes.get("/api/v1/jobs/{id:uuid}/processing", [state](http::Request r) { return get_processing(state, std::move(r)); });
    routes.post("/api/v1/jobs/{id:uuid}/processing",
                [state](http::Request r) { return start_processing(state, std::move(r)); });
    routes.get("/api/v1/jobs/{id:uuid}/live-processing",
               [state](http::Request r) { return get_live_processing(state, std::move(r)); });
    routes.post("/api/v1/recordings/{id:uuid}/mode",
                [state](http::Request r) { return set_recording_mode(state, std::move(r)); });
    routes.get("/api/v1/modes/export", [state](http::Request r) { return get_modes(state, std::move(r)); });
    routes.with_body_limit(http::BodyLimit::of(body_limit));
    return routes;
}

}  // namespace cleanup::modes::routes
