#include "common/command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace worker_common {

CommandLine& CommandLine::text(std::string name, std::string& into) {
    options_.push_back({std::move(name), true, [&into](const std::string& value) { into = value; }});
    return *this;
}

CommandLine& CommandLine::number(std::string name, long& into) {
    options_.push_back({std::move(name), true, [&into](const std::string& value) { into = std::atol(value.c_str()); }});
    return *this;
}

CommandLine& CommandLine::unused(std::string name) {
    options_.push_back({std::move(name), true, [](const std::string&) {}});
    return *this;
}

CommandLine& CommandLine::flag(std::string name, bool& into) {
    options_.push_back({std::move(name), false, [&into](const std::string&) { into = true; }});
    return *this;
}

CommandLine& CommandLine::unused_flag(std::string name) {
    options_.push_back({std::move(name), false, [](const std::string&) {}});
    return *this;
}

bool CommandLine::parse(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
        const std::string_view given = argv[i];
        const Option* option = nullptr;
        for (const auto& o : options_)
            if (o.name == given) option = &o;
        if (option == nullptr) return false;
        if (!option->takes_value) {
            option->apply({});
            continue;
        }
        if (i + 1 >= argc) return false;
        option->apply(argv[++i]);
    }
    return true;
}

void log_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    [[maybe_unused]] auto written = ::write(2, out.data(), out.size());
}

int listen_loopback(const std::string& host, long port) {
    if (port < 0 || port > 65535) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 || ntohl(address.sin_addr.s_addr) >> 24 != 127) return -1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

int bound_port(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

}  // namespace worker_common
