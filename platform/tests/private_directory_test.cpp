#include "platform/private_directory.h"

#include "scratch_dir.h"

#include "promises.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view refusal = "Private storage requires an owned directory without links or reparse points.";

// A scratch folder reached without links (the test's own paths must pass the checks too).
class PrivateDirectoryTest : public ::testing::Test {
protected:

    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    static void make_file(const fs::path& path) { std::ofstream(path) << "not a folder"; }

    platform::testing::ScratchDir scratch_{"private-dir"};
    const fs::path& base_ = scratch_.path();
};

TEST_F(PrivateDirectoryTest, refusal_is_permission_denied_with_its_own_message) {
    const std::error_code error = private_storage_error();
    EXPECT_EQ(error.message(), refusal);
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_NE(error, std::make_error_code(std::errc::permission_denied));  // told apart from a plain EACCES
}

TEST_F(PrivateDirectoryTest, refuses_links_and_non_folders_anywhere_on_the_path) {
    const fs::path real = base_ / "real";
    fs::create_directories(real / "inside");
    ::chmod(real.c_str(), 0755);
    ::chmod((real / "inside").c_str(), 0755);
    fs::create_directory_symlink(real, base_ / "link");
    make_file(base_ / "file");
    fs::create_directory_symlink(base_ / "nowhere", base_ / "dangling");

    struct Case {
        const char* what;
        fs::path path;
    };
    const Case cases[] = {
        {"link in the middle to an owned folder", base_ / "link" / "inside"},
        {"link as the last element", base_ / "link"},
        {"file in the middle", base_ / "file" / "child"},
        {"file as the last element", base_ / "file"},
        {"dangling link as the last element", base_ / "dangling"},
    };
    for (const Case& c : cases) {
        auto created = create_directories_without_links(c.path);
        ASSERT_FALSE(created) << c.what;
        EXPECT_EQ(created.error(), private_storage_error()) << c.what;
        EXPECT_EQ(created.error().message(), refusal) << c.what;

        auto restricted = restrict_directory_to_owner(c.path);
        ASSERT_FALSE(restricted) << c.what;
        EXPECT_EQ(restricted.error(), private_storage_error()) << c.what;
    }
    // Nothing behind a link was created or changed.
    EXPECT_FALSE(fs::exists(base_ / "nowhere"));
    EXPECT_EQ(mode_of(real), 0755u);
    EXPECT_EQ(mode_of(real / "inside"), 0755u);
}

TEST_F(PrivateDirectoryTest, refuses_paths_that_do_not_name_a_folder_below_the_root) {
    const std::string relative = "relative-private-" + std::to_string(::getpid());
    const fs::path cases[] = {
        fs::path(relative) / "a",
        "",
        "/",
        "//",
        base_ / "new" / ".." / "other",
        base_ / "new" / "..",
    };
    for (const fs::path& path : cases) {
        auto created = create_directories_without_links(path);
        ASSERT_FALSE(created) << path;
        EXPECT_EQ(created.error(), private_storage_error()) << path;
        auto restricted = restrict_directory_to_owner(path);
        ASSERT_FALSE(restricted) << path;
        EXPECT_EQ(restricted.error(), private_storage_error()) << path;
    }
    EXPECT_FALSE(fs::exists(relative));
    EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(PrivateDirectoryTest, creates_missing_folders_owner_only) {
    const fs::path path = base_ / "a" / "." / "b" / "c" / "";
    ASSERT_TRUE(create_directories_without_links(path));
    for (const fs::path& created : {base_ / "a", base_ / "a" / "b", base_ / "a" / "b" / "c"}) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(created))) << created;
        EXPECT_EQ(mode_of(created), 0700u) << created;
    }
    EXPECT_TRUE(create_directories_without_links(path)) << "existing folders count as created";
}

TEST_F(PrivateDirectoryTest, concurrent_callers_creating_the_same_folders_all_succeed) {
    const fs::path path = base_ / "x" / "y" / "z" / "w";
    std::vector<std::thread> threads;
    std::vector<int> succeeded(8, 0);
    for (std::size_t i = 0; i < succeeded.size(); ++i) {
        threads.emplace_back([&, i] { succeeded[i] = create_directories_without_links(path).has_value(); });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < succeeded.size(); ++i) EXPECT_TRUE(succeeded[i]) << "caller " << i;
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(PrivateDirectoryTest, other_failures_are_the_system_error_unchanged) {
    auto restricted = restrict_directory_to_owner(base_ / "missing");
    ASSERT_FALSE(restricted);
    EXPECT_EQ(restricted.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(PrivateDirectoryTest, restricting_an_open_folder_makes_it_owner_only) {
    const fs::path folder = base_ / "open";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 02775);
    ASSERT_TRUE(restrict_directory_to_owner(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
}

// A named-user entry (and its inherited copy) would still let that user in after chmod.
TEST_F(PrivateDirectoryTest, restricting_drops_acls_granting_others_access) {
    const fs::path folder = base_ / "shared";
    fs::create_directory(folder);
    auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &perm, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    constexpr std::uint32_t none = 0xFFFFFFFF;
    const std::uint32_t version = 2;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    acl += entry(0x01, 7, none) + entry(0x02, 7, 65534) + entry(0x04, 5, none) + entry(0x10, 7, none) +
           entry(0x20, 5, none);
    // The scratch folder's file systems (ext4, tmpfs) keep POSIX ACLs; one that cannot is a
    // machine this test cannot vouch for, so it fails rather than passing unseen.
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        ASSERT_EQ(::setxattr(folder.c_str(), name, acl.data(), acl.size(), 0), 0)
            << "the scratch folder's file system keeps no POSIX ACLs: " << std::strerror(errno);
    }

    ASSERT_TRUE(restrict_directory_to_owner(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        EXPECT_LT(::getxattr(folder.c_str(), name, nullptr, 0), 0) << name << " still present";
    }
}

TEST_F(PrivateDirectoryTest, refuses_a_folder_owned_by_another_user_before_changing_it) {
    // CI runs as root; only a developer's own account cannot give a folder away.
    SORVANE_NEED(platform::testing::running_as_root(), "SORVANE_TEST_ROOT", "needs root to give a folder to another user");
    const fs::path folder = base_ / "theirs";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);

    auto restricted = restrict_directory_to_owner(folder);
    ASSERT_FALSE(restricted);
    EXPECT_EQ(restricted.error(), private_storage_error());
    EXPECT_EQ(mode_of(folder), 0755u);
}

}  // namespace
}  // namespace platform
