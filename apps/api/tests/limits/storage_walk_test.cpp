#include "limits/storage.h"

#include "storage_support.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace {

using limits::storage::StorageUsage;
using limits::storage::UsageTotals;
using limits::storage::walk_usage;
using storage_test::TempDir;
using storage_test::write_file;
namespace fs = std::filesystem;

UsageTotals figures_of(const StorageUsage& usage, const fs::path& root) {
    const UsageTotals* found = usage.find(root);
    EXPECT_NE(found, nullptr) << root;
    return found ? *found : UsageTotals{};
}

StorageUsage walk(std::vector<fs::path> roots, std::optional<fs::path> audio = std::nullopt) {
    auto usage = walk_usage(std::move(roots), std::move(audio));
    EXPECT_TRUE(usage.has_value());
    return usage ? *usage : StorageUsage{};
}

std::uint64_t number_from(const std::string& text) { return std::stoull(text); }

TEST(StorageWalk, no_roots_give_no_figures) {
    auto usage = walk({});
    EXPECT_TRUE(usage.per_root.empty());
    EXPECT_EQ(usage.audio_bytes, 0u);
}

TEST(StorageWalk, a_missing_root_counts_as_empty_and_is_listed) {
    TempDir dir;
    auto usage = walk({dir / "absent", dir / "absent/deeper"});
    EXPECT_EQ(figures_of(usage, dir / "absent"), (UsageTotals{0, 0}));
    EXPECT_EQ(figures_of(usage, dir / "absent/deeper"), (UsageTotals{0, 0}));
}

TEST(StorageWalk, one_root_in_two_spellings_is_one_entry) {
    TempDir dir;
    write_file(dir / "root/a", 10);
    auto usage = walk({dir / "root", fs::path((dir / "root").string() + "/"), fs::path((dir / "root").string() + "//.")});
    EXPECT_EQ(usage.per_root.size(), 1u);
    EXPECT_EQ(figures_of(usage, fs::path((dir / "root").string() + "/")), (UsageTotals{10, 1}));
}

