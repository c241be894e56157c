#pragma once
// Outbound HTTP through libcurl, for the speech worker and the cloud providers: no redirects, no
// proxy, answer bodies under a cap, request bodies from memory, a multipart form or a streamed
// BodySource. Exchanges run on a transfer thread of their own (one per Client, one for the
// one-off exchanges), where body sources are read too; cancelling the awaiting task (a deadline,
// an abandoned job) ends the transfer at once.
//
// Header values never reach a log or an error: libcurl's verbose output is never switched on, and
// the request's header texts are wiped once the exchange is over, since they may carry a key.
#include "base/result.h"
#include "http_client/body_source.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_client {

struct FormField {
    std::string name;
    std::string value;
    std::string file_name;     // a file part when not empty
    std::string content_type;  // of a file part
    // The part's bytes streamed, exactly `stream->size` of them, in place of `value`.
    std::optional<BodySource> stream;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::vector<FormField>> form;
    // A body of exactly `body->size` bytes, read while it is sent (content type in `headers`).
    std::optional<BodySource> body;
    bool empty_body = false;  // a POST without a body, content length 0
    std::chrono::milliseconds total_limit{0};  // 0: none
    std::chrono::milliseconds connect_limit{5000};
    // The cap of a 2xx answer's body, and of any other answer's when `error_body_limit` is unset.
    std::uint64_t body_limit = 0;
    std::optional<std::uint64_t> error_body_limit;
    // The body is read only when this holds for the answer's status (identity checks come first).
    bool read_body_on_error_status = false;
    // When set, an answer without this instance header is handed back before its body is read.
    std::optional<std::string> expected_instance;
    // Called once on the transfer's thread when the final answer's status and headers are in,
    // before its body is read. Must not block.
    std::function<void()> on_headers;
};

struct Response {
    long status = 0;
    // Every header of the final answer, names in lower case, repeated names in the order received.
    std::multimap<std::string, std::string> headers;
    std::string body;
    bool body_read = false;
    bool body_too_large = false;  // declared or received beyond the cap

    // The first value of `name` (lower case).
    std::optional<std::string> header(std::string_view name) const;
};

enum class TransportError { timed_out, failed };

struct Failure {
    TransportError kind = TransportError::failed;
    // The sentence of a streamed body whose read failed (or that handed over more or fewer bytes
    // than it promised); nothing for connection, TLS and protocol failures.
    std::optional<std::string> body_error;
    // The final answer's status and headers, and the body read so far, when they had arrived
    // before the exchange failed (a body that broke off, or ran past the time limit).
    std::optional<Response> received;
};

using Outcome = base::Expected<Response, Failure>;

// Said when a body source hands over fewer or more bytes than its size.
inline constexpr std::string_view body_size_mismatch = "Request body did not match its declared size.";

// One exchange on a connection of its own, trusting the system's certificates.
rt::Task<Outcome> perform(Request request);

// A BodySource over bytes held in memory.
BodySource text_body(std::string text);

struct ClientOptions {
    std::chrono::milliseconds connect_limit{15'000};
    std::chrono::milliseconds total_limit{180'000};  // the whole exchange, body included
    std::chrono::seconds keepalive{45};               // TCP keep-alive idle and interval; 0: off
    // A PEM bundle trusted instead of the system's certificates.
    std::optional<std::string> ca_file;
};

// A client that keeps its connections, DNS answers and TLS sessions between exchanges (one per
// backend, shared by its tasks; pooled connections never expire for being idle), and its easy
// handles and transfer thread. Copies share the pool; the thread ends with the last copy.
class Client {
public:
    // Nothing when libcurl cannot make the pool, or the CA file is not an absolute path.
    static std::optional<Client> create(ClientOptions options);

    // The request's own time limits are replaced by the client's.
    rt::Task<Outcome> perform(Request request) const;
    // The same on the pool's connections, with the whole exchange bounded by the shorter of
    // `total_limit` and the client's own limit (a prewarm's few seconds).
    rt::Task<Outcome> perform(Request request, std::chrono::milliseconds total_limit) const;

    const ClientOptions& options() const;

    struct Pool;

private:
    explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
};

}  // namespace http_client
