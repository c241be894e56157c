#include "platform/loopback_owner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace platform::loopback {
namespace {

std::string read_whole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

std::vector<std::uint64_t> listening_inodes(std::string_view text, std::uint16_t port) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."; the local
    // address is the IPv4 address in host byte order as 8 hex digits, ":", the port as 4.
    char wanted[14];
    const auto printed = std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    if (printed != 13) return {};
    std::vector<std::uint64_t> inodes;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ') ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 10 || fields[1] != std::string_view(wanted, 13) || fields[3] != "0A") continue;
        std::uint64_t inode = 0;
        const auto [ptr, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
        if (ec == std::errc() && ptr == fields[9].data() + fields[9].size() && inode != 0) inodes.push_back(inode);
    }
    return inodes;
}

bool listener_owned_by(int pid, std::uint16_t port) {
    if (pid <= 0) return false;
    const auto inodes = listening_inodes(read_whole("/proc/net/tcp"), port);
    if (inodes.empty()) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool owned = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string_view text(target, static_cast<std::size_t>(n));
        if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
        std::uint64_t inode = 0;
        const auto digits = text.substr(8, text.size() - 9);
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
        if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            owned = true;
            break;
        }
    }
    ::closedir(dir);
    return owned;
}

}  // namespace platform::loopback
