#include "http_client/client.h"

#include "runtime/runtime.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http_client {

namespace {
class Engine;
}

struct Client::Pool {
    ClientOptions options;
    std::shared_ptr<Engine> engine;

    ~Pool();
};

namespace {

void curl_ready() {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void wipe(std::string& text) {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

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

struct Settings {
    std::chrono::milliseconds connect_limit;
    std::chrono::milliseconds total_limit;
    std::chrono::seconds keepalive{0};
    const std::optional<std::string>* ca_file = nullptr;
    bool fresh_connection = false;  // neither take a kept connection nor keep this one
};

// How an exchange hands its outcome back: to the awaiting task's executor, counted until posted.
class Completion {
public:
    virtual ~Completion() = default;
    virtual void finish(Outcome outcome) = 0;
};

template <class Handler>
class PostedCompletion final : public Completion {
public:
    explicit PostedCompletion(Handler handler)
        : executor_(asio::get_associated_executor(handler)), hold_(rt::hold_outside_work(executor_)),
          handler_(std::move(handler)) {}
    void finish(Outcome outcome) override {
        rt::post_from_outside(executor_, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
            handler(std::move(outcome));
        });
        hold_.release();
    }

private:
    asio::associated_executor_t<Handler> executor_;
    rt::detail::OutsideWorkHold hold_;
    Handler handler_;
};

// One exchange from its hand-over to the engine until its outcome is posted back.
struct Transfer {
    Request request;
    Settings settings;
    Exchange x;
    std::vector<std::unique_ptr<Upload>> uploads;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    CURL* easy = nullptr;
    std::unique_ptr<Completion> completion;
    std::atomic<bool> cancelled{false};
};

// Streamed bodies past this size go in large pieces: fewer reads of the source and fewer, fuller
// writes. A smaller body keeps libcurl's own buffer (a large one costs a fresh mapping each time).
constexpr std::uint64_t large_upload_bytes = 64 * 1024;

// Sets up `t.easy` (fresh or reset) for its request; false when libcurl refuses the body.
bool prepare(Transfer& t, CURLSH* share) {
    CURL* easy = t.easy;
    const Request& request = t.request;
    const Settings& settings = t.settings;
    t.x.request = &t.request;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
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
    if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    if (settings.fresh_connection) {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    } else {
        // A kept connection is never dropped for having been idle.
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 0x7FFF'FFFFL);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t.x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t.x);
    for (const auto& h : request.headers) t.headers = curl_slist_append(t.headers, h.c_str());
    t.headers = curl_slist_append(t.headers, "Expect:");  // the body goes at once, no 100-continue round trip
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);

    const bool post = request.method == "POST";
    if (!post && request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    const auto upload_of = [&](BodySource& source) {
        t.uploads.push_back(std::make_unique<Upload>(Upload{&source, 0, &t.x.body_error}));
        return t.uploads.back().get();
    };
    std::uint64_t streamed = request.body ? request.body->size : 0;
    if (request.form)
        for (const auto& f : *request.form)
            if (f.stream) streamed += f.stream->size;
    if (streamed > large_upload_bytes) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_bytes);
    if (request.form) {
        t.mime = curl_mime_init(easy);
        if (t.mime == nullptr) return false;
        for (auto& f : *t.request.form) {
            curl_mimepart* part = curl_mime_addpart(t.mime);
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
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, t.mime);
    } else if (t.request.body) {
        Upload* upload = upload_of(*t.request.body);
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
    return true;
}

// The outcome of a transfer libcurl finished with `code`.
Outcome outcome_of(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
        t.x.response.body_read = true;
        return std::move(t.x.response);
    }
    Failure failure;
    if (t.x.body_error) {
        failure.body_error = std::move(t.x.body_error);
        return base::fail(std::move(failure));
    }
    if (t.x.stopped && t.x.headers_done) return std::move(t.x.response);
    if (code == CURLE_OPERATION_TIMEDOUT) failure.kind = TransportError::timed_out;
    if (t.x.headers_done) failure.received = std::move(t.x.response);
    return base::fail(std::move(failure));
}

// One thread and one multi handle that run every exchange of a client side by side: connections
// stay in the multi handle's cache, easy handles are reset and used again, and an exchange costs
// one hand-over each way. With `keep_sessions`, DNS answers and TLS sessions are kept for the
// exchanges too. Only the engine's thread touches the handles. The thread holds the engine;
// stop() ends it.
class Engine {
public:
    static std::shared_ptr<Engine> start(bool keep_sessions) {
        curl_ready();
        auto engine = std::shared_ptr<Engine>(new Engine());
        engine->multi_ = curl_multi_init();
        if (engine->multi_ == nullptr) return nullptr;
        if (keep_sessions) {
            engine->share_ = curl_share_init();
            if (engine->share_ == nullptr) return nullptr;
            for (const auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
                if (curl_share_setopt(engine->share_, CURLSHOPT_SHARE, data) != CURLSHE_OK) return nullptr;
        }
        try {
            std::thread([engine] { engine->loop(); }).detach();
        } catch (...) {
            return nullptr;
        }
        return engine;
    }

    ~Engine() {
        for (CURL* easy : spare_) curl_easy_cleanup(easy);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        if (share_ != nullptr) curl_share_cleanup(share_);
    }

    void submit(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi_);
    }
    void wake() { curl_multi_wakeup(multi_); }
    // Exchanges still running end as failures; the thread then ends and lets the engine go.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
    }

private:
    Engine() = default;

    void loop() {
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> fresh;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                fresh.swap(incoming_);
                stopping = stopping_;
            }
            for (auto& t : fresh) begin(std::move(t));
            if (stopping) {
                while (!running_.empty()) end(running_.begin(), base::fail(Failure{}));
                return;
            }
            for (auto it = running_.begin(); it != running_.end();)
                it = (*it)->cancelled.load() ? end(it, base::fail(Failure{})) : std::next(it);
            int active = 0;
            if (curl_multi_perform(multi_, &active) != CURLM_OK)
                while (!running_.empty()) end(running_.begin(), base::fail(Failure{}));
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                const CURLcode code = msg->data.result;
                Transfer* done = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &done);
                auto it = std::ranges::find_if(running_, [done](const auto& t) { return t.get() == done; });
                if (it != running_.end()) end(it, outcome_of(**it, code));
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void begin(std::shared_ptr<Transfer> t) {
        if (!spare_.empty()) {
            t->easy = spare_.back();
            spare_.pop_back();
        } else {
            t->easy = curl_easy_init();
        }
        if (t->easy == nullptr || !prepare(*t, share_) || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            release(*t);
            t->completion->finish(base::fail(Failure{}));
            return;
        }
        running_.push_back(std::move(t));
    }

