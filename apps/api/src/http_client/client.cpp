#include "http_client/client.h"

#include "runtime/runtime.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace http_client {

struct Client::Pool {
    ClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Pool() {
        if (share != nullptr) curl_share_cleanup(share);
    }
};

namespace {

void curl_ready() {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void wipe(std::string& text) {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

struct Cancel {
    std::mutex mutex;
    bool cancelled = false;
    CURLM* multi = nullptr;

    void fire() {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (multi != nullptr) curl_multi_wakeup(multi);
    }
    bool is_cancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

// One streamed body (the request's or a form part's) as libcurl pulls it.
struct Upload {
    BodySource* source = nullptr;
    std::uint64_t sent = 0;
    std::optional<std::string>* error = nullptr;  // the exchange's, shared by every upload of it
};

struct Exchange {
    const Request* request = nullptr;
    Response response;
    std::uint64_t limit = 0;     // the body cap of this answer's status
    bool stopped = false;        // we ended the transfer on purpose
    bool headers_done = false;
    std::optional<std::string> body_error;
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        x.response.headers.clear();
        const std::size_t sp = line.find(' ');
        long status = 0;
        if (sp != std::string_view::npos) std::from_chars(line.data() + sp + 1, line.data() + line.size(), status);
        x.response.status = status;
        return n;
    }
    if (line.empty()) {
        if (x.response.status >= 100 && x.response.status < 200) return n;  // an interim answer
        x.headers_done = true;
        const Request& r = *x.request;
        if (r.on_headers) r.on_headers();
        if (r.expected_instance) {
            auto found = x.response.headers.find("x-tamble-instance");
            if (found == x.response.headers.end() || found->second != *r.expected_instance) {
                x.stopped = true;
                return 0;
            }
        }
        const bool ok_status = x.response.status >= 200 && x.response.status < 300;
        if (!ok_status && !r.read_body_on_error_status) {
            x.stopped = true;
            return 0;
        }
        x.limit = ok_status ? r.body_limit : r.error_body_limit.value_or(r.body_limit);
        if (auto cl = x.response.headers.find("content-length"); cl != x.response.headers.end()) {
            std::uint64_t declared = 0;
            auto [p, ec] = std::from_chars(cl->second.data(), cl->second.data() + cl->second.size(), declared);
            if (ec == std::errc() && declared > x.limit) {
                x.response.body_too_large = true;
                x.stopped = true;
                return 0;
            }
        }
        return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        x.response.headers.emplace(lower(line.substr(0, colon)), std::string(value));
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (x.response.body.size() + n > x.limit) {
        x.response.body_too_large = true;
        x.stopped = true;
        return 0;
    }
    x.response.body.append(data, n);
    return n;
}

constexpr long upload_buffer_bytes = 512 * 1024;

// Hands libcurl at most what the source still owes; a failed read, or a source that gives more
// or fewer bytes than it promised, ends the transfer before anything more leaves.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& u = *static_cast<Upload*>(user);
    const std::uint64_t left = u.source->size - u.sent;
    if (left == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    auto got = u.source->read ? u.source->read(std::span<std::byte>(reinterpret_cast<std::byte*>(buffer), want))
                              : base::Expected<std::size_t, std::string>(base::fail(std::string(body_size_mismatch)));
    if (!got) {
        if (!*u.error) *u.error = std::move(got.error());
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0 || *got > want) {
        if (!*u.error) *u.error = std::string(body_size_mismatch);
        return CURL_READFUNC_ABORT;
    }
    u.sent += *got;
    return *got;
}

// A part is rewound only before its first byte went; a streamed body cannot be sent twice.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto& u = *static_cast<Upload*>(user);
    if (origin == SEEK_SET && offset == 0 && u.sent == 0) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client::Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
    static_cast<Client::Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

struct Settings {
    std::chrono::milliseconds connect_limit;
    std::chrono::milliseconds total_limit;
    std::chrono::seconds keepalive{0};
    const std::optional<std::string>* ca_file = nullptr;
    CURLSH* share = nullptr;
};

Outcome run(Request& request, const Settings& settings, Cancel& cancel) {
    curl_ready();
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        return base::fail(Failure{});
    }
    Exchange x;
    x.request = &request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit.count()));
    if (settings.total_limit.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_limit.count()));
    if (settings.keepalive.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepalive.count()));
    }
    if (settings.ca_file != nullptr && *settings.ca_file) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, (*settings.ca_file)->c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (settings.share != nullptr) {
        curl_easy_setopt(easy, CURLOPT_SHARE, settings.share);
        // A pooled connection is never dropped for having been idle.
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 0x7FFF'FFFFL);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    headers = curl_slist_append(headers, "Expect:");  // the body goes at once, no 100-continue round trip
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    const bool post = request.method == "POST";
    if (!post && request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    // Streamed bodies keep their state here until the transfer is over.
    std::vector<std::unique_ptr<Upload>> uploads;
    const auto upload_of = [&](BodySource& source) {
        uploads.push_back(std::make_unique<Upload>(Upload{&source, 0, &x.body_error}));
        return uploads.back().get();
    };
    // Streamed bodies go in large pieces: fewer reads of the source and fewer, fuller writes.
    const bool streams = request.body.has_value() ||
                         (request.form && std::ranges::any_of(*request.form, [](const FormField& f) { return f.stream.has_value(); }));
    if (streams) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_bytes);
    curl_mime* mime = nullptr;
    if (request.form) {
        mime = curl_mime_init(easy);
        for (auto& f : *request.form) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, f.name.c_str());
            if (f.stream) {
                curl_mime_data_cb(part, static_cast<curl_off_t>(f.stream->size), on_read, on_seek, nullptr,
                                  upload_of(*f.stream));
            } else {
                curl_mime_data(part, f.value.data(), f.value.size());
            }
            if (!f.file_name.empty()) {
                curl_mime_filename(part, f.file_name.c_str());
                curl_mime_type(part, f.content_type.c_str());
            }
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    } else if (request.body) {
        Upload* upload = upload_of(*request.body);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, upload);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, upload);
        const auto size = static_cast<curl_off_t>(request.body->size);
        if (post) {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
        } else {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
        }
    } else if (request.empty_body || post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_multi_add_handle(multi, easy);
    {
        std::lock_guard lock(cancel.mutex);
        cancel.multi = multi;
    }
    int running = 1;
    CURLcode code = CURLE_OK;
    bool aborted = false;
    while (running) {
        if (cancel.is_cancelled()) {
            aborted = true;
            break;
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            aborted = true;
            break;
        }
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (!aborted) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    {
        std::lock_guard lock(cancel.mutex);
        cancel.multi = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    for (curl_slist* h = headers; h != nullptr; h = h->next) ::explicit_bzero(h->data, std::strlen(h->data));
    curl_slist_free_all(headers);
    for (auto& h : request.headers) wipe(h);

    if (aborted) return base::fail(Failure{});
    if (code == CURLE_OK) {
        x.response.body_read = true;
        return std::move(x.response);
    }
    if (x.body_error) return base::fail(Failure{TransportError::failed, std::move(x.body_error)});
    if (x.stopped && x.headers_done) return std::move(x.response);
    if (code == CURLE_OPERATION_TIMEDOUT) return base::fail(Failure{TransportError::timed_out, std::nullopt});
    return base::fail(Failure{});
}

rt::Task<Outcome> exchange(Request request, Settings settings, std::shared_ptr<Client::Pool> pool) {
    auto cancel = std::make_shared<Cancel>();
    auto initiate = [cancel, request = std::move(request), settings, pool = std::move(pool)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->fire(); });
        auto executor = asio::get_associated_executor(handler);
        // Counted until posted back, so a stopping runtime waits for the request instead of going first.
        auto hold = rt::hold_outside_work(executor);
        asio::post(rt::blocking_pool(), [cancel, request = std::move(request), settings, pool = std::move(pool),
                                         handler = std::move(handler), executor, hold = std::move(hold)]() mutable {
            Outcome outcome = run(request, settings, *cancel);
            rt::post_from_outside(
                executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable { handler(std::move(outcome)); });
            hold.release();
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    auto found = headers.find(std::string(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

rt::Task<Outcome> perform(Request request) {
    const Settings settings{request.connect_limit, request.total_limit};
    co_return co_await exchange(std::move(request), settings, nullptr);
}

BodySource text_body(std::string text) {
    auto held = std::make_shared<std::string>(std::move(text));
    auto offset = std::make_shared<std::size_t>(0);
    BodySource source;
    source.size = held->size();
    source.read = [held, offset](std::span<std::byte> into) -> base::Expected<std::size_t, std::string> {
        const std::size_t n = std::min(into.size(), held->size() - *offset);
        std::memcpy(into.data(), held->data() + *offset, n);
        *offset += n;
        return n;
    };
    return source;
}

std::optional<Client> Client::create(ClientOptions options) {
    if (options.ca_file && (options.ca_file->empty() || options.ca_file->front() != '/')) return std::nullopt;
    curl_ready();
    auto pool = std::make_shared<Pool>();
    pool->options = std::move(options);
    pool->share = curl_share_init();
    if (pool->share == nullptr) return std::nullopt;
    bool set = curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, lock_shared) == CURLSHE_OK &&
               curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, unlock_shared) == CURLSHE_OK &&
               curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK;
    for (const auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        set = set && curl_share_setopt(pool->share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
    if (!set) return std::nullopt;
    return Client(std::move(pool));
}

const ClientOptions& Client::options() const { return pool_->options; }

rt::Task<Outcome> Client::perform(Request request) const {
    const Settings settings{pool_->options.connect_limit, pool_->options.total_limit, pool_->options.keepalive,
                            &pool_->options.ca_file, pool_->share};
    co_return co_await exchange(std::move(request), settings, pool_);
}

rt::Task<Outcome> Client::perform(Request request, std::chrono::milliseconds total_limit) const {
    Settings settings{pool_->options.connect_limit, pool_->options.total_limit, pool_->options.keepalive,
                      &pool_->options.ca_file, pool_->share};
    if (total_limit.count() > 0 && (settings.total_limit.count() == 0 || total_limit < settings.total_limit))
        settings.total_limit = total_limit;
    co_return co_await exchange(std::move(request), settings, pool_);
}

}  // namespace http_client
