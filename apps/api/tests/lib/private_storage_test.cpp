#include "lib/private_storage.h"

#include "scratch_dir.h"

#include "promises.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace lib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view refusal = "Private storage requires an owned directory without links or reparse points.";

class PrivateStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(base_.c_str(), 0755);
    }

    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    static void expect_refused(const base::IoResult<void>& result, const fs::path& path) {
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), private_storage_error()) << path;
        EXPECT_EQ(result.error(), std::errc::permission_denied) << path;
        EXPECT_EQ(result.error().message(), refusal) << path;
    }

    platform::testing::ScratchDir scratch_{"private-storage"};
    const fs::path& base_ = scratch_.path();
};

TEST_F(PrivateStorageTest, refuses_relative_and_parent_paths_before_creating_anything) {
    const std::string relative = "sorvane-relative-" + std::to_string(::getpid());
    const fs::path cases[] = {
        fs::path(relative) / "Data",
        base_ / "new" / "deeper" / ".." / "other",
        base_ / "new" / "..",
    };
    for (const fs::path& path : cases) expect_refused(ensure_private_directory(path), path);
    EXPECT_FALSE(fs::exists(relative));
    EXPECT_TRUE(fs::is_empty(base_)) << "a folder was created before the path was refused";
}

TEST_F(PrivateStorageTest, creates_three_missing_levels_and_hardens_the_last_only) {
    const fs::path root = base_ / "share" / "com.velloran.sorvane" / "Data";
    ASSERT_TRUE(ensure_private_directory(root));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root)));
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(base_), 0755u) << "an existing parent was changed";
}

TEST_F(PrivateStorageTest, an_existing_open_folder_becomes_owner_only) {
    const fs::path root = base_ / "existing";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    ASSERT_TRUE(ensure_private_directory(root));
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_TRUE(ensure_private_directory(root)) << "a private folder stays acceptable";
}

TEST_F(PrivateStorageTest, refuses_a_link_on_the_path_even_to_an_owned_folder) {
    const fs::path real = base_ / "real";
    fs::create_directories(real / "Data");
    ::chmod((real / "Data").c_str(), 0755);
    fs::create_directory_symlink(real, base_ / "link");

    for (const fs::path& path : {base_ / "link" / "Data", base_ / "link", base_ / "link" / "Data" / "new"}) {
        expect_refused(ensure_private_directory(path), path);
    }
    EXPECT_EQ(mode_of(real / "Data"), 0755u);
    EXPECT_FALSE(fs::exists(real / "Data" / "new"));
}

TEST_F(PrivateStorageTest, refuses_a_file_on_the_path) {
    std::FILE* file = std::fopen((base_ / "file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    for (const fs::path& path : {base_ / "file", base_ / "file" / "Data"}) {
        expect_refused(ensure_private_directory(path), path);
    }
}

TEST_F(PrivateStorageTest, refuses_a_folder_owned_by_another_user_and_leaves_it_unchanged) {
    // CI runs as root; only a developer's own account cannot give a folder away.
    SORVANE_NEED(platform::testing::running_as_root(), "SORVANE_TEST_ROOT", "needs root to give a folder to another user");
    const fs::path theirs = base_ / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

    expect_refused(ensure_private_directory(theirs), theirs);
    expect_refused(harden_private_directory(theirs), theirs);
    EXPECT_EQ(mode_of(theirs), 0755u);
}

}  // namespace
}  // namespace lib
