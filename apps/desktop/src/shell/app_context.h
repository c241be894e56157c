#pragma once
// The fixed configuration of this build that the webview shell is given: product facts, the pages'
// security policy, the embedded pages and the authority over the shell's built-in commands.
#include "shell/embedded_pages.h"

#include <array>
#include <string>
#include <string_view>

namespace shell {

struct ProductInfo {
    std::string_view name = "Velloran Sorvane";
    std::string_view executable = "velloran-sorvane";
    std::string_view version = "0.41.4";
    std::string_view identifier = "com.velloran.sorvane";
    std::string_view package_name = "kasbon-tamble-desktop";
};

// What a page is on when it calls a built-in command.
enum class PageContext { local, remote };

struct BuiltinGrant {
    std::string_view plugin;
    std::string_view command;
};

// The one capability: listening and unlistening to events and dragging a window, for the three
// windows of the program, on local pages only.
inline constexpr std::array<BuiltinGrant, 3> desktop_capability = {{
    {"event", "listen"},
    {"event", "unlisten"},
    {"window", "start_dragging"},
}};
inline constexpr std::array<std::string_view, 3> capability_windows = {"main", "overlay", "tray-menu"};

// Whether a built-in command may run for that window and page; everything not granted is refused.
bool builtin_allowed(std::string_view plugin, std::string_view command, std::string_view window_label,
                     PageContext page);

struct AppContext {
    ProductInfo product;
    const pages::Table* pages = nullptr;
    std::string content_security_policy;  // with the script hashes of the page table
};

// The policy of every served page: eleven directives, `script-src` extended by the hashes.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

AppContext make_app_context(const pages::Table& pages);

}  // namespace shell
