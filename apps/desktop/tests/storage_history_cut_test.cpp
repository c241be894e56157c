// The cut-off selection of the transcript-history cut and the search for local copies.
#include "shell/storage_controls/history_cut.h"

#include "account_sync/history_disk.h"
#include "account_sync/wire.h"
#include "json_records/value_tree.h"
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

// The history store's records as the cut reads them: each kept record, still encoded.
std::vector<HeldRecord> held_records(const account_sync::history_disk::TrackedRecords& kept) {
    std::vector<HeldRecord> out;
    for (const auto& [id, record] : kept.entries())
        out.push_back({id.to_string(), json_records::value_to_compact(record)});
    return out;
}

// The sync record reader over a held portable record.
base::Expected<std::optional<OriginalTranscript>, std::string> decode_portable(const HeldRecord& held) {
    auto parsed = account_sync::json::parse(held.encoded);
    if (!parsed) return base::fail(std::string(parsed.error()));
    auto record = account_sync::wire::validate_portable_record(*parsed);
    if (!record) return base::fail(std::string(record.error()));
    if (!record->content.live) return std::optional<OriginalTranscript>{};
    const auto* transcript = std::get_if<account_sync::history_wire::HistoryRecord>(&*record->content.live);
    const auto* source = transcript ? std::get_if<account_sync::history_wire::SourceTranscript>(transcript) : nullptr;
    if (!source) return std::optional<OriginalTranscript>{};
    return std::optional<OriginalTranscript>(OriginalTranscript{source->attempt_id.to_string(), source->recorded_at_ms});
}

TEST(HistoryCut, reads_and_writes_back_the_records_of_the_history_store) {
    namespace hd = account_sync::history_disk;
    namespace wire = account_sync::wire;
    namespace hw = account_sync::history_wire;
    platform::testing::ScratchDir scratch{"history-cut-store"};
    const auto kept_json = scratch / "engine" / "kept.json";
    const auto uuid = [](char c) { return *base::uuid_from_text(std::string(8, c) + "-1111-4111-8111-111111111111"); };
    const auto original = [&](char id, char attempt, std::uint64_t at) {
        return wire::PortableRecord{
            uuid(id), uuid('d'), account_sync::Category::transcripts, 1,
            wire::RecordContent{wire::RecordData(
                std::in_place_index<2>,
                hw::HistoryRecord{hw::SourceTranscript{"text", uuid(attempt), at, "en", {}, {"local", "base.en"}}})}};
    };
    auto derived = original('3', 'a', 0);
    derived.content.live = wire::RecordData(
        std::in_place_index<2>, hw::HistoryRecord{hw::DerivedVersion{"edited", "text!", uuid('1'), uuid('1'), 1}});

    auto kept = hd::load_kept(kept_json);
    ASSERT_TRUE(kept);
    for (const auto& record : {original('1', 'a', 500), original('2', 'b', 2000), derived})
        kept->insert(record.id, wire::encode_portable_record(record));
    ASSERT_TRUE(hd::write_entries(kept_json, *kept));

    auto stored = hd::load_kept(kept_json);
    ASSERT_TRUE(stored);
    std::vector<std::string> logged;
    const auto selection = select_for_cut(held_records(*stored), 1000, decode_portable,
                                          [&](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(selection.keys, std::vector<std::string>{uuid('1').to_string()});
    EXPECT_EQ(selection.attempt_ids, std::vector<std::string>{uuid('a').to_string()});
    EXPECT_TRUE(selection.undecodable.empty());
    EXPECT_TRUE(logged.empty());

    for (const auto& key : selection.keys) stored->remove(*base::uuid_from_text(key));
    ASSERT_TRUE(hd::write_entries(kept_json, *stored));
    auto after = hd::load_kept(kept_json);
    ASSERT_TRUE(after);
    const auto remaining = held_records(*after);
    ASSERT_EQ(remaining.size(), 2u);
    EXPECT_EQ(remaining[0].key, uuid('2').to_string());
    EXPECT_EQ(remaining[0].encoded, json_records::value_to_compact(wire::encode_portable_record(original('2', 'b', 2000))));
}

}  // namespace
}  // namespace shell::storage_controls
