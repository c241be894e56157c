#pragma once
// The main window's request hook: the main page reaches the local API (`/api/v1/`) and recorded
// audio (`/native/audio/{id}`, `/native/preview-audio/{id}`) with ordinary requests on its own
// origin. The hook checks that they come from the program's pages and answers them without
// holding up the main loop: the work runs on the runtime and answers through the responder.
#include "http/router.h"
#include "platform/shell.h"
#include "runtime/task.h"
#include "shell/api_tasks.h"
#include "shell/capture_access.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace shell {

struct RequestHook {
    http::Router router;
    std::shared_ptr<CaptureAccess> capture;
    rt::Executor executor;
    std::uint64_t body_limit = collected_body_limit;
};

// The fixed answers of the hook.
platform::shell::ResourceResponse untrusted_answer();
platform::shell::ResourceResponse backend_unavailable_answer();
platform::shell::ResourceResponse preview_unavailable_answer();
platform::shell::ResourceResponse audio_unavailable_answer();

// Whether a path belongs to the hook's prefixes ("/api/", or "/native/" with at least 8 bytes):
// such requests of other windows are refused, never answered with a page.
bool is_hook_path(std::string_view path);

// The origin check of those paths: the request's address and its first "origin" header (when
// present) must both be the pages' own origin.
bool request_from_pages(const platform::shell::ResourceRequest& request);

// Takes over `request` when the hook answers it (and then moves from both arguments); false leaves
// the request to the page table.
bool serve_webview_request(const RequestHook& hook, platform::shell::ResourceRequest& request,
                           platform::shell::Responder& responder);

// The audio captured so far of the recording in progress, as one WAV file; 409 on any failure.
// Blocks on the recorder and the disk.
platform::shell::ResourceResponse preview_audio_answer(CaptureAccess& capture, const base::Uuid& id);

}  // namespace shell
