#include "recordings/disk.h"

#include "platform/files.h"

#include "durable_writes.h"
#include "files_faults.h"

#include "scratch_dir.h"

#include "promises.h"
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace disk = recordings::disk;
namespace fs = std::filesystem;

namespace {

api::ApiError expected_failure() {
    return api::ApiError{api::ErrorCode::storage_failed,
                         "Storage operation failed; check free space and data-directory permissions. Retained "
                         "audio is not removed.",
                         true, std::nullopt};
}

class DiskTest : public ::testing::Test {
protected:

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_, std::move(task));
    }

    static void put(const fs::path& path, std::string_view content) { platform::testing::put_file(path, content); }
    static std::string get(const fs::path& path) { return platform::testing::file_content(path); }
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<fs::path> temporaries_in(const fs::path& dir) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".tmp") found.push_back(entry.path());
        return found;
    }

    rt::Runtime runtime_{2};
    platform::testing::ScratchDir scratch_{"disk-test"};
    const fs::path& root_ = scratch_.path();
};

struct ThrowingJsonError {
    std::string detail;
};

TEST(StorageFailure, every_cause_gives_the_same_error) {
    const auto expected = expected_failure();
    ASSERT_EQ(expected.message.size(), 105u);
    EXPECT_EQ(disk::storage_failed_message, expected.message);

    const std::vector<std::pair<const char*, api::ApiError>> cases = {
        {"missing", disk::storage_failed(std::make_error_code(std::errc::no_such_file_or_directory))},
        {"denied", disk::storage_failed(std::make_error_code(std::errc::permission_denied))},
        {"locked", disk::storage_failed(std::make_error_code(std::errc::device_or_resource_busy))},
        {"full disk", disk::storage_failed(std::make_error_code(std::errc::no_space_on_device))},
        {"background task", disk::storage_failed(rt::make_error_code(rt::RuntimeError::background_task_failed))},
        {"json error", disk::storage_failed(ThrowingJsonError{"expected value at line 1 column 1"})},
        {"failed task", disk::storage_failed(std::make_exception_ptr(std::runtime_error("task fault")))},
        {"cancelled task", disk::storage_failed(std::exception_ptr{})},
    };
    for (const auto& [cause, error] : cases) EXPECT_EQ(error, expected) << cause;
}

TEST_F(DiskTest, create_dir_all_makes_missing_levels_and_accepts_existing_ones) {
    const auto deep = root_ / "one" / "two";
    EXPECT_TRUE(run(disk::create_dir_all(deep)));
    EXPECT_TRUE(fs::is_directory(deep));
    put(deep / "keep", "x");
    EXPECT_TRUE(run(disk::create_dir_all(deep)));
    EXPECT_EQ(names_in(deep), std::vector<std::string>{"keep"});
}

TEST_F(DiskTest, create_dir_all_below_a_file_is_the_storage_failure) {
    put(root_ / "file", "x");
    auto result = run(disk::create_dir_all(root_ / "file" / "below"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected_failure());
}

TEST_F(DiskTest, concurrent_creations_of_one_folder_all_succeed) {
    const auto target = root_ / "a" / "b" / "c" / "d";
    std::vector<std::thread> threads;
    std::vector<int> outcomes(8, -1);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = run(disk::create_dir_all(target)).has_value() ? 1 : 0; });
    for (auto& thread : threads) thread.join();
    for (int outcome : outcomes) EXPECT_EQ(outcome, 1);
    EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(DiskTest, open_file_in_a_missing_folder_fails_and_creates_nothing) {
    auto result = run(disk::open_file(root_ / "missing" / "file"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected_failure());
    EXPECT_TRUE(names_in(root_).empty());
}

TEST_F(DiskTest, open_file_empties_an_existing_file_and_writes_through_the_pool) {
    put(root_ / "file", "previous, longer content");
    auto written = run([&]() -> rt::Task<api::Result<void>> {
        auto file = co_await disk::open_file(root_ / "file");
        if (!file) co_return base::fail(file.error());
        if (fs::file_size(root_ / "file") != 0) co_return base::fail(api::ApiError{});
        if (auto w = co_await file->write_all("new"); !w) co_return w;
        if (auto s = co_await file->sync_all(); !s) co_return s;
        co_return co_await file->close();
    }());
    ASSERT_TRUE(written);
    EXPECT_EQ(get(root_ / "file"), "new");
}

TEST_F(DiskTest, a_closed_file_refuses_writes) {
    auto result = run([&]() -> rt::Task<api::Result<void>> {
        auto file = co_await disk::open_file(root_ / "file");
        if (!file) co_return base::fail(file.error());
        co_await file->close();
        co_return co_await file->write_all("late");
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected_failure());
    EXPECT_EQ(get(root_ / "file"), "");
}

TEST_F(DiskTest, rename_replaces_the_target_and_only_the_target_remains) {
    put(root_ / "source", "new");
    put(root_ / "target", "old");
    ASSERT_TRUE(run(disk::rename(root_ / "source", root_ / "target")));
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"target"});
    EXPECT_EQ(get(root_ / "target"), "new");
}

