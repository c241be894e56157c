#include "shell/windows.h"

#include "app_support.h"
#include "http/message.h"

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

class MainWindowDownloads : public ::testing::Test, protected testing::AppFixture {
protected:
    MainWindowDownloads() {
        RequestHook hook{http::Router::answering([](http::Request) -> rt::Task<http::Response> { co_return http::Response{}; }),
                         nullptr, app.executor};
        (void)fake.create_window(main_window_options(app, root.path(), LaunchFlags{}, std::move(hook)));
        main = fake.window("main");
    }
    platform::testing::FakeWindow* main = nullptr;
};

TEST_F(MainWindowDownloads, only_the_page_s_own_blobs_and_data_are_files_it_hands_over) {
    struct Case {
        const char* url;
        bool download;
    };
    const Case cases[] = {
        {"blob:sorvane://localhost/6f1c2a4e-0d7b-4f59-9b1e-3c2d1a0f9e8d", true},
        {"BLOB:sorvane://LOCALHOST/6f1c2a4e-0d7b-4f59-9b1e-3c2d1a0f9e8d", true},
        {"data:text/plain;charset=utf-8,hello%20world", true},
        {"data:audio/wav;base64,UklGRg==", true},
        {"blob:https://evil.example/6f1c2a4e-0d7b-4f59-9b1e-3c2d1a0f9e8d", false},
        {"blob:sorvane://localhost:8/6f1c2a4e-0d7b-4f59-9b1e-3c2d1a0f9e8d", false},
        {"blob:sorvane://user@localhost/6f1c2a4e-0d7b-4f59-9b1e-3c2d1a0f9e8d", false},
        {"blob:sorvane://localhost/", false},
        {"blob:null/6f1c2a4e-0d7b-4f59-9b1e-3c2d1a0f9e8d", false},
        {"sorvane://localhost/index.html", false},
        {"sorvane://localhost/api/v1/recordings/x/audio", false},
        {"https://evil.example/file.txt", false},
        {"file:///etc/passwd", false},
        {"about:blank", false},
    };
    const platform::shell::DownloadEnd saved{platform::shell::DownloadEnd::State::saved, "/tmp/x.txt", {}};
    for (const auto& c : cases) {
        const auto before = main->emitted.size();
        EXPECT_EQ(main->download(c.url, saved), c.download) << c.url;
        EXPECT_EQ(main->emitted.size(), before + (c.download ? 1 : 0)) << c.url;
    }
    // The other pages hand nothing over.
    for (auto options : {overlay_window_options(app, root.path()), tray_window_options(app, root.path())})
        EXPECT_FALSE(options.downloads.accepts) << options.label;
}

TEST_F(MainWindowDownloads, the_page_hears_how_each_save_ended) {
    using State = platform::shell::DownloadEnd::State;
    struct Case {
        platform::shell::DownloadEnd end;
        const char* payload;
    };
    const Case cases[] = {
        {{State::saved, "/home/user/velloran-sorvane-1-result.txt", {}}, R"({"state":"saved"})"},
        {{State::canceled, {}, {}}, R"({"state":"canceled"})"},
        {{State::failed, {}, "Error opening file: Permission denied"},
         R"({"error":"The file could not be saved. Choose another folder and try again.","state":"failed"})"},
    };
    for (const auto& c : cases) {
        main->emitted.clear();
        ASSERT_TRUE(main->download("blob:sorvane://localhost/6f1c2a4e-0d7b-4f59-9b1e-3c2d1a0f9e8d", c.end));
        ASSERT_EQ(main->emitted.size(), 1u);
        EXPECT_EQ(main->emitted[0].first, "tamble-download");
        EXPECT_EQ(main->emitted[0].second, c.payload);
    }
}

TEST_F(MainWindowDownloads, the_main_page_may_ask_before_it_is_left) {
    ASSERT_TRUE(main->options().leave_question);
    const auto& question = *main->options().leave_question;
    EXPECT_FALSE(question.title.empty());
    EXPECT_NE(question.leave, question.stay);
    EXPECT_FALSE(overlay_window_options(app, root.path()).leave_question);
}

}  // namespace
}  // namespace shell
