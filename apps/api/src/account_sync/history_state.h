#pragma once
// The small records of the transcript-history sync that the history store keeps as the JSON text
// of its meta row: the sync state's scalar part with its enrolment preview, and the catalogue's
// device. Each is described once; the same description reads the meta text, reads a whole
// document assembled from the store's rows, and writes the compact meta text (declared order).
#include "account_sync/vocabulary.h"
#include "base/uuid.h"
#include "json_records/descriptor.h"
#include "json_records/records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace account_sync::history_disk {

// The trust model of the cloud copies of transcripts, which a preview names and its confirmation
// must repeat.
inline constexpr std::string_view service_readable_trust = "firebase-service-readable-v1";

// What enrolling would upload; held in the state until the user confirms.
struct Preview {
    base::Uuid id;
    HistoryMode mode = HistoryMode::future_only;
    std::uint64_t local_records = 0;
    std::string trust;
    std::set<base::Uuid> attempts;
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    bool operator==(const Preview&) const = default;
};

// The sync state without its collections: exactly what the meta row holds.
struct StateMeta {
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    std::optional<base::Uuid> enrollment;
    bool joined = false;
    std::optional<std::string> trust;
    std::optional<Preview> preview;
    std::optional<std::uint64_t> last_success_ms;
    std::optional<RemoteError> error;
    std::optional<base::Uuid> poll_cursor;
    std::int64_t catalog_cursor = 0;
    bool operator==(const StateMeta&) const = default;
};

// The whole sync state as one JSON object may carry it (the collections inline); the store
// assembles this object from its rows to read a state.
struct StateDocument {
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    std::optional<base::Uuid> enrollment;
    bool joined = false;
    std::optional<std::string> trust;
    std::set<base::Uuid> excluded_attempts;
    std::set<base::Uuid> eligible;
    std::map<base::Uuid, nlohmann::json> rows;
    std::vector<nlohmann::json> outbox;
    std::set<base::Uuid> hidden;
    std::optional<Preview> preview;
    std::optional<std::uint64_t> last_success_ms;
    std::optional<RemoteError> error;
    std::optional<base::Uuid> poll_cursor;
    std::int64_t catalog_cursor = 0;
};

// The catalogue's meta part: the device the catalogue belongs to.
struct CatalogMeta {
    base::Uuid device;
    bool operator==(const CatalogMeta&) const = default;
};

struct CatalogDocument {
    base::Uuid device;
    std::map<base::Uuid, nlohmann::json> records;
    std::set<base::Uuid> skipped;
};

// The transcript-history status a page asks for.
struct HistoryStatus {
    bool joined = false;
    std::uint64_t pending = 0;
    std::uint64_t copies = 0;
    std::optional<std::uint64_t> last_success_ms;
    std::optional<RemoteError> error;
    std::uint64_t not_synced = 0;
};

// One page of synchronised transcripts and where the next one starts.
struct TranscriptPage {
    std::vector<nlohmann::json> records;
    std::optional<base::Uuid> next;
};

namespace descriptors {
using json_records::defaulted;
using json_records::field;
using json_records::record;

inline constexpr auto preview =
    record<Preview>("Preview", field("id", &Preview::id), field("mode", &Preview::mode),
                    field("local_records", &Preview::local_records), field("trust", &Preview::trust),
                    field("attempts", &Preview::attempts), field("epoch", &Preview::epoch),
                    field("revision", &Preview::revision))
        .lenient();
}  // namespace descriptors
}  // namespace account_sync::history_disk

template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::Preview> =
    account_sync::history_disk::descriptors::preview;

namespace account_sync::history_disk::descriptors {
using json_records::defaulted;
using json_records::field;
using json_records::record;

// Written in this order; read with every key defaulted and undeclared keys skipped.
inline constexpr auto state_meta =
    record<StateMeta>("State", defaulted("epoch", &StateMeta::epoch), defaulted("generation", &StateMeta::generation),
                      field("enrollment", &StateMeta::enrollment), defaulted("joined", &StateMeta::joined),
                      field("trust", &StateMeta::trust), field("preview", &StateMeta::preview),
                      field("last_success_ms", &StateMeta::last_success_ms), field("error", &StateMeta::error),
                      field("poll_cursor", &StateMeta::poll_cursor),
                      defaulted("catalog_cursor", &StateMeta::catalog_cursor))
        .lenient();

using D = StateDocument;
inline constexpr auto state_document =
    record<D>("State", defaulted("epoch", &D::epoch), defaulted("generation", &D::generation),
              field("enrollment", &D::enrollment), defaulted("joined", &D::joined), field("trust", &D::trust),
              defaulted("excluded_attempts", &D::excluded_attempts), defaulted("eligible", &D::eligible),
              defaulted("rows", &D::rows), defaulted("outbox", &D::outbox), defaulted("hidden", &D::hidden),
              field("preview", &D::preview), field("last_success_ms", &D::last_success_ms),
              field("error", &D::error), field("poll_cursor", &D::poll_cursor),
              defaulted("catalog_cursor", &D::catalog_cursor))
        .lenient();

inline constexpr auto catalog_meta = record<CatalogMeta>("Catalog", defaulted("device", &CatalogMeta::device)).lenient();

inline constexpr auto catalog_document =
    record<CatalogDocument>("Catalog", defaulted("device", &CatalogDocument::device),
                            defaulted("records", &CatalogDocument::records),
                            defaulted("skipped", &CatalogDocument::skipped))
        .lenient();

inline constexpr auto history_status =
    record<HistoryStatus>("HistoryStatus", field("joined", &HistoryStatus::joined),
                          field("pending", &HistoryStatus::pending), field("copies", &HistoryStatus::copies),
                          field("last_success_ms", &HistoryStatus::last_success_ms),
                          field("error", &HistoryStatus::error), field("not_synced", &HistoryStatus::not_synced));

inline constexpr auto transcript_page = record<TranscriptPage>(
    "TranscriptPage", field("records", &TranscriptPage::records), field("next", &TranscriptPage::next));
}  // namespace account_sync::history_disk::descriptors

template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::StateMeta> =
    account_sync::history_disk::descriptors::state_meta;
template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::StateDocument> =
    account_sync::history_disk::descriptors::state_document;
template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::CatalogMeta> =
    account_sync::history_disk::descriptors::catalog_meta;
template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::CatalogDocument> =
    account_sync::history_disk::descriptors::catalog_document;
template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::HistoryStatus> =
    account_sync::history_disk::descriptors::history_status;
template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::TranscriptPage> =
    account_sync::history_disk::descriptors::transcript_page;

namespace account_sync::history {

// The compact texts the history store writes: a state's meta part, a preview, a catalogue's device.
inline void write_state_meta(const history_disk::StateMeta& meta, std::string& out) {
    json_records::write_compact(meta, out);
}
inline void write_preview(const history_disk::Preview& preview, std::string& out) {
    json_records::write_compact(preview, out);
}
inline void write_device(const history_disk::CatalogMeta& device, std::string& out) {
    json_records::write_compact(device, out);
}

}  // namespace account_sync::history
