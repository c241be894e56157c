#include "platform/files.h"

#include "files_faults.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace files = platform::files;
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

class FilesTest : public ::testing::Test {
protected:

    static void put(const fs::path& path, std::string_view content) { platform::testing::put_file(path, content); }
    static std::string get(const fs::path& path) { return platform::testing::file_content(path); }
    static mode_t permissions(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    platform::testing::ScratchDir scratch_{"files-test"};
    const fs::path& root_ = scratch_.path();
};

TEST_F(FilesTest, mkdirs_creates_every_missing_level_owner_only) {
    const auto deep = root_ / "a" / "b" / "c";
    ASSERT_TRUE(files::mkdirs(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    for (const auto& level : {root_ / "a", root_ / "a" / "b", deep}) EXPECT_EQ(permissions(level), 0700u) << level;
}

TEST_F(FilesTest, mkdirs_accepts_an_existing_folder_and_an_empty_path) {
    fs::create_directory(root_ / "there");
    put(root_ / "there" / "keep", "x");
    EXPECT_TRUE(files::mkdirs(root_ / "there"));
    EXPECT_TRUE(files::mkdirs(root_ / "there/"));
    EXPECT_TRUE(files::mkdirs(fs::path()));
    EXPECT_EQ(get(root_ / "there" / "keep"), "x");
}

TEST_F(FilesTest, mkdirs_fails_on_a_component_that_is_a_file_and_keeps_what_it_made) {
    fs::create_directory(root_ / "made");
    put(root_ / "made" / "file", "x");
    auto result = files::mkdirs(root_ / "made" / "file" / "below");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), errno_code(ENOTDIR));

    auto last_is_file = files::mkdirs(root_ / "made" / "file");
    ASSERT_FALSE(last_is_file);
    EXPECT_EQ(last_is_file.error(), errno_code(ENOTDIR));

    // A component that cannot be made fails; the levels made before it stay.
    auto too_long = files::mkdirs(root_ / "new" / std::string(300, 'n'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), errno_code(ENAMETOOLONG));
    EXPECT_TRUE(fs::is_directory(root_ / "new"));
}

TEST_F(FilesTest, every_descriptor_is_close_on_exec) {
    put(root_ / "existing", "x");
    const std::vector<std::pair<const char*, std::function<base::IoResult<int>()>>> openers = {
        {"open_write", [&]() -> base::IoResult<int> {
             auto f = files::open_write(root_ / "w");
             if (!f) return base::fail(f.error());
             return ::fcntl(f->fd(), F_GETFD);
         }},
        {"create_exclusive", [&]() -> base::IoResult<int> {
             auto f = files::create_exclusive(root_ / "x");
             if (!f) return base::fail(f.error());
             return ::fcntl(f->fd(), F_GETFD);
         }},
        {"open_read", [&]() -> base::IoResult<int> {
             auto f = files::open_read(root_ / "existing");
             if (!f) return base::fail(f.error());
             return ::fcntl(f->fd(), F_GETFD);
         }},
    };
    for (const auto& [name, open] : openers) {
        auto flags = open();
        ASSERT_TRUE(flags) << name;
        EXPECT_TRUE(*flags & FD_CLOEXEC) << name;
    }
}

TEST_F(FilesTest, open_write_creates_owner_only_and_empties_an_existing_file) {
    {
        auto created = files::open_write(root_ / "new");
        ASSERT_TRUE(created);
    }
    EXPECT_EQ(permissions(root_ / "new"), 0600u);

    put(root_ / "old", "previous content");
    auto reopened = files::open_write(root_ / "old");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(fs::file_size(root_ / "old"), 0u);
}

TEST_F(FilesTest, open_write_needs_the_parent_folder) {
    auto result = files::open_write(root_ / "missing" / "file");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), errno_code(ENOENT));
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(FilesTest, create_exclusive_refuses_a_taken_name) {
    put(root_ / "taken", "keep");
    auto result = files::create_exclusive(root_ / "taken");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), errno_code(EEXIST));
    EXPECT_EQ(get(root_ / "taken"), "keep");
}

