#include "http/router.h"

#include "http/text.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace http {
namespace {

struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
    bool uuid = false;
};

struct MethodRoute {
    Method method;
    Handler handler;
    BodyLimit limit;
};

[[noreturn]] void construction_error(std::string_view what, std::string_view pattern) {
    std::fprintf(stderr, "route table: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') construction_error("a path must start with /", pattern);
    std::vector<Segment> out;
    std::size_t start = 1;
    for (;;) {
        const auto slash = pattern.find('/', start);
        std::string_view text = pattern.substr(start, slash == std::string_view::npos ? slash : slash - start);
        Segment segment;
        if (!text.empty() && text.front() == '{') {
            if (text.back() != '}' || text.size() < 3) construction_error("malformed parameter", pattern);
            std::string_view inner = text.substr(1, text.size() - 2);
            if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
                if (inner.substr(colon + 1) != "uuid") construction_error("unknown parameter type", pattern);
                inner = inner.substr(0, colon);
                segment.uuid = true;
            }
            if (inner.empty()) construction_error("unnamed parameter", pattern);
            segment.param = true;
            segment.text = std::string(inner);
        } else {
            if (text.find_first_of("{}") != std::string_view::npos) construction_error("stray brace", pattern);
            segment.text = std::string(text);
        }
        out.push_back(std::move(segment));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].param != b[i].param) return false;
        if (!a[i].param && a[i].text != b[i].text) return false;
    }
    return true;
}

bool same_params(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].param && (a[i].text != b[i].text || a[i].uuid != b[i].uuid)) return false;
    return true;
}

}  // namespace

struct RouteTable::Entry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodRoute> methods;
};

struct Router::State {
    std::vector<std::shared_ptr<const RouteTable::Entry>> routes;
    Handler fallback;
    Next entry;
};

RouteTable::RouteTable(BodyLimit limit) : limit_(limit) {}

namespace {

void insert(std::vector<std::shared_ptr<RouteTable::Entry>>& entries, std::string_view pattern,
            std::vector<Segment> segments, MethodRoute route) {
    for (auto& entry : entries) {
        if (!same_shape(entry->segments, segments)) continue;
        if (!same_params(entry->segments, segments)) construction_error("one path with two parameter names", pattern);
        for (const auto& existing : entry->methods)
            if (existing.method == route.method) construction_error("a path and method given twice", pattern);
        entry->methods.push_back(std::move(route));
        return;
    }
    auto entry = std::make_shared<RouteTable::Entry>();
    entry->pattern = std::string(pattern);
    entry->segments = std::move(segments);
    entry->methods.push_back(std::move(route));
    entries.push_back(std::move(entry));
}

}  // namespace

RouteTable& RouteTable::add(Method method, std::string_view pattern, Handler handler) {
    if (method == Method::head || method == Method::other || method == Method::options)
        construction_error("routes are registered for GET, PUT, POST, PATCH or DELETE", pattern);
    insert(entries_, pattern, parse_pattern(pattern), MethodRoute{method, std::move(handler), limit_});
    return *this;
}

RouteTable& RouteTable::with_body_limit(BodyLimit limit) {
    limit_ = limit;
    for (auto& entry : entries_)
        for (auto& route : entry->methods) route.limit = limit;
    return *this;
}

RouteTable& RouteTable::merge(RouteTable other) {
    for (auto& entry : other.entries_)
        for (auto& route : entry->methods) insert(entries_, entry->pattern, entry->segments, std::move(route));
    return *this;
}

bool RouteTable::empty() const { return entries_.empty(); }

std::size_t RouteTable::size() const {
    std::size_t count = 0;
    for (const auto& entry : entries_) count += entry->methods.size();
    return count;
}

