#pragma once
// The transcript-history documents of the account sync (the sync state `history.json`, the
// catalogue `catalog.json`, the kept records `kept.json`), each kept as an SQLite database beside
// that path (`history.sqlite3`, ...): every member of a collection field is one row of `entries`,
// the rest of the document is one JSON text in `meta`, and a sequence clock numbers every stored
// row. Documents are held in memory with change-tracked collections, so that a write stores only
// the keys that changed, in one transaction.
//
// Every operation opens its own connection, works and closes it; all of them block on disk and
// on SQLite's file locks (up to the busy timeout): run them on the blocking pool, never on an
// executor or the GTK thread. The caller serialises the operations on one document.
#include "account_sync/history_state.h"
#include "account_sync/vocabulary.h"
#include "base/result.h"
#include "base/uuid.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace account_sync::history_disk {

using Value = nlohmann::json;
template <class T>
using Stored = base::Expected<T, RemoteError>;  // every failure is RemoteError::storage_failed

struct Options {
    std::chrono::milliseconds busy_timeout{5000};
    // Where the store reports a document it had to set aside or rows it skipped; stderr when empty.
    std::function<void(std::string_view)> log;
    // Called with the document's JSON path when the store set the document aside and started it
    // empty, so that what its owner derived from the old contents (a catalogue's refresh mark) can
    // be dropped too.
    std::function<void(const std::filesystem::path&)> started_empty;
};

// ---- change lists -----------------------------------------------------------------------------------

// One row change: a value to store under the key, or a removal when `value` is none.
struct Change {
    std::string key;
    std::optional<Value> value;
    bool operator==(const Change&) const = default;
};
struct FieldChanges {
    std::string_view field;
    std::vector<Change> changes;
};

// For each changed id, ascending: `true` while the set holds it, else a removal.
std::vector<Change> membership_changes(const std::set<base::Uuid>& changed, const std::set<base::Uuid>& current);
// For each changed id, ascending: a copy of the map's value, else a removal.
std::vector<Change> value_changes(const std::set<base::Uuid>& changed, const std::map<base::Uuid, Value>& current);

// ---- change-tracked collections ---------------------------------------------------------------------

// Records by id (portable records of transcripts), with the edits made from each source record.
class TrackedRecords {
public:
    TrackedRecords() = default;
    // A freshly loaded map: every record indexed, nothing marked changed.
    static TrackedRecords loaded(std::map<base::Uuid, Value> records);

    // Nothing happens when an equal record is stored already.
    void insert(const base::Uuid& id, Value record);
    void remove(const base::Uuid& id);
    void clear();
    // The ids of the records that name `id` as their source, in id order.
    std::vector<base::Uuid> children_of(const base::Uuid& id) const;
    void remove_where(const std::function<bool(const base::Uuid&, const Value&)>& test);

    const std::map<base::Uuid, Value>& entries() const { return entries_; }
    const Value* find(const base::Uuid& id) const;
    const std::set<base::Uuid>& changed() const { return changed_; }
    std::vector<Change> changes() const { return value_changes(changed_, entries_); }
    void clear_changes() { changed_.clear(); }

private:
    std::map<base::Uuid, Value> entries_;
    std::set<base::Uuid> changed_;
    std::map<base::Uuid, std::set<base::Uuid>> edits_;
};

class TrackedIds {
public:
    TrackedIds() = default;
    static TrackedIds loaded(std::set<base::Uuid> members);

    void insert(const base::Uuid& id);
    void clear();
    void remove_all(const std::set<base::Uuid>& ids);
    void replace(const std::set<base::Uuid>& ids);

    bool contains(const base::Uuid& id) const { return members_.contains(id); }
    const std::set<base::Uuid>& members() const { return members_; }
    const std::set<base::Uuid>& changed() const { return changed_; }
    std::vector<Change> changes() const { return membership_changes(changed_, members_); }
    void clear_changes() { changed_.clear(); }

private:
    std::set<base::Uuid> members_;
    std::set<base::Uuid> changed_;
};

// The queue of operations waiting to be sent: JSON objects with a string `record_id` and a string
// `operation_id`. Each operation id is queued at most once: pushing it again replaces its queued
// copy, which moves to the back.
class Outbox {
public:
    Outbox() = default;
    // The stored operations in stored order, nothing logged.
    static Outbox loaded(std::vector<Value> operations);

    void push(Value operation);
    void pop_front();
    void clear();
    // Whether any queued operation names the record (its lowercase hyphenated text).
    bool has_record(std::string_view record_id) const;

    const std::deque<Value>& queue() const { return queue_; }
    std::uint64_t counter() const { return counter_; }
    // The logged operations by change order: the operation, or a removal.
    std::vector<Change> changes() const;
    void clear_changes() { log_.clear(); }

private:
    void count_out(const Value& operation);

    std::deque<Value> queue_;
    std::map<std::string, std::pair<std::uint64_t, std::optional<Value>>, std::less<>> log_;
    std::map<std::string, std::size_t, std::less<>> records_;  // queued operations per record id
    std::uint64_t counter_ = 0;
};

// ---- documents --------------------------------------------------------------------------------------

struct State : StateMeta {
    TrackedRecords rows;
    Outbox outbox;
    TrackedIds excluded_attempts;
    TrackedIds eligible;
    TrackedIds hidden;
};

struct Catalog : CatalogMeta {
    TrackedRecords records;
    TrackedIds skipped;
};

// The five row changes of a state, "rows", "outbox", "excluded_attempts", "eligible", "hidden".
std::vector<FieldChanges> pending_changes(const State& state);
// The two row changes of a catalogue, "records" then "skipped".
std::vector<FieldChanges> pending_entries(const Catalog& catalog);
void clear_pending(State& state);
void clear_pending(Catalog& catalog);

