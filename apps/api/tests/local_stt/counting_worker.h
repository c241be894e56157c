#pragma once
// A speech worker on 127.0.0.1 that answers every health probe as warm and every inference with
// "word", counting the inferences: the cache tests count what reaches the worker.
#include "loopback_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        // Answers read the worker's members: they end before it goes.
        for (auto& answer : answers_) answer.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/inference"; }
    int inferences() const { return inferences_; }
    std::atomic<int> delay_ms{0};

private:
    void answer(int fd) {
        const std::string request = read_request(fd);
        std::string body = R"({"status":"ok","tamble_protocol":1,"warm":true})";
        if (request.rfind("POST /inference", 0) == 0) {
            ++inferences_;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            body = R"({"text":"word"})";
        } else if (request.rfind("POST", 0) == 0) {
            body = "{}";
        }
        const std::string raw = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                                "\r\nconnection: close\r\n\r\n" + body;
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> inferences_{0};
    std::thread thread_;
    std::vector<std::thread> answers_;  // touched by the accepting thread only, then joined
};

}  // namespace local_stt::testing
