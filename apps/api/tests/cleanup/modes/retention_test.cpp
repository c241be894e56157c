// Retention of captured context on scratch trees whose times are set with utimensat: the erasure
// after a live attempt, the removal of a recording's snapshot, the opening's sweep with its marker,
// and the launch's removal of snapshots nobody knows.
#include "cleanup/modes/captured.h"
#include "cleanup/modes/retention.h"
#include "mode_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace modes_test {
namespace {

namespace captured = cleanup::modes::captured;
namespace retention = cleanup::modes::retention;
using cleanup::modes::AttemptFailed;
using cleanup::modes::AttemptPending;
using cleanup::modes::AttemptSucceeded;
using cleanup::modes::CapturedMode;
using cleanup::modes::ContextSnapshot;
using platform::testing::file_content;
using platform::testing::put_file;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

void set_mtime(const fs::path& path, SysClock::time_point at) {
    const auto since = at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::uint64_t ms_of(SysClock::time_point at) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

class Retention : public ModeFixture {
protected:
    fs::path snapshot_file(const Uuid& recording) const { return captured::snapshot_path(*modes, recording); }

    void put_snapshot(const Uuid& recording, ContextSnapshot context, bool pending = false, bool erased = false) {
        fs::create_directories(snapshot_file(recording).parent_path());
        put_file(snapshot_file(recording),
                 json_records::to_compact(CapturedMode{recording, profile_of(ModeKind::super), std::move(context), erased, pending}));
    }
    CapturedMode snapshot_of(const Uuid& recording) const {
        auto read = json_records::read_bytes<CapturedMode>(file_content(snapshot_file(recording)));
        EXPECT_TRUE(read.has_value()) << snapshot_file(recording);
        return read ? *read : CapturedMode{};
    }

    // A saved job, its live attempt in `state` (unsealed, with context) and its recording's snapshot.
    ProcessingAttempt live_attempt(cleanup::modes::AttemptState state, bool with_snapshot = true) {
        auto job = succeeded_job("words");
        jobs->put(job);
        ProcessingAttempt attempt;
        attempt.id = attempt.job_id = job.id;
        attempt.profile = profile_of(ModeKind::super);
        attempt.request = request_for(attempt.profile, job.id, "secret selection", "secret clip");
        attempt.state = std::move(state);
        if (with_snapshot) put_snapshot(job.request.recording_id, attempt.request.context);
        return attempt;
    }
    void put_record(const ProcessingAttempt& attempt) {
        fs::create_directories(modes->job_dir(attempt.job_id));
        put_file(record_file(attempt.job_id, attempt.id), json_records::to_compact(attempt));
    }
    Uuid recording_of(const ProcessingAttempt& attempt) {
        return run(jobs->load_job(attempt.job_id))->request.recording_id;
    }
};

// ---- discarding -------------------------------------------------------------------------------

TEST_F(Retention, discard_erases_only_for_a_final_live_attempt) {
    const auto failed = AttemptFailed{api::ApiError::make(api::ErrorCode::provider_failed, "no", true)};
    struct Case {
        std::string name;
        cleanup::modes::AttemptState state;
        bool explicit_operation;
        bool erased;
    };
    const Case cases[] = {
        {"succeeded live", AttemptSucceeded{"done"}, false, true},
        {"failed live", failed, false, true},
        {"pending live", AttemptPending{}, false, false},
        {"succeeded explicit", AttemptSucceeded{"done"}, true, false},
    };
    for (const auto& c : cases) {
        auto attempt = live_attempt(c.state);
        if (c.explicit_operation) attempt.id = Uuid::random_v4();
        const auto recording = recording_of(attempt);
        const auto before = file_content(snapshot_file(recording));
        ASSERT_TRUE(run(retention::discard_context(*modes, attempt)).has_value()) << c.name;
        const auto after = snapshot_of(recording);
        if (c.erased) {
            EXPECT_TRUE(after.context_erased) << c.name;
            EXPECT_FALSE(after.context_pending) << c.name;
            EXPECT_EQ(after.context, ContextSnapshot{}) << c.name;
            EXPECT_EQ(after.profile, profile_of(ModeKind::super)) << c.name;
        } else {
            EXPECT_EQ(file_content(snapshot_file(recording)), before) << c.name;
        }
    }
}

TEST_F(Retention, discard_rewrites_only_what_still_holds_context) {
    auto attempt = live_attempt(AttemptSucceeded{"done"});
    const auto recording = recording_of(attempt);

    // Empty texts, not pending: left alone even though it is not marked erased.
    put_snapshot(recording, {}, false, false);
    set_mtime(snapshot_file(recording), SysClock::now() - 10h);
    const auto old_time = fs::last_write_time(snapshot_file(recording));
    ASSERT_TRUE(run(retention::discard_context(*modes, attempt)));
    EXPECT_EQ(fs::last_write_time(snapshot_file(recording)), old_time);
    EXPECT_FALSE(snapshot_of(recording).context_erased);

    // Pending with empty texts: the pending flag goes too.
    put_snapshot(recording, {}, true, false);
    ASSERT_TRUE(run(retention::discard_context(*modes, attempt)));
    EXPECT_TRUE(snapshot_of(recording).context_erased);
    EXPECT_FALSE(snapshot_of(recording).context_pending);

    // A deleted job, or a recording without a snapshot, has nothing to erase.
    auto orphan = attempt;
    orphan.id = orphan.job_id = Uuid::random_v4();
    EXPECT_TRUE(run(retention::discard_context(*modes, orphan)).has_value());
    auto bare = live_attempt(AttemptSucceeded{"done"}, false);
    EXPECT_TRUE(run(retention::discard_context(*modes, bare)).has_value());
    EXPECT_FALSE(fs::exists(snapshot_file(recording_of(bare))));
}

// A snapshot that is no CapturedMode file, in each form a crash, a bad disk or a hand can leave.
struct BadSnapshot {
    std::string name;
    std::function<void(const fs::path&)> put;
};
const BadSnapshot bad_snapshots[] = {
    {"truncated", [](const fs::path& file) { put_file(file, "{\"recording_id\":\"a"); }},
    {"empty", [](const fs::path& file) { put_file(file, ""); }},
    {"another record", [](const fs::path& file) { put_file(file, "[\"not\",\"a\",\"snapshot\"]"); }},
    {"a folder",
     [](const fs::path& file) {
         fs::create_directories(file);
         put_file(file / "inside", "x");
     }},
    {"a dangling link", [](const fs::path& file) { fs::create_symlink(file.parent_path() / "nowhere", file); }},
};

// Every way a final live record has its recording's context erased meets the bad snapshot: the
// erasure itself, a listing that settles an interrupted live run, and the opening's sweep.
TEST_F(Retention, a_bad_snapshot_is_set_aside_wherever_its_context_is_to_be_erased) {
    using Erase = std::function<api::Result<void>(const ProcessingAttempt&)>;
    const std::pair<std::string, Erase> ways[] = {
        {"discard", [&](const ProcessingAttempt& attempt) { return run(retention::discard_context(*modes, attempt)); }},
        {"listing",
         [&](const ProcessingAttempt& attempt) -> api::Result<void> {
             auto listed = run(store::read_processing(*modes, attempt.job_id));
             if (!listed) return base::fail(std::move(listed.error()));
             EXPECT_EQ(listed->size(), 1u);
             return {};
         }},
        {"opening",
         [&](const ProcessingAttempt&) -> api::Result<void> {
             store::OpenOptions options;
             options.modes_dir = modes->root;
             options.jobs = jobs;
             options.log = modes->log;
             options.neighbours.check_model = store::identifier_model_check;
             auto opened = run(store::open(std::move(options)));
             if (!opened) return base::fail(std::move(opened.error()));
             return {};
         }},
    };
    for (const auto& [way, erase] : ways) {
        for (const auto& bad : bad_snapshots) {
            const std::string label = way + ", " + bad.name;
            // The listing settles a live run it finds pending without a run; the others find it final.
            auto attempt = live_attempt(way == "listing" ? cleanup::modes::AttemptState{AttemptPending{}}
                                                         : cleanup::modes::AttemptState{AttemptSucceeded{"done"}});
            put_record(attempt);
            const auto file = snapshot_file(recording_of(attempt));
            fs::remove(file);
            bad.put(file);
            logged.clear();

            auto erased = erase(attempt);
            ASSERT_TRUE(erased.has_value()) << label << ": " << erased.error().message;
            EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << label;
            EXPECT_TRUE(fs::exists(fs::symlink_status(file.string() + ".corrupt"))) << label;
            EXPECT_EQ(logged, std::vector<std::string>{std::string(captured::corrupt_snapshot_message)}) << label;
            // Where the record is sealed too, its own context is gone all the same.
            if (way != "discard") {
                EXPECT_EQ(stored(attempt.job_id, attempt.id).request.context, ContextSnapshot{}) << label;
            }

            // Once aside, the erasure finds nothing left to do and says nothing more.
            logged.clear();
            EXPECT_TRUE(run(retention::discard_context(*modes, stored(attempt.job_id, attempt.id))).has_value()) << label;
            EXPECT_TRUE(logged.empty()) << label;
        }
    }
}

// ---- removing ---------------------------------------------------------------------------------

// ---- a deleted recording's jobs ---------------------------------------------------------------

TEST_F(Retention, a_deleted_recordings_job_records_are_sealed_whatever_their_state) {
    auto done = live_attempt(AttemptSucceeded{"done"}, false);
    auto pending = done;
    pending.id = Uuid::random_v4();
    pending.state = AttemptPending{};
    put_record(done);
    put_record(pending);
    const auto dir = modes->job_dir(done.job_id);
    put_file(dir / (done.id.to_string() + ".json.1a2b.tmp"), "half");
    put_file(dir / "selected", "\"" + done.id.to_string() + "\"");
    // Neither a folder named like a record nor a broken record holds the deletion up.
    fs::create_directories(dir / "stray.json");
    put_file(dir / "broken.json", "{\"id\":");
    const auto no_folder = Uuid::random_v4();

    auto sealed_all = run(retention::seal_job_records(*modes, {}, {no_folder, done.job_id}));
    ASSERT_TRUE(sealed_all.has_value()) << sealed_all.error().message;
    EXPECT_TRUE(fs::is_directory(dir / "stray.json"));
    EXPECT_FALSE(fs::exists(dir / "broken.json"));
    EXPECT_EQ(file_content(dir / "broken.json.corrupt"), "{\"id\":");
    EXPECT_EQ(logged, std::vector<std::string>{std::string(retention::corrupt_record_message)});
    for (const auto& id : {done.id, pending.id}) {
        const auto sealed = stored(done.job_id, id);
        EXPECT_EQ(sealed.request.context, ContextSnapshot{}) << id.to_string();
        ASSERT_TRUE(sealed.request_digest) << id.to_string();
        EXPECT_EQ(*sealed.request_digest, *captured::request_digest(done.request)) << "the digest is of the request as it was";
        EXPECT_EQ(sealed.state.index(), (id == done.id ? done : pending).state.index());
    }
    EXPECT_FALSE(fs::exists(dir / (done.id.to_string() + ".json.1a2b.tmp")));
    EXPECT_TRUE(fs::exists(dir / "selected"));
}

TEST_F(Retention, a_run_in_flight_keeps_every_job_record_as_it_was) {
    auto first = live_attempt(AttemptSucceeded{"done"}, false);
    auto running = live_attempt(AttemptPending{}, false);
    put_record(first);
    put_record(running);
    const auto before = file_content(record_file(first.job_id, first.id));

    auto refused = run(retention::seal_job_records(*modes, {running.id}, {first.job_id, running.job_id}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, api::ErrorCode::provider_unavailable);
    EXPECT_EQ(refused.error().message, "Wait for text processing to finish before discarding context.");
    EXPECT_EQ(file_content(record_file(first.job_id, first.id)), before);
}

TEST_F(Retention, removal_takes_every_file_of_the_recordings_and_nothing_else) {
    const auto first = Uuid::random_v4();
    const auto second = Uuid::random_v4();
    const auto other = Uuid::random_v4();
    const fs::path captures = modes->root / "captures";
    fs::create_directories(captures);
    const auto name = [](const Uuid& id, std::string_view rest) { return id.to_string() + std::string(rest); };
    for (const auto& id : {first, second, other}) put_snapshot(id, {"a", "b", "c"});
    const std::string gone[] = {name(first, ".json.corrupt"), name(first, "." + Uuid::random_v4().to_string() + ".tmp"),
                                name(second, ".json." + Uuid::random_v4().to_string() + ".corrupt"),
                                name(second, ".anything.tmp")};
    const std::string kept[] = {name(first, ".txt"), name(other, ".json"), name(other, ".x.tmp"),
                                name(first, ".json.bak")};
    for (const auto& file : gone) put_file(captures / file, "x");
    // A folder that stood in for a snapshot was set aside as it was.
    const auto folder_aside = captures / name(other, ".json.corrupt");
    fs::create_directories(folder_aside / "inside");
    for (const auto& file : kept)
        if (!fs::exists(captures / file)) put_file(captures / file, "x");

    auto woken = modes->changed.notified();
    std::vector<Uuid> both;
    both.push_back(first);
    both.push_back(second);
    auto removed = run([](store::ModeStore& s, std::vector<Uuid> ids) -> rt::Task<api::Result<void>> {
        auto guard = co_await s.mode_lock.lock();
        co_return co_await retention::remove_captured(s, ids);
    }(*modes, both));
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_FALSE(fs::exists(snapshot_file(first)));
    EXPECT_FALSE(fs::exists(snapshot_file(second)));
    for (const auto& file : gone) EXPECT_FALSE(fs::exists(captures / file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(captures / file)) << file;
    EXPECT_TRUE(fs::exists(folder_aside)) << "another recording's";
    ASSERT_TRUE(run([](store::ModeStore& s, Uuid id) -> rt::Task<api::Result<void>> {
        auto guard = co_await s.mode_lock.lock();
        co_return co_await retention::remove_captured(s, id);
    }(*modes, other)));
    EXPECT_FALSE(fs::exists(folder_aside));
    // Waiters were woken: the notification recorded before the removal is ready.
    auto timed = run(rt::with_timeout(std::chrono::seconds(5), std::move(woken)));
    EXPECT_TRUE(timed.has_value());

    // A recording without anything is removed all the same.
    EXPECT_TRUE(run(retention::remove_captured(*modes, Uuid::random_v4())).has_value());
}

// ---- the opening's sweep ----------------------------------------------------------------------

TEST(SweepMarker, reads_bare_digits_and_nothing_else) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {{"1700000000000", 1700000000000ull}, {"42\n", 42}, {" \t42\r\n", 42}, {"0", 0},
                          {"", std::nullopt},  {"abc", std::nullopt},   {"-5", std::nullopt},  {"1.5", std::nullopt},
                          {"1e3", std::nullopt}, {"\"7\"", std::nullopt}, {"7 8", std::nullopt}, {"007", std::nullopt},
                          {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(retention::read_marker(c.text), c.value) << c.text;
}

class Sweep : public Retention {
protected:
    // A job folder holding one unsealed succeeded record of an unknown job, last changed at `at`.
    fs::path job_folder(std::string name, SysClock::time_point at) {
        const fs::path dir = modes->root / name;
        fs::create_directories(dir);
        ProcessingAttempt attempt;
        attempt.id = Uuid::random_v4();
        attempt.job_id = Uuid::random_v4();
        attempt.profile = profile_of(ModeKind::super);
        attempt.request = request_for(attempt.profile, attempt.id, "secret", "");
        attempt.state = AttemptSucceeded{"text"};
        put_file(dir / (attempt.id.to_string() + ".json"), json_records::to_compact(attempt));
        set_mtime(dir, at);
        return dir;
    }
    static bool swept(const fs::path& dir) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
            auto read = json_records::read_bytes<ProcessingAttempt>(file_content(entry.path()));
            if (read) return read->request_digest.has_value();
        }
        return false;
    }
    void put_marker(std::string_view text) { put_file(modes->root / "context-swept.json", text); }
    api::Result<void> sweep() { return run(retention::sweep(*modes)); }
};

TEST_F(Sweep, without_a_usable_marker_every_job_folder_is_swept_and_the_marker_written) {
    for (std::string_view marker : {"", "letters", "-3"}) {
        fs::remove_all(modes->root);
        fs::create_directories(modes->root);
        if (!marker.empty()) put_marker(marker);
        const auto old_dir = job_folder(Uuid::random_v4().to_string(), SysClock::now() - 1000h);
        const auto before = SysClock::now();
        ASSERT_TRUE(sweep().has_value()) << marker;
        const auto after = SysClock::now();
        EXPECT_TRUE(swept(old_dir)) << marker;
        const auto written = file_content(modes->root / "context-swept.json");
        ASSERT_TRUE(retention::read_marker(written)) << written;
        EXPECT_EQ(written.find_first_not_of("0123456789"), std::string::npos) << written;
        EXPECT_GE(*retention::read_marker(written), ms_of(before) - 1);
        EXPECT_LE(*retention::read_marker(written), ms_of(after));
    }
}

TEST_F(Sweep, the_marker_keeps_older_folders_out_down_to_the_exact_cutoff) {
    const auto marker = SysClock::time_point(std::chrono::milliseconds(ms_of(SysClock::now() - 2h)));
    put_marker(std::to_string(ms_of(marker)) + "\n");
    const auto cutoff = marker - 1h;
    const auto at_cutoff = job_folder(Uuid::random_v4().to_string(), cutoff);
    const auto just_before = job_folder(Uuid::random_v4().to_string(), cutoff - 1ms);
    const auto braced = job_folder("{" + Uuid::random_v4().to_string() + "}", cutoff + 1s);
    const auto upper = Uuid::random_v4().to_string();
    std::string upper_name = upper;
    for (auto& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto capitals = job_folder(upper_name, cutoff + 1s);
    ASSERT_TRUE(sweep().has_value());
    EXPECT_TRUE(swept(at_cutoff));
    EXPECT_FALSE(swept(just_before));
    EXPECT_TRUE(swept(braced));
    EXPECT_TRUE(swept(capitals));
}

TEST_F(Sweep, the_marker_judges_each_folder_by_its_own_time_across_many_trips) {
    const auto marker = SysClock::time_point(std::chrono::milliseconds(ms_of(SysClock::now() - 2h)));
    put_marker(std::to_string(ms_of(marker)));
    const auto cutoff = marker - 1h;
    std::vector<std::pair<fs::path, bool>> folders;
    for (std::size_t k = 0; k < 3 * retention::folders_per_trip + 5; ++k) {
        const bool changed = (k * 7) % 3 == 0;
        folders.emplace_back(job_folder(Uuid::random_v4().to_string(), changed ? cutoff + 1ms : cutoff - 1ms), changed);
    }
    ASSERT_TRUE(sweep().has_value());
    for (const auto& [dir, changed] : folders) EXPECT_EQ(swept(dir), changed) << dir;
}

TEST_F(Sweep, a_marker_from_the_future_counts_as_none) {
    put_marker(std::to_string(ms_of(SysClock::now() + 1000h)));
    const auto old_dir = job_folder(Uuid::random_v4().to_string(), SysClock::now() - 100h);
    ASSERT_TRUE(sweep().has_value());
    EXPECT_TRUE(swept(old_dir));
    EXPECT_LE(*retention::read_marker(file_content(modes->root / "context-swept.json")), ms_of(SysClock::now()));
}

TEST_F(Sweep, only_captures_and_uuid_named_folders_are_visited) {
    const auto target = job_folder(Uuid::random_v4().to_string(), SysClock::now());
    const auto linked_name = Uuid::random_v4().to_string();
    fs::create_directory_symlink(target, modes->root / linked_name);
    const auto lowercase_only = job_folder("Captures", SysClock::now());
    const auto longer = job_folder("captures-old", SysClock::now());
    const auto not_uuid = job_folder("settings", SysClock::now());
    const auto braced = job_folder("{" + Uuid::random_v4().to_string() + "}", SysClock::now());
    auto upper = Uuid::random_v4().to_string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto capitals = job_folder(upper, SysClock::now());
    const auto urn = job_folder("urn:uuid:" + Uuid::random_v4().to_string(), SysClock::now());
    auto simple_name = Uuid::random_v4().to_string();
    std::erase(simple_name, '-');
    const auto simple = job_folder(simple_name, SysClock::now());
    const auto half_braced = job_folder("{" + Uuid::random_v4().to_string(), SysClock::now());
    put_file(modes->root / Uuid::random_v4().to_string(), "a file with a job's name");
    // The modes folder's own leftover temporary files are not the sweep's.
    const auto own_tmp = modes->root / ("settings." + Uuid::random_v4().to_string() + ".tmp");
    put_file(own_tmp, "x");
    set_mtime(own_tmp, SysClock::now() - 10h);

    ASSERT_TRUE(sweep().has_value());
    EXPECT_FALSE(swept(lowercase_only));
    EXPECT_FALSE(swept(longer));
    EXPECT_FALSE(swept(not_uuid));
    EXPECT_TRUE(fs::exists(own_tmp));
    EXPECT_TRUE(swept(target));  // through its own name, not the link
    EXPECT_TRUE(swept(braced));
    EXPECT_TRUE(swept(capitals));
    EXPECT_TRUE(swept(urn));
    EXPECT_TRUE(swept(simple));
    EXPECT_FALSE(swept(half_braced));
}

TEST_F(Sweep, a_pass_drops_old_temporaries_keeps_fresh_ones_and_sets_bad_records_aside) {
    const auto dir = job_folder(Uuid::random_v4().to_string(), SysClock::now());
    const auto old_tmp = dir / (Uuid::random_v4().to_string() + "." + Uuid::random_v4().to_string() + ".tmp");
    const auto fresh_tmp = dir / (Uuid::random_v4().to_string() + "." + Uuid::random_v4().to_string() + ".tmp");
    put_file(old_tmp, "x");
    set_mtime(old_tmp, SysClock::now() - 2h);
    put_file(fresh_tmp, "x");
    set_mtime(fresh_tmp, SysClock::now() + 1h);
    const auto tmp_folder = dir / ("a." + Uuid::random_v4().to_string() + ".tmp");
    fs::create_directories(tmp_folder);
    set_mtime(tmp_folder, SysClock::now() - 2h);
    const auto json_folder = dir / (Uuid::random_v4().to_string() + ".json");
    fs::create_directories(json_folder);
    const auto bad = dir / (Uuid::random_v4().to_string() + ".json");
    put_file(bad, "{ not a record");
    const auto captures = modes->root / "captures";
    fs::create_directories(captures);
    const auto capture_tmp = captures / ("r." + Uuid::random_v4().to_string() + ".tmp");
    put_file(capture_tmp, "x");
    set_mtime(capture_tmp, SysClock::now() - 2h);
    const auto odd_snapshot = captures / (Uuid::random_v4().to_string() + ".json");
    put_file(odd_snapshot, "not read by the sweep");

    ASSERT_TRUE(sweep().has_value());
    EXPECT_FALSE(fs::exists(old_tmp));
    EXPECT_TRUE(fs::exists(fresh_tmp));
    EXPECT_TRUE(fs::is_directory(tmp_folder));
    EXPECT_TRUE(fs::is_directory(json_folder));
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_TRUE(fs::exists(bad.string() + ".corrupt"));
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_FALSE(fs::exists(capture_tmp));
    EXPECT_EQ(file_content(odd_snapshot), "not read by the sweep");
    EXPECT_TRUE(swept(dir));
    // The next sweep has nothing to complain about.
    ASSERT_TRUE(sweep().has_value());
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(Sweep, final_live_records_are_sealed_and_their_recordings_erased) {
    auto done = live_attempt(AttemptSucceeded{"text"});
    auto failed = live_attempt(AttemptFailed{api::ApiError::make(api::ErrorCode::provider_failed, "no", true)});
    auto pending = live_attempt(AttemptPending{});
    for (const auto& attempt : {done, failed, pending}) put_record(attempt);

    // The opening runs the sweep before it hands the store out.
    store::OpenOptions options;
    options.modes_dir = modes->root;
    options.jobs = jobs;
    options.neighbours.check_model = store::identifier_model_check;
    auto opened = run(store::open(std::move(options)));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;

    for (const auto* attempt : {&done, &failed}) {
        const auto record = stored(attempt->job_id, attempt->id);
        EXPECT_EQ(record.request.context, ContextSnapshot{});
        EXPECT_EQ(record.request_digest, *captured::request_digest(attempt->request));
        EXPECT_EQ(record.state, attempt->state);
        const auto snapshot = snapshot_of(recording_of(*attempt));
        EXPECT_TRUE(snapshot.context_erased);
        EXPECT_EQ(snapshot.context, ContextSnapshot{});
    }
    EXPECT_EQ(stored(pending.job_id, pending.id), pending);
    EXPECT_EQ(snapshot_of(recording_of(pending)).context.clipboard, "secret clip");
}

// ---- the launch's reconciliation ----------------------------------------------------------------

TEST_F(Retention, reconciliation_removes_old_snapshots_of_unknown_recordings) {
    const auto launch = SysClock::now();
    const auto known = Uuid::random_v4();
    const auto stale = Uuid::random_v4();
    const auto coarse = Uuid::random_v4();
    const auto fresh = Uuid::random_v4();
    for (const auto& id : {known, stale, coarse, fresh}) put_snapshot(id, {"a", "", ""});
    set_mtime(snapshot_file(known), launch - 10h);
    set_mtime(snapshot_file(stale), launch - 10h);
    set_mtime(snapshot_file(coarse), launch - 500ms);  // a coarse file time of this launch's write
    set_mtime(snapshot_file(fresh), launch + 1s);
    const auto captures = modes->root / "captures";
    const auto folder = captures / (Uuid::random_v4().to_string() + ".json");
    fs::create_directories(folder);
    set_mtime(folder, launch - 10h);
    put_file(captures / "notes.json", "x");
    set_mtime(captures / "notes.json", launch - 10h);
    const auto stale_tmp = captures / (stale.to_string() + "." + Uuid::random_v4().to_string() + ".tmp");
    put_file(stale_tmp, "x");

    std::set<Uuid> known_set;
    known_set.insert(known);
    auto removed = run(retention::reconcile_captures(*modes, known_set, launch));
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(fs::exists(snapshot_file(stale)));
    EXPECT_FALSE(fs::exists(stale_tmp));
    for (const auto& id : {known, coarse, fresh}) EXPECT_TRUE(fs::exists(snapshot_file(id)));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(captures / "notes.json"));
    // Without a captures folder there is nothing to do.
    fs::remove_all(captures);
    EXPECT_EQ(*run(retention::reconcile_captures(*modes, std::set<Uuid>{}, launch)), 0u);
}

}  // namespace
}  // namespace modes_test