namespace {

using Entry = RouteTable::Entry;

// A literal segment beats a parameter at the first place where two matching routes differ.
bool more_specific(const Entry& a, const Entry& b) {
    for (std::size_t i = 0; i < a.segments.size(); ++i)
        if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
    return false;
}

const Entry* match(const std::vector<std::shared_ptr<const Entry>>& routes, std::string_view path) {
    if (path.empty()) path = "/";
    if (path.front() != '/') return nullptr;
    std::string_view rest = path.substr(1);
    std::vector<std::string_view> parts;
    parts.reserve(8);
    for (;;) {
        const auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    const Entry* best = nullptr;
    for (const auto& entry : routes) {
        if (entry->segments.size() != parts.size()) continue;
        bool matches = true;
        for (std::size_t i = 0; i < parts.size() && matches; ++i) {
            const auto& segment = entry->segments[i];
            matches = segment.param ? !parts[i].empty() : parts[i] == segment.text;
        }
        if (matches && (!best || more_specific(*entry, *best))) best = entry.get();
    }
    return best;
}

std::string allow_header(const Entry& entry) {
    static constexpr Method order[] = {Method::get, Method::head, Method::put,
                                       Method::post, Method::patch, Method::delete_};
    std::string out;
    for (Method method : order) {
        bool served = false;
        for (const auto& route : entry.methods)
            served = served || route.method == method || (method == Method::head && route.method == Method::get);
        if (!served) continue;
        if (!out.empty()) out += ',';
        out += to_text(method);
    }
    return out;
}

Response invalid_url(std::string_view name, std::string_view why) {
    std::string text = "Invalid URL: path parameter `";
    text += name;
    text += "` ";
    text += why;
    return Response::text(400, std::move(text));
}

// Fills the parameters or answers the router's rejection of an undecodable path.
std::optional<Response> take_params(const Entry& entry, Request& request) {
    request.params.clear();
    std::string_view rest = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
    rest.remove_prefix(1);
    for (const auto& segment : entry.segments) {
        const auto slash = rest.find('/');
        const std::string_view raw = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!segment.param) continue;
        std::string text = percent_decode(raw);
        if (!valid_utf8(text)) return invalid_url(segment.text, "is not valid UTF-8");
        PathParam param{segment.text, std::move(text), std::nullopt};
        if (segment.uuid) {
            param.uuid = base::uuid_from_text(param.text);
            if (!param.uuid) return invalid_url(segment.text, "is not a UUID");
        }
        request.params.add(std::move(param));
    }
    return std::nullopt;
}

Response internal_error() { return Response::text(500, "Internal Server Error"); }

rt::Task<Response> dispatch(const Router::State& state, Request request) {
    try {
        const Entry* entry = match(state.routes, request.path);
        if (!entry) co_return co_await state.fallback(std::move(request));
        const MethodRoute* chosen = nullptr;
        for (const auto& route : entry->methods)
            if (route.method == request.method) chosen = &route;
        if (!chosen && request.method == Method::head)
            for (const auto& route : entry->methods)
                if (route.method == Method::get) chosen = &route;
        if (!chosen) {
            auto response = Response::with_status(405);
            response.headers.set("allow", allow_header(*entry));
            co_return response;
        }
        if (auto rejection = take_params(*entry, request)) co_return std::move(*rejection);
        request.body_limit = chosen->limit;
        co_return co_await chosen->handler(std::move(request));
    } catch (const std::exception&) {
    }
    // A handler that throws is a fault of the program; the page still gets an answer.
    co_return internal_error();
}

rt::Task<Response> static_answer(Request request) {
    if (request.method == Method::get || request.method == Method::head) co_return Response::with_status(404);
    auto response = Response::with_status(405);
    response.headers.set("allow", "GET,HEAD");
    co_return response;
}

rt::Task<Response> answer_all(const Handler& handler, Request request) {
    try {
        co_return co_await handler(std::move(request));
    } catch (const std::exception&) {
    }
    co_return internal_error();
}

}  // namespace

Handler static_fallback() { return static_answer; }

Router Router::build(RouteTable routes, Handler fallback, std::vector<Layer> layers) {
    auto state = std::make_shared<State>();
    for (auto& entry : routes.entries_) state->routes.push_back(std::move(entry));
    state->fallback = std::move(fallback);
    const State* raw = state.get();
    Next next = [raw](Request request) { return dispatch(*raw, std::move(request)); };
    for (auto& layer : layers)
        next = [layer = std::move(layer), inner = std::move(next)](Request request) {
            return layer(std::move(request), inner);
        };
    state->entry = std::move(next);
    return Router(std::move(state));
}

Router Router::answering(Handler every_request) {
    auto state = std::make_shared<State>();
    state->fallback = std::move(every_request);
    const State* raw = state.get();
    state->entry = [raw](Request request) { return answer_all(raw->fallback, std::move(request)); };
    return Router(std::move(state));
}

std::vector<RouteName> Router::routes() const {
    std::vector<RouteName> out;
    for (const auto& entry : state_->routes)
        for (const auto& route : entry->methods) out.push_back({route.method, entry->pattern});
    return out;
}

rt::Task<Response> Router::handle(Request request) const {
    // The state stays alive for the whole request even if this handle goes away.
    std::shared_ptr<const State> state = state_;
    const bool head = request.method == Method::head;
    Response response = co_await state->entry(std::move(request));
    if (head) response.body = Body();
    co_return response;
}

}  // namespace http
