#include "shell/api_tasks.h"

namespace shell {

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
