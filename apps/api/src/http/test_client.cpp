#include "http/test_client.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace http {
namespace {

rt::Task<ClientResponse> round_trip(Router router, Request request) {
    Response response = co_await router.handle(std::move(request));
    ClientResponse out;
    out.status = response.status;
    out.headers = std::move(response.headers);
    auto body = co_await collect(response.body, std::nullopt);
    if (body)
        out.body = std::move(*body);
    else
        out.body_error = std::move(body.error());
    co_return out;
}

}  // namespace

std::string ClientResponse::header(std::string_view name) const { return std::string(headers.get(name).value_or("")); }

TestClient::TestClient(Router router, rt::Executor executor) : router_(std::move(router)), executor_(std::move(executor)) {}

std::future<ClientResponse> TestClient::start(Request request) const {
    return asio::co_spawn(executor_, round_trip(router_, std::move(request)), asio::use_future);
}

ClientResponse TestClient::send(Request request) const { return start(std::move(request)).get(); }

ClientResponse TestClient::get(std::string_view target) const { return send(request_for(Method::get, target)); }

ClientResponse TestClient::call(Method method, std::string_view target, Headers headers, std::string body) const {
    Request request = request_for(method, target);
    request.headers = std::move(headers);
    request.body = Body::from_bytes(std::move(body));
    return send(std::move(request));
}

}  // namespace http
