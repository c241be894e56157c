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

inline constexpr std::chrono::seconds remembered_file_lifetime{169'200};  // 47 hours
inline constexpr std::size_t most_remembered_files = 8;
inline constexpr std::chrono::milliseconds processing_poll_interval{500};

// The file holding the request's audio: a remembered one the provider still has, else a new
// upload, waited on while the provider processes it. Uploads of one recording run one at a time.
//
// Steps: the recording's upload permit; the digest pass over the source (which also sets its
// content digest); a remembered file of that digest younger than 47 hours is confirmed with one
// GET (a 404 forgets it), else the resumable upload runs; the record must name a valid file whose
// `uri` is the base address joined with its `name`; PROCESSING is polled every 500 ms with no
// count limit (the transcription's deadline ends it); ACTIVE must keep name and uri, and a
// `sha256Hash` must be the content digest. Any other final state forgets the file and removes the
// recording's `gemini-upload.json` as well, so the next attempt uploads afresh instead of asking
// for the same failed file until its checkpoint expires: provider_failed, retryable, "Provider
// could not prepare saved audio.".
rt::Task<api::Result<GeminiFile>> gemini_file_for(const GeminiFileRequest& request);

// Stores {name, uri, state} of `record` under `digest`: entries 47 hours old or older go first,
// then, for a new digest with 8 entries left, the one stored earliest.
void remember_gemini_file(GeminiFileState& state, const base::Sha256& digest, std::chrono::steady_clock::time_point stored,
                          const nlohmann::json& record);

}  // namespace providers::cloud
