#include "base/uuid.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, reads_every_accepted_form_as_the_same_bytes) {
    const std::string_view forms[] = {
        "67e5504410b1426f9247bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (auto form : forms) {
        auto id = base::uuid_from_text(form);
        ASSERT_TRUE(id) << form;
        EXPECT_EQ(id->to_string(), canonical) << form;
    }
}

TEST(Uuid, refuses_malformed_text) {
    const std::string_view bad[] = {
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e5504-410b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0cg",
        "67e55044-10b1-426f-9247-bb680e5fe0c",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8)",
        "",
    };
    for (auto text : bad) EXPECT_FALSE(base::uuid_from_text(text)) << text;
}

TEST(Uuid, random_ids_are_version_4_and_distinct) {
    auto a = base::Uuid::random_v4();
    auto b = base::Uuid::random_v4();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.to_string()[14], '4');
    EXPECT_NE(std::string_view("89ab").find(a.to_string()[19]), std::string_view::npos);
}

}  // namespace