// A generated tree of nested folders, files and hard links: bytes as du counts apparent sizes
// (links once) less the folders' own sizes, entries as find lists them.
TEST(StorageWalk, generated_tree_matches_du_and_find) {
    TempDir dir;
    const fs::path root = dir / "tree";
    std::mt19937 random(20240611);
    std::vector<fs::path> folders{root};
    fs::create_directories(root);
    std::vector<fs::path> made;
    for (int i = 0; i < 400; ++i) {
        const fs::path& parent = folders[random() % folders.size()];
        if (random() % 5 == 0) {
            folders.push_back(parent / ("d" + std::to_string(i)));
            fs::create_directories(folders.back());
        } else if (random() % 7 == 0 && !made.empty()) {
            fs::create_hard_link(made[random() % made.size()], parent / ("h" + std::to_string(i)));
        } else {
            made.push_back(parent / ("f" + std::to_string(i)));
            write_file(made.back(), random() % 20'000);
        }
    }
    const std::string quoted = "'" + root.string() + "'";
    const std::uint64_t du_bytes = number_from(storage_test::shell_output("du -sb --apparent-size " + quoted + " | cut -f1"));
    const std::uint64_t folder_bytes =
        number_from(storage_test::shell_output("find " + quoted + " -type d -printf '%s\\n' | awk '{s+=$1} END {print s+0}'"));
    const std::uint64_t entries = number_from(storage_test::shell_output("find " + quoted + " -mindepth 1 | wc -l"));

    auto usage = walk({root});
    EXPECT_EQ(figures_of(usage, root), (UsageTotals{du_bytes - folder_bytes, entries}));
}

TEST(StorageWalk, nested_root_is_measured_inside_the_outer_walk) {
    TempDir dir;
    write_file(dir / "x/top", 5);
    write_file(dir / "x/sub/inner", 7);
    write_file(dir / "x/sub/deeper/leaf", 11);
    auto usage = walk({dir / "x/sub", dir / "x"});
    // x: top, sub, inner, deeper, leaf; sub itself is an entry of x only.
    EXPECT_EQ(figures_of(usage, dir / "x"), (UsageTotals{23, 5}));
    EXPECT_EQ(figures_of(usage, dir / "x/sub"), (UsageTotals{18, 3}));
}

TEST(StorageWalk, a_folder_named_like_a_root_prefix_is_not_inside_it) {
    TempDir dir;
    write_file(dir / "Data/a", 3);
    write_file(dir / "Data2/b", 4);
    auto usage = walk({dir / "Data", dir / "Data2"});
    EXPECT_EQ(figures_of(usage, dir / "Data"), (UsageTotals{3, 1}));
    EXPECT_EQ(figures_of(usage, dir / "Data2"), (UsageTotals{4, 1}));
}

TEST(StorageWalk, hard_links_count_once_per_root_and_in_every_root) {
    TempDir dir;
    write_file(dir / "one/file", 1000);
    fs::create_hard_link(dir / "one/file", dir / "one/again");
    fs::create_directories(dir / "two");
    fs::create_hard_link(dir / "one/file", dir / "two/other");
    auto usage = walk({dir / "one", dir / "two"});
    EXPECT_EQ(figures_of(usage, dir / "one"), (UsageTotals{1000, 2}));
    EXPECT_EQ(figures_of(usage, dir / "two"), (UsageTotals{1000, 1}));
}

TEST(StorageWalk, links_are_entries_of_no_size_and_never_followed) {
    TempDir dir;
    write_file(dir / "big/payload", 50'000);
    write_file(dir / "root/own", 10);
    fs::create_directory_symlink(dir / "big", dir / "root/to-big");
    fs::create_symlink(dir / "big/payload", dir / "root/to-file");
    fs::create_directory_symlink(dir / "root", dir / "root/loop");
    auto usage = walk({dir / "root"});
    EXPECT_EQ(figures_of(usage, dir / "root"), (UsageTotals{10, 4}));
}

TEST(StorageWalk, a_root_that_is_a_link_is_listed_through_it) {
    TempDir dir;
    write_file(dir / "real/a", 9);
    fs::create_directory_symlink(dir / "real", dir / "alias");
    auto usage = walk({dir / "alias"});
    EXPECT_EQ(figures_of(usage, dir / "alias"), (UsageTotals{9, 1}));
}

TEST(StorageWalk, saved_audio_is_told_apart_by_its_place_and_name) {
    struct Case {
        const char* file;
        bool audio;
    };
    const Case cases[] = {
        {"recordings/id1/audio", true},
        {"native-recordings/id2/audio.wav", true},
        {"native-recordings/id3/prepared.pcm", true},
        {"recordings/id4/AUDIO.WAV", false},
        {"recordings/id5/sub/audio.wav", false},
        {"recordings/audio", false},
        {"recordings/id6/recording.json", false},
        {"other/id7/audio", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "Data" / c.file, 100);
        auto usage = walk({dir / "Data"}, dir / "Data");
        EXPECT_EQ(usage.audio_bytes, c.audio ? 100u : 0u) << c.file;
        EXPECT_EQ(figures_of(usage, dir / "Data").bytes, 100u) << c.file;
    }
}

TEST(StorageWalk, a_folder_named_audio_adds_no_audio) {
    TempDir dir;
    write_file(dir / "Data/recordings/id/audio/inner", 100);
    auto usage = walk({dir / "Data"}, dir / "Data");
    EXPECT_EQ(usage.audio_bytes, 0u);
}

TEST(StorageWalk, audio_linked_from_both_stores_counts_once) {
    TempDir dir;
    write_file(dir / "Data/recordings/a/audio", 300);
    fs::create_directories(dir / "Data/native-recordings/a");
    fs::create_hard_link(dir / "Data/recordings/a/audio", dir / "Data/native-recordings/a/audio.wav");
    auto usage = walk({dir / "Data", dir / "State", dir / "Models"}, dir / "Data");
    EXPECT_EQ(usage.audio_bytes, 300u);
    EXPECT_EQ(figures_of(usage, dir / "Data"), (UsageTotals{300, 6}));
}

TEST(StorageWalk, audio_root_below_the_walked_root_is_found) {
    TempDir dir;
    write_file(dir / "root/Data/recordings/a/audio", 40);
    write_file(dir / "root/recordings/b/audio", 50);  // not below the audio root
    auto usage = walk({dir / "root"}, dir / "root/Data");
    EXPECT_EQ(usage.audio_bytes, 40u);
}

// Tests run as root, who may list anything: the walk runs in a child under an unprivileged uid.
TEST(StorageWalk, a_folder_that_cannot_be_listed_fails_the_walk) {
    TempDir dir;
    write_file(dir / "root/ok", 1);
    write_file(dir / "root/closed/secret", 1);
    fs::permissions(dir / "root/closed", fs::perms::owner_all);
    const auto check = [&] {
        auto usage = walk_usage({dir / "root"}, std::nullopt);
        return !usage && usage.error().code == api::ErrorCode::storage_failed && usage.error().retryable &&
               usage.error().message ==
                   "Storage operation failed; check free space and data-directory permissions. Retained audio is not "
                   "removed.";
    };
    if (::geteuid() != 0) {
        fs::permissions(dir / "root/closed", fs::perms::none);
        EXPECT_TRUE(check());
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StorageWalk, measure_usage_runs_the_walk_on_the_blocking_pool) {
    TempDir dir;
    write_file(dir / "root/a", 12);
    rt::Runtime runtime(1);
    auto usage = rt::block_on(runtime, limits::storage::measure_usage({dir / "root"}, std::nullopt));
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(figures_of(*usage, dir / "root"), (UsageTotals{12, 1}));
}

TEST(StoragePaths, inside_compares_components) {
    struct Case {
        const char* path;
        const char* root;
        bool inside;
    };
    const Case cases[] = {
        {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b/", true}, {"/a/b/", "/a/b", true},
        {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},   {"/a//b/./c", "/a/b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(limits::storage::is_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

}  // namespace
