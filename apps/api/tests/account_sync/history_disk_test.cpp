#include "account_sync/history_disk.h"

#include "json_records/records.h"
#include "json_records/value_tree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace history_disk_tests {

namespace hd = account_sync::history_disk;
namespace fs = std::filesystem;
using hd::Value;

base::Uuid id(int n) {
    base::Uuid out;
    out.bytes[0] = 0x10;
    out.bytes[6] = 0x40;
    out.bytes[8] = 0x80;
    out.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    out.bytes[15] = static_cast<std::uint8_t>(n);
    return out;
}
std::string key(int n) { return id(n).to_string(); }

// A transcript record in its portable form; `source` makes it an edit of that record.
Value record(int n, std::string text, bool live = true, std::optional<int> source = std::nullopt) {
    Value data = source ? Value{{"kind", "edited"},
                                {"text", text},
                                {"original_record_id", key(*source)},
                                {"parent_record_id", key(*source)},
                                {"created_at_ms", 1u}}
                        : Value{{"kind", "original"}, {"text", text}};
    Value content = live ? Value{{"state", "live"}, {"data", data}} : Value{{"state", "deleted"}};
    return Value{{"id", key(n)}, {"category", "transcripts"}, {"revision", 1u}, {"content", content}};
}

Value operation(std::string operation_id, int record_id) {
    return Value{{"operation_id", std::move(operation_id)}, {"record_id", key(record_id)}};
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The `sqlite3` command's answer to one statement, rows joined by newlines.
std::string sql(const fs::path& database, const std::string& statement) {
    const std::string command = "sqlite3 -batch -noheader '" + database.string() + "' \"" + statement + "\" 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

class HistoryStore : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/history-store-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root_ = pattern;
        state_json_ = root_ / "accounts" / "a1" / "history.json";
        catalog_json_ = root_ / "engine" / "catalog.json";
        kept_json_ = root_ / "engine" / "kept.json";
        options_.log = [this](std::string_view line) { logged_.emplace_back(line); };
        options_.started_empty = [this](const fs::path& json) { started_empty_.push_back(json); };
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path db(const fs::path& json) const { return hd::database_path(json); }

    hd::Loaded<hd::State> load() {
        auto loaded = hd::load_state(states_, state_json_, options_);
        EXPECT_TRUE(loaded);
        return std::move(*loaded);
    }

    fs::path root_, state_json_, catalog_json_, kept_json_;
    hd::Options options_;
    std::vector<std::string> logged_;
    std::vector<fs::path> started_empty_;
    hd::DocumentCache<hd::State> states_;
    hd::DocumentCache<hd::Catalog> catalogs_;
};

TEST_F(HistoryStore, first_open_creates_private_files_with_the_schema) {
    ASSERT_TRUE(hd::open(state_json_, hd::state_fields, options_));
    const auto database = db(state_json_);
    EXPECT_EQ(database.filename(), "history.sqlite3");
    EXPECT_EQ(mode_of(database), 0600u);
    EXPECT_EQ(mode_of(database.parent_path()), 0700u);
    EXPECT_EQ(mode_of(database.parent_path().parent_path()), 0700u);
    EXPECT_EQ(sql(database, "SELECT value FROM meta"), "{}");
    EXPECT_EQ(sql(database, "SELECT id, seq FROM clock"), "1|0");
    EXPECT_EQ(sql(database, "SELECT count(*) FROM entries"), "0");
    EXPECT_EQ(sql(database, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
              "entry_sequence\nfield_sequence\nlive_page");
    EXPECT_EQ(sql(database, "SELECT sql FROM sqlite_master WHERE name='entries'"),
              "CREATE TABLE entries (field TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, live INTEGER NOT "
              "NULL, seq INTEGER NOT NULL, PRIMARY KEY(field,key))");
    // No journal mode is set: the rollback journal, deleted at each commit.
    EXPECT_EQ(sql(database, "PRAGMA journal_mode"), "delete");
    EXPECT_FALSE(fs::exists(database.string() + "-journal"));
    EXPECT_FALSE(fs::exists(state_json_));
}

TEST_F(HistoryStore, migration_numbers_entries_from_one_and_deletes_the_json) {
    fs::create_directories(state_json_.parent_path());
    Value document{{"rows", {{key(2), record(2, "b")}, {key(1), record(1, "a", false)}}},
                   {"outbox", Value::array({operation("op1", 1)})},
                   {"hidden", Value::array({key(9)})},
                   {"excluded_attempts", Value::object()},  // the wrong kind: dropped
                   {"epoch", 3u}};
    write_file(state_json_, document.dump());
    ASSERT_TRUE(hd::open(state_json_, hd::state_fields, options_));
    const auto database = db(state_json_);
    EXPECT_EQ(sql(database, "SELECT field, key, live, seq FROM entries ORDER BY field, seq"),
              "hidden|" + key(9) + "|0|1\noutbox|op1|0|1\nrows|" + key(1) + "|0|1\nrows|" + key(2) + "|1|2");
    EXPECT_EQ(sql(database, "SELECT value FROM entries WHERE field='hidden'"), "true");
    EXPECT_EQ(sql(database, "SELECT value FROM meta"), R"({"epoch":3})");
    EXPECT_EQ(sql(database, "SELECT seq FROM clock"), "2");
    EXPECT_FALSE(fs::exists(state_json_));

    auto loaded = load();
    EXPECT_EQ(loaded.document().epoch, 3u);
    EXPECT_EQ(loaded.document().rows.entries().size(), 2u);
    EXPECT_TRUE(loaded.document().hidden.contains(id(9)));
    EXPECT_TRUE(loaded.document().outbox.has_record(key(1)));
}

TEST_F(HistoryStore, a_pass_from_the_start_reads_the_first_migrated_entry) {
    fs::create_directories(catalog_json_.parent_path());
    write_file(catalog_json_, Value{{"device", key(7)}, {"records", {{key(1), record(1, "first")}}}}.dump());
    auto changes = hd::read_changes_since(catalog_json_, hd::catalog_fields, "records", 0, 100, options_);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->size(), 1u);
    EXPECT_EQ((*changes)[0].first, 1);
    EXPECT_EQ((*changes)[0].second, record(1, "first"));
}

TEST_F(HistoryStore, migration_cases) {
    struct Case {
        std::string name;
        const fs::path* json;
        std::string text;
        std::string entries;  // field|key rows after the open
        bool set_aside;
    };
    const std::vector<Case> cases = {
        {"kept map", &kept_json_, Value{{key(1), record(1, "k")}}.dump(), "records|" + key(1), false},
        {"list element without key", &state_json_, R"({"outbox":[{"record_id":"x"}],"rows":{}})", "", true},
        {"not JSON", &state_json_, "{", "", true},
        {"not an object", &state_json_, "[1]", "", true},
        {"rows of the wrong kind", &state_json_, Value{{"rows", Value::array()}, {"hidden", {key(3)}}}.dump(),
         "hidden|" + key(3), false},
    };
    for (const auto& c : cases) {
        fs::remove_all(root_ / "accounts");
        fs::remove_all(root_ / "engine");
        fs::create_directories(c.json->parent_path());
        write_file(*c.json, c.text);
        logged_.clear();
        started_empty_.clear();
        const auto fields = c.json == &kept_json_ ? std::span<const hd::EntryField>(hd::kept_fields)
                                                  : std::span<const hd::EntryField>(hd::state_fields);
        ASSERT_TRUE(hd::open(*c.json, fields, options_)) << c.name;
        EXPECT_EQ(sql(db(*c.json), "SELECT field, key FROM entries ORDER BY field, key"), c.entries) << c.name;
        EXPECT_FALSE(fs::exists(*c.json)) << c.name;
        EXPECT_EQ(fs::exists(c.json->string() + ".corrupt"), c.set_aside) << c.name;
        EXPECT_EQ(logged_.size(), c.set_aside ? 1u : 0u) << c.name;
        EXPECT_EQ(started_empty_.size(), c.set_aside ? 1u : 0u) << c.name;
        EXPECT_EQ(sql(db(*c.json), "SELECT value FROM meta"), "{}") << c.name;
    }
}

TEST_F(HistoryStore, a_json_file_beside_an_existing_database_is_deleted_unread) {
    ASSERT_TRUE(hd::open(state_json_, hd::state_fields, options_));
    write_file(state_json_, "not even JSON");
    ASSERT_TRUE(hd::open(state_json_, hd::state_fields, options_));
    EXPECT_FALSE(fs::exists(state_json_));
    EXPECT_FALSE(fs::exists(state_json_.string() + ".corrupt"));
    EXPECT_TRUE(logged_.empty());
}

TEST_F(HistoryStore, a_write_numbers_after_the_clock_and_removals_take_none) {
    {
        auto loaded = load();
        loaded.dirty = true;
        loaded.document().rows.insert(id(5), record(5, "old"));
        ASSERT_TRUE(hd::write_entries(loaded, options_));
    }
    const auto database = db(state_json_);
    ASSERT_EQ(sql(database, "UPDATE clock SET seq=10; SELECT seq FROM clock"), "10");
    auto loaded = load();
    auto& state = loaded.document();
    loaded.dirty = true;
    state.rows.insert(id(3), record(3, "c"));
    state.rows.remove(id(5));
    state.rows.insert(id(1), record(1, "a"));
    state.hidden.insert(id(8));
    state.rows.remove(id(99));  // no row: nothing happens
    state.epoch = 4;
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    EXPECT_FALSE(loaded.dirty);
    EXPECT_EQ(sql(database, "SELECT field, key, seq FROM entries ORDER BY seq"),
              "rows|" + key(1) + "|11\nrows|" + key(3) + "|12\nhidden|" + key(8) + "|13");
    EXPECT_EQ(sql(database, "SELECT seq FROM clock"), "13");
    EXPECT_EQ(sql(database, "SELECT value FROM meta"),
              R"({"epoch":4,"generation":0,"enrollment":null,"joined":false,"trust":null,"preview":null,)"
              R"("last_success_ms":null,"error":null,"poll_cursor":null,"catalog_cursor":0})");

    // Nothing changed: no entry stored, the clock and the meta row untouched.
    const auto changes_before = sql(database, "SELECT total_changes()");
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    EXPECT_EQ(sql(database, "SELECT seq FROM clock"), "13");
    // Storing an equal record again marks nothing.
    state.rows.insert(id(1), record(1, "a"));
    EXPECT_TRUE(state.rows.changed().empty());
    (void)changes_before;
}

// A second process holds the database with BEGIN EXCLUSIVE until told to let go.
class LockHolder {
public:
    explicit LockHolder(const fs::path& database) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execlp("sqlite3", "sqlite3", "-batch", database.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        say("BEGIN EXCLUSIVE;\n.print locked\n");
        std::string line;
        char c;
        while (::read(from_, &c, 1) == 1 && c != '\n') line.push_back(c);
        locked_ = line == "locked";
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release() {
        if (pid_ <= 0) return;
        say("ROLLBACK;\n.quit\n");
        ::close(to_);
        ::close(from_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void say(std::string_view text) {
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) locked_ = false;
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool locked_ = false;
};

TEST_F(HistoryStore, a_locked_database_fails_the_write_and_the_retry_stores_the_same_changes) {
    ASSERT_TRUE(hd::open(state_json_, hd::state_fields, options_));
    const auto database = db(state_json_);
    auto loaded = load();
    loaded.dirty = true;
    loaded.document().rows.insert(id(1), record(1, "a"));
    loaded.document().outbox.push(operation("op", 1));
    loaded.document().epoch = 2;

    hd::Options impatient = options_;
    impatient.busy_timeout = std::chrono::milliseconds(200);
    {
        LockHolder holder(database);
        ASSERT_TRUE(holder.locked());
        const auto written = hd::write_entries(loaded, impatient);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), account_sync::RemoteError::storage_failed);
        EXPECT_TRUE(loaded.dirty);
    }
    EXPECT_EQ(sql(database, "SELECT count(*), (SELECT seq FROM clock), (SELECT value FROM meta) FROM entries"),
              "0|0|{}");
    ASSERT_TRUE(hd::write_entries(loaded, impatient));
    EXPECT_EQ(sql(database, "SELECT field, key, seq FROM entries ORDER BY seq"),
              "rows|" + key(1) + "|1\noutbox|op|2");
    EXPECT_NE(sql(database, "SELECT value FROM meta").find(R"("epoch":2)"), std::string::npos);
}

TEST_F(HistoryStore, removed_text_leaves_no_trace_in_the_file) {
    const std::string secret = "private-dictation-7f3a9c";
    auto loaded = load();
    loaded.dirty = true;
    for (int n = 1; n <= 30; ++n) loaded.document().rows.insert(id(n), record(n, secret + std::to_string(n)));
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    ASSERT_NE(file_bytes(db(state_json_)).find(secret), std::string::npos);
    loaded.document().rows.clear();
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    EXPECT_EQ(file_bytes(db(state_json_)).find(secret), std::string::npos);
    EXPECT_EQ(sql(db(state_json_), "SELECT count(*) FROM entries"), "0");
}

TEST_F(HistoryStore, a_killed_writer_leaves_the_old_or_the_new_state) {
    constexpr int rows = 150;
    ASSERT_TRUE(hd::open(state_json_, hd::state_fields, options_));
    std::mt19937 random(43);
    // Rounds until three kills have landed inside a transaction (a hot journal was left behind).
    int inside_transaction = 0;
    for (int round = 0; round < 20 && inside_transaction < 3; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            hd::DocumentCache<hd::State> cache;
            for (std::uint64_t version = 1;; ++version) {
                auto loaded = hd::load_state(cache, state_json_);
                if (!loaded) ::_exit(2);
                loaded->dirty = true;
                for (int n = 0; n < rows; ++n)
                    loaded->document().rows.insert(id(n), record(n, "version " + std::to_string(version)));
                loaded->document().epoch = version;
                if (!hd::write_entries(*loaded)) ::_exit(3);
                if (version == 2 && ::write(ready[1], "r", 1) != 1) ::_exit(4);
            }
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);  // two versions committed
        ::close(ready[0]);
        ::usleep(std::uniform_int_distribution<unsigned>(0, 30000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
        if (const fs::path journal = db(state_json_).string() + "-journal"; fs::exists(journal)) {
            ++inside_transaction;
            EXPECT_EQ(mode_of(journal), 0600u);  // the journal takes the database's mode
        }

        hd::DocumentCache<hd::State> fresh;
        auto loaded = hd::load_state(fresh, state_json_, options_);
        ASSERT_TRUE(loaded);
        const auto& state = loaded->document();
        ASSERT_EQ(state.rows.entries().size(), static_cast<std::size_t>(rows));
        const auto expected = record(0, "version " + std::to_string(state.epoch));
        for (const auto& [row_id, value] : state.rows.entries())
            EXPECT_EQ(value["content"]["data"]["text"], expected["content"]["data"]["text"]) << "round " << round;
    }
    EXPECT_GE(inside_transaction, 1);
    EXPECT_TRUE(logged_.empty());
}

TEST_F(HistoryStore, reads_run_on_the_indexes) {
    auto loaded = load();
    loaded.dirty = true;
    for (int n = 0; n < 50; ++n) loaded.document().rows.insert(id(n), record(n, "x", n % 2 == 0));
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    const auto database = db(state_json_);
    sql(database, "ANALYZE");
    const auto plan = [&](const std::string& query) { return sql(database, "EXPLAIN QUERY PLAN " + query); };
    EXPECT_NE(plan("SELECT value FROM entries WHERE field='rows' AND live=1 AND key>'' ORDER BY key LIMIT 20")
                  .find("live_page"),
              std::string::npos);
    EXPECT_NE(plan("SELECT seq,value FROM entries WHERE field='records' AND seq>0 ORDER BY seq LIMIT 100")
                  .find("field_sequence"),
              std::string::npos);
    EXPECT_NE(plan("SELECT key,value FROM entries WHERE field='rows' ORDER BY seq,key").find("field_sequence"),
              std::string::npos);
    EXPECT_NE(plan("SELECT COALESCE(MAX(seq),0) FROM entries").find("entry_sequence"), std::string::npos);
    const auto count = plan("SELECT count(*) FROM entries WHERE field='rows' AND (1=0 OR live=1)");
    EXPECT_EQ(count.find("SCAN entries\n"), std::string::npos) << count;
}

TEST_F(HistoryStore, pages_counts_and_changes_since) {
    auto loaded = load();
    loaded.dirty = true;
    for (int n = 1; n <= 25; ++n) loaded.document().rows.insert(id(n), record(n, "r", n != 3));
    loaded.document().outbox.push(operation("o1", 1));
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    loaded.release();

    auto first = hd::live_entries_after(state_json_, hd::state_fields, "rows", std::nullopt, 20, options_);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->values.size(), 20u);
    EXPECT_EQ(first->values.front()["id"], key(1));
    EXPECT_EQ(first->values[2]["id"], key(4));  // 3 is not live
    ASSERT_TRUE(first->next);
    EXPECT_EQ(*first->next, key(21));
    auto second = hd::live_entries_after(state_json_, hd::state_fields, "rows", *base::uuid_from_text(*first->next),
                                         20, options_);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->values.size(), 4u);
    EXPECT_FALSE(second->next);

    EXPECT_EQ(*hd::count_entries(state_json_, hd::state_fields, "rows", false, options_), 25);
    EXPECT_EQ(*hd::count_entries(state_json_, hd::state_fields, "rows", true, options_), 24);
    EXPECT_EQ(*hd::count_entries(state_json_, hd::state_fields, "outbox", false, options_), 1);

    auto all = hd::read_changes_since(state_json_, hd::state_fields, "rows", 0, 100, options_);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 25u);
    EXPECT_TRUE(hd::read_changes_since(state_json_, hd::state_fields, "rows", 26, 100, options_)->empty());

    // A record stored again as deleted leaves the live pages and count but is reported as changed.
    auto again = load();
    again.dirty = true;
    again.document().rows.insert(id(2), record(2, "r", false));
    again.document().rows.insert(id(4), record(4, "r2"));
    ASSERT_TRUE(hd::write_entries(again, options_));
    EXPECT_EQ(*hd::count_entries(state_json_, hd::state_fields, "rows", true, options_), 23);
    auto changed = hd::read_changes_since(state_json_, hd::state_fields, "rows", 26, 100, options_);
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->size(), 2u);
    EXPECT_EQ((*changed)[0].first, 27);
    EXPECT_EQ((*changed)[1].first, 28);

    auto meta = hd::read_meta(state_json_, options_);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->catalog_cursor, 0);
}

