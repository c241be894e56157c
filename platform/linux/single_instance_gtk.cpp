#include "platform/single_instance.h"

#include <glib-unix.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace platform::single_instance {
namespace {

std::error_code os_error() { return {errno, std::generic_category()}; }

class SocketListener final : public Listener {
public:
    SocketListener(int lock_fd, int socket_fd, std::filesystem::path socket_path, MainLoop& loop,
                   std::function<void()> on_knock)
        : lock_fd_(lock_fd), socket_fd_(socket_fd), socket_path_(std::move(socket_path)), loop_(loop),
          on_knock_(std::move(on_knock)) {
        source_ = g_unix_fd_add(socket_fd_, G_IO_IN, &SocketListener::on_ready, this);
    }
    ~SocketListener() override {
        if (source_) g_source_remove(source_);
        ::close(socket_fd_);
        ::unlink(socket_path_.c_str());
        ::close(lock_fd_);
    }

private:
    static gboolean on_ready(gint fd, GIOCondition, gpointer data) {
        auto* self = static_cast<SocketListener*>(data);
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer >= 0) {
            ::close(peer);
            if (self->on_knock_) self->loop_.post(self->on_knock_);
        }
        return G_SOURCE_CONTINUE;
    }

    int lock_fd_;
    int socket_fd_;
    std::filesystem::path socket_path_;
    MainLoop& loop_;
    std::function<void()> on_knock_;
    guint source_ = 0;
};

base::IoResult<int> unix_socket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(os_error());
    return fd;
}

bool fill_address(sockaddr_un& address, const std::filesystem::path& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return true;
}

}  // namespace

base::IoResult<Claim> claim(std::string_view name, MainLoop& loop, std::function<void()> on_knock) {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir || runtime_dir[0] != '/') return base::fail(std::make_error_code(std::errc::no_such_file_or_directory));
    const std::filesystem::path dir(runtime_dir);
    const auto lock_path = dir / (std::string(name) + ".lock");
    const auto socket_path = dir / (std::string(name) + ".socket");
    sockaddr_un address{};
    if (!fill_address(address, socket_path)) return base::fail(std::make_error_code(std::errc::filename_too_long));

    // The lock decides who is first; the socket is only how a later start knocks.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return base::fail(os_error());
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int held = errno;
        ::close(lock_fd);
        if (held != EWOULDBLOCK) return base::fail(std::error_code(held, std::generic_category()));
        auto fd = unix_socket();
        if (!fd) return base::fail(fd.error());
        // The first one may still be setting its socket up; a failed knock is not retried, the
        // later start ends either way.
        (void)::connect(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(*fd);
        return Claim{};
    }
    ::unlink(socket_path.c_str());
    auto fd = unix_socket();
    if (!fd) {
        ::close(lock_fd);
        return base::fail(fd.error());
    }
    if (::bind(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(*fd, 8) != 0) {
        const auto error = os_error();
        ::close(*fd);
        ::close(lock_fd);
        return base::fail(error);
    }
    ::chmod(socket_path.c_str(), 0600);
    Claim claim;
    claim.listener = std::make_unique<SocketListener>(lock_fd, *fd, socket_path, loop, std::move(on_knock));
    return claim;
}

}  // namespace platform::single_instance
