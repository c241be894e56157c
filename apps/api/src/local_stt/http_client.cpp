#include "local_stt/http_client.h"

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
#include <memory>
#include <mutex>

namespace local_stt::http {
namespace {

using Outcome = base::Expected<Response, TransportError>;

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

struct Exchange {
    const Request* request = nullptr;
    Response response;
    bool stopped = false;  // we ended the transfer on purpose
    bool headers_done = false;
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
        if (auto cl = x.response.headers.find("content-length"); cl != x.response.headers.end()) {
            std::uint64_t declared = 0;
            auto [p, ec] = std::from_chars(cl->second.data(), cl->second.data() + cl->second.size(), declared);
            if (ec == std::errc() && declared > r.body_limit) {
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
        x.response.headers[lower(line.substr(0, colon))] = std::string(value);
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (x.response.body.size() + n > x.request->body_limit) {
        x.response.body_too_large = true;
        x.stopped = true;
        return 0;
    }
    x.response.body.append(data, n);
    return n;
}

Outcome run(const Request& request, Cancel& cancel) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        return base::fail(TransportError::failed);
    }
    Exchange x;
    x.request = &request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
    if (request.total_limit.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    headers = curl_slist_append(headers, "Expect:");  // the body goes at once, no 100-continue round trip
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_mime* mime = nullptr;
    if (request.form) {
        mime = curl_mime_init(easy);
        for (const auto& f : *request.form) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, f.name.c_str());
            curl_mime_data(part, f.value.data(), f.value.size());
            if (!f.file_name.empty()) {
                curl_mime_filename(part, f.file_name.c_str());
                curl_mime_type(part, f.content_type.c_str());
            }
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    } else if (request.empty_body) {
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
    curl_slist_free_all(headers);

    if (aborted) return base::fail(TransportError::failed);
    if (code == CURLE_OK) {
        x.response.body_read = true;
        return std::move(x.response);
    }
    if (x.stopped && x.headers_done) return std::move(x.response);
    if (code == CURLE_OPERATION_TIMEDOUT) return base::fail(TransportError::timed_out);
    return base::fail(TransportError::failed);
}

}  // namespace

rt::Task<Outcome> perform(Request request) {
    auto cancel = std::make_shared<Cancel>();
    auto initiate = [cancel, request = std::move(request)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->fire(); });
        auto executor = asio::get_associated_executor(handler);
        // Counted until posted back, so a stopping runtime waits for the request instead of going first.
        auto hold = rt::hold_outside_work(executor);
        asio::post(rt::blocking_pool(), [cancel, request = std::move(request), handler = std::move(handler), executor,
                                         hold = std::move(hold)]() mutable {
            Outcome outcome = run(request, *cancel);
            rt::post_from_outside(
                executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable { handler(std::move(outcome)); });
            hold.release();
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace local_stt::http