TEST_F(FilesTest, written_bytes_read_back_whole) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    {
        auto out = files::open_write(root_ / "big");
        ASSERT_TRUE(out);
        ASSERT_TRUE(files::write_all(*out, content));
        ASSERT_TRUE(files::fsync(*out));
        ASSERT_TRUE(out->close());
    }
    auto back = files::read_file(root_ / "big");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, content);

    put(root_ / "empty", "");
    auto empty = files::read_file(root_ / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST_F(FilesTest, read_all_reads_past_the_size_it_started_with) {
    // The size stat gives is a hint: what was appended after it is read as well.
    put(root_ / "growing", "first");
    auto in = files::open_read(root_ / "growing");
    ASSERT_TRUE(in);
    {
        std::ofstream more(root_ / "growing", std::ios::binary | std::ios::app);
        more << "-second";
    }
    auto all = files::read_all(*in);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, "first-second");

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    files::File reader(ends[0]);
    {
        files::File writer(ends[1]);
        ASSERT_TRUE(files::write_all(writer, "no size known"));
    }
    auto piped = files::read_all(reader);
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, "no size known");
}

TEST_F(FilesTest, read_of_a_missing_file_or_a_folder_fails) {
    auto missing = files::read_file(root_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), errno_code(ENOENT));
    auto folder = files::read_file(root_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), errno_code(EISDIR));
}

TEST_F(FilesTest, rename_replaces_the_target_and_removes_the_source_name) {
    put(root_ / "source", "new");
    put(root_ / "target", "old");
    ASSERT_TRUE(files::rename(root_ / "source", root_ / "target"));
    EXPECT_FALSE(fs::exists(root_ / "source"));
    EXPECT_EQ(get(root_ / "target"), "new");
}

TEST_F(FilesTest, rename_of_a_missing_source_leaves_the_target) {
    put(root_ / "target", "old");
    auto result = files::rename(root_ / "absent", root_ / "target");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), errno_code(ENOENT));
    EXPECT_EQ(get(root_ / "target"), "old");
}

TEST_F(FilesTest, fsync_dir_needs_a_folder) {
    EXPECT_TRUE(files::fsync_dir(root_));
    EXPECT_FALSE(files::fsync_dir(root_ / "absent"));
    put(root_ / "file", "x");
    auto not_folder = files::fsync_dir(root_ / "file");
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error(), errno_code(ENOTDIR));
}

TEST_F(FilesTest, link_adds_a_name_and_refuses_a_taken_one) {
    put(root_ / "one", "content");
    put(root_ / "taken", "other");
    ASSERT_TRUE(files::link(root_ / "one", root_ / "two"));
    EXPECT_EQ(get(root_ / "two"), "content");
    EXPECT_EQ(fs::hard_link_count(root_ / "one"), 2u);
    auto taken = files::link(root_ / "one", root_ / "taken");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), errno_code(EEXIST));
    EXPECT_EQ(get(root_ / "taken"), "other");
}

TEST_F(FilesTest, copy_duplicates_the_content_within_and_across_file_systems) {
    std::string content(200'000, 'q');
    content += "end";
    put(root_ / "from", content);
    put(root_ / "to", "longer previous content that must not survive at the end");
    auto copied = files::copy(root_ / "from", root_ / "to");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, content.size());
    EXPECT_EQ(get(root_ / "to"), content);

    // /dev/shm is another file system here, where copy_file_range may refuse and the copy
    // falls back to reading and writing.
    if (fs::is_directory("/dev/shm")) {
        const fs::path elsewhere = fs::path("/dev/shm") / root_.filename();
        put(elsewhere, content);
        auto across = files::copy(elsewhere, root_ / "across");
        fs::remove(elsewhere);
        ASSERT_TRUE(across);
        EXPECT_EQ(get(root_ / "across"), content);
    }

    EXPECT_FALSE(files::copy(root_ / "absent", root_ / "never"));
    EXPECT_FALSE(fs::exists(root_ / "never"));
}

TEST_F(FilesTest, copy_onto_the_source_itself_is_refused_and_keeps_it) {
    put(root_ / "one", "content");
    ASSERT_TRUE(files::link(root_ / "one", root_ / "same"));
    for (const auto& to : {root_ / "one", root_ / "same"}) {
        auto result = files::copy(root_ / "one", to);
        ASSERT_FALSE(result) << to;
        EXPECT_EQ(result.error(), errno_code(EINVAL)) << to;
    }
    EXPECT_EQ(get(root_ / "one"), "content");
}

