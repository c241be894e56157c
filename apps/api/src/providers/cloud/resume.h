#pragma once
// The resumable upload of audio to the Gemini Files service: start, chunks of 8 MiB, finalize,
// and a query to resume. The recording's `gemini-upload.json` (recordings::Checkpoint) remembers
// where the upload stands, so a later attempt (after a crash, a time-out, a retry by the job
// runner) continues at the offset the service confirmed, or reuses the finished file, instead of
// sending the audio again. The checkpoint is bound to the upload digest (key, MIME type, every
// audio byte), the service address and the format tag; a checkpoint bound otherwise, expired,
// unreadable or holding an address or name that fails its check is ignored, and the upload starts
// afresh under a new file id.
//
// Upload addresses are checked before every request: only an absolute address of the configured
// service's origin, without user info or fragment and at most 8,192 bytes long, is ever contacted,
// so the key never leaves for another host. At most one chunk is held in memory.
//
// No lock is taken here: the file route holds the recording's upload lock around the call.
#include "api_error.h"
#include "base/digest.h"
#include "http_client/client.h"
#include "providers/cloud/upload.h"
#include "recordings/records.h"
#include "runtime/task.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace providers::cloud::resume {

inline constexpr std::uint64_t chunk_bytes = 8'388'608;
inline constexpr std::uint64_t checkpoint_lifetime_ms = 169'200'000;
inline constexpr std::size_t longest_location = 8'192;
inline constexpr std::string_view file_id_prefix = "files/tamble-";
inline constexpr std::string_view display_name = "Velloran Sorvane dictation";
inline constexpr std::string_view format_tag = "gemini-files-v1";

// The Files service of one Gemini backend. Both references outlive the call.
struct Service {
    const std::string& base_url;  // as configured, no trailing "/"
    const http_client::Client& client;
    // Unix milliseconds, for the checkpoint's lifetime.
    std::function<std::uint64_t()> unix_now_ms;
};

// SHA-256 of the upload digest's 32 bytes, the base address and the format tag, as 64 lowercase
// hexadecimal digits.
std::string binding(const base::Sha256& upload_digest, std::string_view base_url);

// `location` when it is an absolute URL of the base address's origin (scheme, host, port) with no
// user name, password or fragment, at most longest_location bytes; the malformed reply otherwise.
api::Result<std::string> check_upload_location(std::string_view location, std::string_view base_url);

// The base address, "/", and `name`, when the name is "files/" and one or more of A-Z a-z 0-9
// "-" "_"; the malformed reply otherwise.
api::Result<std::string> file_resource_url(std::string_view base_url, std::string_view name);

// The start address: the base's path behind "/upload", then "/files".
std::string start_url(std::string_view base_url);

// The checkpoint at `path`, when it reads and parses; nothing for every failure. Blocking.
std::optional<recordings::Checkpoint> read_checkpoint_now(const std::filesystem::path& path);

// Uploads the source's audio (head, then the file from offset 0) and answers the service's
// description of the file: an object with at least `name` and `uri`. The source's file stays
// open and in place; `upload_digest` is what digest_saved_audio gave for it under `key_header`,
// the value of x-goog-api-key. The audio is digested again before finalizing, so the bytes
// confirmed across attempts are those of unchanged audio.
rt::Task<api::Result<nlohmann::json>> upload_gemini_file(const Service& service, upload::UploadSource& source,
                                                         std::string key_header, base::Sha256 upload_digest);

}  // namespace providers::cloud::resume
