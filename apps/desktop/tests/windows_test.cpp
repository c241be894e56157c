#include "shell/windows.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using Document = platform::shell::Navigation::Document;

TEST(NavigationGuards, keep_every_window_on_the_pages_origin_and_its_top_document_on_its_page) {
    struct Case {
        bool (*guard)(const platform::shell::Navigation&);
        const char* name;
        const char* url;
        Document document;
        bool allowed;
    };
    const Case cases[] = {
        {main_page_navigation_guard, "main", "sorvane://localhost/index.html", Document::top, true},
        {main_page_navigation_guard, "main", "sorvane://localhost/", Document::top, true},
        {main_page_navigation_guard, "main", "sorvane://localhost/index.html?tab=home", Document::top, true},
        {main_page_navigation_guard, "main", "sorvane://localhost/desktop-tray.html", Document::top, false},
        {main_page_navigation_guard, "main", "sorvane://localhost/desktop-tray.html", Document::unknown, true},
        {main_page_navigation_guard, "main", "sorvane://localhost/desktop-overlay.html?preview", Document::frame, true},
        {main_page_navigation_guard, "main", "https://evil.example/", Document::unknown, false},
        {main_page_navigation_guard, "main", "https://evil.example/", Document::frame, false},
        {main_page_navigation_guard, "main", "about:blank", Document::unknown, false},
        {main_page_navigation_guard, "main", "sorvane://localhost:1/index.html", Document::unknown, false},
        {overlay_page_navigation_guard, "overlay", "sorvane://localhost/desktop-overlay.html", Document::top, true},
        {overlay_page_navigation_guard, "overlay", "sorvane://localhost/index.html", Document::top, false},
        {tray_page_navigation_guard, "tray-menu", "sorvane://localhost/desktop-tray.html", Document::top, true},
        {tray_page_navigation_guard, "tray-menu", "sorvane://localhost/desktop-overlay.html", Document::top, false},
        {tray_page_navigation_guard, "tray-menu", "data:text/html,x", Document::unknown, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.guard({c.url, c.document}), c.allowed) << c.name << " " << c.url << " " << int(c.document);
}

}  // namespace
}  // namespace shell
