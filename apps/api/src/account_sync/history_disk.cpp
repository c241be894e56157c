#include "account_sync/history_disk.h"

#include "json_records/records.h"
#include "json_records/value_tree.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace account_sync::history_disk {
namespace {

namespace fs = std::filesystem;

constexpr const char* schema_batch =
    "PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; CREATE TABLE IF NOT EXISTS meta (id INTEGER PRIMARY KEY "
    "CHECK(id=1), value TEXT NOT NULL); CREATE TABLE IF NOT EXISTS clock (id INTEGER PRIMARY KEY CHECK(id=1), seq "
    "INTEGER NOT NULL); CREATE TABLE IF NOT EXISTS entries (field TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT "
    "NULL, live INTEGER NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(field,key)); CREATE INDEX IF NOT EXISTS "
    "entry_sequence ON entries(seq); CREATE INDEX IF NOT EXISTS field_sequence ON entries(field,seq); CREATE INDEX "
    "IF NOT EXISTS live_page ON entries(field,live,key);";

auto storage_failed() { return base::fail(RemoteError::storage_failed); }

void report(const Options& options, const std::string& line) {
    if (options.log)
        options.log(line);
    else
        std::fprintf(stderr, "history store: %s\n", line.c_str());
}

// Reports skipped rows once per database and process, so a bad row does not fill the log.
void report_skipped_once(const Options& options, const fs::path& database, std::size_t skipped) {
    static std::mutex mutex;
    static std::set<fs::path> reported;
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(database).second) return;
    }
    report(options, database.string() + ": skipped " + std::to_string(skipped) + " unreadable entries");
}

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK)
            statement_ = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(statement_); }

    explicit operator bool() const { return statement_ != nullptr; }
    bool bind(int index, std::string_view text) {
        return sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }
    bool bind(int index, std::int64_t number) { return sqlite3_bind_int64(statement_, index, number) == SQLITE_OK; }
    int step() { return sqlite3_step(statement_); }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string_view text(int column) const {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                     : std::string_view();
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool damaged_code(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Every missing folder down to `dir`, each created 0700.
bool make_private_folders(const fs::path& dir) {
    if (dir.empty()) return true;
    std::error_code error;
    if (fs::is_directory(dir, error)) return true;
    const auto parent = dir.parent_path();
    if (parent != dir && !make_private_folders(parent)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    return errno == EEXIST && fs::is_directory(dir, error);
}

// The database file exists, 0600 when this call created it, before SQLite opens it (SQLite would
// create it 0644, and its journal takes the database's mode).
bool create_private_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

fs::path journal_of(const fs::path& database) { return fs::path(database.string() + "-journal"); }

// Moves a file that cannot be read as a document aside as `<name>.corrupt`, replacing an older one.
bool set_aside(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) return !error;
    fs::rename(file, fs::path(file.string() + ".corrupt"), error);
    return !error;
}

bool is_kept_list(std::span<const EntryField> fields) {
    return fields.size() == 1 && fields[0].name == "records" && fields[0].kind == FieldKind::keyed;
}

bool is_live(const Value& value) {
    if (!value.is_object()) return false;
    const auto content = value.find("content");
    if (content == value.end() || !content->is_object()) return false;
    const auto state = content->find("state");
    return state != content->end() && state->is_string() && state->get_ref<const std::string&>() == "live";
}

std::optional<Value> parse_text(std::string_view text) {
    auto value = Value::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

struct MigratedRow {
    std::string_view field;
    std::string key;
    Value value;
    std::int64_t seq;
};
struct Migration {
    std::vector<MigratedRow> rows;
    Value meta;
};

// The rows and the meta part of a whole JSON document, numbered from 1 within each field (a pass
// from the start reads every entry with a number above 0); none when the document cannot be taken
// apart.
std::optional<Migration> plan_migration(Value document, std::span<const EntryField> fields) {
    if (is_kept_list(fields)) document = Value{{"records", std::move(document)}};
    if (!document.is_object()) return std::nullopt;
    Migration out;
    for (const auto& field : fields) {
        const auto member = document.find(field.name);
        if (member == document.end()) continue;
        if (field.kind == FieldKind::keyed && member->is_object()) {
            std::int64_t seq = 0;
            for (auto& [key, value] : member->items()) out.rows.push_back({field.name, key, value, ++seq});
        } else if (field.kind == FieldKind::list && member->is_array()) {
            std::int64_t seq = 0;
            for (const auto& element : *member) {
                const auto operation = element.is_object() ? element.find("operation_id") : element.end();
                if (element.is_object() && operation != element.end() && operation->is_string())
                    out.rows.push_back({field.name, operation->get<std::string>(), element, ++seq});
                else if (element.is_string())
                    out.rows.push_back({field.name, element.get<std::string>(), Value(true), ++seq});
                else
                    return std::nullopt;
            }
        }
        document.erase(member);
    }
    out.meta = std::move(document);
    return out;
}

bool upsert_row(sqlite3* db, std::string_view field, std::string_view key, const Value& value, std::int64_t seq) {
    Statement upsert(db,
                     "INSERT INTO entries(field,key,value,live,seq) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(field,key) DO "
                     "UPDATE SET value=excluded.value,live=excluded.live,seq=excluded.seq");
    return upsert && upsert.bind(1, field) && upsert.bind(2, key) &&
           upsert.bind(3, json_records::value_to_compact(value)) &&
           upsert.bind(4, std::int64_t{is_live(value) ? 1 : 0}) && upsert.bind(5, seq) && upsert.step() == SQLITE_DONE;
}

enum class Bootstrap : std::uint8_t { ready, damaged, failed };

Bootstrap migrate(sqlite3* db, const fs::path& json_path, std::span<const EntryField> fields, const Options& options,
                  bool& started_empty) {
    Value document = Value::object();
    std::error_code error;
    const bool present = fs::exists(json_path, error);
    if (error) return Bootstrap::failed;
    std::optional<Migration> plan;
    if (present) {
        std::ifstream in(json_path, std::ios::binary);
        if (!in.is_open()) return Bootstrap::failed;
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (in.bad()) return Bootstrap::failed;
        if (auto parsed = parse_text(bytes.str())) plan = plan_migration(std::move(*parsed), fields);
        if (!plan) {
            if (!set_aside(json_path)) return Bootstrap::failed;
            report(options, json_path.string() + ": cannot be migrated; moved aside as .corrupt, starting empty");
            if (options.started_empty) options.started_empty(json_path);
            started_empty = true;
        }
    }
    if (!plan) plan = plan_migration(Value::object(), fields);
    if (!run(db, "BEGIN DEFERRED")) return Bootstrap::failed;
    const auto rollback = [&] {
        run(db, "ROLLBACK");
        return Bootstrap::failed;
    };
    for (const auto& row : plan->rows)
        if (!upsert_row(db, row.field, row.key, row.value, row.seq)) return rollback();
    Statement insert(db, "INSERT INTO meta VALUES (1,?1)");
    if (!insert || !insert.bind(1, json_records::value_to_compact(plan->meta)) || insert.step() != SQLITE_DONE)
        return rollback();
    if (!run(db, "COMMIT")) return rollback();
    return Bootstrap::ready;
}

Bootstrap bootstrap(sqlite3* db, const fs::path& json_path, std::span<const EntryField> fields,
                    const Options& options, bool& started_empty) {
    const int schema = sqlite3_exec(db, schema_batch, nullptr, nullptr, nullptr);
    if (schema != SQLITE_OK) return damaged_code(schema) ? Bootstrap::damaged : Bootstrap::failed;
    Statement probe(db, "SELECT EXISTS(SELECT 1 FROM meta)");
    if (!probe) return damaged_code(sqlite3_errcode(db)) ? Bootstrap::damaged : Bootstrap::failed;
    const int stepped = probe.step();
    if (stepped != SQLITE_ROW) return damaged_code(stepped) ? Bootstrap::damaged : Bootstrap::failed;
    if (probe.integer(0) == 0) {
        if (auto migrated = migrate(db, json_path, fields, options, started_empty); migrated != Bootstrap::ready)
            return migrated;
    }
    if (!run(db, "INSERT OR IGNORE INTO clock SELECT 1, COALESCE(MAX(seq),0) FROM entries")) return Bootstrap::failed;
    std::error_code error;
    const bool present = fs::exists(json_path, error);
    if (!error && present && !fs::remove(json_path, error)) return Bootstrap::failed;
    return Bootstrap::ready;
}

Stored<Connection> connect(const fs::path& database, const Options& options) {
    if (!create_private_file(database)) return storage_failed();
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(database.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                           SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    Connection connection(db);
    if (opened != SQLITE_OK) return storage_failed();
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    return connection;
}

// Moves a damaged database and its journal aside; the next connection starts an empty one.
bool set_database_aside(const fs::path& json_path, const Options& options) {
    const auto database = database_path(json_path);
    if (!set_aside(database) || !set_aside(journal_of(database))) return false;
    report(options, database.string() + ": damaged; moved aside as .corrupt, starting empty");
    if (options.started_empty) options.started_empty(json_path);
    return true;
}

// `started_empty` tells whether the document was set aside (or could not be migrated) on the way.
Stored<Connection> open_document(const fs::path& json_path, std::span<const EntryField> fields,
                                 const Options& options, bool& started_empty) {
    if (!make_private_folders(json_path.parent_path())) return storage_failed();
    const auto database = database_path(json_path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = connect(database, options);
        if (!connection) return connection;
        const auto outcome = bootstrap(connection->get(), json_path, fields, options, started_empty);
        if (outcome == Bootstrap::ready) return connection;
        if (outcome == Bootstrap::failed) return storage_failed();
        *connection = Connection();
        if (attempt == 0 && !set_database_aside(json_path, options)) return storage_failed();
        started_empty = true;
    }
    return storage_failed();
}

// A row key that must be an id: lowercase hyphenated UUID text.
bool id_key(std::string_view key) {
    const auto id = base::uuid_from_text(key);
    return id && id->to_string() == key;
}

// The document as one JSON object: the meta part with every entry field set from its rows. A row
// that cannot be read is skipped and counted; a meta text that cannot be read makes the document
// damaged (none).
struct Assembled {
    std::optional<Value> document;
    std::size_t skipped = 0;
};
Stored<Assembled> assemble(sqlite3* db, std::span<const EntryField> fields) {
    Assembled out;
    Statement meta(db, "SELECT value FROM meta WHERE id=1");
    if (!meta) return storage_failed();
    const int stepped = meta.step();
    if (stepped != SQLITE_ROW) return storage_failed();
    auto document = parse_text(meta.text(0));
    if (document && document->is_null()) document = Value::object();
    if (!document || !document->is_object()) return out;
    for (const auto& field : fields) {
        Statement rows(db, "SELECT key,value FROM entries WHERE field=?1 ORDER BY seq,key");
        if (!rows || !rows.bind(1, field.name)) return storage_failed();
        Value member = field.kind == FieldKind::keyed ? Value::object() : Value::array();
        const bool operations = field.name == "outbox";
        int step = SQLITE_ROW;
        while ((step = rows.step()) == SQLITE_ROW) {
            const std::string key(rows.text(0));
            auto value = parse_text(rows.text(1));
            bool usable = value.has_value();
            if (usable && field.kind == FieldKind::keyed) usable = id_key(key);
            if (usable && field.kind == FieldKind::list)
                usable = operations ? value->is_object() : (*value == Value(true) && id_key(key));
            if (!usable) {
                ++out.skipped;
                continue;
            }
            if (field.kind == FieldKind::keyed)
                member[key] = std::move(*value);
            else
                member.push_back(operations ? std::move(*value) : Value(key));
        }
        if (step != SQLITE_DONE) return storage_failed();
        (*document)[field.name] = std::move(member);
    }
    out.document = std::move(document);
    return out;
}

State state_from(StateDocument&& d) {
    State state;
    static_cast<StateMeta&>(state) = StateMeta{d.epoch,           d.generation,      d.enrollment,
                                               d.joined,          std::move(d.trust), std::move(d.preview),
                                               d.last_success_ms, d.error,           d.poll_cursor,
                                               d.catalog_cursor};
    state.rows = TrackedRecords::loaded(std::move(d.rows));
    state.outbox = Outbox::loaded(std::move(d.outbox));
    state.excluded_attempts = TrackedIds::loaded(std::move(d.excluded_attempts));
    state.eligible = TrackedIds::loaded(std::move(d.eligible));
    state.hidden = TrackedIds::loaded(std::move(d.hidden));
    return state;
}

Catalog catalog_from(CatalogDocument&& d) {
    Catalog catalog;
    catalog.device = d.device;
    catalog.records = TrackedRecords::loaded(std::move(d.records));
    catalog.skipped = TrackedIds::loaded(std::move(d.skipped));
    return catalog;
}

// Opens, assembles and decodes one document. A document that cannot be decoded is damaged: its
// database is set aside and the document starts empty.
template <class Record, class Decode>
auto read_document(const fs::path& json_path, std::span<const EntryField> fields, const Options& options,
                   Decode decode) -> Stored<decltype(decode(std::declval<Record&&>()))> {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = open(json_path, fields, options);
        if (!connection) return base::fail(connection.error());
        auto assembled = assemble(connection->get(), fields);
        if (!assembled) return base::fail(assembled.error());
        if (assembled->skipped) report_skipped_once(options, database_path(json_path), assembled->skipped);
        if (assembled->document) {
            auto record = json_records::read_value<Record>(std::move(*assembled->document));
            if (record) return decode(std::move(*record));
        }
        *connection = Connection();
        if (attempt == 0 && !set_database_aside(json_path, options)) return storage_failed();
    }
    return storage_failed();
}

// One transaction: every change in order under fresh sequence numbers, the clock, the meta text.
Stored<void> write_changes(const fs::path& json_path, std::span<const EntryField> fields,
                           const std::vector<FieldChanges>& changes, const std::string& meta_text,
                           const Options& options) {
    // A database set aside on the way holds none of the document's unchanged rows: storing only
    // the changes would leave a mix. The write fails; the caller's dirty document is dropped and
    // the next load starts from the empty database.
    bool started_empty = false;
    auto connection = open_document(json_path, fields, options, started_empty);
    if (!connection) return base::fail(connection.error());
    if (started_empty) return storage_failed();
    sqlite3* db = connection->get();
    if (!run(db, "BEGIN DEFERRED")) return storage_failed();
    const auto rollback = [&] {
        run(db, "ROLLBACK");
        return storage_failed();
    };
    std::int64_t seq = 0;
    {
        Statement clock(db, "SELECT seq FROM clock WHERE id=1");
        if (!clock || clock.step() != SQLITE_ROW) return rollback();
        seq = clock.integer(0);
    }
    for (const auto& field : changes) {
        for (const auto& change : field.changes) {
            if (!change.value) {
                Statement remove(db, "DELETE FROM entries WHERE field=?1 AND key=?2");
                if (!remove || !remove.bind(1, field.field) || !remove.bind(2, change.key) ||
                    remove.step() != SQLITE_DONE)
                    return rollback();
            } else if (!upsert_entry(*connection, field.field, change.key, *change.value, ++seq)) {
                return rollback();
            }
        }
    }
    Statement clock(db, "UPDATE clock SET seq=?1 WHERE id=1");
    if (!clock || !clock.bind(1, seq) || clock.step() != SQLITE_DONE) return rollback();
    Statement meta(db, "UPDATE meta SET value=?1 WHERE id=1 AND value<>?1");
    if (!meta || !meta.bind(1, meta_text) || meta.step() != SQLITE_DONE) return rollback();
    if (!run(db, "COMMIT")) return rollback();
    return {};
}

std::string state_meta_text(const State& state) {
    std::string out;
    history::write_state_meta(state, out);
    return out;
}
std::string catalog_meta_text(const Catalog& catalog) {
    std::string out;
    history::write_device(catalog, out);
    return out;
}

std::optional<base::Uuid> source_of(const Value& record) {
    if (!record.is_object()) return std::nullopt;
    const auto content = record.find("content");
    if (content == record.end() || !content->is_object()) return std::nullopt;
    const auto data = content->find("data");
    if (data == content->end() || !data->is_object()) return std::nullopt;
    const auto source = data->find("original_record_id");
    if (source == data->end() || !source->is_string()) return std::nullopt;
    return base::uuid_from_text(source->get_ref<const std::string&>());
}

std::optional<std::string> text_member(const Value& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// ---- change lists -------------------------------------------------------------------------------------

std::vector<Change> membership_changes(const std::set<base::Uuid>& changed, const std::set<base::Uuid>& current) {
    std::vector<Change> out;
    out.reserve(changed.size());
    for (const auto& id : changed)
        out.push_back({id.to_string(), current.contains(id) ? std::optional<Value>(true) : std::nullopt});
    return out;
}

std::vector<Change> value_changes(const std::set<base::Uuid>& changed, const std::map<base::Uuid, Value>& current) {
    std::vector<Change> out;
    out.reserve(changed.size());
    for (const auto& id : changed) {
        const auto found = current.find(id);
        out.push_back({id.to_string(), found == current.end() ? std::nullopt : std::optional<Value>(found->second)});
    }
    return out;
}

// ---- TrackedRecords -------------------------------------------------------------------------------------

TrackedRecords TrackedRecords::loaded(std::map<base::Uuid, Value> records) {
    TrackedRecords out;
    for (auto& [id, record] : records) out.insert(id, std::move(record));
    out.changed_.clear();
    return out;
}

void TrackedRecords::insert(const base::Uuid& id, Value record) {
    if (const auto found = entries_.find(id);
        found != entries_.end() && json_records::values_equal(found->second, record))
        return;
    remove(id);
    if (const auto source = source_of(record)) edits_[*source].insert(id);
    changed_.insert(id);
    entries_.insert_or_assign(id, std::move(record));
}

void TrackedRecords::remove(const base::Uuid& id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    if (const auto source = source_of(found->second)) {
        if (const auto children = edits_.find(*source); children != edits_.end()) children->second.erase(id);
    }
    entries_.erase(found);
    changed_.insert(id);
}

void TrackedRecords::clear() {
    for (const auto& [id, record] : entries_) changed_.insert(id);
    entries_.clear();
    edits_.clear();
}

std::vector<base::Uuid> TrackedRecords::children_of(const base::Uuid& id) const {
    const auto found = edits_.find(id);
    if (found == edits_.end()) return {};
    return {found->second.begin(), found->second.end()};
}

void TrackedRecords::remove_where(const std::function<bool(const base::Uuid&, const Value&)>& test) {
    std::vector<base::Uuid> selected;
    for (const auto& [id, record] : entries_)
        if (test(id, record)) selected.push_back(id);
    for (const auto& id : selected) remove(id);
}

const Value* TrackedRecords::find(const base::Uuid& id) const {
    const auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second;
}

// ---- TrackedIds -----------------------------------------------------------------------------------------

TrackedIds TrackedIds::loaded(std::set<base::Uuid> members) {
    TrackedIds out;
    out.members_ = std::move(members);
    return out;
}

void TrackedIds::insert(const base::Uuid& id) {
    if (members_.insert(id).second) changed_.insert(id);
}

void TrackedIds::clear() {
    changed_.insert(members_.begin(), members_.end());
    members_.clear();
}

void TrackedIds::remove_all(const std::set<base::Uuid>& ids) {
    for (const auto& id : ids)
        if (members_.erase(id)) changed_.insert(id);
}

void TrackedIds::replace(const std::set<base::Uuid>& ids) {
    clear();
    for (const auto& id : ids) insert(id);
}

// ---- Outbox ---------------------------------------------------------------------------------------------

Outbox Outbox::loaded(std::vector<Value> operations) {
    Outbox out;
    for (auto& operation : operations) {
        if (auto record = text_member(operation, "record_id")) ++out.records_[*record];
        out.queue_.push_back(std::move(operation));
    }
    return out;
}

void Outbox::count_out(const Value& operation) {
    const auto record = text_member(operation, "record_id");
    if (!record) return;
    const auto found = records_.find(*record);
    if (found != records_.end() && --found->second == 0) records_.erase(found);
}

void Outbox::push(Value operation) {
    ++counter_;
    const auto operation_id = text_member(operation, "operation_id").value_or(std::string());
    const auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const Value& other) {
        return text_member(other, "operation_id") == operation_id;
    });
    if (queued != queue_.end()) {
        count_out(*queued);
        queue_.erase(queued);
    }
    if (auto record = text_member(operation, "record_id")) ++records_[*record];
    log_.insert_or_assign(operation_id, std::pair{counter_, std::optional<Value>(operation)});
    queue_.push_back(std::move(operation));
}

void Outbox::pop_front() {
    if (queue_.empty()) return;
    Value operation = std::move(queue_.front());
    queue_.pop_front();
    ++counter_;
    count_out(operation);
    log_.insert_or_assign(text_member(operation, "operation_id").value_or(std::string()),
                          std::pair{counter_, std::optional<Value>()});
}

void Outbox::clear() {
    while (!queue_.empty()) pop_front();
}

bool Outbox::has_record(std::string_view record_id) const { return records_.contains(record_id); }

std::vector<Change> Outbox::changes() const {
    std::vector<std::pair<std::uint64_t, Change>> ordered;
    ordered.reserve(log_.size());
    for (const auto& [operation_id, entry] : log_) ordered.push_back({entry.first, Change{operation_id, entry.second}});
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Change> out;
    out.reserve(ordered.size());
    for (auto& [counter, change] : ordered) out.push_back(std::move(change));
    return out;
}

// ---- documents ------------------------------------------------------------------------------------------

std::vector<FieldChanges> pending_changes(const State& state) {
    std::vector<FieldChanges> out;
    out.reserve(5);
    out.push_back({"rows", state.rows.changes()});
    out.push_back({"outbox", state.outbox.changes()});
    out.push_back({"excluded_attempts", state.excluded_attempts.changes()});
    out.push_back({"eligible", state.eligible.changes()});
    out.push_back({"hidden", state.hidden.changes()});
    return out;
}

std::vector<FieldChanges> pending_entries(const Catalog& catalog) {
    std::vector<FieldChanges> out;
    out.reserve(2);
    out.push_back({"records", catalog.records.changes()});
    out.push_back({"skipped", catalog.skipped.changes()});
    return out;
}

void clear_pending(State& state) {
    state.rows.clear_changes();
    state.outbox.clear_changes();
    state.excluded_attempts.clear_changes();
    state.eligible.clear_changes();
    state.hidden.clear_changes();
}

void clear_pending(Catalog& catalog) {
    catalog.records.clear_changes();
    catalog.skipped.clear_changes();
}

Stored<void> retain_kept_entries(std::vector<Value>& entries, const std::set<base::Uuid>* kept_ids) {
    if (entries.empty()) return {};
    if (!kept_ids) return storage_failed();
    std::erase_if(entries, [&](const Value& entry) {
        const auto text = text_member(entry, "id");
        const auto id = text ? base::uuid_from_text(*text) : std::nullopt;
        return !id || !kept_ids->contains(*id);
    });
    return {};
}

// ---- the store ------------------------------------------------------------------------------------------

fs::path database_path(const fs::path& json_path) {
    fs::path out = json_path;
    out.replace_extension("sqlite3");
    return out;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Stored<Connection> open(const fs::path& json_path, std::span<const EntryField> fields, const Options& options) {
    bool started_empty = false;
    return open_document(json_path, fields, options, started_empty);
}

Stored<void> upsert_entry(const Connection& connection, std::string_view field, std::string_view key,
                          const Value& value, std::int64_t seq) {
    if (!upsert_row(connection.get(), field, key, value, seq)) return storage_failed();
    return {};
}

Stored<Loaded<State>> load_state(DocumentCache<State>& cache, const fs::path& json_path, const Options& options) {
    std::lock_guard lock(cache.mutex);
    if (auto cached = cache.documents.extract(json_path))
        return Loaded<State>(std::move(cached.mapped()), json_path, &cache);
    auto state = read_document<StateDocument>(json_path, state_fields, options,
                                              [](StateDocument&& d) { return state_from(std::move(d)); });
    if (!state) return base::fail(state.error());
    return Loaded<State>(std::move(*state), json_path, &cache);
}

Stored<Loaded<Catalog>> load_catalog(DocumentCache<Catalog>& cache, const fs::path& json_path,
                                     const Options& options) {
    std::lock_guard lock(cache.mutex);
    if (auto cached = cache.documents.extract(json_path))
        return Loaded<Catalog>(std::move(cached.mapped()), json_path, &cache);
    auto catalog = read_document<CatalogDocument>(json_path, catalog_fields, options,
                                                  [](CatalogDocument&& d) { return catalog_from(std::move(d)); });
    if (!catalog) return base::fail(catalog.error());
    return Loaded<Catalog>(std::move(*catalog), json_path, &cache);
}

Stored<State> read_state(DocumentCache<State>& cache, const fs::path& json_path, const Options& options) {
    std::lock_guard lock(cache.mutex);
    cache.documents.erase(json_path);
    return read_document<StateDocument>(json_path, state_fields, options,
                                        [](StateDocument&& d) { return state_from(std::move(d)); });
}

Stored<void> write_state(DocumentCache<State>& cache, const fs::path& json_path, State& state,
                         const Options& options) {
    std::lock_guard lock(cache.mutex);
    cache.documents.erase(json_path);
    auto written = write_changes(json_path, state_fields, pending_changes(state), state_meta_text(state), options);
    if (written) clear_pending(state);
    return written;
}

Stored<TrackedRecords> load_kept(const fs::path& json_path, const Options& options) {
    return read_document<CatalogDocument>(json_path, kept_fields, options, [](CatalogDocument&& d) {
        return TrackedRecords::loaded(std::move(d.records));
    });
}

Stored<void> write_entries(Loaded<State>& handle, const Options& options) {
    State& state = handle.document();
    auto written =
        write_changes(handle.json_path(), state_fields, pending_changes(state), state_meta_text(state), options);
    if (!written) return written;
    clear_pending(state);
    handle.dirty = false;
    return {};
}

Stored<void> write_entries(Loaded<Catalog>& handle, const Options& options) {
    Catalog& catalog = handle.document();
    auto written = write_changes(handle.json_path(), catalog_fields, pending_entries(catalog),
                                 catalog_meta_text(catalog), options);
    if (!written) return written;
    clear_pending(catalog);
    handle.dirty = false;
    return {};
}

Stored<void> write_entries(const fs::path& kept_json_path, TrackedRecords& kept, const Options& options) {
    const std::vector<FieldChanges> changes{{"records", kept.changes()}};
    auto written = write_changes(kept_json_path, kept_fields, changes, "{}", options);
    if (written) kept.clear_changes();
    return written;
}

Stored<LivePage> live_entries_after(const fs::path& json_path, std::span<const EntryField> fields,
                                    std::string_view field, std::optional<base::Uuid> after, std::int64_t limit,
                                    const Options& options) {
    auto connection = open(json_path, fields, options);
    if (!connection) return base::fail(connection.error());
    Statement page(connection->get(),
                   "SELECT key,value FROM entries WHERE field=?1 AND live=1 AND key>?2 ORDER BY key LIMIT ?3");
    const std::string start = after ? after->to_string() : std::string();
    if (!page || !page.bind(1, field) || !page.bind(2, start) || !page.bind(3, limit)) return storage_failed();
    LivePage out;
    std::int64_t rows = 0;
    std::string last_key;
    std::size_t skipped = 0;
    int step = SQLITE_ROW;
    while ((step = page.step()) == SQLITE_ROW) {
        ++rows;
        last_key = std::string(page.text(0));
        if (auto value = parse_text(page.text(1)))
            out.values.push_back(std::move(*value));
        else
            ++skipped;
    }
    if (step != SQLITE_DONE) return storage_failed();
    if (skipped) report_skipped_once(options, database_path(json_path), skipped);
    if (limit > 0 && rows == limit) out.next = std::move(last_key);
    return out;
}

Stored<std::int64_t> count_entries(const fs::path& json_path, std::span<const EntryField> fields,
                                   std::string_view field, bool live_only, const Options& options) {
    auto connection = open(json_path, fields, options);
    if (!connection) return base::fail(connection.error());
    Statement count(connection->get(), "SELECT count(*) FROM entries WHERE field=?1 AND (?2=0 OR live=1)");
    if (!count || !count.bind(1, field) || !count.bind(2, std::int64_t{live_only ? 1 : 0}) ||
        count.step() != SQLITE_ROW)
        return storage_failed();
    return count.integer(0);
}

Stored<StateMeta> read_meta(const fs::path& json_path, const Options& options) {
    auto connection = open(json_path, state_fields, options);
    if (!connection) return base::fail(connection.error());
    Statement meta(connection->get(), "SELECT value FROM meta WHERE id=1");
    if (!meta || meta.step() != SQLITE_ROW) return storage_failed();
    auto parsed = parse_text(meta.text(0));
    if (!parsed) return storage_failed();
    auto record = json_records::read_value<StateMeta>(std::move(*parsed));
    if (!record) return storage_failed();
    return std::move(*record);
}

Stored<std::vector<std::pair<std::int64_t, Value>>> read_changes_since(const fs::path& json_path,
                                                                       std::span<const EntryField> fields,
                                                                       std::string_view field, std::int64_t seq,
                                                                       std::int64_t limit, const Options& options) {
    auto connection = open(json_path, fields, options);
    if (!connection) return base::fail(connection.error());
    Statement changes(connection->get(),
                      "SELECT seq,value FROM entries WHERE field=?1 AND seq>?2 ORDER BY seq LIMIT ?3");
    if (!changes || !changes.bind(1, field) || !changes.bind(2, seq) || !changes.bind(3, limit))
        return storage_failed();
    std::vector<std::pair<std::int64_t, Value>> out;
    std::size_t skipped = 0;
    int step = SQLITE_ROW;
    while ((step = changes.step()) == SQLITE_ROW) {
        if (auto value = parse_text(changes.text(1)))
            out.emplace_back(changes.integer(0), std::move(*value));
        else
            ++skipped;
    }
    if (step != SQLITE_DONE) return storage_failed();
    if (skipped) report_skipped_once(options, database_path(json_path), skipped);
    return out;
}

}  // namespace account_sync::history_disk
