#include "recordings/records.h"

#include "json_records/records.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckpointRecord, ReadsWithoutFileAndWritesItBackAsNullOrUnchanged) {
    struct Case {
        std::string name;
        std::string text;
        bool has_file;
        std::string written;
    };
    const std::string head = R"({"binding":"ab","location":"https://h/upload?id=1","name":"files/tamble-1","expires_at_ms":5)";
    const Case cases[] = {
        {"without file", head + "}", false, head + R"(,"file":null})"},
        {"file null", head + R"(,"file":null})", false, head + R"(,"file":null})"},
        // Its members come back in byte order of their names, as every value tree is written.
        {"file an object", head + R"(,"file":{"uri":"u","name":"files/tamble-1","state":null}})", true,
         head + R"(,"file":{"name":"files/tamble-1","state":null,"uri":"u"}})"},
        {"an undeclared key", head + R"(,"later":1})", false, head + R"(,"file":null})"},
    };
    for (const auto& c : cases) {
        auto read = json_records::read_bytes<recordings::Checkpoint>(c.text);
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->file.has_value(), c.has_file) << c.name;
        EXPECT_EQ(json_records::to_compact(*read), c.written) << c.name;
    }
    const std::string bad_texts[] = {R"({"binding":"ab"})", head + R"(,"expires_at_ms":-1})",
                                     R"({"binding":1,"location":"l","name":"n","expires_at_ms":5})"};
    for (const auto& bad : bad_texts)
        EXPECT_FALSE(json_records::read_bytes<recordings::Checkpoint>(bad)) << bad;
}

}  // namespace
