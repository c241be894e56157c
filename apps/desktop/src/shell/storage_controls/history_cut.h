#pragma once
// The parts of the transcript-history cut that do not depend on how the history store keeps its
// records: which records a cut-off selects, and where the local transcript copies lie. The history
// store drives the cut with these and writes its files back.
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::storage_controls {

// One record held by the history store or `kept.json`, still encoded.
struct HeldRecord {
    std::string key;
    std::string encoded;
};

// What the cut reads of a transcript of kind "original"; every other kind decodes to none.
struct OriginalTranscript {
    std::string attempt_id;
    std::uint64_t recorded_at_ms = 0;
};

// The sync record reader: an original transcript, none for any other record, or why it failed.
using DecodeRecord = std::function<base::Expected<std::optional<OriginalTranscript>, std::string>(const HeldRecord&)>;

struct CutSelection {
    std::vector<std::string> keys;         // the records to take out, in the order given
    std::vector<std::string> attempt_ids;  // their attempts, each once, in first-seen order
    std::vector<std::string> undecodable;  // keys of records left in place because they did not decode
};

// Selects every original transcript recorded strictly before `before_ms`. A record that does not
// decode is kept where it is and named once to `log`; it never stops the cut of the others.
CutSelection select_for_cut(const std::vector<HeldRecord>& records, std::uint64_t before_ms, const DecodeRecord& decode,
                            const std::function<void(std::string_view)>& log);

// The local transcript copies under `copies_dir`: every folder two levels down (links and other
// entries are passed over, never followed) that holds `history.json`, or failing that
// `history.sqlite3`; the answer names that file, in name order. A missing `copies_dir` holds none.
// Blocking: run it on the blocking pool.
base::IoResult<std::vector<std::filesystem::path>> find_local_copies(const std::filesystem::path& copies_dir);

}  // namespace shell::storage_controls