TEST_F(DiskTest, rename_of_a_missing_source_fails_and_leaves_the_target) {
    put(root_ / "target", "old");
    auto result = run(disk::rename(root_ / "absent", root_ / "target"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected_failure());
    EXPECT_EQ(get(root_ / "target"), "old");
}

TEST_F(DiskTest, read_file_gives_the_bytes_or_the_storage_failure) {
    const std::string content = std::string("{\"a\":\"\xC3\xA9\"}") + std::string(1, '\0') + "tail";
    put(root_ / "record.json", content);
    auto read = run(disk::read_file(root_ / "record.json"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, content);

    for (const auto& path : {root_ / "absent.json", root_}) {
        auto failed = run(disk::read_file(path));
        ASSERT_FALSE(failed) << path;
        EXPECT_EQ(failed.error(), expected_failure()) << path;
    }
}

TEST_F(DiskTest, exists_tells_absence_apart) {
    put(root_ / "there", "x");
    EXPECT_EQ(run(disk::exists(root_ / "there")), api::Result<bool>(true));
    EXPECT_EQ(run(disk::exists(root_ / "absent")), api::Result<bool>(false));
    EXPECT_EQ(run(disk::exists(root_ / "there" / "below")), api::Result<bool>(false));
}

TEST(TemporaryName, replaces_the_extension_with_the_id_and_tmp) {
    const auto id = *base::uuid_from_text("0f8fad5b-d9cb-469f-a165-70867728950e");
    const std::string u = id.to_string();
    struct Case {
        std::string target;
        std::string stem;
    };
    const Case cases[] = {
        {"settings.json", "settings"},
        {"recording.json", "recording"},
        {"selected", "selected"},
        {"a.b.json", "a.b"},
        {".hidden", ".hidden"},
        {"c2d1e0f4-0000-4000-8000-000000000001.json", "c2d1e0f4-0000-4000-8000-000000000001"},
        {"trailing.", "trailing"},
    };
    const fs::path folder = "/data/modes";
    for (const auto& c : cases) {
        const auto temporary = disk::temporary_path(folder / c.target, id);
        EXPECT_EQ(temporary, folder / (c.stem + "." + u + ".tmp")) << c.target;
        EXPECT_EQ(temporary.filename().string().size(), c.stem.size() + 41) << c.target;
        EXPECT_TRUE(disk::is_temporary_name(temporary.filename().string())) << c.target;
    }
    EXPECT_EQ(disk::temporary_path("selected", id), fs::path("selected." + u + ".tmp"));
}

TEST(TemporaryName, only_names_of_that_form_count_as_temporary) {
    const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const char* const others[] = {"settings.json", "x.tmp", "", ".tmp"};
    for (const char* name : others) EXPECT_FALSE(disk::is_temporary_name(name)) << name;
    EXPECT_FALSE(disk::is_temporary_name(u + ".tmp"));
    EXPECT_FALSE(disk::is_temporary_name("a." + u + ".tmp.old"));
    EXPECT_FALSE(disk::is_temporary_name("a.0f8fad5b-d9cb-469f-a165-70867728950z.tmp"));
    EXPECT_TRUE(disk::is_temporary_name("a." + u + ".tmp"));
}

TEST_F(DiskTest, a_new_record_leaves_only_the_target_owner_only) {
    const std::string content = R"({"id":"x","n":1})";
    ASSERT_TRUE(run(disk::write_bytes_atomic(root_ / "record.json", content)));
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"record.json"});
    EXPECT_EQ(get(root_ / "record.json"), content);
    EXPECT_EQ(fs::status(root_ / "record.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DiskTest, replacing_a_record_leaves_exactly_the_new_content) {
    put(root_ / "selected", std::string(5000, 'o'));
    ASSERT_TRUE(run(disk::write_bytes_atomic(root_ / "selected", "\"short\"")));
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"selected"});
    EXPECT_EQ(get(root_ / "selected"), "\"short\"");
}

