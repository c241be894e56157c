#include "shell/app_context.h"
#include "shell/embedded_pages.h"
#include "shell/windows.h"

#include "pages_support.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        test_pages.add("/assets/index-Ab_3-x9Q.js", "console.log('main');");
        test_pages.add("/desktop-overlay.html", "<html>overlay</html>");
        test_pages.add("/desktop-tray.html", "<html>tray</html>");
        test_pages.add("/docs/index.html", "<html>docs</html>");
        test_pages.add("/index.html", "<html>main</html>");
        test_pages.add("/media/clip.mp4", std::string("\0\0\0\x18" "ftypmp42", 12));
        test_pages.add("/tamble-icon.png", "\x89PNG\r\n\x1a\nrest");
    }
    std::string served(std::string_view request_path) {
        const auto* file = pages::lookup(table, request_path);
        return file ? std::string(file->path) : "<none>";
    }
    testing::TestPages test_pages;
    pages::Table table;
};

TEST_F(Pages, falls_back_from_the_path_to_html_to_index_to_the_main_page) {
    table = test_pages.table();
    struct Case {
        std::string_view request;
        std::string_view file;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/desktop-tray", "/desktop-tray.html"},
        {"/desktop-tray/", "/desktop-tray.html"},
        {"/desktop-overlay.html", "/desktop-overlay.html"},
        {"/docs", "/docs/index.html"},
        {"/assets/missing-12345678.js", "/index.html"},
        {"/assets/index-Ab_3-x9Q.js", "/assets/index-Ab_3-x9Q.js"},
        {"/assets/index%2DAb_3-x9Q.js", "/assets/index-Ab_3-x9Q.js"},
        {"/../index.html", "/index.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(served(c.request), c.file) << c.request;
}

TEST_F(Pages, unpacks_an_entry_to_its_built_bytes) {
    table = test_pages.table();
    const auto* file = pages::lookup(table, "/tamble-icon.png");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(*pages::decompress(*file), "\x89PNG\r\n\x1a\nrest");
    pages::EmbeddedFile broken{"/x", "not brotli", 5};
    EXPECT_FALSE(pages::decompress(broken));
}

TEST(ContentType, comes_from_the_signature_before_the_extension) {
    EXPECT_EQ(pages::content_type("/a.html", "<html>"), "text/html");
    EXPECT_EQ(pages::content_type("/a.js", ""), "text/javascript");
    EXPECT_EQ(pages::content_type("/a.css", ""), "text/css");
    EXPECT_EQ(pages::content_type("/a.bin", "\x89PNG\r\n\x1a\n"), "image/png");
    EXPECT_EQ(pages::content_type("/a.png", "plain"), "image/png");
    EXPECT_EQ(pages::content_type("/a", "RIFF\0\0\0\0WEBPVP8"), "application/octet-stream");
    EXPECT_EQ(pages::content_type("/a", std::string_view("RIFF\0\0\0\0WEBPVP8", 15)), "image/webp");
    EXPECT_EQ(pages::content_type("/a", std::string_view("\0\0\0\x18" "ftypmp42", 12)), "video/mp4");
    EXPECT_EQ(pages::content_type("/f", "wOFFxxxx"), "font/woff");
    EXPECT_EQ(pages::content_type("/f", "wOF2xxxx"), "font/woff2");
    EXPECT_EQ(pages::content_type("/f.woff2", ""), "font/woff2");
}

TEST_F(Pages, serves_pages_with_the_policy_and_other_files_without_it) {
    test_pages.hashes_ = {"'sha256-abc='"};
    table = test_pages.table();
    const AppContext context = make_app_context(table);
    const auto page = page_answer(context, "sorvane://localhost/desktop-overlay.html?preview");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(std::get<std::string>(page.body), "<html>overlay</html>");
    ASSERT_EQ(page.headers.size(), 2u);
    EXPECT_EQ(page.headers[0].value, "text/html");
    EXPECT_EQ(page.headers[1].name, "Content-Security-Policy");
    EXPECT_NE(page.headers[1].value.find("script-src 'self' 'sha256-abc='"), std::string::npos);

    const auto script = page_answer(context, "sorvane://localhost/assets/index-Ab_3-x9Q.js");
    ASSERT_EQ(script.headers.size(), 1u);
    EXPECT_EQ(script.headers[0].value, "text/javascript");

    // A script that is not in the table is the main page, with the policy.
    const auto missing = page_answer(context, "sorvane://localhost/assets/gone.js");
    EXPECT_EQ(std::get<std::string>(missing.body), "<html>main</html>");
    EXPECT_EQ(missing.headers.size(), 2u);
}

TEST(SecurityPolicy, has_the_eleven_directives_in_order_with_the_script_hashes) {
    const std::string_view hashes[] = {"'sha256-one='", "'sha256-two='"};
    EXPECT_EQ(content_security_policy(hashes),
              "default-src 'self'; script-src 'self' 'sha256-one=' 'sha256-two='; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; font-src 'self'; media-src 'self' blob:; connect-src 'self'; object-src 'none'; "
              "frame-src 'self'; base-uri 'none'; form-action 'none'");
}

TEST(BuiltInPages, hold_the_three_pages_and_a_hash_for_every_script) {
    const auto& table = pages::built_in();
    for (const char* page : {"/index.html", "/desktop-overlay.html", "/desktop-tray.html"}) {
        const auto* file = pages::lookup(table, page);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->path, page);
        EXPECT_TRUE(pages::decompress(*file));
    }
    std::size_t scripts = 0;
    for (const auto& file : table.files)
        if (file.path.ends_with(".js")) ++scripts;
    EXPECT_EQ(table.script_hashes.size(), scripts);
    EXPECT_GT(scripts, 0u);
}

TEST(Capability, grants_three_builtin_commands_to_the_three_windows_on_local_pages_only) {
    EXPECT_TRUE(builtin_allowed("event", "listen", "overlay", PageContext::local));
    EXPECT_TRUE(builtin_allowed("event", "unlisten", "tray-menu", PageContext::local));
    EXPECT_TRUE(builtin_allowed("window", "start_dragging", "main", PageContext::local));
    EXPECT_FALSE(builtin_allowed("event", "emit", "main", PageContext::local));
    for (const char* command : {"hide", "close", "set_position", "set_always_on_top"})
        EXPECT_FALSE(builtin_allowed("window", command, "tray-menu", PageContext::local)) << command;
    EXPECT_FALSE(builtin_allowed("dialog", "message", "main", PageContext::local));
    EXPECT_FALSE(builtin_allowed("global-shortcut", "register", "main", PageContext::local));
    EXPECT_FALSE(builtin_allowed("updater", "check", "main", PageContext::local));
    EXPECT_FALSE(builtin_allowed("event", "listen", "settings", PageContext::local));
    EXPECT_FALSE(builtin_allowed("event", "listen", "main", PageContext::remote));
}

}  // namespace
}  // namespace shell
