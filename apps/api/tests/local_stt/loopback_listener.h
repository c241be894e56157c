#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for the test servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

}  // namespace local_stt::testing