// The entries of a list, narrowed to those whose "id" is a kept id, in order; an empty list stays
// as it is. A list with entries and no kept ids is refused (storage_failed, list unchanged), never
// read as "keep nothing"; an entry without a UUID "id" is not kept.
Stored<void> retain_kept_entries(std::vector<Value>& entries, const std::set<base::Uuid>* kept_ids);

// ---- the store ----------------------------------------------------------------------------------------

enum class FieldKind : std::uint8_t { keyed, list };
struct EntryField {
    std::string_view name;
    FieldKind kind;
};
inline constexpr EntryField state_fields[] = {{"rows", FieldKind::keyed},
                                              {"outbox", FieldKind::list},
                                              {"excluded_attempts", FieldKind::list},
                                              {"eligible", FieldKind::list},
                                              {"hidden", FieldKind::list}};
inline constexpr EntryField catalog_fields[] = {{"records", FieldKind::keyed}, {"skipped", FieldKind::list}};
inline constexpr EntryField kept_fields[] = {{"records", FieldKind::keyed}};

// The database beside a document's JSON path: the extension replaced by `sqlite3`.
std::filesystem::path database_path(const std::filesystem::path& json_path);

// An open connection; closed when dropped.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Bootstraps the document's database (folders 0700, file 0600, schema, one-time migration of the
// JSON file, the clock) and opens it. A database SQLite calls damaged, or a JSON file that cannot
// be migrated, is moved aside as `*.corrupt` (and reported) and the document starts empty.
Stored<Connection> open(const std::filesystem::path& json_path, std::span<const EntryField> fields,
                        const Options& options = {});
Stored<void> upsert_entry(const Connection& connection, std::string_view field, std::string_view key,
                          const Value& value, std::int64_t seq);

// Decoded documents by JSON path; a load takes its path's document out, a clean release puts it back.
template <class Document>
struct DocumentCache {
    std::mutex mutex;
    std::map<std::filesystem::path, Document> documents;
};

template <class Document>
class Loaded {
public:
    Loaded(Document document, std::filesystem::path json_path, DocumentCache<Document>* cache)
        : document_(std::move(document)), json_path_(std::move(json_path)), cache_(cache) {}
    Loaded(Loaded&& other) noexcept
        : dirty(other.dirty), document_(std::move(other.document_)), json_path_(std::move(other.json_path_)),
          cache_(std::exchange(other.cache_, nullptr)) {}
    Loaded& operator=(Loaded&&) = delete;
    ~Loaded() { release(); }

    Document& document() { return document_; }
    const Document& document() const { return document_; }
    const std::filesystem::path& json_path() const { return json_path_; }

    // A dirty handle's document is dropped; a clean one goes back into its cache.
    void release() {
        if (!cache_) return;
        auto* cache = std::exchange(cache_, nullptr);
        if (dirty) return;
        std::lock_guard lock(cache->mutex);
        cache->documents.insert_or_assign(json_path_, std::move(document_));
    }

    // Set before the document is changed; a successful write clears it.
    bool dirty = false;

private:
    Document document_;
    std::filesystem::path json_path_;
    DocumentCache<Document>* cache_;
};

template <class Document>
void release(Loaded<Document>&& handle) {
    handle.release();
}

Stored<Loaded<State>> load_state(DocumentCache<State>& cache, const std::filesystem::path& json_path,
                                 const Options& options = {});
Stored<Loaded<Catalog>> load_catalog(DocumentCache<Catalog>& cache, const std::filesystem::path& json_path,
                                     const Options& options = {});
// A state read and written without a handle (storage clearing, history deletion). Both drop the
// path's cached document, so the engine's next load reads what they stored.
Stored<State> read_state(DocumentCache<State>& cache, const std::filesystem::path& json_path,
                         const Options& options = {});
Stored<void> write_state(DocumentCache<State>& cache, const std::filesystem::path& json_path, State& state,
                         const Options& options = {});
Stored<TrackedRecords> load_kept(const std::filesystem::path& json_path, const Options& options = {});

Stored<void> write_entries(Loaded<State>& handle, const Options& options = {});
Stored<void> write_entries(Loaded<Catalog>& handle, const Options& options = {});
Stored<void> write_entries(const std::filesystem::path& kept_json_path, TrackedRecords& kept,
                           const Options& options = {});

// Live entries of a field in key order after `after` (from the start when none). `next` is the
// key of the last row read when the page came back full, so a row that could not be read and was
// skipped never ends the paging early.
struct LivePage {
    std::vector<Value> values;
    std::optional<std::string> next;
};
Stored<LivePage> live_entries_after(const std::filesystem::path& json_path, std::span<const EntryField> fields,
                                    std::string_view field, std::optional<base::Uuid> after, std::int64_t limit,
                                    const Options& options = {});
Stored<std::int64_t> count_entries(const std::filesystem::path& json_path, std::span<const EntryField> fields,
                                   std::string_view field, bool live_only, const Options& options = {});
// The state's meta part alone, its collections empty.
Stored<StateMeta> read_meta(const std::filesystem::path& json_path, const Options& options = {});
// Entries of a field stored after `seq`, in sequence order (removals leave no row).
Stored<std::vector<std::pair<std::int64_t, Value>>> read_changes_since(const std::filesystem::path& json_path,
                                                                       std::span<const EntryField> fields,
                                                                       std::string_view field, std::int64_t seq,
                                                                       std::int64_t limit,
                                                                       const Options& options = {});

}  // namespace account_sync::history_disk
