#pragma once
// HTTP exchanges with a speech worker through libcurl: no redirects, no proxy, a connect time-out
// of 5 s, answer bodies under a cap. Each exchange runs on the blocking pool; cancelling the
// awaiting task (a deadline, an abandoned job) ends the transfer at once.
#include "base/result.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace local_stt::http {

struct FormField {
    std::string name;
    std::string value;
    std::string file_name;     // a file part when not empty
    std::string content_type;  // of a file part
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::vector<FormField>> form;
    bool empty_body = false;  // a POST without a body, content length 0
    std::chrono::milliseconds total_limit{0};  // 0: none
    std::chrono::milliseconds connect_limit{5000};
    std::uint64_t body_limit = 0;
    // The body is read only when this holds for the answer's status (identity checks come first).
    bool read_body_on_error_status = false;
    // When set, an answer without this instance header is handed back before its body is read.
    std::optional<std::string> expected_instance;
};

struct Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // lowercase names
    std::string body;
    bool body_read = false;
    bool body_too_large = false;  // declared or received beyond the cap
};

enum class TransportError { timed_out, failed };

rt::Task<base::Expected<Response, TransportError>> perform(Request request);

}  // namespace local_stt::http