TEST_F(DiskTest, a_missing_folder_fails_and_creates_nothing) {
    auto result = run(disk::write_bytes_atomic(root_ / "missing" / "record.json", "{}"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected_failure());
    EXPECT_TRUE(names_in(root_).empty());
}

TEST_F(DiskTest, a_target_without_a_file_name_is_refused_before_touching_the_disk) {
    for (const auto& target : {root_ / "..", root_ / ".", fs::path(root_.string() + "/")}) {
        auto result = run(disk::write_bytes_atomic(target, "{}"));
        ASSERT_FALSE(result) << target;
        EXPECT_EQ(result.error(), expected_failure()) << target;
    }
    EXPECT_TRUE(names_in(root_).empty());
}

TEST_F(DiskTest, a_failing_encoder_leaves_the_target_and_no_other_file) {
    const std::vector<std::pair<const char*, disk::Encoder>> encoders = {
        {"reports failure", [](std::string& out) { out += "{\"half"; return false; }},
        {"throws", [](std::string& out) -> bool { out += "{"; throw std::runtime_error("encoder fault"); }},
        {"missing", disk::Encoder{}},
    };
    for (const auto& [name, encoder] : encoders) {
        const auto folder = root_ / name;
        fs::create_directory(folder);
        put(folder / "settings.json", "old");
        auto result = run(disk::write_atomic(folder / "settings.json", encoder));
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), expected_failure()) << name;
        EXPECT_EQ(get(folder / "settings.json"), "old") << name;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"}) << name;
    }
}

TEST_F(DiskTest, a_failed_rename_leaves_the_target_and_no_temporary_file) {
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directory(root_ / "record.json");
    put(root_ / "record.json" / "inside", "keep");
    auto result = run(disk::write_bytes_atomic(root_ / "record.json", std::string(3000, 'r')));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected_failure());
    EXPECT_EQ(get(root_ / "record.json" / "inside"), "keep");
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"record.json"});
}

TEST_F(DiskTest, overlapping_writes_leave_one_whole_record_and_no_temporary_file) {
    for (int round = 0; round < 20; ++round) {
        const std::string a(100 + round, 'a');
        const std::string b(4000 + round, 'b');
        std::thread first([&] { EXPECT_TRUE(run(disk::write_bytes_atomic(root_ / "job.json", a))); });
        std::thread second([&] { EXPECT_TRUE(run(disk::write_bytes_atomic(root_ / "job.json", b))); });
        first.join();
        second.join();
        const auto stored = get(root_ / "job.json");
        EXPECT_TRUE(stored == a || stored == b) << "round " << round << " size " << stored.size();
        EXPECT_EQ(names_in(root_), std::vector<std::string>{"job.json"});
    }
}

TEST_F(DiskTest, a_write_failure_keeps_the_previous_record_and_gives_the_space_back) {
    // A disk that fills up after 100 bytes of the new record.
    put(root_ / "job.json", "previous");
    platform::files::testing::fail_writes_after(100, std::make_error_code(std::errc::no_space_on_device));
    auto result = run(disk::write_bytes_atomic(root_ / "job.json", std::string(1000, 'n')));
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected_failure());
    EXPECT_EQ(get(root_ / "job.json"), "previous");
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"job.json"});
}

