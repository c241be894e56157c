#include "shell/packaged_runtime.h"

#include "base/digest.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace shell {
namespace {

using platform::testing::put_file;
using platform::testing::ScratchDir;

class PackagedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "runtime" / "whisper");
        std::filesystem::create_directories(dir / "notices");
        put_file(dir / "runtime" / "whisper" / "worker", content);
    }
    void manifest(std::string_view text) { put_file(dir / "runtime-manifest.json", text); }
    std::string entry(std::string_view path, std::uint64_t bytes, std::string_view sha) {
        return R"({"path":")" + std::string(path) + R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" +
               std::string(sha) + R"("})";
    }
    std::string good() { return entry("runtime/whisper/worker", content.size(), base::sha256_bytes(content)); }

    ScratchDir dir;
    const std::string content = "worker binary bytes";
};

TEST_F(PackagedRuntime, passes_without_a_manifest_and_with_an_empty_one) {
    EXPECT_TRUE(verify_packaged_runtime(dir.path()));
    manifest(" [ ] \n");
    EXPECT_TRUE(verify_packaged_runtime(dir.path()));
}

TEST_F(PackagedRuntime, passes_when_every_listed_file_matches_and_ignores_extra_keys) {
    const std::string sha = base::sha256_bytes(content);
    manifest("[" + good() + R"(,{"comment":"x","path":"runtime/whisper/worker","sha256":")" + sha +
             R"(","bytes":)" + std::to_string(content.size()) + "}]");
    EXPECT_TRUE(verify_packaged_runtime(dir.path()));
}

TEST_F(PackagedRuntime, reads_the_array_form_of_an_entry_in_declaration_order) {
    manifest(R"([["runtime/whisper/worker",)" + std::to_string(content.size()) + R"(,")" + base::sha256_bytes(content) +
             R"("]])");
    EXPECT_TRUE(verify_packaged_runtime(dir.path()));
}

TEST_F(PackagedRuntime, names_the_first_fault_of_the_manifest) {
    const std::string sha = base::sha256_bytes(content);
    std::string upper = sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string manifest;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"path":"runtime/whisper/worker"})", manifest_invalid},
        {"[" + good() + "] trailing", manifest_invalid},
        {R"([{"path":"runtime/whisper/worker","bytes":19}])", manifest_invalid},
        {R"([{"path":"runtime/whisper/worker","bytes":-1,"sha256":"00"}])", manifest_invalid},
        {R"([{"path":"runtime/whisper/worker","bytes":1.5,"sha256":"00"}])", manifest_invalid},
        {R"([["runtime/whisper/worker",")" + sha + R"(",19]])", manifest_invalid},
        {"[" + entry("Runtime/x.dll", 1, sha) + "]", invalid_resource_path},
        {"[" + entry("runtime\\\\x.dll", 1, sha) + "]", invalid_resource_path},
        {"[" + entry("runtime/../ffmpeg.exe", 1, sha) + "]", invalid_resource_path},
        {"[" + entry("C:/runtime/x", 1, sha) + "]", invalid_resource_path},
        {"[" + entry("/runtime/x", 1, sha) + "]", invalid_resource_path},
        {"[" + entry("runtime/./x", 1, sha) + "]", invalid_resource_path},
        {"[" + entry("other/x", 1, sha) + "]", invalid_resource_path},
        {"[" + entry("runtime", 1, sha) + "]", invalid_resource_path},
        {"[" + entry("runtime/", 0, sha) + "]", runtime_file_missing},
        {"[" + entry("runtime/whisper/absent", 1, sha) + "]", runtime_file_missing},
        {"[" + entry("notices/absent.txt", 1, sha) + "]", runtime_file_missing},
        {"[" + entry("runtime/whisper/worker", content.size(), upper) + "]", runtime_file_damaged},
        {"[" + entry("runtime/whisper/worker", content.size() + 1, sha) + "]", runtime_file_damaged},
        {"[" + entry("runtime/whisper/worker", content.size(), std::string(64, '0')) + "]", runtime_file_damaged},
        // The first failing record decides; later ones are not read.
        {"[" + entry("runtime/whisper/absent", 1, sha) + "," + entry("bad/../path", 1, sha) + "]", runtime_file_missing},
        {"[" + good() + "," + entry("runtime/whisper/worker", 1, sha) + "]", runtime_file_damaged},
    };
    for (const auto& c : cases) {
        manifest(c.manifest);
        const auto verified = verify_packaged_runtime(dir.path());
        ASSERT_FALSE(verified) << c.manifest;
        EXPECT_EQ(verified.error(), c.message) << c.manifest;
    }
}

TEST_F(PackagedRuntime, an_unreadable_manifest_is_not_an_invalid_one) {
    std::filesystem::create_directories(dir / "runtime-manifest.json");
    const auto verified = verify_packaged_runtime(dir.path());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), manifest_unreadable);
}

TEST_F(PackagedRuntime, a_file_that_cannot_be_opened_counts_as_missing) {
    std::filesystem::create_symlink(dir / "nowhere", dir / "runtime" / "dangling");
    manifest("[" + entry("runtime/dangling", 0, base::sha256_bytes("")) + "]");
    const auto verified = verify_packaged_runtime(dir.path());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), runtime_file_missing);
}

TEST(PackagedRuntimePath, accepts_plain_names_below_the_two_folders) {
    EXPECT_TRUE(is_plain_resource_path("runtime/whisper/x.bin"));
    EXPECT_TRUE(is_plain_resource_path("notices/LICENSE"));
    EXPECT_TRUE(is_plain_resource_path("runtime/"));
    EXPECT_FALSE(is_plain_resource_path("runtime/a/../../etc"));
    EXPECT_FALSE(is_plain_resource_path("notices/.."));
}

TEST(ExecutableFolder, is_the_folder_of_the_running_program) {
    const auto folder = executable_folder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    EXPECT_TRUE(folder->is_absolute());
}

}  // namespace
}  // namespace shell
