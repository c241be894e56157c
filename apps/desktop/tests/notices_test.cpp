#include "shell/notices/notices.h"

#include "app_support.h"
#include "scoped_variable.h"
#include "shell/commands.h"
#include "shell/packaged_runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace shell {
namespace {

using platform::testing::file_content;
using platform::testing::put_file;

// Plants a file, with the folders it needs.
void notice_plant(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    put_file(path, content);
}
using testing::main_page;

std::string notice_index_with(const std::string& entries) { return R"({"version":1,"notices":[)" + entries + "]}"; }
std::string notice_entry(const std::string& path, const std::string& kind = "text") {
    return R"({"path":")" + path + R"(","title":"T","group":"G","kind":")" + kind + "\"}";
}

class Notices : public ::testing::Test {
protected:
    void write_index(const std::string& content) { notice_plant(folder / "notices" / "index.json", content); }

    platform::testing::ScratchDir folder{"sorvane-program"};
};

TEST_F(Notices, the_index_is_refused_whole_when_one_rule_breaks) {
    struct Case {
        std::string content;
        bool accepted;
    };
    const Case cases[] = {
        {notice_index_with(""), true},
        {notice_index_with(notice_entry("notices/asio.txt") + "," + notice_entry("notices/web/licences.txt", "source")), true},
        {R"({"version":1,"notices":[],"built":"today"})", true},
        {R"({"notices":[{"path":"notices/a","title":"T","group":"G","kind":"text","extra":1}],"version":1})", true},
        {R"([1,[["notices/a","T","G","text"]]])", true},
        {"{\"version\":1,\"notices\":[]}  \n", true},
        {R"({"version":2,"notices":[]})", false},
        {R"({"version":1})", false},
        {R"({"version":1,"notices":[],"notices":[]})", false},
        {R"({"version":1.0,"notices":[]})", false},
        {R"({"version":1,"notices":[]} x)", false},
        {notice_index_with(notice_entry("notices/../secret")), false},
        {notice_index_with(notice_entry("notices/a/./b")), false},
        {notice_index_with(notice_entry("notices/a//b")), false},
        {notice_index_with(notice_entry("notices/")), false},
        {notice_index_with(notice_entry(R"(notices\\a)")), false},
        {notice_index_with(notice_entry(R"(notices/a\\..\\..\\x)")), false},
        {notice_index_with(notice_entry("/notices/a")), false},
        {notice_index_with(notice_entry("notices")), false},
        {notice_index_with(notice_entry("Notices/a")), false},
        {notice_index_with(notice_entry("notices/a", "Text")), false},
        {notice_index_with(notice_entry("notices/a") + "," + notice_entry("notices/..")), false},
        {R"({"version":1,"notices":[{"path":"notices/a","title":null,"group":"G","kind":"text"}]})", false},
        {R"({"version":1,"notices":[{"path":"notices/a","title":"T","kind":"text"}]})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        write_index(c.content);
        const auto listed = notices::read_index(folder.path());
        EXPECT_EQ(bool(listed), c.accepted) << c.content;
        if (!c.accepted && !listed) {
            EXPECT_EQ(listed.error(), notices::index_damaged_message) << c.content;
        }
    }
}

TEST_F(Notices, the_list_keeps_file_order_and_the_page_form) {
    write_index(notice_index_with(notice_entry("notices/b.txt") + "," + notice_entry("notices/a.txt", "source")));
    const auto listed = notices::read_index(folder.path());
    ASSERT_TRUE(listed);
    EXPECT_EQ(notices::notices_json(*listed),
              R"([{"path":"notices/b.txt","title":"T","group":"G","kind":"text"},)"
              R"({"path":"notices/a.txt","title":"T","group":"G","kind":"source"}])");
}

TEST_F(Notices, no_index_is_an_empty_list_and_an_index_that_is_no_file_is_unreadable) {
    EXPECT_EQ(notices::read_index(folder.path())->size(), 0u);
    EXPECT_EQ(notices::read_notice(folder.path(), "notices/a.txt").error(), notices::not_listed_message);
    std::filesystem::create_directories(folder / "notices" / "index.json");
    EXPECT_EQ(notices::read_index(folder.path()).error(), notices::index_unreadable_message);
    std::filesystem::remove(folder / "notices" / "index.json");
    ASSERT_EQ(::mkfifo((folder / "notices" / "index.json").c_str(), 0600), 0);
    EXPECT_EQ(notices::read_index(folder.path()).error(), notices::index_unreadable_message);
    EXPECT_EQ(notices::read_notice(folder.path(), "notices/a.txt").error(), notices::index_unreadable_message);
}

TEST_F(Notices, a_notice_is_shown_only_when_listed_as_text_byte_for_byte) {
    write_index(notice_index_with(notice_entry("notices/Asio.txt") + "," + notice_entry("notices/src.tar", "source")));
    notice_plant(folder / "notices" / "Asio.txt", "Boost licence \xFF\xC3 end \xE2\x82");
    notice_plant(folder / "notices" / "src.tar", "archive");
    EXPECT_EQ(*notices::read_notice(folder.path(), "notices/Asio.txt"),
              "Boost licence \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
    for (const char* other : {"notices/asio.txt", "notices/src.tar", "notices/Asio.txt ", "notices//Asio.txt"})
        EXPECT_EQ(notices::read_notice(folder.path(), other).error(), notices::not_listed_message) << other;
    std::filesystem::remove(folder / "notices" / "Asio.txt");
    EXPECT_EQ(notices::read_notice(folder.path(), "notices/Asio.txt").error(), notices::missing_message);
}

TEST_F(Notices, the_size_limit_is_32_mib_exactly) {
    write_index(notice_index_with(notice_entry("notices/at.txt") + "," + notice_entry("notices/over.txt")));
    for (const auto& [name, size] : {std::pair{"at.txt", notices::notice_size_limit},
                                     std::pair{"over.txt", notices::notice_size_limit + 1}}) {
        std::ofstream(folder / "notices" / name, std::ios::binary).close();
        std::filesystem::resize_file(folder / "notices" / name, size);
    }
    const auto at = notices::read_notice(folder.path(), "notices/at.txt");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->size(), notices::notice_size_limit);
    EXPECT_EQ(notices::read_notice(folder.path(), "notices/over.txt").error(), notices::too_large_message);
}

// A FIFO or a link to an endless device once hung the command: neither is opened for reading.
TEST_F(Notices, only_a_regular_file_without_links_on_its_way_is_read) {
    write_index(notice_index_with(notice_entry("notices/fifo") + "," + notice_entry("notices/zero") + "," + notice_entry("notices/linked/a.txt") +
                           "," + notice_entry("notices/dir")));
    ASSERT_EQ(::mkfifo((folder / "notices" / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder / "notices" / "zero");
    platform::testing::ScratchDir elsewhere;
    notice_plant(elsewhere / "a.txt", "outside");
    std::filesystem::create_directory_symlink(elsewhere.path(), folder / "notices" / "linked");
    std::filesystem::create_directories(folder / "notices" / "dir");
    for (const char* path : {"notices/fifo", "notices/zero", "notices/linked/a.txt", "notices/dir"}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(notices::read_notice(folder.path(), path).error(), notices::missing_message) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << path;
    }
}

TEST(LegalLinks, each_key_opens_its_address_and_others_have_none) {
    const auto base = *notices::legal_link("terms");
    ASSERT_GT(base.size(), 6u);
    EXPECT_EQ(base.substr(base.size() - 6), "/terms");
    const auto root = base.substr(0, base.size() - 6);
    EXPECT_EQ(notices::legal_link("privacy"), root + "/privacy");
    EXPECT_EQ(notices::legal_link("security"), root + "/security");
    EXPECT_EQ(notices::legal_link("support")->rfind("mailto:", 0), 0u);
    for (const char* key : {"key-openai", "key-gemini", "key-grok", "key-openrouter"})
        EXPECT_EQ(notices::legal_link(key)->rfind("https://", 0), 0u) << key;
    for (const char* key : {"Terms", "terms ", "", "key-xai", "legal"}) EXPECT_FALSE(notices::legal_link(key)) << key;
}

// legal_open against a stand-in xdg-open on PATH that records its arguments.
class LegalOpen : public ::testing::Test, protected testing::AppFixture {
protected:
    LegalOpen() {
        notices::register_notice_commands(app.commands);
        commands::register_unavailable_commands(app.commands);
    }
    void opener(const std::string& body) {
        notice_plant(bin / "xdg-open", "#!/bin/sh\n" + body);
        ::chmod((bin / "xdg-open").c_str(), 0755);
    }

    platform::testing::ScratchDir bin{"sorvane-bin"};
    testing::ScopedVariable path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
};

TEST_F(LegalOpen, opens_the_address_and_answers_where_it_is_when_that_fails) {
    opener("printf '%s\\n' \"$@\" > \"" + (bin / "opened").string() + "\"\n");
    const auto reply = invoke("main", main_page, "legal_open", R"({"kind":"privacy"})");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(file_content(bin / "opened"), *notices::legal_link("privacy") + "\n");

    EXPECT_EQ(invoke("main", main_page, "legal_open", R"({"kind":"Terms"})").text, "Unknown link.");
    opener("exit 4\n");
    EXPECT_EQ(invoke("main", main_page, "legal_open", R"({"kind":"support"})").text,
              "The page could not be opened. It is at " + *notices::legal_link("support"));
}

TEST_F(LegalOpen, the_commands_read_beside_the_program) {
    // Whatever lies beside the test program is what the command lists.
    const auto folder = executable_folder();
    ASSERT_TRUE(folder);
    const auto listed = notices::read_index(*folder);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(invoke("main", main_page, "notices_index").text, notices::notices_json(*listed));
    EXPECT_EQ(invoke("main", main_page, "notice_text", R"({"path":"notices/a.txt"})").text,
              "That notice is not part of this installation.");
}

}  // namespace
}  // namespace shell
