// Weights downloads: resumed from the partial file with an open Range, streamed to disk chunk by
// chunk, abandoned after a stall, moved into place and then verified. Every failure ends as the
// model's failed install state; the partial file stays for a resume unless it is proven wrong.
#include "local_stt/managed.h"
#include "local_stt/settings.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_stt::managed {
namespace {

using api::ApiError;
using api::ErrorCode;
using Clock = std::chrono::steady_clock;

struct Transfer {
    // Fixed for the whole download.
    std::filesystem::path partial;
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::atomic<bool>* cancel = nullptr;
    std::atomic<std::uint64_t>* progress = nullptr;
    std::chrono::milliseconds stall{60'000};

    // One request of the redirect chain.
    long status = 0;
    std::optional<std::uint64_t> declared;
    bool headers_done = false;
    bool redirect = false;  // a 3xx answer: its body is dropped
    bool complete_already = false;  // 416 for a partial file of the full size
    std::optional<std::string> code;
    int fd = -1;
    std::uint64_t downloaded = 0;
    Clock::time_point last_chunk{};
};

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Opens the partial file for the answer's status; false with the code set when the answer is refused.
bool accept_answer(Transfer& t) {
    if (is_redirect(t.status)) {
        t.redirect = true;
        return true;
    }
    t.downloaded = t.offset;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (t.status == 200) {
        t.downloaded = 0;
        t.progress->store(0);
        flags |= O_TRUNC;
    } else if (t.status == 206 && t.offset > 0) {
        flags |= O_APPEND;
    } else if (t.status == 416 && t.offset == t.total) {
        t.complete_already = true;
        return false;
    } else {
        t.code = "source_rejected";
        return false;
    }
    t.fd = ::open(t.partial.c_str(), flags, 0600);
    if (t.fd < 0) {
        t.code = "storage_failed";
        return false;
    }
    if (t.declared && *t.declared + t.downloaded != t.total) {
        t.code = "size_mismatch";
        return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        t.declared.reset();
        const auto sp = line.find(' ');
        t.status = 0;
        if (sp != std::string_view::npos) std::from_chars(line.data() + sp + 1, line.data() + line.size(), t.status);
        return n;
    }
    if (line.empty()) {
        if (t.status >= 100 && t.status < 200) return n;
        t.headers_done = true;
        t.last_chunk = Clock::now();
        return accept_answer(t) ? n : 0;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (name == "content-length") {
            std::uint64_t length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc() && end == value.data() + value.size()) t.declared = length;
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_chunk = Clock::now();
    if (t.redirect) return n;
    t.downloaded += n;
    if (t.downloaded > t.total) {
        t.code = "size_mismatch";
        return 0;
    }
    for (std::size_t done = 0; done < n;) {
        const ssize_t wrote = ::write(t.fd, data + done, n - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            t.code = "storage_failed";
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    t.progress->store(t.downloaded);
    return n;
}

enum class Ending { done, canceled, stalled, failed };

// One request; the answer's effects are in `t`.
Ending perform_request(const std::string& url, Transfer& t, std::chrono::milliseconds connect, std::string& next_url) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        return Ending::failed;
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    const std::string range = std::to_string(t.offset) + "-";  // sent as "Range: bytes=<offset>-"
    if (t.offset > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    curl_multi_add_handle(multi, easy);
    Ending ending = Ending::done;
    CURLcode code = CURLE_OK;
    int running = 1;
    while (running) {
        if (t.cancel->load()) {
            ending = Ending::canceled;
            break;
        }
        if (t.headers_done && !t.complete_already && !t.code && Clock::now() - t.last_chunk > t.stall) {
            ending = Ending::stalled;
            break;
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            ending = Ending::failed;
            break;
        }
        if (running) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    if (ending == Ending::done) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        if (code != CURLE_OK && !t.code && !t.complete_already) ending = Ending::failed;
        char* location = nullptr;
        if (t.redirect && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) next_url = location;
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    return ending;
}

bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1"; }

// Steps from the parsed address to a complete partial file (no code) or the failure code.
std::optional<std::string> transfer(const ModelArtifact& entry, const std::filesystem::path& models_dir, std::uint64_t offset,
                                    std::atomic<bool>& cancel, std::atomic<std::uint64_t>& progress, const Timings& timings) {
    std::filesystem::path partial = models_dir / (entry.file_name + ".part");
    if (offset > entry.bytes) {
        ::unlink(partial.c_str());
        return "partial_file_invalid";
    }
    auto url = parse_url(entry.source_url);
    if (!url || !(url->scheme == "https" || (url->scheme == "http" && loopback_host(url->host)))) return "source_invalid";

    Transfer t;
    t.partial = partial;
    t.total = entry.bytes;
    t.offset = offset;
    t.cancel = &cancel;
    t.progress = &progress;
    t.stall = timings.download_stall;
    std::string address = entry.source_url;
    Ending ending = Ending::done;
    for (int requested = 1;; ++requested) {
        std::string next;
        t.status = 0;
        t.headers_done = false;
        t.redirect = false;
        ending = perform_request(address, t, timings.download_connect, next);
        // A redirect is followed only to https and while fewer than five addresses were asked.
        if (ending == Ending::done && t.redirect && !next.empty() && requested < 5) {
            auto target = parse_url(next);
            if (target && target->scheme == "https") {
                address = next;
                continue;
            }
        }
        break;
    }
    if (t.redirect && !t.code) t.code = "source_rejected";
    if (!t.headers_done) {
        if (ending == Ending::canceled) return "download_canceled";
        if (!t.code) return "source_unreachable";
    }
    std::optional<std::string> code = t.code;
    if (!code && !t.complete_already) {
        if (ending == Ending::canceled) code = "download_canceled";
        else if (ending == Ending::stalled) code = "download_stalled";
        else if (ending == Ending::failed) code = "download_interrupted";
    }
    bool flushed = true;
    if (t.fd >= 0) {
        flushed = ::fsync(t.fd) == 0;
        flushed = ::close(t.fd) == 0 && flushed;
        t.fd = -1;
    }
    if (code && *code == "size_mismatch" && t.headers_done && t.downloaded > t.total) {
        ::unlink(partial.c_str());
        progress.store(0);
        return code;
    }
    if (code) return code;
    if (!flushed) return std::string("storage_failed");
    if (!t.complete_already && t.downloaded < t.total) return std::string("download_incomplete");
    // Moved into place over whatever final file is there.
    if (!platform::files::rename(partial, models_dir / entry.file_name)) return std::string("storage_failed");
    return std::nullopt;
}

}  // namespace

struct DownloadTask {
    static rt::Task<void> run(std::shared_ptr<Manager> m, ModelArtifact entry, DownloadHandle handle, ModelGuard guard) {
        const std::uint64_t offset = m->partial_bytes(entry).value_or(0);
        auto work = [entry, dir = m->config().models_dir, offset, cancel = handle.cancel, progress = handle.progress,
                     timings = m->timings()]() -> std::optional<std::string> {
            return transfer(entry, dir, offset, *cancel, *progress, timings);
        };
        std::optional<std::string> code;
        try {
            code = co_await rt::blocking(std::move(work));
        } catch (...) {
            code = "storage_failed";
        }
        m->forget_download(entry.id, handle);
        if (code) {
            m->set_install_state(entry.id, install::Failed{*code, m->partial_bytes(entry)});
        } else {
            m->set_install_state(entry.id, install::Verifying{entry.bytes});
            co_await m->verify_weights(entry, "download");
        }
        guard.release();
    }
};

void Manager::forget_download(const std::string& id, const DownloadHandle& handle) {
    std::lock_guard lock(state_mutex_);
    if (auto found = downloads_.find(id); found != downloads_.end() && found->second.cancel == handle.cancel) downloads_.erase(found);
}

rt::Task<api::Result<void>> Manager::start_download(std::string id) {
    const ModelArtifact* entry = catalogue_entry(id);
    if (!entry) co_return base::fail(ApiError::make(ErrorCode::invalid_request, std::string(unknown_model_message), false));
    if (installed_weights(id)) co_return api::Result<void>{};
    {
        std::error_code ec;
        if (std::filesystem::is_regular_file(weights_path(*entry), ec)) {
            auto verifying = co_await start_verification(id);
            co_return verifying;
        }
    }
    auto guard = co_await model_lock_.try_shared();
    if (!guard) co_return base::fail(busy());
    DownloadHandle handle;
    {
        std::lock_guard lock(state_mutex_);
        if (auto state = install_states_.find(id); state != install_states_.end() &&
                                                  (std::holds_alternative<install::Downloading>(state->second) ||
                                                   std::holds_alternative<install::Verifying>(state->second)))
            co_return api::Result<void>{};
        handle.cancel = std::make_shared<std::atomic<bool>>(false);
        handle.progress = std::make_shared<std::atomic<std::uint64_t>>(partial_bytes(*entry).value_or(0));
        downloads_[id] = handle;
        install_states_[id] = install::Downloading{handle.progress->load(), entry->bytes};
    }
    changed_.notify_one();
    if (executor_) rt::spawn(*executor_, DownloadTask::run(shared_from_this(), *entry, handle, std::move(*guard)), "weights download");
    co_return api::Result<void>{};
}

api::Result<void> Manager::cancel_download(const std::string& id) {
    if (!catalogue_entry(id)) return base::fail(ApiError::make(ErrorCode::invalid_request, std::string(unknown_model_message), false));
    std::lock_guard lock(state_mutex_);
    if (auto found = downloads_.find(id); found != downloads_.end()) found->second.cancel->store(true);
    return {};
}

}  // namespace local_stt::managed
