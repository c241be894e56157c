#include "fake_https_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fake_https {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Runs a program with its output thrown away; true when it exits with 0.
bool run_quietly(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

std::optional<Certificates> make_certificates(const fs::path& folder, std::string* error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    Certificates out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    const std::string ca_key = (folder / "ca.key").string();
    const std::string request = (folder / "server.csr").string();
    const std::string extensions = (folder / "server.ext").string();
    {
        std::ofstream ext(extensions);
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    }
    const auto fail = [&](const char* what) -> std::optional<Certificates> {
        if (error) *error = what;
        return std::nullopt;
    };
    if (!run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", ca_key, "-out", out.ca_file.string(), "-days", "2", "-subj", "/CN=Sorvane Test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
        return fail("openssl could not make the CA");
    if (!run_quietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      out.key_file.string(), "-out", request, "-subj", "/CN=127.0.0.1"}))
        return fail("openssl could not make the server key");
    if (!run_quietly({"openssl", "x509", "-req", "-in", request, "-CA", out.ca_file.string(), "-CAkey", ca_key,
                      "-CAcreateserial", "-out", out.certificate_file.string(), "-days", "2", "-extfile", extensions}))
        return fail("openssl could not sign the server certificate");
    return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& h : headers)
        if (h.name == wanted) return h.value;
    return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
    const std::string wanted = lower(name);
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return h.name == wanted; }));
}

Reply Reply::json(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.headers.push_back({"content-type", "application/json"});
    reply.body = std::move(body);
    return reply;
}