TEST_F(HistoryStore, a_bad_row_is_skipped_and_does_not_end_the_paging) {
    auto loaded = load();
    loaded.dirty = true;
    for (int n = 1; n <= 30; ++n) loaded.document().rows.insert(id(n), record(n, "r"));
    loaded.document().outbox.push(operation("good", 1));
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    loaded.release();
    const auto database = db(state_json_);
    sql(database, "UPDATE entries SET value='{broken' WHERE key='" + key(5) + "';"
                  "INSERT INTO entries VALUES('rows','abc','{}',0,99);"
                  "INSERT INTO entries VALUES('hidden','" + key(40) + "','false',0,100);");

    auto page = hd::live_entries_after(state_json_, hd::state_fields, "rows", std::nullopt, 20, options_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->values.size(), 19u);
    ASSERT_TRUE(page->next);
    EXPECT_EQ(*page->next, key(20));
    auto rest = hd::live_entries_after(state_json_, hd::state_fields, "rows", *base::uuid_from_text(*page->next), 20,
                                       options_);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->values.size(), 10u);

    hd::DocumentCache<hd::State> fresh;
    auto state = hd::load_state(fresh, state_json_, options_);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->document().rows.entries().size(), 29u);
    EXPECT_TRUE(state->document().outbox.has_record(key(1)));
    EXPECT_TRUE(state->document().hidden.members().empty());
    EXPECT_FALSE(fs::exists(database.string() + ".corrupt"));
}

