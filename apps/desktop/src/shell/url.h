#pragma once
// Addresses of the pages' origin: a small parser for absolute URLs and the trust test that the
// command guard, the request hook and the navigation guards share.
#include <optional>
#include <string>
#include <string_view>

namespace shell::url {

struct Url {
    std::string scheme;  // lower case
    bool has_authority = false;
    std::string username;
    std::string password;
    bool has_password = false;
    std::string host;                 // lower case
    std::optional<std::string> port;  // digits as written; absent when empty or left out
    std::string path;                 // as received, percent-escapes kept
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// An absolute URL: a scheme, ":" and the rest. Nothing when it does not have that shape or its
// authority is malformed (a port that is not digits, white space or control characters).
std::optional<Url> parse(std::string_view text);

// The pages' own origin: our scheme with the local host name, no user name, no password, no port.
// Path, query and fragment are not looked at.
bool is_trusted_origin(const Url& url);
bool is_trusted_origin(std::string_view text);

// The trusted page of a window: "main" shows "", "/" or "/index.html", "overlay"
// "/desktop-overlay.html", "tray-menu" "/desktop-tray.html". Other labels have none.
bool is_trusted_page(std::string_view window_label, std::string_view address);

// A file the page hands over to be saved: a data: address, or a blob: address of the pages' own
// origin ("blob:sorvane://localhost/…"). Every other address is a navigation.
bool is_page_download(std::string_view address);

// The path of an absolute address as received (percent-escapes kept), before its query and
// fragment; the query, without "?", goes to `query` when asked for.
std::string_view path_of_address(std::string_view address, std::string_view* query = nullptr);

// The address of a page file on the pages' origin ("/index.html" → "sorvane://localhost/index.html").
std::string page_address(std::string_view path);

}  // namespace shell::url
