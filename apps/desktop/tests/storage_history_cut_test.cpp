// The cut-off selection of the transcript-history cut and the search for local copies.
#include "shell/storage_controls/history_cut.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace shell::storage_controls {
namespace {

namespace fs = std::filesystem;

// Records encoded as "original <attempt> <ms>", "corrected" or anything else (undecodable).
base::Expected<std::optional<OriginalTranscript>, std::string> decode_test_record(const HeldRecord& record) {
    if (record.encoded == "corrected") return std::optional<OriginalTranscript>{};
    char attempt[64] = {};
    unsigned long long at = 0;
    if (std::sscanf(record.encoded.c_str(), "original %63s %llu", attempt, &at) != 2)
        return base::fail(std::string("not a sync record"));
    return std::optional<OriginalTranscript>(OriginalTranscript{attempt, at});
}

// The file with its missing folders.
void cut_put(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    platform::testing::put_file(path, content);
}

TEST(HistoryCut, selects_originals_recorded_before_the_cutoff_and_keeps_undecodable_records) {
    constexpr std::uint64_t cutoff = 1'000;
    const std::vector<HeldRecord> records = {
        {"early", "original a1 999"},
        {"at-cutoff", "original a2 1000"},
        {"late", "original a3 1001"},
        {"corrected", "corrected"},
        {"broken", "\xff{not json"},
        {"same-attempt", "original a1 10"},
        {"first", "original a4 0"},
    };
    std::vector<std::string> logged;
    const auto selection =
        select_for_cut(records, cutoff, decode_test_record, [&](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(selection.keys, (std::vector<std::string>{"early", "same-attempt", "first"}));
    EXPECT_EQ(selection.attempt_ids, (std::vector<std::string>{"a1", "a4"}));
    EXPECT_EQ(selection.undecodable, std::vector<std::string>{"broken"});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("broken"), std::string::npos);
}

TEST(HistoryCut, local_copies_are_the_folders_two_levels_down_that_hold_a_history_file) {
    platform::testing::ScratchDir scratch{"history-copies"};
    const auto copies = scratch / "copies";
    cut_put(copies / "acct" / "json-only" / "history.json", "{}");
    cut_put(copies / "acct" / "both" / "history.json", "{}");
    cut_put(copies / "acct" / "both" / "history.sqlite3", "db");
    cut_put(copies / "acct" / "sqlite-only" / "history.sqlite3", "db");
    cut_put(copies / "acct" / "neither" / "notes.txt", "x");
    cut_put(copies / "acct" / "a-file", "x");
    cut_put(copies / "too-shallow.json", "x");
    cut_put(scratch / "outside" / "copy" / "history.json", "{}");
    fs::create_directory_symlink(scratch / "outside", copies / "linked");
    fs::create_directory_symlink(scratch / "outside" / "copy", copies / "acct" / "linked-copy");

    auto found = find_local_copies(copies);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<fs::path>{copies / "acct" / "both" / "history.json",
                                             copies / "acct" / "json-only" / "history.json",
                                             copies / "acct" / "sqlite-only" / "history.sqlite3"}));

    auto none = find_local_copies(scratch / "missing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace shell::storage_controls
