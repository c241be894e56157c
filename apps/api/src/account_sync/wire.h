#pragma once
// Every record that crosses the device's edge: the three envelopes around one setting, dictionary
// entry or transcript (a data record of the portable file, the locally held portable record and the
// synced record of the cloud), the portable settings file and the account's consent document.
// Validators take a parsed value and answer the typed record or the first failure's code; encoders
// build a value their validator accepts, keys ascending.
//
// Pure functions of their arguments: no state, no logging, any thread.
#include "account_sync/history_wire.h"
#include "account_sync/setting_wire.h"
#include "account_sync/vocabulary.h"
#include "base/uuid.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace account_sync::wire {

inline constexpr std::size_t max_record_bytes = 786432;
inline constexpr std::size_t max_portable_file_bytes = 524288;
inline constexpr std::size_t max_portable_dictionary_bytes = 262144;
inline constexpr std::size_t max_portable_settings = 9;
inline constexpr std::size_t max_portable_dictionary = 600;
inline constexpr std::size_t max_entries_per_kind = 200;
inline constexpr std::size_t max_uid_chars = 128;

// A setting, a dictionary entry or a transcript, by the record's category.
using RecordData = std::variant<Setting, DictionaryEntry, history_wire::HistoryRecord>;

// Live with its data, or a deletion marker when `live` is none.
struct RecordContent {
    std::optional<RecordData> live;
    bool operator==(const RecordContent&) const = default;
};

struct DataRecord {
    base::Uuid id;
    base::Uuid origin_device_id;
    Category category = Category::settings;
    RecordData data;
    bool operator==(const DataRecord&) const = default;
};

struct PortableRecord {
    base::Uuid id;
    base::Uuid origin_device_id;
    Category category = Category::settings;
    std::uint64_t revision = 1;
    RecordContent content;
    bool operator==(const PortableRecord&) const = default;
};

struct SyncedRecord {
    std::string uid;
    std::uint64_t account_epoch = 1;
    std::uint64_t consent_generation = 1;
    Category category = Category::settings;
    base::Uuid operation_id;
    base::Uuid device_id;
    base::Uuid record_id;
    base::Uuid origin_device_id;
    std::uint64_t base_revision = 0;
    std::optional<base::Uuid> history_enrollment_id;  // exactly for transcripts
    RecordContent content;
    bool operator==(const SyncedRecord&) const = default;
};

// "unknown_category" for any text but the three names.
Checked<Category> parse_category(std::string_view text);

Checked<RecordData> decode_data(const Value& value, Category category, const base::Uuid& record_id);
Value encode_data(const RecordData& data);
Checked<RecordContent> decode_content(const Value& value, Category category, const base::Uuid& record_id);
Value encode_content(const RecordContent& content);

Checked<DataRecord> validate_data_record(const Value& value, Category expected);
Value encode_data_record(const DataRecord& record);
Checked<PortableRecord> validate_portable_record(const Value& value);
Value encode_portable_record(const PortableRecord& record);
Checked<SyncedRecord> validate_sync_record(const Value& value);
// The validated portable record, or none: the caller tells success from failure only.
std::optional<PortableRecord> parse_portable_record(const Value& value);
Value encode_sync_record(const SyncedRecord& record);
// The portable form of a synced record at `revision` (id = record_id, content copied).
PortableRecord portable_from_synced(const SyncedRecord& record, std::uint64_t revision);

// ---- the portable settings file -----------------------------------------------------------------

inline constexpr std::string_view portable_format = "kasbon-tamble-portable";

struct PortableFile {
    base::Uuid export_id;
    std::uint64_t created_at_ms = 0;
    std::vector<DataRecord> settings;    // file order
    std::vector<DataRecord> dictionary;  // file order
    bool operator==(const PortableFile&) const = default;
};

Checked<PortableFile> read_portable_file(std::string_view bytes);
// The file-level limits: unique ids across both lists, 200 entries per dictionary kind, the
// dictionary's compact size. The export runs it before it writes.
Checked<void> check_portable_file(const PortableFile& file);
Value encode_portable_file(const PortableFile& file);
// The pretty text the export writes: two-space indent, keys ascending, no final newline.
std::string portable_file_text(const PortableFile& file);
Checked<std::vector<DataRecord>> read_record_list(const json::Members& object, std::string_view key,
                                                  Category category, std::size_t maximum);

// ---- the consent document -------------------------------------------------------------------------

struct Toggle {
    bool enabled = false;
    std::uint64_t generation = 1;
    bool operator==(const Toggle&) const = default;
};

struct Binding {
    std::string uid;
    std::uint64_t account_epoch = 1;
    bool operator==(const Binding&) const = default;
};

struct Consent {
    Binding binding;
    std::uint64_t revision = 1;
    Toggle settings;
    Toggle dictionary;
    Value transcripts;  // the transcripts block as read or built
    bool operator==(const Consent&) const = default;
};

Checked<Consent> validate_consent(const Value& value);
Value encode_consent(const Consent& consent);
Consent new_consent(std::string uid);
// A copy with the category turned on or off and the revision raised. Transcripts can only be
// turned off here: turning them on needs an enrolment id and a mode, which only the enrolment
// writes, so `enabled` true for transcripts leaves the block as it is (the revision still rises).
Consent set_consent_category(const Consent& consent, Category category, bool enabled);
struct CategoryConsent {
    std::uint64_t generation = 1;
    bool enabled = false;
};
CategoryConsent consent_category(const Consent& consent, Category category);
std::uint64_t transcripts_generation(const Consent& consent);
// The enrolled transcripts block: enabled, the next generation, the enrolment id and mode.
Consent enroll_transcripts(const Consent& consent, const base::Uuid& enrollment_id, HistoryMode mode);

}  // namespace account_sync::wire

namespace account_sync {

// ---- conversions over the engine's collections ----------------------------------------------------

// (identity text, payload JSON) of each record, in ascending identity order.
std::vector<std::pair<std::string, wire::Value>> wire_entries(const std::map<base::Uuid, wire::DataRecord>& records);
// The records the validator accepts, in order; the others are skipped without notice.
std::vector<wire::SyncedRecord> valid_sync_records(const std::vector<wire::Value>& documents);
std::vector<wire::PortableRecord> valid_portable_records(const std::vector<wire::Value>& documents);
// Drop every queued document that decodes as a synced record of that operation or category;
// documents that do not decode stay, in order.
void drop_queued_operation(std::deque<wire::Value>& queue, const base::Uuid& operation_id);
void drop_queued_category(std::deque<wire::Value>& queue, Category category);
// A record of category settings or dictionary as the portable-record reader reads it; none for
// any other category and for a record the reader refuses.
std::optional<wire::PortableRecord> decode_local_category_record(const wire::Value& record);
// The setting of each settings record, in order; the other categories are skipped.
std::vector<wire::Setting> settings_payloads(const std::vector<wire::DataRecord>& records);

}  // namespace account_sync
