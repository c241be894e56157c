#include "http.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>

namespace speech_worker {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

}  // namespace

std::optional<Secrets> read_secrets(int fd) {
    std::string text;
    char c;
    while (std::count(text.begin(), text.end(), '\n') < 2 && text.size() < 1024) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text += c;
    }
    const std::size_t first = text.find('\n');
    if (first == std::string::npos) return std::nullopt;
    const std::size_t second = text.find('\n', first + 1);
    if (second == std::string::npos) return std::nullopt;
    Secrets s{text.substr(0, first), text.substr(first + 1, second - first - 1)};
    auto printable = [](const std::string& v) {
        return !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char ch) { return ch > 32 && ch < 127; });
    };
    if (!printable(s.capability) || !printable(s.instance_id)) return std::nullopt;
    return s;
}

std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
    const std::size_t n = header.size();
    auto skip_space = [&](std::size_t& at) {
        while (at < n && (header[at] == ' ' || header[at] == '\t')) ++at;
    };
    // The leading value (`form-data`, `multipart/form-data`) ends at the first semicolon.
    std::size_t at = header.find(';');
    while (at < n) {
        ++at;  // past the semicolon
        skip_space(at);
        const std::size_t key_start = at;
        while (at < n && header[at] != '=' && header[at] != ';') ++at;
        const std::string key = lower(trim(header.substr(key_start, at - key_start)));
        if (at >= n) return std::nullopt;
        if (header[at] == ';') continue;  // a parameter without a value
        ++at;                             // past '='
        skip_space(at);
        std::string value;
        if (at < n && header[at] == '"') {
            // A quoted string: semicolons inside belong to the value, a backslash takes the next byte as it is.
            ++at;
            bool closed = false;
            while (at < n) {
                const char c = header[at++];
                if (c == '\\') {
                    if (at >= n) break;
                    value += header[at++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) return std::nullopt;
            skip_space(at);
            if (at < n && header[at] != ';') return std::nullopt;
        } else {
            const std::size_t value_start = at;
            while (at < n && header[at] != ';') ++at;
            value = std::string(trim(header.substr(value_start, at - value_start)));
        }
        if (key == name) return value;
    }
    return std::nullopt;
}

bool constant_time_equal(std::string_view given, std::string_view expected) {
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return differ == 0;
}

Connection::Connection(int fd, const Secrets& secrets, std::atomic<std::uint64_t>* arrivals, std::size_t other_body_cap)
    : fd_(fd), secrets_(secrets), arrivals_(arrivals), other_body_cap_(other_body_cap) {
    timeval idle{60, 0};  // an idle keep-alive connection is let go after a minute
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
}

Connection::~Connection() { ::close(fd_); }

bool Connection::fill() {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

bool Connection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool Connection::send(const Reply& reply, bool authenticated) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
    if (authenticated && !secrets_.instance_id.empty()) head += "x-tamble-instance: " + secrets_.instance_id + "\r\n";
    if (reply.status != 204) {
        if (!reply.body.empty()) head += "content-type: application/json\r\n";
        head += "content-length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (close_after_) head += "connection: close\r\n";
    head += "\r\n";
    return write_all(head) && write_all(reply.body) && !close_after_;
}

std::optional<Request> Connection::next_request() {
    if (close_after_) return std::nullopt;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (buffer_.size() > max_header_bytes) {
            close_after_ = true;
            send(Reply{431, ""}, false);
            return std::nullopt;
        }
        if (!fill()) return std::nullopt;
    }
    Request request;
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, line_end);
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    auto refuse = [&](int status) {
        close_after_ = true;
        send(Reply{status, ""}, false);
        return std::nullopt;
    };
    if (sp1 == std::string_view::npos || sp2 == sp1 || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) return refuse(400);
    request.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = std::string(target.substr(0, target.find('?')));
    const bool http10 = line.substr(sp2 + 1) == "HTTP/1.0";
    while (line_end != std::string::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string_view header = std::string_view(head).substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        line_end = next;
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) return refuse(400);
        request.headers[lower(trim(header.substr(0, colon)))] = std::string(trim(header.substr(colon + 1)));
    }

    // The bearer value is checked before a byte of the body is read.
    const auto auth = request.headers.find("authorization");
    const std::string expected = "Bearer " + secrets_.capability;
    const bool open = secrets_.capability.empty();  // --no-auth
    if (!open && (auth == request.headers.end() || !constant_time_equal(auth->second, expected))) {
        close_after_ = true;
        send(Reply{401, ""}, false);
        return std::nullopt;
    }
    if (arrivals_) request.arrival = ++*arrivals_;
    const auto connection = request.headers.find("connection");
    if ((connection != request.headers.end() && lower(connection->second) == "close") ||
        (http10 && (connection == request.headers.end() || lower(connection->second) != "keep-alive")))
        close_after_ = true;
    auto refuse_authenticated = [&](int status) {
        close_after_ = true;
        send(Reply{status, ""}, true);
        return std::nullopt;
    };
    if (request.headers.count("transfer-encoding")) return refuse_authenticated(411);
    std::size_t length = 0;
    if (auto cl = request.headers.find("content-length"); cl != request.headers.end()) {
        const auto& v = cl->second;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        if (ec != std::errc() || ptr != v.data() + v.size()) return refuse_authenticated(400);
    }
    const std::size_t cap = request.path == "/inference" ? max_inference_body : other_body_cap_;
    if (length > cap) return refuse_authenticated(413);
    if (auto expect = request.headers.find("expect"); expect != request.headers.end() && lower(expect->second) == "100-continue")
        if (!write_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    while (buffer_.size() < length)
        if (!fill()) return std::nullopt;
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return request;
}

const FormPart* Form::find(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

std::optional<Form> parse_multipart(const Request& request) {
    const auto type = request.headers.find("content-type");
    if (type == request.headers.end() || lower(type->second).rfind("multipart/form-data", 0) != 0) return std::nullopt;
    const auto boundary = header_parameter(type->second, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    const std::string delimiter = "--" + *boundary;
    const std::string_view body = request.body;
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    Form form;
    for (;;) {
        at += delimiter.size();
        if (body.substr(at, 2) == "--") return form;
        if (body.substr(at, 2) != "\r\n") return std::nullopt;
        at += 2;
        const std::size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) return std::nullopt;
        const std::string_view head = body.substr(at, head_end - at);
        const std::size_t content = head_end + 4;
        const std::size_t next = body.find("\r\n" + delimiter, content);
        if (next == std::string_view::npos) return std::nullopt;
        FormPart part;
        std::size_t line = 0;
        while (line <= head.size()) {
            const std::size_t line_end = std::min(head.find("\r\n", line), head.size());
            const std::string_view header = head.substr(line, line_end - line);
            const std::size_t colon = header.find(':');
            if (colon != std::string_view::npos && lower(trim(header.substr(0, colon))) == "content-disposition")
                part.name = header_parameter(header.substr(colon + 1), "name").value_or("");
            line = line_end + 2;
        }
        part.value = body.substr(content, next - content);
        form.parts.push_back(std::move(part));
        at = next + 2;
    }
}

}  // namespace speech_worker