TEST_F(DiskTest, a_successful_write_flushes_the_file_and_then_its_folder) {
    platform::testing::StepLog log;
    ASSERT_TRUE(run(disk::write_bytes_atomic(root_ / "record.json", "{}")));
    EXPECT_TRUE(platform::testing::replaced_durably(log, root_ / "record.json"));
    ASSERT_TRUE(disk::replace_file(root_ / "record.json", "{\"n\":2}"));
    EXPECT_TRUE(platform::testing::replaced_durably(log, root_ / "record.json"));
}

TEST_F(DiskTest, the_durability_check_tells_a_write_that_skips_a_flush) {
    namespace files = platform::files;
    struct Case {
        const char* what;
        bool flush_file;
        bool flush_folder;
    };
    const Case cases[] = {{"no file flush", false, true}, {"no folder flush", true, false}, {"both", true, true}};
    for (const auto& c : cases) {
        platform::testing::StepLog log;
        const auto target = root_ / "record.json";
        const auto temporary = root_ / "record.tmp";
        {
            auto file = files::create_exclusive(temporary);
            ASSERT_TRUE(file);
            ASSERT_TRUE(files::write_all(*file, "{}"));
            if (c.flush_file) {
                ASSERT_TRUE(files::fsync(*file));
            }
        }
        ASSERT_TRUE(files::rename(temporary, target));
        if (c.flush_folder) {
            ASSERT_TRUE(files::fsync_dir(root_));
        }
        EXPECT_EQ(static_cast<bool>(platform::testing::replaced_durably(log, target)), c.flush_file && c.flush_folder)
            << c.what;
    }
    // A folder flushed before the rename does not make the rename durable.
    platform::testing::StepLog log;
    {
        auto file = files::create_exclusive(root_ / "early.tmp");
        ASSERT_TRUE(file);
        ASSERT_TRUE(files::fsync(*file));
    }
    ASSERT_TRUE(files::fsync_dir(root_));
    ASSERT_TRUE(files::rename(root_ / "early.tmp", root_ / "early.json"));
    EXPECT_FALSE(platform::testing::replaced_durably(log, root_ / "early.json"));
}

TEST_F(DiskTest, a_full_file_system_keeps_the_previous_record_and_room_for_a_small_rewrite) {
    const auto mount_point = root_ / "small";
    fs::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") != 0) {
        // CI runs as root and can mount; only a developer's own account cannot.
        ASSERT_NE(::geteuid(), 0u) << "root cannot mount a small tmpfs: " << std::strerror(errno);
        SORVANE_NEED(false, "SORVANE_TEST_ROOT", "needs root to mount a small tmpfs; the injected failure above covers this");
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    const auto target = mount_point / "settings.json";
    const std::string previous(500, 'p');
    ASSERT_TRUE(run(disk::write_bytes_atomic(target, previous)));
    // Everything else taken, but for two pages: room for a small rewrite, not for a big one.
    const auto filler = mount_point / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    fs::resize_file(filler, (fs::file_size(filler) / 4096 - 2) * 4096);

    for (int attempt = 0; attempt < 20; ++attempt) {
        auto result = run(disk::write_bytes_atomic(target, std::string(64 * 1024, 'x')));
        ASSERT_FALSE(result) << "attempt " << attempt;
        EXPECT_EQ(result.error(), expected_failure());
        EXPECT_EQ(get(target), previous);
        EXPECT_TRUE(temporaries_in(mount_point).empty()) << "attempt " << attempt;
    }
    const std::string rewrite(500, 'r');
    ASSERT_TRUE(run(disk::write_bytes_atomic(target, rewrite)));
    EXPECT_EQ(get(target), rewrite);
}

