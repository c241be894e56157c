// What the file dialog answered, as a local path: plain paths as they are, local file addresses
// decoded, everything else refused.
#include "shell/file_path.h"

#include <gtest/gtest.h>

namespace {

TEST(FilePathOfDialogChoice, keeps_paths_and_decodes_only_local_file_addresses) {
    struct Case {
        platform::shell::FileChoice choice;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {std::filesystem::path("/home/u/model weights.bin"), std::filesystem::path("/home/u/model weights.bin")},
        {std::filesystem::path("relative.gguf"), std::filesystem::path("relative.gguf")},
        {std::string("file:///home/u/model%20weights.bin"), std::filesystem::path("/home/u/model weights.bin")},
        {std::string("file://localhost/tmp/a.gguf"), std::filesystem::path("/tmp/a.gguf")},
        {std::string("FILE://LocalHost/tmp/%C3%A9.bin"), std::filesystem::path("/tmp/\xC3\xA9.bin")},
        {std::string("file:/tmp/a.bin"), std::filesystem::path("/tmp/a.bin")},
        {std::string("file://server/share/a.bin"), std::nullopt},
        {std::string("sftp://host/tmp/a.bin"), std::nullopt},
        {std::string("https://localhost/a.bin"), std::nullopt},
        {std::string("file://user@localhost/tmp/a.bin"), std::nullopt},
        {std::string("file://localhost:8/tmp/a.bin"), std::nullopt},
        {std::string("file:///tmp/a%00.bin"), std::nullopt},
        {std::string("file://"), std::nullopt},
        {std::string("file:relative.bin"), std::nullopt},
        {std::string("not an address"), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string shown = std::holds_alternative<std::string>(c.choice)
                                      ? std::get<std::string>(c.choice)
                                      : "path " + std::get<std::filesystem::path>(c.choice).string();
        EXPECT_EQ(shell::into_path(c.choice), c.expected) << shown;
    }
}

}  // namespace
