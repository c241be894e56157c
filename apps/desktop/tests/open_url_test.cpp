#include "shell/open_url.h"

#include "scoped_variable.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace shell {
namespace {

using platform::testing::file_content;
using platform::testing::put_file;

class OpenUrl : public ::testing::Test {
protected:
    void opener(const std::string& body) {
        put_file(bin / "xdg-open", "#!/bin/sh\n" + body);
        ::chmod((bin / "xdg-open").c_str(), 0755);
    }
    std::string recorder() const { return "printf '%s\\n' \"$#\" \"$@\" > \"" + (bin / "argv").string() + "\"\n"; }

    platform::testing::ScratchDir bin{"sorvane-bin"};
    testing::ScopedVariable path{"PATH", "relative:" + bin.path().string() + ":/usr/bin:/bin"};
};

TEST_F(OpenUrl, the_text_travels_as_one_argument_and_never_through_a_shell) {
    opener(recorder());
    const std::string address = "https://example.test/a b?q=$(touch " + (bin / "injected").string() + ")&x=`id`;'\"";
    EXPECT_TRUE(open_url(address));
    EXPECT_EQ(file_content(bin / "argv"), "1\n" + address + "\n");
    EXPECT_FALSE(std::filesystem::exists(bin / "injected"));
    EXPECT_TRUE(open_url("mailto:support@example.test"));
}

TEST_F(OpenUrl, answers_false_for_a_failing_or_missing_opener_and_for_option_like_text) {
    opener("exit 3\n");
    EXPECT_FALSE(open_url("https://example.test/"));
    opener(recorder());
    for (const char* refused : {"-", "--help", "-https://example.test", ""}) {
        EXPECT_FALSE(open_url(refused)) << refused;
        EXPECT_FALSE(std::filesystem::exists(bin / "argv")) << refused;
    }
    std::filesystem::remove(bin / "xdg-open");
    EXPECT_FALSE(open_url("https://example.test/"));
}

// Without a desktop environment xdg-open runs the browser itself: still running at the bound
// counts as opened, and the wait ends there.
TEST_F(OpenUrl, an_opener_still_running_at_the_bound_counts_as_opened) {
    opener(recorder() + "exec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(open_url("https://example.test/", std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(file_content(bin / "argv"), "1\nhttps://example.test/\n");
}

}  // namespace
}  // namespace shell
