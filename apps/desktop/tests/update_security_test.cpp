#include "update_security/update_security.h"

#include <gtest/gtest.h>

namespace {

using update_security::check_destination;

TEST(UpdateDestination, only_https_on_443_of_the_update_host_below_tamble_with_plain_segments) {
    struct Case {
        std::string_view address;
        std::string_view error;  // empty: accepted
    };
    const std::string_view bad = update_security::unapproved_destination_message;
    const std::string_view unparsed = update_security::unauthenticated_message;
    const Case cases[] = {
        {"https://updates.test/tamble/linux-x86_64/latest.json", ""},
        {"https://UPDATES.test:443/tamble/a.json", ""},
        {"https://updates.test/tamble/v1.2/app%20x.tar.gz", ""},
        {"https://updates.test:8443/tamble/a.json", bad},
        {"http://updates.test/tamble/a.json", bad},
        {"https://other.test/tamble/a.json", bad},
        {"https://updates.test.evil/tamble/a.json", bad},
        {"https://updates.test/tamble/a.json?x=1", bad},
        {"https://updates.test/tamble/a.json?", bad},
        {"https://updates.test/tamble/a.json#f", bad},
        {"https://user@updates.test/tamble/a.json", bad},
        {"https://user:pw@updates.test/tamble/a.json", bad},
        {"https://updates.test/other/a.json", bad},
        {"https://updates.test/tamble", bad},
        {"https://updates.test/tamble/", bad},
        {"https://updates.test/tamble/../x", bad},
        {"https://updates.test/tamble/./x", bad},
        {"https://updates.test/tamble/a/..", bad},
        {"https://updates.test/tamble/%2e%2e/x", bad},
        {"https://updates.test/tamble/%2E./x", bad},
        {"https://updates.test/tamble/.%2e/x", bad},
        {"https://updates.test/tamble/..%2fx", bad},
        {"https://updates.test/tamble/..%5Cx", bad},
        {"https://updates.test/tamble/a\\..\\x", bad},
        {"https://updates.test/tamble//x", bad},
        {"mailto:updates.test", bad},
        {"not an address", unparsed},
        {"", unparsed},
    };
    for (const auto& c : cases) {
        const auto checked = check_destination(c.address, "updates.test");
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.address << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.address;
            EXPECT_EQ(checked.error(), c.error) << c.address;
        }
    }
    EXPECT_EQ(check_destination("https://updates.test/tamble/a.json", "updates.test")->path, "/tamble/a.json");
}

TEST(UpdateDestination, the_configured_host_is_the_one_checked) {
    const std::string address = "https://" + std::string(update_security::update_host()) + "/tamble/a.json";
    EXPECT_TRUE(check_destination(address));
    EXPECT_FALSE(check_destination("https://updates.test/tamble/a.json"));
}

// The two sentences every refused update ends with, byte for byte as the user is to read them.
TEST(UpdateSentences, read_as_written) {
    EXPECT_EQ(update_security::unauthenticated_message,
              "The update could not be authenticated. Check again or use a verified manual release.");
    EXPECT_EQ(update_security::unapproved_destination_message,
              "The update destination is not an approved Velloran Sorvane HTTPS address.");
}

}  // namespace
