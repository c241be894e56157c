#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the outbound clients, answering as the cloud
// services would. TLS by default, with a CA and a server certificate for 127.0.0.1 made with the
// openssl tool in a scratch folder each run; the client is pointed at the CA file (as
// TAMBLE_TLS_CA_FILE does in the program). Handlers answer per method and path; every request is
// recorded with its headers in order, its declared content length and the body as received.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_https {

struct Certificates {
    std::filesystem::path ca_file;  // PEM: the only certificate the client should trust
    std::filesystem::path certificate_file;
    std::filesystem::path key_file;
};

// A fresh CA and a server certificate for 127.0.0.1 and localhost in `folder`; the error is what
// the openssl tool could not do.
std::optional<Certificates> make_certificates(const std::filesystem::path& folder, std::string* error = nullptr);

// One CA and server certificate for the whole test program, made on first use in a temporary
// folder that goes when the program ends; nothing when they could not be made (`error` says why).
const Certificates* program_certificates(std::string* error = nullptr);

struct Header {
    std::string name;  // lower case
    std::string value;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // the target up to "?"
    std::vector<Header> headers;
    std::optional<std::uint64_t> content_length;  // as declared
    bool chunked = false;
    std::string body;                 // empty when the server keeps no bodies
    std::uint64_t body_received = 0;  // body bytes that arrived, kept or not
    bool body_complete = false;  // every declared byte arrived

    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

struct Reply {
    enum class Kind { answer, silence, close, broken_off };
    Kind kind = Kind::answer;
    int status = 200;
    std::vector<Header> headers;
    std::string body;

    static Reply json(int status, std::string body);
    static Reply with_status(int status);
    // Never answers: the connection stays open until the server stops or the client closes it.
    static Reply silence();
    // Closes the connection without answering.
    static Reply close();
    // Sends the head and `partial_body`, announcing a longer body, then closes the connection.
    static Reply broken_off(int status, std::string partial_body);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class Server {
public:
    // TLS with `certificates`, or plain HTTP without. Nothing when it cannot listen.
    static std::unique_ptr<Server> start(const Certificates* certificates);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Whether request bodies are kept in the record (by default) or only counted, for bodies too
    // large to hold.
    void keep_bodies(bool keep);

    // An exact path (no query); unknown paths answer 404.
    void handle(std::string method, std::string path, Handler handler);

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" (or http), no trailing "/".
    std::string base_url() const;

    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far (TLS handshakes that failed included).
    std::size_t connections() const;
    // Completed TLS handshakes.
    std::size_t handshakes() const;
    // Connections that the client closed while a silent reply held them open.
    std::size_t client_closes() const;
    // Waits until `count` such closes were seen, at most `limit`.
    bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until `count` requests were recorded, at most `limit`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

    void stop();

    struct State;

private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace fake_https