TEST_F(HistoryStore, a_damaged_database_is_set_aside_and_the_store_starts_empty) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"not a database", [](const fs::path& database) { write_file(database, std::string(8192, 'z')); }},
        {"meta not JSON", [](const fs::path& database) { sql(database, "UPDATE meta SET value='{'"); }},
        {"meta of the wrong types", [](const fs::path& database) { sql(database, "UPDATE meta SET value='{\"epoch\":-1}'"); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(root_ / "accounts");
        {
            auto loaded = load();
            loaded.dirty = true;
            loaded.document().rows.insert(id(1), record(1, "r"));
            ASSERT_TRUE(hd::write_entries(loaded, options_));
            loaded.dirty = true;  // dropped at release: the next load reads the database
        }
        c.damage(db(state_json_));
        logged_.clear();
        started_empty_.clear();
        auto loaded = hd::load_state(states_, state_json_, options_);
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(started_empty_, std::vector<fs::path>{state_json_}) << c.name;
        EXPECT_TRUE(loaded->document().rows.entries().empty()) << c.name;
        EXPECT_TRUE(fs::exists(db(state_json_).string() + ".corrupt")) << c.name;
        EXPECT_EQ(logged_.size(), 1u) << c.name;
        loaded->dirty = true;
        loaded->document().rows.insert(id(2), record(2, "after"));
        EXPECT_TRUE(hd::write_entries(*loaded, options_)) << c.name;
        loaded->release();
        EXPECT_EQ(*hd::count_entries(state_json_, hd::state_fields, "rows", false, options_), 1) << c.name;
        EXPECT_EQ(logged_.size(), 1u) << c.name;
    }
}

