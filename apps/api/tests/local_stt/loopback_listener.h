#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, and the reading of one request,
// for the test servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace local_stt::testing {

struct LoopbackListener {
    int fd = -1;
    int port = 0;
};

// Aborts when the socket cannot be made: a test server without one has nothing to test.
inline LoopbackListener listen_on_loopback(int backlog) {
    LoopbackListener listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener.fd, backlog) != 0)
        std::abort();
    socklen_t n = sizeof a;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &n);
    listener.port = ntohs(a.sin_port);
    return listener;
}

// One HTTP request: its head, then as many body bytes as its Content-Length names; less when the
// client closes first.
inline std::string read_request(int fd) {
    std::string request;
    char buffer[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || request.size() < need) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
            std::size_t length = 0;
            if (auto cl = request.find("Content-Length: "); cl != std::string::npos && cl < end)
                length = std::stoul(request.substr(cl + 16));
            need = end + 4 + length;
        }
    }
    return request;
}

}  // namespace local_stt::testing
