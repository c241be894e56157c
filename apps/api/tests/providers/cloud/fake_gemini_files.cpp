#include "fake_gemini_files.h"

#include "base/base64.h"
#include "base/digest.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <regex>

namespace fake_gemini {
namespace {

using fake_https::RecordedRequest;
using fake_https::Reply;

constexpr std::string_view upload_path = "/upload/v1beta/files";

std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

std::string query_value(const std::string& target, const std::string& key) {
    const auto at = target.find(key + "=");
    if (at == std::string::npos) return {};
    const auto from = at + key.size() + 1;
    return target.substr(from, target.find('&', from) - from);
}

Reply with_headers(int status, std::vector<fake_https::Header> headers, std::string body = {}) {
    Reply reply = Reply::json(status, std::move(body));
    for (auto& header : headers) reply.headers.push_back(std::move(header));
    return reply;
}

}  // namespace

FilesService::FilesService(fake_https::Server& server, std::string key) : server_(server), key_(std::move(key)) {
    server_.handle("POST", std::string(upload_path), [this](const RecordedRequest& request) { return upload_route(request); });
}

std::string FilesService::base_url() const { return server_.base_url() + "/v1beta"; }

void FilesService::on_chunk(std::function<std::optional<std::uint64_t>(std::size_t)> cut) {
    std::lock_guard lock(mutex_);
    cut_ = std::move(cut);
}

void FilesService::location_for(std::function<std::string(const std::string&)> rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_ = std::move(rewrite);
}

void FilesService::states(std::vector<std::string> sequence) {
    std::lock_guard lock(mutex_);
    states_ = std::move(sequence);
}

void FilesService::hash(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    hash_ = std::move(value);
}

void FilesService::delete_file(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto found = files_.find(name); found != files_.end()) found->second.deleted = true;
}

std::vector<std::string> FilesService::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

std::optional<std::string> FilesService::file_digest(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::nullopt;
    return found->second.digest_hex;
}

std::vector<std::string> FilesService::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::size_t FilesService::count(const std::string& command) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(command);
    return found == counts_.end() ? 0 : found->second;
}

void FilesService::problem(std::string text) { problems_.push_back(std::move(text)); }

std::string FilesService::record(const std::string& name, const File& file, std::size_t step) const {
    const std::string& state = states_[std::min(step, states_.size() - 1)];
    nlohmann::json out = {{"name", name},
                          {"uri", base_url() + "/" + name},
                          {"state", state},
                          {"mimeType", "audio/wav"},
                          {"sha256Hash", hash_.value_or(file.digest_base64)}};
    if (hash_ && hash_->empty()) out.erase("sha256Hash");
    return out.dump();
}

Reply FilesService::upload_route(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.header("x-goog-api-key") != key_ || request.count("x-goog-api-key") != 1) problem("key header");
    const std::string command = request.header("x-goog-upload-command").value_or("");
    ++counts_[command];
    const std::uint64_t declared = request.content_length.value_or(0);
    if (declared != request.body.size()) problem(command + ": content-length " + std::to_string(declared));

    if (command == "start") {
        static const std::regex body(R"re(\{"file":\{"display_name":"Velloran Sorvane dictation","name":"(files/tamble-[0-9a-f]{32})"\}\})re");
        std::smatch match;
        if (request.path != upload_path || request.target != request.path) problem("start: target " + request.target);
        if (request.header("x-goog-upload-protocol") != "resumable") problem("start: protocol");
        if (request.header("content-type") != "application/json") problem("start: content-type");
        auto length = number(request.header("x-goog-upload-header-content-length"));
        if (!length) problem("start: upload length");
        if (!request.header("x-goog-upload-header-content-type")) problem("start: upload type");
        if (!std::regex_match(request.body, match, body)) {
            problem("start: body " + request.body);
            return Reply::with_status(400);
        }
        const std::string id = std::to_string(next_session_++);
        sessions_[id] = Session{match[1].str(), length.value_or(0), {}, false};
        std::string location = server_.base_url() + std::string(upload_path) + "?upload_id=" + id + "&upload_protocol=resumable";
        if (rewrite_) location = rewrite_(location);
        return with_headers(200, {{"x-goog-upload-url", location}, {"x-goog-upload-status", "active"}});
    }

    auto found = sessions_.find(query_value(request.target, "upload_id"));
    if (found == sessions_.end()) {
        problem(command + ": unknown session " + request.target);
        return Reply::with_status(404);
    }
    Session& session = found->second;
    const auto offset = number(request.header("x-goog-upload-offset"));
    if (command == "query") {
        if (declared != 0 || !request.body.empty()) problem("query: body");
        return with_headers(200, {{"x-goog-upload-status", session.final ? "final" : "active"},
                                  {"x-goog-upload-size-received", std::to_string(session.bytes.size())}});
    }
    if (command == "upload") {
        if (offset != session.bytes.size()) problem("upload: offset " + request.header("x-goog-upload-offset").value_or("none"));
        if (request.header("content-type")) problem("upload: content-type");
        const std::size_t index = chunks_++;
        if (cut_) {
            if (auto keep = cut_(index)) {
                session.bytes.append(request.body, 0, static_cast<std::size_t>(std::min<std::uint64_t>(*keep, request.body.size())));
                return Reply::close();
            }
        }
        if (offset == session.bytes.size()) session.bytes += request.body;
        if (session.bytes.size() > session.length) problem("upload: past the declared length");
        return with_headers(200, {{"x-goog-upload-status", "active"}});
    }
    if (command == "finalize") {
        if (declared != 0 || !request.body.empty()) problem("finalize: body");
        if (offset != session.length || session.bytes.size() != session.length) {
            problem("finalize: offset or length");
            return Reply::with_status(400);
        }
        session.final = true;
        const base::Sha256 digest = base::sha256(session.bytes);
        File file{base::to_hex(digest), base::base64_encode(std::span<const std::uint8_t>(digest)), 0, false};
        const std::string name = session.name;
        files_[name] = file;
        finished_.push_back(name);
        session.bytes.clear();
        session.bytes.resize(static_cast<std::size_t>(session.length));  // keeps the size for a query
        server_.handle("GET", "/v1beta/" + name, [this](const RecordedRequest& get) { return file_route(get); });
        return Reply::json(200, R"({"file":)" + record(name, file, 0) + "}");
    }
    problem("unknown command " + command);
    return Reply::with_status(400);
}

Reply FilesService::file_route(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    ++counts_["get"];
    if (request.header("x-goog-api-key") != key_) problem("get: key header");
    const std::string name = request.path.substr(std::string_view("/v1beta/").size());
    auto found = files_.find(name);
    if (found == files_.end() || found->second.deleted) return Reply::json(404, R"({"error":{"code":404}})");
    const std::size_t step = ++found->second.gets;
    return Reply::json(200, record(name, found->second, step));
}

}  // namespace fake_gemini