TEST_F(HistoryStore, a_write_onto_a_database_damaged_meanwhile_stores_no_part_of_the_document) {
    auto loaded = load();
    loaded.dirty = true;
    for (int n = 1; n <= 3; ++n) loaded.document().rows.insert(id(n), record(n, "r"));
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    write_file(db(state_json_), std::string(4096, 'z'));
    loaded.dirty = true;
    loaded.document().rows.insert(id(4), record(4, "new"));
    EXPECT_FALSE(hd::write_entries(loaded, options_));
    EXPECT_TRUE(loaded.dirty);
    loaded.release();
    EXPECT_EQ(*hd::count_entries(state_json_, hd::state_fields, "rows", false, options_), 0);
    EXPECT_TRUE(load().document().rows.entries().empty());
}

TEST_F(HistoryStore, the_cache_hands_back_clean_documents_only) {
    {
        auto loaded = load();
        loaded.dirty = true;
        loaded.document().rows.insert(id(1), record(1, "a"));
        ASSERT_TRUE(hd::write_entries(loaded, options_));
    }  // clean after the write: cached
    const auto database = db(state_json_);
    sql(database, "DELETE FROM entries");  // behind the cache's back
    {
        auto cached = load();
        EXPECT_EQ(cached.document().rows.entries().size(), 1u);  // no database read
        auto second = load();  // the first handle is out: read from the database
        EXPECT_TRUE(second.document().rows.entries().empty());
        second.dirty = true;  // dropped
    }
    {
        auto cached = load();  // the first handle went back
        EXPECT_EQ(cached.document().rows.entries().size(), 1u);
        cached.dirty = true;  // a failed or missing write: dropped
    }
    EXPECT_TRUE(load().document().rows.entries().empty());
}

