#pragma once
// The route table and the router around it. A table maps literal paths with parameters in
// braces to one handler per method; tables of the API's modules are merged into one, wrapped in
// layers and given a fallback. The assembled router never changes, so requests read it from
// any thread without a lock.
#include "http/message.h"
#include "runtime/task.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using Handler = std::function<rt::Task<Response>(Request)>;
// The rest of the chain as a layer sees it. Valid as long as the router lives.
using Next = std::function<rt::Task<Response>(Request)>;
using Layer = std::function<rt::Task<Response>(Request, const Next&)>;

class RouteTable {
public:
    // Routes added to this table get `limit` for their body readers (2 MiB unless given).
    RouteTable() = default;
    explicit RouteTable(BodyLimit limit);

    // `pattern` is a path of literal segments and parameters that match one segment: `{name}`
    // hands the decoded text to the handler, `{name:uuid}` also requires it to be a UUID in one
    // of the accepted spellings. A second handler for the same path and method, or the same
    // path with other parameter names, is a program error and aborts.
    RouteTable& add(Method method, std::string_view pattern, Handler handler);
    RouteTable& get(std::string_view pattern, Handler handler) { return add(Method::get, pattern, std::move(handler)); }
    RouteTable& post(std::string_view pattern, Handler handler) { return add(Method::post, pattern, std::move(handler)); }
    RouteTable& put(std::string_view pattern, Handler handler) { return add(Method::put, pattern, std::move(handler)); }
    RouteTable& patch(std::string_view pattern, Handler handler) { return add(Method::patch, pattern, std::move(handler)); }
    RouteTable& delete_(std::string_view pattern, Handler handler) {
        return add(Method::delete_, pattern, std::move(handler));
    }

    // Sets `limit` on every route added so far and on later ones.
    RouteTable& with_body_limit(BodyLimit limit);
    // Takes the routes of `other`; each keeps its own body limit. Conflicts abort as in `add`.
    RouteTable& merge(RouteTable other);

    bool empty() const;
    std::size_t size() const;  // path and method pairs

    struct Entry;

private:
    friend class Router;
    std::vector<std::shared_ptr<Entry>> entries_;
    BodyLimit limit_ = BodyLimit::standard();
};

// A route as it was registered: one method of one path pattern.
struct RouteName {
    Method method = Method::get;
    std::string pattern;

    bool operator==(const RouteName&) const = default;
};

class Router {
public:
    // `layers` innermost first; every request passes them outermost first, then the matching
    // route or the fallback.
    static Router build(RouteTable routes, Handler fallback, std::vector<Layer> layers);
    // No routes, no layers: `every_request` answers whatever arrives.
    static Router answering(Handler every_request);

    // Answers one request. A HEAD request gets the GET route's status and headers without body.
    rt::Task<Response> handle(Request request) const;
    // Every route of the table, in the order registered; none for a router made by `answering`.
    std::vector<RouteName> routes() const;

    struct State;

private:
    explicit Router(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

// What stands where the static files would be served: nothing is served from disk, so GET and
// HEAD answer 404, other methods 405 with `allow` "GET,HEAD".
Handler static_fallback();

}  // namespace http
