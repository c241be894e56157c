#include "platform/shell.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::shell {
namespace {

TEST(DownloadBaseName, keeps_only_a_plain_file_name_of_what_the_page_suggests) {
    struct Case {
        std::string suggested;
        std::string offered;
    };
    const Case cases[] = {
        {"velloran-sorvane-1-result.txt", "velloran-sorvane-1-result.txt"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\me\\notes.txt", "notes.txt"},
        {"folder/", "download"},
        {"..", "download"},
        {"", "download"},
        {" . hidden.wav ", "hidden.wav"},
        {"line\nbreak\t.txt", "linebreak.txt"},
        {"bell\x07\x7f.txt", "bell.txt"},
        {"שלום — ünïcode.txt", "שלום — ünïcode.txt"},
        {std::string(300, 'a'), std::string(200, 'a')},
        // 199 bytes and a two-byte letter: the letter would be split, so it goes whole.
        {std::string(199, 'a') + "é.txt", std::string(199, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(download_base_name(c.suggested), c.offered) << c.suggested;
}

}  // namespace
}  // namespace platform::shell