TEST_F(HistoryStore, a_state_written_without_a_handle_is_not_undone_by_the_cached_one) {
    {
        auto loaded = load();
        loaded.dirty = true;
        loaded.document().rows.insert(id(1), record(1, "a"));
        loaded.document().rows.insert(id(2), record(2, "b"));
        loaded.document().epoch = 1;
        ASSERT_TRUE(hd::write_entries(loaded, options_));
    }  // cached
    auto state = hd::read_state(states_, state_json_, options_);
    ASSERT_TRUE(state);
    state->rows.remove(id(1));
    state->epoch = 2;
    ASSERT_TRUE(hd::write_state(states_, state_json_, *state, options_));
    EXPECT_TRUE(state->rows.changed().empty());

    auto loaded = load();
    EXPECT_EQ(loaded.document().epoch, 2u);
    EXPECT_FALSE(loaded.document().rows.find(id(1)));
    loaded.dirty = true;
    loaded.document().generation = 5;
    ASSERT_TRUE(hd::write_entries(loaded, options_));
    EXPECT_NE(sql(db(state_json_), "SELECT value FROM meta").find(R"("epoch":2)"), std::string::npos);
}

TEST_F(HistoryStore, catalog_and_kept_documents) {
    auto catalog = hd::load_catalog(catalogs_, catalog_json_, options_);
    ASSERT_TRUE(catalog);
    catalog->dirty = true;
    catalog->document().device = id(77);
    catalog->document().records.insert(id(1), record(1, "c"));
    catalog->document().skipped.insert(id(2));
    ASSERT_TRUE(hd::write_entries(*catalog, options_));
    catalog->release();
    EXPECT_EQ(sql(db(catalog_json_), "SELECT value FROM meta"), R"({"device":")" + key(77) + "\"}");
    EXPECT_EQ(*hd::count_entries(catalog_json_, hd::catalog_fields, "skipped", false, options_), 1);

    auto kept = hd::load_kept(kept_json_, options_);
    ASSERT_TRUE(kept);
    kept->insert(id(3), record(3, "k"));
    ASSERT_TRUE(hd::write_entries(kept_json_, *kept, options_));
    EXPECT_TRUE(kept->changed().empty());
    EXPECT_EQ(sql(db(kept_json_), "SELECT value FROM meta"), "{}");
    auto again = hd::load_kept(kept_json_, options_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries().size(), 1u);
    auto page = hd::live_entries_after(kept_json_, hd::kept_fields, "records", std::nullopt, 20, options_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->values.size(), 1u);
}

