#include "shell/url.h"

#include <gtest/gtest.h>

namespace shell::url {
namespace {

TEST(Url, splits_an_address_into_its_parts) {
    const auto url = parse("SORVANE://user:pw@LocalHost:8080/a/b%20c?x=1&y#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "sorvane");
    EXPECT_EQ(url->username, "user");
    EXPECT_TRUE(url->has_password);
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->port, "8080");
    EXPECT_EQ(url->path, "/a/b%20c");
    EXPECT_EQ(url->query, "x=1&y");
    EXPECT_EQ(url->fragment, "frag");
}

TEST(Url, refuses_what_is_not_an_absolute_address) {
    for (const char* text : {"", "null", "/index.html", "://x", "1x://y", "sorvane://local host/", "sorvane://localhost:8a/",
                             "sorvane://localhost/\x7f", "sorvane://[::1/"}) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

TEST(TrustedOrigin, is_our_scheme_on_the_local_host_with_nothing_else_in_the_authority) {
    struct Case {
        const char* address;
        bool trusted;
    };
    const Case cases[] = {
        {"sorvane://localhost", true},
        {"sorvane://localhost/", true},
        {"sorvane://LOCALHOST/index.html?x#y", true},
        {"Sorvane://localhost/api/v1/health", true},
        {"sorvane://localhost:/", true},
        {"sorvane://localhost:1/", false},
        {"sorvane://localhost:0/", false},
        {"sorvane://user@localhost/", false},
        {"sorvane://:pw@localhost/", false},
        {"sorvane://evil.example/", false},
        {"sorvane://localhost.evil/", false},
        {"sorvane:localhost/", false},
        {"https://localhost/", false},
        {"http://localhost/", false},
        {"file:///index.html", false},
        {"null", false},
        {"", false},
        {"https://evil.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trusted_origin(std::string_view(c.address)), c.trusted) << c.address;
}

TEST(TrustedPage, ties_each_window_to_its_own_page) {
    struct Case {
        const char* label;
        const char* address;
        bool trusted;
    };
    const Case cases[] = {
        {"main", "sorvane://localhost", true},
        {"main", "sorvane://localhost/", true},
        {"main", "sorvane://localhost/index.html?tab=home", true},
        {"main", "sorvane://localhost/desktop-tray.html", false},
        {"main", "sorvane://localhost/index.htm", false},
        {"overlay", "sorvane://localhost/desktop-overlay.html?preview", true},
        {"overlay", "sorvane://localhost/index.html", false},
        {"tray-menu", "sorvane://localhost/desktop-tray.html", true},
        {"tray-menu", "sorvane://localhost/desktop-overlay.html", false},
        {"tray-menu", "https://localhost/desktop-tray.html", false},
        {"settings", "sorvane://localhost/index.html", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_trusted_page(c.label, c.address), c.trusted) << c.label << " " << c.address;
}

TEST(AddressPath, is_the_path_as_received) {
    std::string_view query;
    EXPECT_EQ(path_of_address("sorvane://localhost/api/v1/x%2Fy?a=%20b#f", &query), "/api/v1/x%2Fy");
    EXPECT_EQ(query, "a=%20b");
    EXPECT_EQ(path_of_address("sorvane://localhost", &query), "");
    EXPECT_EQ(path_of_address("sorvane://localhost?x", &query), "");
    EXPECT_EQ(query, "x");
    EXPECT_EQ(page_address("/index.html"), "sorvane://localhost/index.html");
}

}  // namespace
}  // namespace shell::url
