#include "language/routes.h"

#include "http/json_body.h"
#include "language/catalog.h"

namespace language {

rt::Task<http::Response> get_presets(http::Request) {
    co_return http::envelope_response(validated_catalog());
}

http::RouteTable router() {
    http::RouteTable table;
    table.get("/api/v1/language-presets", get_presets);
    return table;
}

}  // namespace language
