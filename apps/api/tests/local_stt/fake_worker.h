#pragma once
// A scripted HTTP server on 127.0.0.1 for the inference client's tests: each request gets the
// next canned answer (raw bytes), and the requests are kept for inspection.
#include "loopback_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace local_stt::testing {

class FakeWorker {
public:
    FakeWorker() {
        const auto listener = listen_on_loopback(8);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeWorker() {
        stop_ = true;
        release();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    int port() const { return port_; }
    std::string url(std::string_view path = "/inference") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

    // An answer with the status, optional instance header and body.
    void answer(int status, std::string body, std::string instance = "", std::string extra_headers = "") {
        std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
        if (!instance.empty()) raw += "x-tamble-instance: " + instance + "\r\n";
        raw += extra_headers;
        raw += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(raw));
    }
    // Accepts the request and never answers.
    void hang() {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::string());
    }
    // Accepts the request and holds it, unanswered, until release(); then closes the connection.
    void hold() {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::string(held_mark));
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits until `count` requests have arrived; false when `limit` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

private:
    void serve() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string request = read_request(fd);
            std::string raw;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                if (!answers_.empty()) {
                    raw = answers_.front();
                    answers_.pop_front();
                }
            }
            changed_.notify_all();
            if (raw == held_mark) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return released_; });
            } else if (raw.empty()) {
                // Holds the connection open until the client gives up or the server stops.
                for (int i = 0; i < 1000 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                [[maybe_unused]] auto sent = ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    static constexpr std::string_view held_mark = "held";

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    std::deque<std::string> answers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace local_stt::testing
