#pragma once
// The worker's small HTTP/1.1 side: one blocking connection per thread, the bearer check before
// any body is read, capped bodies, and the multipart form of an inference request.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech_worker {

struct Secrets {
    std::string capability;
    std::string instance_id;
};

// The two lines on `fd` (capability, then instance id), read before anything is served.
std::optional<Secrets> read_secrets(int fd);

// The value of the parameter `name` (lowercase) in a header value such as
// `form-data; name="file"; filename="a;b.wav"`. Parameters are split only outside quoted strings,
// and a quoted value comes without its quotes and with each escaped byte unescaped. None when the
// parameter is absent or its value is malformed (an unterminated quote, bytes after the closing one).
std::optional<std::string> header_parameter(std::string_view header, std::string_view name);

// Equal in time that depends only on the expected value's length.
bool constant_time_equal(std::string_view given, std::string_view expected);

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lowercase
    std::string body;
    // Order of arrival among all requests, counted once the head is authenticated (before the
    // body is read); 0 when the connection counts none.
    std::uint64_t arrival = 0;
};

struct Reply {
    int status = 200;
    std::string body;  // JSON, or empty
};

inline constexpr std::size_t max_header_bytes = 16 * 1024;
// The engine's largest audio limit (1 GiB) plus room for the WAV header and the form.
inline constexpr std::size_t max_inference_body = (1u << 30) + (1u << 20);
inline constexpr std::size_t max_other_body = 64 * 1024;

class Connection {
public:
    // `arrivals`, when given, numbers the requests of every connection that shares it. Bodies of
    // paths other than /inference are refused beyond `other_body_cap`.
    Connection(int fd, const Secrets& secrets, std::atomic<std::uint64_t>* arrivals = nullptr,
               std::size_t other_body_cap = max_other_body);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next authenticated request with its body, or nothing when the connection is done. An
    // unauthenticated or malformed request is answered here, and the connection closes.
    std::optional<Request> next_request();
    bool send(const Reply& reply, bool authenticated);

private:
    bool fill();
    bool write_all(std::string_view bytes);

    int fd_;
    const Secrets& secrets_;
    std::atomic<std::uint64_t>* arrivals_;
    std::size_t other_body_cap_;
    std::string buffer_;
    bool close_after_ = false;
};

struct FormPart {
    std::string name;
    std::string_view value;
};

struct Form {
    std::vector<FormPart> parts;
    const FormPart* find(std::string_view name) const;
};

// The parts of a multipart/form-data body; views into the request's body.
std::optional<Form> parse_multipart(const Request& request);

}  // namespace speech_worker
