#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

// The bulk path takes six bytes at a time and the plain one three: every length around both
// steps, over bytes of every value, must read as the bit-by-bit encoding does.
TEST(Base64, BulkEncodingMatchesTheBitwiseOneAtEveryLength) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto bitwise = [&](const std::vector<std::uint8_t>& bytes) {
        std::string text;
        for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
            unsigned value = 0;
            for (std::size_t k = bit; k < bit + 6; ++k) {
                const unsigned b = k < bytes.size() * 8 ? (bytes[k / 8] >> (7 - k % 8)) & 1u : 0u;
                value = value << 1 | b;
            }
            text += alphabet[value];
        }
        while (text.size() % 4 != 0) text += '=';
        return text;
    };
    for (std::size_t length = 0; length <= 300; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i * 97 + length * 31 + 255) % 256);
        const std::string expected = bitwise(bytes);
        const std::string text = base::base64_encode(bytes);
        ASSERT_EQ(text, expected) << length;
        std::string appended = "prefix";
        base::append_base64(appended, bytes);
        EXPECT_EQ(appended, "prefix" + expected) << length;
        const auto decoded = base::base64_decode(text);
        ASSERT_TRUE(decoded) << length;
        EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end(),
                               [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }))
            << length;
    }
}

}  // namespace
