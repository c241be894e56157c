#pragma once
// GET /api/v1/language-presets: the completed language catalogue for the pages. It reads no body and
// no shared state, so it sits outside the settings routes and their body limit.
#include "http/router.h"
#include "runtime/task.h"

namespace language {

// 200 with the Envelope of the completed catalogue; never fails.
rt::Task<http::Response> get_presets(http::Request request);

// The one route, for the language_presets slot of the API's router.
http::RouteTable router();

}  // namespace language