TEST_F(DiskTest, the_sweep_removes_only_temporary_files_from_before_it_started) {
    const auto started = std::chrono::system_clock::now();
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const auto future = fs::file_time_type::clock::now() + std::chrono::hours(1);
    const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string v = "1f8fad5b-d9cb-469f-a165-70867728950e";

    struct Entry {
        std::string name;
        fs::file_time_type modified;
    };
    const Entry entries[] = {
        {"settings." + u + ".tmp", past},    // left by an interrupted write: removed
        {"selected." + v + ".tmp", future},  // a write that began after the sweep
        {"notes.tmp", past},                 // not a name the atomic write makes
        {"settings.json", past},
    };
    for (const auto& entry : entries) {
        put(root_ / entry.name, "x");
        fs::last_write_time(root_ / entry.name, entry.modified);
    }
    fs::create_directory(root_ / ("folder." + u + ".tmp"));
    fs::last_write_time(root_ / ("folder." + u + ".tmp"), past);

    auto swept = run(disk::sweep_temporary_files(root_, started));
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 1u);
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"folder." + u + ".tmp", "notes.tmp",
                                                         "selected." + v + ".tmp", "settings.json"}));
    EXPECT_EQ(run(disk::sweep_temporary_files(root_ / "absent")), api::Result<std::size_t>(0));
}

TEST_F(DiskTest, a_sweep_never_takes_the_file_of_a_write_under_way) {
    // Every temporary file counts as old to these sweeps; only the writes' own marks keep them.
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            if (!run(disk::write_bytes_atomic(root_ / "models.json", std::string(2000 + i, 'm')))) ++failures;
        writing = false;
    });
    while (writing) (void)disk::sweep_temporaries(root_, later);
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"models.json"});
}

}  // namespace

namespace {

struct StoredNote {
    std::string text;
    std::optional<std::uint64_t> at_ms;
    bool operator==(const StoredNote&) const = default;
};

}  // namespace

template <>
inline constexpr auto json_records::record_fields<StoredNote> =
    json_records::record<StoredNote>("StoredNote", json_records::field("text", &StoredNote::text),
                                     json_records::field("at_ms", &StoredNote::at_ms).omit_none());

namespace {

TEST_F(DiskTest, json_records_round_trip_as_compact_text) {
    const StoredNote note{"say \"hi\"\n", 42};
    ASSERT_TRUE(run(disk::write_json_atomic(root_ / "note.json", note)));
    EXPECT_EQ(get(root_ / "note.json"), R"({"text":"say \"hi\"\n","at_ms":42})");
    auto back = run(disk::read_json<StoredNote>(root_ / "note.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, note);

    ASSERT_TRUE(run(disk::write_json_atomic(root_ / "prepared.json", std::uint64_t{12345})));
    EXPECT_EQ(get(root_ / "prepared.json"), "12345");
    EXPECT_EQ(run(disk::read_json<std::uint64_t>(root_ / "prepared.json")).value(), 12345u);
}

TEST_F(DiskTest, a_stored_document_that_does_not_fit_is_the_storage_failure) {
    const std::string_view notes[] = {
        R"({"text":"a","extra":1})", "\xEF\xBB\xBF{\"text\":\"a\"}", R"({"text":"a"} {"text":"b"})", "", " \n",
    };
    for (auto content : notes) {
        put(root_ / "note.json", content);
        auto note = run(disk::read_json<StoredNote>(root_ / "note.json"));
        ASSERT_FALSE(note) << content;
        EXPECT_EQ(note.error(), expected_failure()) << content;
    }
    const std::string_view counts[] = {"-1", "1.0", "\"7\"", "18446744073709551616"};
    for (auto content : counts) {
        put(root_ / "count.json", content);
        auto count = run(disk::read_json<std::uint64_t>(root_ / "count.json"));
        ASSERT_FALSE(count) << content;
        EXPECT_EQ(count.error(), expected_failure()) << content;
    }
    put(root_ / "doc.json", "  {\"text\":\"a\"}\r\n\t ");
    EXPECT_TRUE(run(disk::read_json<StoredNote>(root_ / "doc.json")));
    EXPECT_EQ(run(disk::read_json<StoredNote>(root_ / "absent.json")).error(), expected_failure());
}

}  // namespace