TEST(HistoryRecords, meta_texts_and_answers_in_declared_order) {
    hd::StateMeta meta;
    meta.catalog_cursor = -1;
    meta.preview = hd::Preview{id(1), account_sync::HistoryMode::include_existing, 3, "t", {id(3), id(2)}, 4, 5};
    meta.error = account_sync::RemoteError::busy;
    EXPECT_EQ(json_records::to_compact(meta),
              R"({"epoch":0,"generation":0,"enrollment":null,"joined":false,"trust":null,"preview":{"id":")" +
                  key(1) + R"(","mode":"include_existing","local_records":3,"trust":"t","attempts":[")" + key(2) +
                  R"(",")" + key(3) +
                  R"("],"epoch":4,"revision":5},"last_success_ms":null,"error":"busy","poll_cursor":null,)"
                  R"("catalog_cursor":-1})");
    auto back = json_records::read_text<hd::StateMeta>(json_records::to_compact(meta));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, meta);

    // Undeclared keys and inline collections are skipped by the meta reader; a preview without a
    // key refuses the whole state.
    EXPECT_TRUE(json_records::read_text<hd::StateMeta>(R"({"Epoch":1,"rows":{"x":1},"epoch":2})"));
    EXPECT_FALSE(json_records::read_text<hd::StateMeta>(
        R"({"preview":{"id":")" + key(1) + R"(","mode":"future_only","local_records":0,"trust":"","attempts":[],"epoch":0}})"));

    EXPECT_EQ(json_records::to_compact(hd::HistoryStatus{true, 2, 3, std::nullopt, std::nullopt, 1}),
              R"({"joined":true,"pending":2,"copies":3,"last_success_ms":null,"error":null,"not_synced":1})");
    EXPECT_EQ(json_records::to_compact(hd::TranscriptPage{{Value{{"id", key(1)}}}, id(1)}),
              R"({"records":[{"id":")" + key(1) + R"("}],"next":")" + key(1) + "\"}");
}

