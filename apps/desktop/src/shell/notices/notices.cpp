#include "shell/notices/notices.h"

#include "json_records/records.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "shell/commands.h"
#include "shell/commands_window.h"
#include "shell/notices/legal_links.h"
#include "shell/open_url.h"
#include "shell/packaged_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

namespace shell::notices {
namespace {

constexpr std::string_view index_path = "notices/index.json";

enum class ReadFailure { missing, not_regular, too_large, io };

std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto cut = path.find_first_of("/\\", start);
        parts.push_back(path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) return parts;
        start = cut + 1;
    }
}

// Opens `relative` below `folder` one name at a time, never through a link, without waiting on a
// FIFO or a device, and reads at most `limit` + 1 bytes of a regular file.
base::Expected<std::string, ReadFailure> read_below(const std::filesystem::path& folder, std::string_view relative,
                                                    std::uint64_t limit) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return base::fail(errno == ENOENT ? ReadFailure::missing : ReadFailure::io);
    platform::files::File current(dir);
    const auto parts = split_components(relative);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        const int next = ::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR || error == ELOOP) return base::fail(ReadFailure::missing);
            return base::fail(ReadFailure::io);
        }
        current = platform::files::File(next);
    }
    const std::string leaf(parts.back());
    const int fd = ::openat(current.fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return base::fail(ReadFailure::missing);
        if (error == ELOOP) return base::fail(ReadFailure::not_regular);
        return base::fail(ReadFailure::io);
    }
    platform::files::File file(fd);
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) return base::fail(ReadFailure::io);
    if (!S_ISREG(status.st_mode)) return base::fail(ReadFailure::not_regular);
    if (static_cast<std::uint64_t>(status.st_size) > limit) return base::fail(ReadFailure::too_large);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t got = 0;
    // The file may have grown since fstat: never past limit + 1 bytes.
    const std::size_t cap = static_cast<std::size_t>(limit) + 1;
    while (got < cap) {
        if (bytes.size() < cap && got == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
        const ssize_t n = ::read(file.fd(), bytes.data() + got, std::min(bytes.size(), cap) - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(ReadFailure::io);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return base::fail(ReadFailure::too_large);
    bytes.resize(got);
    return bytes;
}

rt::Task<CommandResult> notices_index(App&, CommandCall, commands::Arguments) {
    auto work = []() -> CommandResult {
        auto folder = executable_folder();
        if (!folder) return base::fail(std::move(folder.error()));
        auto listed = read_index(*folder);
        if (!listed) return base::fail(std::move(listed.error()));
        return notices_json(*listed);
    };
    try {
        co_return co_await rt::blocking(std::move(work));
    } catch (...) {
        co_return base::fail(std::string(index_unreadable_message));
    }
}

rt::Task<CommandResult> notice_text(App&, CommandCall, commands::Arguments args) {
    auto work = [requested = args.get<std::string>("path")]() -> CommandResult {
        auto folder = executable_folder();
        if (!folder) return base::fail(std::move(folder.error()));
        auto text = read_notice(*folder, requested);
        if (!text) return base::fail(std::move(text.error()));
        return nlohmann::json(std::move(*text)).dump();
    };
    try {
        co_return co_await rt::blocking(std::move(work));
    } catch (...) {
        co_return base::fail(std::string(missing_message));
    }
}

rt::Task<CommandResult> notices_folder(App&, CommandCall, commands::Arguments) {
    auto work = []() -> CommandResult {
        auto folder = executable_folder();
        if (!folder) return base::fail(std::move(folder.error()));
        if (auto opened = open_folder_in_file_manager(*folder / "notices"); !opened)
            return base::fail(std::move(opened.error()));
        return std::string("null");
    };
    try {
        co_return co_await rt::blocking(std::move(work));
    } catch (...) {
        co_return base::fail(std::string(folder_not_opened_message));
    }
}

rt::Task<CommandResult> legal_open(App&, CommandCall, commands::Arguments args) {
    const auto address = legal_link(args.get<std::string>("kind"));
    if (!address) co_return base::fail(std::string(unknown_link_message));
    const bool opened = co_await open_url_task(*address);
    if (!opened) co_return base::fail(std::string(page_not_opened_prefix) + *address);
    co_return std::string("null");
}

}  // namespace

bool plain_notice_path(std::string_view path) {
    if (path.size() < 8 || path.substr(0, 8) != "notices/") return false;
    for (const auto part : split_components(path)) {
        if (part.empty() || part == "." || part == "..") return false;
        if (part.find('\0') != std::string_view::npos) return false;
    }
    return true;
}

base::Expected<std::vector<Notice>, std::string> read_index(const std::filesystem::path& program_folder) {
    // The index is small; the notice limit bounds it as well.
    auto bytes = read_below(program_folder, index_path, notice_size_limit);
    if (!bytes) {
        if (bytes.error() == ReadFailure::missing) return std::vector<Notice>{};
        return base::fail(std::string(index_unreadable_message));
    }
    auto index = json_records::read_bytes<Index>(*bytes);
    if (!index || index->version != 1) return base::fail(std::string(index_damaged_message));
    for (const auto& notice : index->notices) {
        if (!plain_notice_path(notice.path) || (notice.kind != "text" && notice.kind != "source"))
            return base::fail(std::string(index_damaged_message));
    }
    return std::move(index->notices);
}

base::Expected<std::string, std::string> read_notice(const std::filesystem::path& program_folder,
                                                     std::string_view requested) {
    auto listed = read_index(program_folder);
    if (!listed) return base::fail(std::move(listed.error()));
    bool found = false;
    for (const auto& notice : *listed) {
        if (notice.path == requested && notice.kind == "text") {
            found = true;
            break;
        }
    }
    if (!found) return base::fail(std::string(not_listed_message));
    auto bytes = read_below(program_folder, requested, notice_size_limit);
    if (!bytes) {
        if (bytes.error() == ReadFailure::too_large) return base::fail(std::string(too_large_message));
        return base::fail(std::string(missing_message));
    }
    return lossy_utf8(*bytes);
}

std::string notices_json(const std::vector<Notice>& notices) {
    std::string out = "[";
    for (std::size_t i = 0; i < notices.size(); ++i) {
        if (i) out += ',';
        json_records::write_compact(notices[i], out);
    }
    out += ']';
    return out;
}

std::optional<std::string> legal_link(std::string_view kind) {
    const std::string base = configured::legal_base;
    if (kind == "terms") return base + "/terms";
    if (kind == "privacy") return base + "/privacy";
    if (kind == "security") return base + "/security";
    if (kind == "support") return std::string("mailto:") + configured::support_mail;
    if (kind == "key-openai") return std::string(configured::key_openai);
    if (kind == "key-gemini") return std::string(configured::key_gemini);
    if (kind == "key-grok") return std::string(configured::key_grok);
    if (kind == "key-openrouter") return std::string(configured::key_openrouter);
    return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) need = 1;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid start of a sequence is one replacement; the byte that broke it
        // begins the next.
        std::size_t taken = 1;
        bool complete = true;
        for (std::size_t k = 0; k < need; ++k) {
            if (i + taken >= bytes.size()) {
                complete = false;
                break;
            }
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            const unsigned char lo = k == 0 ? low : 0x80;
            const unsigned char hi = k == 0 ? high : 0xBF;
            if (next < lo || next > hi) {
                complete = false;
                break;
            }
            ++taken;
        }
        if (complete) out.append(bytes.substr(i, taken));
        else out += replacement;
        i += taken;
    }
    return out;
}

void register_notice_commands(CommandTable& table) {
    commands::add_task(table, "notices_index", notices_index);
    commands::add_task(table, "notice_text", notice_text);
    commands::add_task(table, "notices_folder", notices_folder);
    commands::add_task(table, "legal_open", legal_open);
}

}  // namespace shell::notices