    std::vector<std::shared_ptr<Transfer>>::iterator end(std::vector<std::shared_ptr<Transfer>>::iterator it,
                                                          Outcome outcome) {
        std::shared_ptr<Transfer> t = std::move(*it);
        it = running_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        release(*t);
        t->completion->finish(std::move(outcome));
        return it;
    }

    // Gives the easy handle back for the next exchange and wipes what carried header values.
    void release(Transfer& t) {
        if (t.easy != nullptr) {
            curl_easy_reset(t.easy);
            spare_.push_back(t.easy);
            t.easy = nullptr;
        }
        if (t.mime) curl_mime_free(t.mime);
        t.mime = nullptr;
        for (curl_slist* h = t.headers; h != nullptr; h = h->next) ::explicit_bzero(h->data, std::strlen(h->data));
        curl_slist_free_all(t.headers);
        t.headers = nullptr;
        for (auto& h : t.request.headers) wipe(h);
    }

    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    bool stopping_ = false;
    // Touched by the engine's thread only.
    std::vector<std::shared_ptr<Transfer>> running_;
    std::vector<CURL*> spare_;
};

// The engine of the one-off exchanges: every one on a connection of its own. Never stopped.
const std::shared_ptr<Engine>& one_off_engine() {
    static const auto* engine = new std::shared_ptr<Engine>(Engine::start(false));
    return *engine;
}

// `owner` (the client's pool) stays while the exchange runs.
rt::Task<Outcome> exchange(Request request, Settings settings, std::shared_ptr<Engine> engine,
                           [[maybe_unused]] std::shared_ptr<const void> owner = nullptr) {
    if (!engine) co_return base::fail(Failure{});
    auto transfer = std::make_shared<Transfer>();
    transfer->request = std::move(request);
    transfer->settings = settings;
    auto initiate = [transfer, engine = std::move(engine)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<Transfer>(transfer), engine](asio::cancellation_type) {
                if (auto t = weak.lock()) {
                    t->cancelled.store(true);
                    engine->wake();
                }
            });
        transfer->completion = std::make_unique<PostedCompletion<decltype(handler)>>(std::move(handler));
        engine->submit(std::move(transfer));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace

Client::Pool::~Pool() {
    if (engine) engine->stop();
}

std::optional<std::string> Response::header(std::string_view name) const {
    auto found = headers.find(std::string(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

rt::Task<Outcome> perform(Request request) {
    Settings settings{request.connect_limit, request.total_limit};
    settings.fresh_connection = true;
    co_return co_await exchange(std::move(request), settings, one_off_engine());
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
    auto pool = std::make_shared<Pool>();
    pool->options = std::move(options);
    pool->engine = Engine::start(true);
    if (!pool->engine) return std::nullopt;
    return Client(std::move(pool));
}

const ClientOptions& Client::options() const { return pool_->options; }

rt::Task<Outcome> Client::perform(Request request) const {
    const Settings settings{pool_->options.connect_limit, pool_->options.total_limit, pool_->options.keepalive,
                            &pool_->options.ca_file};
    co_return co_await exchange(std::move(request), settings, pool_->engine, pool_);
}

rt::Task<Outcome> Client::perform(Request request, std::chrono::milliseconds total_limit) const {
    Settings settings{pool_->options.connect_limit, pool_->options.total_limit, pool_->options.keepalive,
                      &pool_->options.ca_file};
    if (total_limit.count() > 0 && (settings.total_limit.count() == 0 || total_limit < settings.total_limit))
        settings.total_limit = total_limit;
    co_return co_await exchange(std::move(request), settings, pool_->engine, pool_);
}

}  // namespace http_client
