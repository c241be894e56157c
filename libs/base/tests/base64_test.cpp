#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesAndDecodesTheStandardAlphabet) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64_encode(c.bytes), c.text);
        EXPECT_EQ(base::base64_decode(c.text), c.bytes);
    }
    for (const std::string bad : {"Zg=", "Z===", "Zg=a", "Zh==", "Z-8=", "Zm9v\n"}) EXPECT_EQ(base::base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
