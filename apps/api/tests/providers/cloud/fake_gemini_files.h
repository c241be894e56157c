#pragma once
// The Gemini Files service on a fake_https::Server, as far as the resumable upload and the file
// status use it: start, upload, query and finalize on /upload/v1beta/files, and GET of each
// finished file under /v1beta/files/. Every request is checked against the protocol (key header,
// offsets, exact content lengths, the start body's key order); what does not fit is listed in
// problems(). The bytes received are kept, so a test compares their digest with the saved audio.
#include "fake_https_server.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_gemini {

class FilesService {
public:
    FilesService(fake_https::Server& server, std::string key);

    // The Gemini base address: the server's, then "/v1beta".
    std::string base_url() const;

    // Asked for each upload command with its index among all chunks this service received: bytes
    // to keep of it before the connection is dropped without an answer, or nothing to accept it.
    void on_chunk(std::function<std::optional<std::uint64_t>(std::size_t index)> cut);
    // The X-Goog-Upload-URL handed out for a session, given the one the service would use.
    void location_for(std::function<std::string(const std::string& usual)> rewrite);
    // The state finalize reports, then the state of each later GET in turn (the last repeats).
    void states(std::vector<std::string> sequence);
    // Replaces the sha256Hash of every file record (none: the digest of the bytes received).
    void hash(std::optional<std::string> value);
    // The service forgets the file: its GET answers 404 from now on.
    void delete_file(const std::string& name);

    std::vector<std::string> problems() const;
    // The SHA-256 (hexadecimal) of the bytes a finished file holds.
    std::optional<std::string> file_digest(const std::string& name) const;
    // Names of finished files in the order they were finalized.
    std::vector<std::string> finished() const;
    std::size_t count(const std::string& command) const;  // "start", "upload", "query", "finalize", "get"

private:
    struct Session {
        std::string name;
        std::uint64_t length = 0;
        std::string bytes;
        bool final = false;
    };
    struct File {
        std::string digest_hex;
        std::string digest_base64;
        std::size_t gets = 0;
        bool deleted = false;
    };

    fake_https::Reply upload_route(const fake_https::RecordedRequest& request);
    fake_https::Reply file_route(const fake_https::RecordedRequest& request);
    std::string record(const std::string& name, const File& file, std::size_t step) const;
    void problem(std::string text);

    fake_https::Server& server_;
    std::string key_;
    mutable std::mutex mutex_;
    std::function<std::optional<std::uint64_t>(std::size_t)> cut_;
    std::function<std::string(const std::string&)> rewrite_;
    std::vector<std::string> states_{"ACTIVE"};
    std::optional<std::string> hash_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, File> files_;
    std::vector<std::string> finished_;
    std::vector<std::string> problems_;
    std::map<std::string, std::size_t> counts_;
    std::size_t chunks_ = 0;
    std::size_t next_session_ = 1;
};

}  // namespace fake_gemini
