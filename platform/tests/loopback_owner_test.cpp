// The loopback-owner check: /proc/net/tcp lines read, and a real listener of this process told
// apart from one of another process.
#include "platform/loopback_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::loopback::listening_inodes;

TEST(LoopbackOwner, reads_the_listeners_of_one_loopback_port) {
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
        "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 5151 1 0\n"
        "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 6161 1 0\n"
        "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7171 1 0\n";
    EXPECT_EQ(listening_inodes(text, 8080), (std::vector<std::uint64_t>{4242}));
    EXPECT_EQ(listening_inodes(text, 8081), (std::vector<std::uint64_t>{7171}));
    EXPECT_TRUE(listening_inodes(text, 9).empty());
    EXPECT_TRUE(listening_inodes("garbage\n", 8080).empty());
}

TEST(LoopbackOwner, a_listener_belongs_to_the_process_that_holds_it) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const auto port = ntohs(address.sin_port);
    EXPECT_TRUE(platform::loopback::listener_owned_by(::getpid(), port));

    const pid_t other = ::fork();
    if (other == 0) {
        ::close(fd);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(other, 0);
    // The child closed its copy at once; give it the moment it needs.
    bool child_owns = true;
    for (int i = 0; i < 50 && child_owns; ++i) {
        child_owns = platform::loopback::listener_owned_by(other, port);
        if (child_owns) ::usleep(10'000);
    }
    EXPECT_FALSE(child_owns);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::close(fd);
    EXPECT_FALSE(platform::loopback::listener_owned_by(::getpid(), port));
}

}  // namespace
