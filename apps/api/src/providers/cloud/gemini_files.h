#pragma once
// Gemini audio too large to go inline: stored as a file at the provider first (a resumable
// upload), remembered for a while so that a retry of the same audio only confirms it, and handed
// back ready (ACTIVE) for the generation request to refer to.
#include "api_error.h"
#include "base/digest.h"
#include "http_client/client.h"
#include "providers/cloud/upload.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace providers::cloud {

// A file the provider confirmed: the record's `name`, `uri` and `state` (null where missing),
// and when this process first confirmed it.
struct RememberedGeminiFile {
    nlohmann::json record;
    std::chrono::steady_clock::time_point stored;
};

// What the Gemini backend keeps between its requests; lives as long as the backend. The two
// mutexes are held for a lookup, insert or removal only, never across a request.
struct GeminiFileState {
    std::mutex locks_mutex;
    // One single-permit semaphore per recording, keyed by its checkpoint path.
    std::map<std::filesystem::path, std::weak_ptr<rt::Semaphore>> upload_locks;
    std::mutex files_mutex;
    // Keyed by the upload digest (key, MIME type, head and audio).
    std::map<base::Sha256, RememberedGeminiFile> files;
};

struct GeminiFileRequest {
    http_client::Client client;           // the backend's client (copies share its pool)
    std::string base_url;                 // the Gemini base address, no trailing "/"
    std::string api_key;                  // the x-goog-api-key value
    upload::UploadSource* source = nullptr;  // the audio; the upload takes its file
    std::shared_ptr<GeminiFileState> state;
};

// A stored file ready to be referred to by a generation request.
struct GeminiFile {
    std::string name;       // "files/..."
    std::string uri;        // base address + "/" + name
    std::string mime_type;  // the upload's MIME type
};

// The file holding the request's audio: a remembered one the provider still has, else a new
// upload, waited on while the provider processes it. Uploads of one recording run one at a time.
rt::Task<api::Result<GeminiFile>> gemini_file_for(const GeminiFileRequest& request);

}  // namespace providers::cloud
