#pragma once
// The small records of the transcript-history sync that the history store keeps as the JSON text
// of its meta row: the sync state's scalar part with its enrolment preview, and the catalogue's
// device. Each is described once; the same description reads the meta text, reads a whole
// document assembled from the store's rows, and writes the compact meta text (declared order).
#include "account_sync/vocabulary.h"
#include "base/uuid.h"
#include "json_records/descriptor.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace account_sync::history_disk {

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

}  // namespace account_sync::history_disk

template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::Preview> = json_records::record<account_sync::history_disk::Preview>("account_sync::history_disk::Preview", json_records::field("id", &account_sync::history_disk::Preview::id), json_records::field("mode", &account_sync::history_disk::Preview::mode),
                    json_records::field("local_records", &account_sync::history_disk::Preview::local_records), json_records::field("trust", &account_sync::history_disk::Preview::trust),
                    json_records::field("attempts", &account_sync::history_disk::Preview::attempts), json_records::field("epoch", &account_sync::history_disk::Preview::epoch),
                    json_records::field("revision", &account_sync::history_disk::Preview::revision))
        .lenient();

template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::StateMeta> = json_records::record<account_sync::history_disk::StateMeta>("State", json_records::defaulted("epoch", &account_sync::history_disk::StateMeta::epoch), json_records::defaulted("generation", &account_sync::history_disk::StateMeta::generation),
                      json_records::field("enrollment", &account_sync::history_disk::StateMeta::enrollment), json_records::defaulted("joined", &account_sync::history_disk::StateMeta::joined),
                      json_records::field("trust", &account_sync::history_disk::StateMeta::trust), json_records::field("preview", &account_sync::history_disk::StateMeta::preview),
                      json_records::field("last_success_ms", &account_sync::history_disk::StateMeta::last_success_ms), json_records::field("error", &account_sync::history_disk::StateMeta::error),
                      json_records::field("poll_cursor", &account_sync::history_disk::StateMeta::poll_cursor),
                      json_records::defaulted("catalog_cursor", &account_sync::history_disk::StateMeta::catalog_cursor))
        .lenient();

template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::StateDocument> = json_records::record<account_sync::history_disk::StateDocument>(
        "State", json_records::defaulted("epoch", &account_sync::history_disk::StateDocument::epoch), json_records::defaulted("generation", &account_sync::history_disk::StateDocument::generation),
        json_records::field("enrollment", &account_sync::history_disk::StateDocument::enrollment), json_records::defaulted("joined", &account_sync::history_disk::StateDocument::joined),
        json_records::field("trust", &account_sync::history_disk::StateDocument::trust), json_records::defaulted("excluded_attempts", &account_sync::history_disk::StateDocument::excluded_attempts),
        json_records::defaulted("eligible", &account_sync::history_disk::StateDocument::eligible), json_records::defaulted("rows", &account_sync::history_disk::StateDocument::rows),
        json_records::defaulted("outbox", &account_sync::history_disk::StateDocument::outbox), json_records::defaulted("hidden", &account_sync::history_disk::StateDocument::hidden),
        json_records::field("preview", &account_sync::history_disk::StateDocument::preview), json_records::field("last_success_ms", &account_sync::history_disk::StateDocument::last_success_ms),
        json_records::field("error", &account_sync::history_disk::StateDocument::error), json_records::field("poll_cursor", &account_sync::history_disk::StateDocument::poll_cursor),
        json_records::defaulted("catalog_cursor", &account_sync::history_disk::StateDocument::catalog_cursor))
        .lenient();

template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::CatalogMeta> = json_records::record<account_sync::history_disk::CatalogMeta>("Catalog", json_records::defaulted("device", &account_sync::history_disk::CatalogMeta::device)).lenient();

template <>
inline constexpr auto json_records::record_fields<account_sync::history_disk::CatalogDocument> = json_records::record<account_sync::history_disk::CatalogDocument>("Catalog", json_records::defaulted("device", &account_sync::history_disk::CatalogDocument::device),
                            json_records::defaulted("records", &account_sync::history_disk::CatalogDocument::records),
                            json_records::defaulted("skipped", &account_sync::history_disk::CatalogDocument::skipped))
        .lenient();