TEST_F(FilesTest, lstat_describes_a_link_itself) {
    put(root_ / "file", "12345");
    fs::create_symlink(root_ / "file", root_ / "link");
    auto file = files::lstat(root_ / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, files::FileType::regular);
    EXPECT_EQ(file->size, 5u);
    auto link = files::lstat(root_ / "link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, files::FileType::symlink);
    EXPECT_NE(link->inode, file->inode);
    EXPECT_EQ(files::lstat(root_ / "absent").error(), errno_code(ENOENT));
}

TEST_F(FilesTest, exists_is_false_only_for_absence) {
    put(root_ / "file", "x");
    struct Case {
        fs::path path;
        bool expected;
    };
    const Case cases[] = {
        {root_ / "file", true},
        {root_, true},
        {root_ / "absent", false},
        {root_ / "absent" / "below", false},
        {root_ / "file" / "below", false},
    };
    for (const auto& c : cases) {
        auto result = files::exists(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(*result, c.expected) << c.path;
    }
}

TEST_F(FilesTest, list_dir_gives_sorted_entries_with_their_own_type) {
    put(root_ / "b-file", "x");
    fs::create_directory(root_ / "a-folder");
    fs::create_directory_symlink(root_ / "a-folder", root_ / "c-link");
    auto entries = files::list_dir(root_);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, "a-folder");
    EXPECT_EQ((*entries)[0].type, files::FileType::directory);
    EXPECT_EQ((*entries)[1].name, "b-file");
    EXPECT_EQ((*entries)[1].type, files::FileType::regular);
    EXPECT_EQ((*entries)[2].name, "c-link");
    EXPECT_EQ((*entries)[2].type, files::FileType::symlink);
    EXPECT_EQ(files::list_dir(root_ / "absent").error(), errno_code(ENOENT));
}

TEST_F(FilesTest, entry_time_gives_an_entry_its_own_time_without_following_a_link) {
    const auto set_time = [](const fs::path& path, std::time_t seconds, long nanoseconds) {
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const auto at = [](std::time_t seconds, long nanoseconds) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
    };
    fs::create_directory(root_ / "folder");
    put(root_ / "file", "x");
    fs::create_directory_symlink(root_ / "folder", root_ / "link");
    set_time(root_ / "folder", 1'700'000'000, 250'000'000);
    set_time(root_ / "file", 1'600'000'000, 0);
    set_time(root_ / "link", 1'500'000'000, 7);

    auto dir = files::open_dir(root_);
    ASSERT_TRUE(dir);
    struct Case {
        std::string name;
        files::FileType type;
        std::chrono::system_clock::time_point modified;
    };
    const Case cases[] = {
        {"folder", files::FileType::directory, at(1'700'000'000, 250'000'000)},
        {"file", files::FileType::regular, at(1'600'000'000, 0)},
        {"link", files::FileType::symlink, at(1'500'000'000, 7)},
    };
    for (const auto& c : cases) {
        auto time = files::entry_time(*dir, c.name);
        ASSERT_TRUE(time) << c.name;
        EXPECT_EQ(time->type, c.type) << c.name;
        EXPECT_EQ(time->modified, c.modified) << c.name;
        EXPECT_EQ(time->modified, files::lstat(root_ / c.name)->modified) << c.name;
    }
    EXPECT_EQ(files::entry_time(*dir, "absent").error(), errno_code(ENOENT));
    EXPECT_EQ(files::open_dir(root_ / "file").error(), errno_code(ENOTDIR));
    EXPECT_EQ(files::open_dir(root_ / "absent").error(), errno_code(ENOENT));
}

TEST_F(FilesTest, remove_tree_removes_links_and_never_what_they_point_to) {
    const auto outside = root_ / "outside";
    fs::create_directories(outside / "deep");
    put(outside / "precious", "keep");
    put(outside / "deep" / "also", "keep");

    const auto tree = root_ / "tree";
    fs::create_directories(tree / "one" / "two");
    put(tree / "file", "x");
    put(tree / "one" / "two" / "file", "x");
    fs::create_directory_symlink(outside, tree / "one" / "to-outside");
    fs::create_symlink(outside / "precious", tree / "to-precious");
    fs::create_symlink(root_ / "nowhere", tree / "dangling");

    ASSERT_TRUE(files::remove_tree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(get(outside / "precious"), "keep");
    EXPECT_EQ(get(outside / "deep" / "also"), "keep");
}

TEST_F(FilesTest, remove_tree_of_a_link_removes_only_the_link) {
    fs::create_directory(root_ / "folder");
    put(root_ / "folder" / "inside", "keep");
    fs::create_directory_symlink(root_ / "folder", root_ / "link");
    ASSERT_TRUE(files::remove_tree(root_ / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
    EXPECT_EQ(get(root_ / "folder" / "inside"), "keep");
}

TEST_F(FilesTest, remove_tree_of_a_file_or_nothing) {
    put(root_ / "file", "x");
    ASSERT_TRUE(files::remove_tree(root_ / "file"));
    EXPECT_FALSE(fs::exists(root_ / "file"));
    EXPECT_TRUE(files::remove_tree(root_ / "absent"));
}

TEST_F(FilesTest, free_bytes_is_what_statvfs_offers_this_user) {
    auto free = files::free_bytes(root_);
    ASSERT_TRUE(free);
    const auto space = fs::space(root_);
    EXPECT_GT(*free, 0u);
    EXPECT_LE(*free, space.capacity);
    EXPECT_FALSE(files::free_bytes(root_ / "absent"));
}

TEST_F(FilesTest, a_held_lock_refuses_a_second_holder_until_released) {
    const auto path = root_ / "desktop.lock";
    auto first = files::try_lock_exclusive(path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_held());
    EXPECT_TRUE(first->verify());
    EXPECT_EQ(permissions(path), 0600u);

    auto second = files::try_lock_exclusive(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::operation_would_block);

    *first = files::ExclusiveLock{};
    auto again = files::try_lock_exclusive(path);
    ASSERT_TRUE(again);
}

TEST_F(FilesTest, a_started_program_does_not_inherit_the_lock) {
    // Were the descriptor inherited, the child would keep the lock after we let it go.
    const auto path = root_ / "desktop.lock";
    auto held = files::try_lock_exclusive(path);
    ASSERT_TRUE(held);
    pid_t child = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    *held = files::ExclusiveLock{};
    auto again = files::try_lock_exclusive(path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(again) << again.error().message();
}

TEST_F(FilesTest, a_lock_whose_file_was_replaced_or_removed_no_longer_counts) {
    const auto path = root_ / "tamble.lock";
    auto held = files::try_lock_exclusive(path);
    ASSERT_TRUE(held);

    put(root_ / "replacement", "");
    ASSERT_EQ(::rename((root_ / "replacement").c_str(), path.c_str()), 0);
    auto replaced = held->verify();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), errno_code(ESTALE));
    // The new file is free to lock: the old lock protects nothing any more.
    auto newcomer = files::try_lock_exclusive(path);
    ASSERT_TRUE(newcomer);

    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto removed = newcomer->verify();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), errno_code(ESTALE));
}

TEST_F(FilesTest, an_injected_write_failure_keeps_the_bytes_before_it) {
    auto out = files::open_write(root_ / "full");
    ASSERT_TRUE(out);
    files::testing::fail_writes_after(6, errno_code(ENOSPC));
    auto first = files::write_all(*out, "abcd");
    auto second = files::write_all(*out, "efgh");
    files::testing::stop_failing_writes();
    EXPECT_TRUE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), errno_code(ENOSPC));
    EXPECT_EQ(get(root_ / "full"), "abcdef");
    EXPECT_TRUE(files::write_all(*out, "!"));
}

TEST_F(FilesTest, the_step_log_names_each_flush_and_rename_with_what_it_touched) {
    namespace testing = files::testing;
    auto out = files::create_exclusive(root_ / "a.tmp");
    ASSERT_TRUE(out);
    struct stat file {};
    ASSERT_EQ(::fstat(out->fd(), &file), 0);
    struct stat folder {};
    ASSERT_EQ(::stat(root_.c_str(), &folder), 0);

    ASSERT_TRUE(files::fsync(*out));  // before the log: not noted
    testing::record_steps();
    ASSERT_TRUE(files::fsync(*out));
    ASSERT_TRUE(files::rename(root_ / "a.tmp", root_ / "a.json"));
    ASSERT_TRUE(files::fsync_dir(root_));
    EXPECT_FALSE(files::fsync_dir(root_ / "absent"));  // failures are not noted
    const auto steps = testing::recorded_steps();
    testing::stop_recording_steps();
    ASSERT_TRUE(files::fsync(*out));  // after the log: not noted

    ASSERT_EQ(steps.size(), 3u);
    const std::pair<testing::Step, fs::path> expected[] = {
        {testing::Step::file_flush, root_ / "a.tmp"},
        {testing::Step::rename, root_ / "a.json"},
        {testing::Step::folder_flush, root_},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].step, expected[i].first) << i;
        EXPECT_EQ(steps[i].path, expected[i].second) << i;
        const auto& identity = steps[i].step == testing::Step::folder_flush ? folder : file;
        EXPECT_EQ(steps[i].device, identity.st_dev) << i;
        EXPECT_EQ(steps[i].inode, identity.st_ino) << i;
    }
    EXPECT_TRUE(testing::recorded_steps().empty());
}

}  // namespace
