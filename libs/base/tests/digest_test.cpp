#include "base/digest.h"

#include <gtest/gtest.h>

TEST(Digest, sha256_of_known_inputs) {
    EXPECT_EQ(base::sha256_bytes(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(base::sha256_bytes(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    base::Sha256Stream stream;
    stream.update(std::string_view("a"));
    stream.update(std::string_view("bc"));
    EXPECT_EQ(base::to_hex(stream.finish()), base::sha256_bytes(std::string_view("abc")));
}