Reply Reply::with_status(int status) {
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::silence() {
    Reply reply;
    reply.kind = Kind::silence;
    return reply;
}

Reply Reply::close() {
    Reply reply;
    reply.kind = Kind::close;
    return reply;
}

Reply Reply::broken_off(int status, std::string partial_body) {
    Reply reply = json(status, std::move(partial_body));
    reply.kind = Kind::broken_off;
    return reply;
}

struct Server::State {
    SSL_CTX* tls = nullptr;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::atomic<bool> keep_bodies{true};
    std::map<std::pair<std::string, std::string>, Handler> handlers;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    std::size_t handshakes = 0;
    std::size_t client_closes = 0;  // connections the client closed while a silent reply held them
    std::set<int> open_sockets;
    std::thread acceptor;
    std::vector<std::thread> workers;

    ~State() {
        if (tls != nullptr) SSL_CTX_free(tls);
    }
};

namespace {

struct ProgramCertificates {
    fs::path folder;
    std::optional<Certificates> made;
    std::string error;

    ProgramCertificates() {
        std::string pattern = (fs::temp_directory_path() / "sorvane-fake-https-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "no temporary folder for the certificates";
            return;
        }
        folder = pattern;
        made = make_certificates(folder, &error);
    }
    ~ProgramCertificates() {
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
};

}  // namespace

const Certificates* program_certificates(std::string* error) {
    static ProgramCertificates shared;
    if (!shared.made && error != nullptr) *error = shared.error;
    return shared.made ? &*shared.made : nullptr;
}

namespace {

// One connection's byte stream, through TLS or not.
class Connection {
public:
    Connection(int fd, SSL* tls) : fd_(fd), tls_(tls) {}

    // Some bytes, or none at the end of the stream or on an error.
    bool fill() {
        char chunk[16384];
        const long got = tls_ ? SSL_read(tls_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    std::optional<std::string> line() {
        while (true) {
            if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return text;
            }
            if (buffer_.size() > 65536 || !fill()) return std::nullopt;
        }
    }

    // Up to `count` bytes taken from the stream, appended to `into` when `keep`; `taken` counts
    // them either way. False when the stream ended first.
    bool bytes(std::uint64_t count, std::string& into, std::uint64_t& taken, bool keep = true) {
        while (count > 0) {
            if (buffer_.empty() && !fill()) return false;
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size()));
            if (keep) into.append(buffer_, 0, piece);
            buffer_.erase(0, piece);
            count -= piece;
            taken += piece;
        }
        return true;
    }

    bool write(std::string_view data) {
        while (!data.empty()) {
            const long put = tls_ ? SSL_write(tls_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (put <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(put));
        }
        return true;
    }

private:
    int fd_;
    SSL* tls_;
    std::string buffer_;
};

// The request's head and body, or nothing when the connection ended before a request line.
std::optional<RecordedRequest> read_request(Connection& connection, bool keep_body) {
    auto first = connection.line();
    if (!first || first->empty()) return std::nullopt;
    RecordedRequest request;
    const std::size_t sp1 = first->find(' ');
    const std::size_t sp2 = first->find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    request.method = first->substr(0, sp1);
    request.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = request.target.substr(0, request.target.find('?'));
    while (true) {
        auto line = connection.line();
        if (!line) return std::nullopt;
        if (line->empty()) break;
        const std::size_t colon = line->find(':');
        if (colon == std::string::npos) continue;
        std::string value = line->substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        request.headers.push_back({lower(line->substr(0, colon)), std::move(value)});
    }
    if (auto te = request.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
        request.chunked = true;
        while (true) {
            auto size_line = connection.line();
            if (!size_line) return request;
            std::uint64_t size = 0;
            std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
            if (size == 0) {
                (void)connection.line();
                break;
            }
            if (!connection.bytes(size, request.body, request.body_received, keep_body)) return request;
            (void)connection.line();
        }
        request.body_complete = true;
    } else if (auto length = request.header("content-length")) {
        std::uint64_t declared = 0;
        std::from_chars(length->data(), length->data() + length->size(), declared);
        request.content_length = declared;
        request.body_complete = connection.bytes(declared, request.body, request.body_received, keep_body);
    } else {
        request.body_complete = true;
    }
    return request;
}

void serve(const std::shared_ptr<Server::State>& state, int fd) {
    SSL* tls = nullptr;
    bool usable = true;
    if (state->tls != nullptr) {
        tls = SSL_new(state->tls);
        SSL_set_fd(tls, fd);
        usable = SSL_accept(tls) == 1;
        if (usable) {
            std::lock_guard lock(state->mutex);
            ++state->handshakes;
        }
    }
    Connection connection(fd, tls);
    while (usable) {
        auto request = read_request(connection, state->keep_bodies);
        if (!request) break;
        Handler handler;
        {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(*request);
            auto found = state->handlers.find({request->method, request->path});
            if (found != state->handlers.end()) handler = found->second;
        }
        state->changed.notify_all();
        if (!request->body_complete) break;
        Reply reply = handler ? handler(*request) : Reply::json(404, R"({"error":{"message":"not found"}})");
        if (reply.kind == Reply::Kind::close) break;
        if (reply.kind == Reply::Kind::silence) {
            // Quiet until the server stops or the client hangs up, which is counted.
            bool hung_up = false;
            while (!hung_up) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->stopping) break;
                }
                pollfd watched{fd, POLLIN | POLLRDHUP, 0};
                if (::poll(&watched, 1, 20) <= 0) continue;
                hung_up = (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || !connection.fill();
            }
            if (hung_up) {
                {
                    std::lock_guard lock(state->mutex);
                    ++state->client_closes;
                }
                state->changed.notify_all();
            }
            break;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
        for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
        const std::size_t announced = reply.body.size() + (reply.kind == Reply::Kind::broken_off ? 1024 : 0);
        head += "content-length: " + std::to_string(announced) + "\r\n\r\n";
        // One write: a body sent apart from its head would wait on the client's delayed ACK
        // (Nagle) on a reused connection, some 40 ms an answer.
        if (!connection.write(head + reply.body)) break;
        if (reply.kind == Reply::Kind::broken_off) break;
        if (auto close = request->header("connection"); close && lower(*close) == "close") break;
    }
    if (tls != nullptr) {
        SSL_shutdown(tls);
        SSL_free(tls);
    }
    {
        std::lock_guard lock(state->mutex);
        state->open_sockets.erase(fd);
    }
    ::close(fd);
}

void accept_loop(const std::shared_ptr<Server::State>& state) {
    while (true) {
        pollfd watched[2] = {{state->listener, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        const int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(state->mutex);
        if (state->stopping) {
            ::close(fd);
            return;
        }
        ++state->connections;
        state->open_sockets.insert(fd);
        state->workers.emplace_back([state, fd] { serve(state, fd); });
    }
}

}  // namespace

std::unique_ptr<Server> Server::start(const Certificates* certificates) {
    // A client that hangs up while we write must not end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    auto state = std::make_shared<State>();
    if (certificates != nullptr) {
        state->tls = SSL_CTX_new(TLS_server_method());
        if (state->tls == nullptr) return nullptr;
        SSL_CTX_set_min_proto_version(state->tls, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(state->tls, certificates->certificate_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(state->tls, certificates->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            return nullptr;
    }
    state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listener < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->listener, 64) != 0 ||
        ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(state->wake, O_CLOEXEC) != 0) {
        ::close(state->listener);
        return nullptr;
    }
    state->port = ntohs(address.sin_port);
    state->acceptor = std::thread([state] { accept_loop(state); });
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() { stop(); }

void Server::keep_bodies(bool keep) { state_->keep_bodies = keep; }

void Server::handle(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

std::uint16_t Server::port() const { return state_->port; }

std::string Server::base_url() const {
    return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<RecordedRequest> Server::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t Server::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t Server::handshakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->handshakes;
}

bool Server::wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->client_closes >= count; });
}

std::size_t Server::client_closes() const {
    std::lock_guard lock(state_->mutex);
    return state_->client_closes;
}

bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

void Server::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->stopping = true;
        for (const int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    state_->changed.notify_all();
    const char wake = 1;
    (void)!::write(state_->wake[1], &wake, 1);
    if (state_->acceptor.joinable()) state_->acceptor.join();
    {
        std::lock_guard lock(state_->mutex);
        workers = std::move(state_->workers);
    }
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
    ::close(state_->listener);
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
}

}  // namespace fake_https
