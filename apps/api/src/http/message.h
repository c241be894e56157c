#pragma once
// The HTTP model of the in-process API: methods, case-insensitive headers, requests and answers.
// The API opens no socket; the desktop's request hook and the test client build these records
// directly.
#include "base/uuid.h"
#include "http/body.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

enum class Method : std::uint8_t { get, head, put, post, patch, delete_, options, other };

std::string_view to_text(Method method);
// Exact upper-case method names; anything else is `other`, which no route serves.
Method method_from_text(std::string_view text);

// Header names are kept in lower case; lookups ignore ASCII case. Several values of one name
// keep their order.
class Headers {
public:
    using Entry = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

    // The first value of `name`.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const;
    // Removes every value of `name`, then adds `value` as its only one.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// Parameters taken from the path by the route table, percent-decoded. Parameters declared as
// UUIDs were parsed before the handler runs.
struct PathParam {
    std::string name;
    std::string text;
    std::optional<base::Uuid> uuid;
};

class PathParams {
public:
    void add(PathParam param) { params_.push_back(std::move(param)); }
    std::optional<std::string_view> text(std::string_view name) const;
    std::optional<base::Uuid> uuid(std::string_view name) const;
    void clear() { params_.clear(); }
    bool empty() const { return params_.empty(); }

private:
    std::vector<PathParam> params_;
};

// The body limit of the route that serves a request; `bytes` absent means switched off.
struct BodyLimit {
    std::optional<std::uint64_t> bytes;

    static constexpr std::uint64_t standard_bytes = 2 * 1024 * 1024;
    static BodyLimit standard() { return BodyLimit{standard_bytes}; }
    static BodyLimit of(std::uint64_t bytes) { return BodyLimit{bytes}; }
    static BodyLimit off() { return BodyLimit{std::nullopt}; }
    bool operator==(const BodyLimit&) const = default;
};

struct Request {
    Method method = Method::get;
    std::string path = "/";
    std::string query;  // without the leading "?"
    Headers headers;
    Body body;
    // Filled by the route table before the handler runs.
    PathParams params;
    BodyLimit body_limit = BodyLimit::standard();
};

struct Response {
    int status = 200;
    Headers headers;
    Body body;

    static Response with_status(int status);
    static Response text(int status, std::string body);  // text/plain; charset=utf-8
};

inline constexpr std::string_view json_content_type = "application/json";
inline constexpr std::string_view plain_text_content_type = "text/plain; charset=utf-8";

// "path?query" split at the first "?".
Request request_for(Method method, std::string_view target);

}  // namespace http