// ---- the collections ----------------------------------------------------------------------------------

std::vector<std::string> keys_of(const std::vector<hd::Change>& changes) {
    std::vector<std::string> out;
    for (const auto& change : changes) out.push_back(change.key + (change.value ? "=" + change.value->dump() : " x"));
    return out;
}

TEST(HistoryCollections, records_index_their_edits) {
    hd::TrackedRecords records;
    records.insert(id(1), record(1, "source"));
    records.insert(id(2), record(2, "edit", true, 1));
    records.insert(id(3), record(3, "edit", true, 1));
    EXPECT_EQ(records.children_of(id(1)), (std::vector<base::Uuid>{id(2), id(3)}));
    records.insert(id(2), record(2, "no longer an edit"));
    EXPECT_EQ(records.children_of(id(1)), (std::vector<base::Uuid>{id(3)}));
    records.remove(id(1));
    EXPECT_EQ(records.children_of(id(1)), (std::vector<base::Uuid>{id(3)}));
    records.remove_where([](const base::Uuid&, const Value& v) { return v["content"]["data"]["kind"] == "edited"; });
    EXPECT_TRUE(records.children_of(id(1)).empty());
    EXPECT_EQ(records.entries().size(), 1u);
    EXPECT_EQ(records.changed(), (std::set<base::Uuid>{id(1), id(2), id(3)}));

    auto loaded = hd::TrackedRecords::loaded({{id(4), record(4, "x", true, 9)}});
    EXPECT_TRUE(loaded.changed().empty());
    EXPECT_EQ(loaded.children_of(id(9)), (std::vector<base::Uuid>{id(4)}));
}

TEST(HistoryCollections, id_sets_mark_only_real_changes) {
    auto ids = hd::TrackedIds::loaded({id(1), id(2)});
    ids.insert(id(1));
    ids.remove_all({id(7)});
    EXPECT_TRUE(ids.changed().empty());
    ids.replace({id(2), id(3)});
    EXPECT_EQ(keys_of(ids.changes()),
              (std::vector<std::string>{key(1) + " x", key(2) + "=true", key(3) + "=true"}));
}

