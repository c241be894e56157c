#pragma once
// Calls a router in process, as the desktop's request hook does, and reads the whole answer.
// Route tests of every module use it; no socket is involved.
#include "http/router.h"
#include "runtime/task.h"

#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct ClientResponse {
    int status = 0;
    Headers headers;
    std::string body;
    std::optional<BodyError> body_error;  // the answer's body failed while it was read

    // The first value of `name`, or "" when absent.
    std::string header(std::string_view name) const;
};

class TestClient {
public:
    TestClient(Router router, rt::Executor executor);

    // Runs the request on the runtime and waits for the complete answer.
    ClientResponse send(Request request) const;
    // The same, without waiting: for requests that must be in progress together.
    std::future<ClientResponse> start(Request request) const;

    ClientResponse get(std::string_view target) const;
    ClientResponse call(Method method, std::string_view target, Headers headers = {}, std::string body = {}) const;

private:
    Router router_;
    rt::Executor executor_;
};

}  // namespace http
