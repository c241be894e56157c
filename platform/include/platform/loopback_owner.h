#pragma once
// Whether the TCP listener on 127.0.0.1:PORT is a socket of a given process: the check that a
// worker we started (and not another program that took the port first) is the one we talk to.
// Read from /proc/net/tcp (listening sockets and their inodes) and /proc/PID/fd (the process's
// open sockets). Blocking: it reads /proc.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace platform::loopback {

// The inodes of the sockets that listen on 127.0.0.1:`port` in a /proc/net/tcp text.
std::vector<std::uint64_t> listening_inodes(std::string_view proc_net_tcp, std::uint16_t port);

// True when a socket listening on 127.0.0.1:`port` is open in process `pid`.
bool listener_owned_by(int pid, std::uint16_t port);

// The check as a value, so callers can be given a fake.
using OwnerCheck = std::function<bool(int pid, std::uint16_t port)>;

}  // namespace platform::loopback
