#pragma once
// A speech worker on 127.0.0.1 that answers every health probe as warm and every inference with
// "word", counting the inferences: the cache tests count what reaches the worker. With
// `hold_previews` a preview inference waits until the test lets it go (then "word") or a finalize
// notice ends it (then 503, as the real worker answers an ended preview).
#include "loopback_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace local_stt::testing {

class CountingWorker {
public:
    CountingWorker() {
        const auto listener = listen_on_loopback(16);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                answers_.emplace_back([this, fd] { answer(fd); });
            }
        });
    }
    ~CountingWorker() {
        hold_previews = false;
        release_previews();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        // Answers read the worker's members: they end before it goes.
        for (auto& answer : answers_) answer.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/inference"; }
    int inferences() const { return inferences_; }
    int finalizes() const {
        std::lock_guard lock(mutex_);
        return finalizes_;
    }
    std::atomic<int> delay_ms{0};
    std::atomic<bool> hold_previews{false};

    // Previews received so far (held or not).
    int previews() const {
        std::lock_guard lock(mutex_);
        return previews_;
    }
    // Lets every held preview answer "word".
    void release_previews() {
        std::lock_guard lock(mutex_);
        ++releases_;
        changed_.notify_all();
    }

private:
    void answer(int fd) {
        const std::string request = read_request(fd);
        std::string body = R"({"status":"ok","tamble_protocol":1,"warm":true})";
        std::string status = "200 OK";
        if (request.rfind("POST /inference", 0) == 0) {
            ++inferences_;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            body = R"({"text":"word"})";
            const auto field = request.find("name=\"tamble_preview\"");
            if (field != std::string::npos && request.find("\r\n\r\ntrue", field) == request.find("\r\n\r\n", field)) {
                std::unique_lock lock(mutex_);
                ++previews_;
                const int releases = releases_, finalizes = finalizes_;
                changed_.notify_all();
                if (hold_previews.load()) {
                    changed_.wait(lock, [&] { return releases_ != releases || finalizes_ != finalizes; });
                    if (finalizes_ != finalizes) {
                        status = "503 Service Unavailable";
                        body = R"({"error":"preview ended by finalize"})";
                    }
                }
            }
        } else if (request.rfind("POST /tamble/finalize", 0) == 0) {
            std::lock_guard lock(mutex_);
            ++finalizes_;
            changed_.notify_all();
            body = "{}";
        } else if (request.rfind("POST", 0) == 0) {
            body = "{}";
        }
        const std::string raw = "HTTP/1.1 " + status + "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                                "\r\nconnection: close\r\n\r\n" + body;
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> inferences_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int finalizes_ = 0;  // the counts under mutex_
    int previews_ = 0;
    int releases_ = 0;
    std::thread thread_;
    std::vector<std::thread> answers_;  // touched by the accepting thread only, then joined
};

}  // namespace local_stt::testing
