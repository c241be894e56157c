#pragma once
// A model host on 127.0.0.1 that serves one file and misbehaves on request: it honours Range or
// ignores it, answers 416 past the end, ends the body short or long, or stalls mid-body.
#include "loopback_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace local_stt::testing {

class FakeModelHost {
public:
    enum class Mode { normal, ignore_range, one_short, one_long, stall, redirect_http, redirect_https_loop };

    explicit FakeModelHost(std::string content) : content_(std::move(content)) {
        const auto listener = listen_on_loopback(16);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeModelHost() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        // Answers read the host's members: they end before it goes.
        for (auto& answer : answers_) answer.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }
    void set_mode(Mode mode) { mode_ = mode; }
    void set_stall(std::chrono::milliseconds stall) { stall_ms_ = static_cast<int>(stall.count()); }
    // The Range header of each request so far ("" when there was none).
    std::vector<std::string> ranges() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

private:
    void serve() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            answers_.emplace_back([this, fd] { answer(fd); });
        }
    }

    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    void answer(int fd) {
        const std::string request = read_request(fd);
        std::string range;
        std::size_t offset = 0;
        if (auto at = request.find("Range: bytes="); at != std::string::npos) {
            const auto end = request.find("\r\n", at);
            range = request.substr(at + 7, end - at - 7);
            offset = std::stoul(request.substr(at + 13));
        }
        {
            std::lock_guard lock(mutex_);
            ranges_.push_back(range);
        }
        const Mode mode = mode_;
        if (mode == Mode::redirect_http) {
            send_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port_) +
                             "/other.bin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (mode == Mode::redirect_https_loop) {
            send_all(fd, "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/next.bin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (!range.empty() && mode != Mode::ignore_range && offset >= content_.size()) {
            send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (!range.empty() && mode != Mode::ignore_range) {
            const std::string body = content_.substr(offset);
            send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
        } else if (mode == Mode::one_short || mode == Mode::one_long) {
            // No declared length: the body ends when the connection closes.
            const std::string body = mode == Mode::one_short ? content_.substr(0, content_.size() - 1) : content_ + "x";
            send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
        } else if (mode == Mode::stall) {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) + "\r\nConnection: close\r\n\r\n" +
                             content_.substr(0, 1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_.load()));
        } else {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) + "\r\nConnection: close\r\n\r\n" +
                             content_);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    std::string content_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> answers_;  // touched by the accepting thread only, then joined
    std::atomic<Mode> mode_{Mode::normal};
    std::atomic<int> stall_ms_{1500};
    mutable std::mutex mutex_;
    std::vector<std::string> ranges_;
    std::thread thread_;
};

}  // namespace local_stt::testing