TEST(HistoryCollections, an_outbox_counts_queued_operations_per_record) {
    hd::Outbox outbox;
    outbox.push(operation("a", 1));
    outbox.push(operation("b", 1));
    outbox.pop_front();
    EXPECT_TRUE(outbox.has_record(key(1)));  // b still names it
    outbox.pop_front();
    EXPECT_FALSE(outbox.has_record(key(1)));
    const auto counter = outbox.counter();
    outbox.pop_front();  // empty: nothing
    EXPECT_EQ(outbox.counter(), counter);

    // Pushing an operation id again replaces its queued copy.
    hd::Outbox again;
    again.push(operation("x", 2));
    again.push(operation("y", 3));
    again.push(operation("x", 4));
    ASSERT_EQ(again.queue().size(), 2u);
    EXPECT_EQ(again.queue()[0], operation("y", 3));
    EXPECT_EQ(again.queue()[1], operation("x", 4));
    EXPECT_FALSE(again.has_record(key(2)));
    again.pop_front();
    again.pop_front();
    EXPECT_FALSE(again.has_record(key(4)));
}

TEST(HistoryCollections, pending_changes_of_a_state) {
    hd::State state;
    auto empty = hd::pending_changes(state);
    ASSERT_EQ(empty.size(), 5u);
    const std::string_view names[] = {"rows", "outbox", "excluded_attempts", "eligible", "hidden"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(empty[i].field, names[i]);
        EXPECT_TRUE(empty[i].changes.empty());
    }
    // Identifiers that sort against their change order are listed by change order.
    state.outbox.push(operation("zz", 1));
    state.outbox.push(operation("aa", 2));
    state.outbox.pop_front();  // zz: removed, numbered after aa
    state.rows.insert(id(0x201), record(0x201, "x"));
    state.rows.insert(id(0x200), record(0x200, "x"));
    state.hidden.insert(id(5));
    state.hidden.clear();
    const auto changes = hd::pending_changes(state);
    EXPECT_EQ(keys_of(changes[1].changes),
              (std::vector<std::string>{"aa=" + operation("aa", 2).dump(), "zz x"}));
    EXPECT_EQ(keys_of(changes[0].changes)[0].substr(0, 36), key(0x200));
    EXPECT_EQ(keys_of(changes[4].changes), (std::vector<std::string>{key(5) + " x"}));
    hd::clear_pending(state);
    for (const auto& field : hd::pending_changes(state)) EXPECT_TRUE(field.changes.empty());
    EXPECT_EQ(state.outbox.queue().size(), 1u);
    EXPECT_EQ(state.rows.entries().size(), 2u);
}

TEST(HistoryCollections, pending_entries_of_a_catalog) {
    hd::Catalog catalog;
    catalog.records = hd::TrackedRecords::loaded({{id(1), record(1, "a")}});
    catalog.skipped = hd::TrackedIds::loaded({id(9)});
    auto none = hd::pending_entries(catalog);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].field, "records");
    EXPECT_EQ(none[1].field, "skipped");
    EXPECT_TRUE(none[0].changes.empty() && none[1].changes.empty());

    catalog.records.insert(id(3), record(3, "c"));
    catalog.records.remove(id(1));
    catalog.skipped.remove_all({id(9)});
    catalog.skipped.insert(id(4));
    const auto changes = hd::pending_entries(catalog);
    EXPECT_EQ(keys_of(changes[0].changes),
              (std::vector<std::string>{key(1) + " x", key(3) + "=" + record(3, "c").dump()}));
    EXPECT_EQ(keys_of(changes[1].changes), (std::vector<std::string>{key(4) + "=true", key(9) + " x"}));
}

TEST(HistoryCollections, entries_kept_by_id) {
    const std::vector<Value> list = {Value{{"id", key(1)}}, Value{{"id", key(2)}}, Value{{"id", key(3)}}};
    struct Case {
        std::string name;
        std::optional<std::set<base::Uuid>> kept;
        std::vector<Value> entries;
        bool ok;
        std::vector<Value> expected;
    };
    const std::vector<Case> cases = {
        {"empty set removes all", std::set<base::Uuid>{}, list, true, {}},
        {"all kept, same order", std::set<base::Uuid>{id(1), id(2), id(3)}, list, true, list},
        {"some kept", std::set<base::Uuid>{id(3), id(1)}, list, true, {list[0], list[2]}},
        {"no kept record with entries", std::nullopt, list, false, list},
        {"no kept record, no entries", std::nullopt, {}, true, {}},
        {"entry without an id", std::set<base::Uuid>{id(1)}, {Value{{"x", 1}}, list[0]}, true, {list[0]}},
    };
    for (auto c : cases) {
        const auto result = hd::retain_kept_entries(c.entries, c.kept ? &*c.kept : nullptr);
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.entries, c.expected) << c.name;
    }
}

}  // namespace history_disk_tests
