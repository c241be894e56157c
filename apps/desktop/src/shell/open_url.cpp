#include "shell/open_url.h"

#include "platform/process.h"
#include "runtime/runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace shell {
std::optional<std::filesystem::path> find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const auto entry = rest.substr(0, colon);
        // Only absolute entries: an empty or relative one would mean the working directory.
        if (!entry.empty() && entry.front() == '/') {
            auto candidate = std::filesystem::path(entry) / program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::vector<std::string> session_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

bool open_url(std::string_view text, std::chrono::milliseconds bound) {
    if (text.empty() || text.front() == '-') return false;
    const auto program = find_on_path("xdg-open");
    if (!program) return false;
    platform::process::Command command;
    command.program = *program;
    command.args = {std::string(text)};
    command.env = session_environment();
    auto child = platform::process::spawn(command);
    if (!child) return false;
    auto ended = child->wait_for(bound);
    if (!ended) return false;
    if (*ended) return (*ended)->success();
    // Still running: it is the program that shows the page. Reaped once it ends; closing the
    // handle now would kill it.
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
    return true;
}

rt::Task<bool> open_url_task(std::string text, std::chrono::milliseconds bound) {
    auto work = [text = std::move(text), bound] { return open_url(text, bound); };
    try {
        co_return co_await rt::blocking(std::move(work));
    } catch (...) {
        co_return false;
    }
}

}  // namespace shell
