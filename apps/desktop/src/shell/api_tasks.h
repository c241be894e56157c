#pragma once
// Requests of the main page run against the local API's router inside the process, and the whole
// answer is collected for the web view.
#include "base/result.h"
#include "base/uuid.h"
#include "http/router.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

#include <cstdint>
#include <string>

namespace shell {

// The most either task collects of an answer body: 1 GiB and 64 KiB.
inline constexpr std::uint64_t collected_body_limit = 1'073'807'360;

struct ApiAnswer {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// The program's own local API: every module the program serves, on the process-wide runtime
// state and the one managed speech engine. Sets up those process-wide parts, so it is built once
// per process, after the start-up has set the local API's variables.
http::Router program_api_router(rt::Executor executor);

// What the setup step waits for before any window can send a request: the saved jobs (the
// runtime's opening), then the settings state, which points the speech engine at the chosen
// model. Blocks the caller, never `executor`'s threads; the runtime's failure is the message. A
// settings state that cannot be built is no failure here: its routes say why, and the next request
// builds it again.
base::Expected<void, std::string> open_program_api_state(rt::Executor executor);

// Calls the router once and collects the body; a body above `limit`, or one that fails while it is
// read, is the failure. The API's own errors are answers.
rt::Task<base::Expected<ApiAnswer, http::BodyError>> api_request_task(http::Router router, http::Request request,
                                                                       std::uint64_t limit = collected_body_limit);

// GET /api/v1/recordings/{id}/audio with no headers and no body; a body above the limit or one that
// fails is replaced by an empty body, status and headers kept.
rt::Task<ApiAnswer> fetch_recording_audio_task(http::Router router, base::Uuid id,
                                               std::uint64_t limit = collected_body_limit);

}  // namespace shell
