#include "security_headers.h"

namespace api {
namespace {

rt::Task<http::Response> mark(http::Request request, const http::Next& next) {
    http::Response response = co_await next(std::move(request));
    apply_security_headers(response.headers);
    co_return response;
}

}  // namespace

void apply_security_headers(http::Headers& headers) {
    for (const auto& [name, value] : security_header_values) headers.set(name, std::string(value));
}

http::Layer security_headers() { return mark; }

}  // namespace api
