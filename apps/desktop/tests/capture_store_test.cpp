#include "shell/capture/atomic_json.h"
#include "shell/capture/store.h"

#include "json_records/records.h"
#include "durable_writes.h"
#include "files_faults.h"
#include "scratch_dir.h"
#include "storage/wav_header.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::testing::file_content;
using platform::testing::put_file;
using storage::Recording;

constexpr std::uint64_t capture_four_gib = 4'294'967'296ull;

std::uint64_t capture_le_at(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
    return value;
}

// Only the header: some of these files are sparse and gigabytes long.
std::string capture_header_of(const std::filesystem::path& audio) {
    std::ifstream in(audio, std::ios::binary);
    std::string header(storage::wav_header_bytes, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    header.resize(static_cast<std::size_t>(in.gcount()));
    return header;
}

Recording capture_stored_record(const std::filesystem::path& dir) {
    auto record = json_records::read_bytes<Recording>(file_content(dir / "recording.json"));
    EXPECT_TRUE(record) << file_content(dir / "recording.json");
    return record ? *record : Recording{};
}

bool capture_has_temporaries(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".tmp") return true;
    return false;
}

std::vector<std::int16_t> capture_samples(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((i * 977) % 20000 - 10000);
    return samples;
}

class CaptureStore : public ::testing::Test {
protected:
    CaptureStore() : store{scratch / "Data" / "native-recordings"} {
        EXPECT_TRUE(storage::open_native_store(store.folder));
    }

    storage::RecordingSession create(std::uint32_t rate = 16000, std::uint16_t channels = 1,
                                     std::string_view language = "en") {
        auto session = storage::create_recording(store, id, language, rate, channels);
        EXPECT_TRUE(session) << (session ? "" : session.error());
        return std::move(*session);
    }

    std::filesystem::path dir() const { return storage::recording_dir(store, id); }

    // A recording folder planted by hand: its record and an audio file of `audio_bytes` bytes.
    void plant(const base::Uuid& which, const std::string& record_json, std::uint64_t audio_bytes = 80) {
        const auto folder = storage::recording_dir(store, which);
        std::filesystem::create_directories(folder);
        put_file(folder / "recording.json", record_json);
        put_file(folder / "audio.wav", "");
        std::filesystem::resize_file(folder / "audio.wav", audio_bytes);
    }

    static std::string record_json(const base::Uuid& which, std::string_view state, std::uint64_t created = 1,
                                   std::string_view tail = R"(,"sample_rate":16000,"channels":2)") {
        return R"({"id":")" + which.to_string() + R"(","created_at_ms":)" + std::to_string(created) +
               R"(,"input_language":"en","duration_ms":0,"byte_length":0,"mime_type":"audio/wav","capture_state":")" +
               std::string(state) + R"(","chunk_count":1)" + std::string(tail) + "}";
    }

    platform::testing::ScratchDir scratch{"capture-store"};
    storage::NativeStore store;
    base::Uuid id = base::Uuid::random_v4();
};

TEST_F(CaptureStore, refuses_a_configuration_it_cannot_record_and_creates_nothing) {
    struct Case {
        std::string_view language;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    constexpr Case cases[] = {{"EN", 16000, 1}, {"", 16000, 1}, {"fr", 16000, 1}, {"en", 0, 1}, {"mixed", 48000, 0}};
    for (const auto& c : cases) {
        auto session = storage::create_recording(store, id, c.language, c.rate, c.channels);
        ASSERT_FALSE(session) << c.language << " " << c.rate << " " << c.channels;
        EXPECT_EQ(session.error(), "Invalid recording configuration.");
        EXPECT_FALSE(std::filesystem::exists(dir()));
    }
}

TEST_F(CaptureStore, creation_writes_an_empty_header_and_the_first_record_durably) {
    platform::testing::StepLog log;
    auto session = create(48000, 2, "mixed");
    EXPECT_EQ(std::filesystem::file_size(dir() / "audio.wav"), 80u);
    const auto header = capture_header_of(dir() / "audio.wav");
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    EXPECT_EQ(capture_le_at(header, 76, 4), 0u);
    const Recording record = capture_stored_record(dir());
    EXPECT_EQ(record.id, id);
    EXPECT_EQ(record.input_language, "mixed");
    EXPECT_EQ(record.byte_length, 0u);
    EXPECT_EQ(record.duration_ms, 0u);
    EXPECT_EQ(record.chunk_count, 1u);
    EXPECT_EQ(record.capture_state, "capturing");
    EXPECT_EQ(record.mime_type, "audio/wav");
    EXPECT_EQ(record.sample_rate, 48000u);
    EXPECT_EQ(record.channels, 2u);
    EXPECT_EQ(file_content(dir() / "prepared.json"), R"({"source_bytes":80,"pcm_bytes":0,"complete":false})");
    EXPECT_TRUE(platform::testing::replaced_durably(log, dir() / "recording.json"));
    EXPECT_TRUE(platform::testing::folder_flushed_before(log, store.folder, dir() / "recording.json"));
    EXPECT_FALSE(capture_has_temporaries(dir()));
}

TEST_F(CaptureStore, writes_the_record_as_compact_json_in_its_key_order) {
    Recording record{id, 5, "he", 6, 7, "audio/wav", "complete", 8, 16000, 1};
    EXPECT_EQ(json_records::to_compact(record),
              R"({"id":")" + id.to_string() +
                  R"(","created_at_ms":5,"input_language":"he","duration_ms":6,"byte_length":7,)"
                  R"("mime_type":"audio/wav","capture_state":"complete","chunk_count":8,"sample_rate":16000,"channels":1})");
    record.sample_rate.reset();
    record.channels.reset();
    EXPECT_EQ(json_records::to_compact(record).find("sample_rate"), std::string::npos);
    EXPECT_EQ(json_records::to_compact(record).find("channels"), std::string::npos);
}

TEST_F(CaptureStore, the_record_reader_decides_structure_and_widths_only) {
    const std::string head = R"({"id":")" + id.to_string() +
                             R"(","created_at_ms":1,"input_language":"fr","duration_ms":0,"byte_length":0,)"
                             R"("mime_type":"","capture_state":"paused","chunk_count":1)";
    const std::string id_text = "\"" + id.to_string() + "\"";
    struct Case {
        std::string name;
        std::string json;
        bool reads;
    };
    const Case cases[] = {
        {"unknown language and state", head + "}", true},
        {"null format", head + R"(,"sample_rate":null,"channels":null})", true},
        {"widest rate", head + R"(,"sample_rate":4294967295,"channels":65535})", true},
        {"rate past 32 bits", head + R"(,"sample_rate":4294967296})", false},
        {"channels past 16 bits", head + R"(,"channels":65536})", false},
        {"negative count", head + R"(,"channels":-1})", false},
        {"fractional count", head + R"(,"sample_rate":16000.5})", false},
        {"null text", R"({"id":")" + id.to_string() +
                          R"(","created_at_ms":1,"input_language":null,"duration_ms":0,"byte_length":0,)"
                          R"("mime_type":"","capture_state":"complete","chunk_count":1})",
         false},
        {"id not a uuid", R"({"id":"recording-1","created_at_ms":1,"input_language":"en","duration_ms":0,)"
                          R"("byte_length":0,"mime_type":"","capture_state":"complete","chunk_count":1})",
         false},
        {"array form", "[" + id_text + R"(,1,"en",0,0,"audio/wav","complete",1,16000,null])", true},
        {"array of nine", "[" + id_text + R"(,1,"en",0,0,"audio/wav","complete",1,16000])", false},
        {"not an object", "42", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_records::read_bytes<Recording>(c.json).has_value(), c.reads) << c.name;
}

TEST_F(CaptureStore, an_existing_folder_is_never_reused) {
    std::filesystem::create_directories(dir());
    put_file(dir() / "keep", "old");
    auto session = storage::create_recording(store, id, "en", 16000, 1);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Recording storage failed; saved audio is retained.");
    EXPECT_EQ(file_content(dir() / "keep"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir() / "recording.json"));
}

TEST_F(CaptureStore, each_commit_counts_what_was_appended_and_flushes_the_audio_before_the_record) {
    struct Case {
        std::uint16_t channels;
        std::uint32_t rate;
        std::size_t samples;
        std::uint64_t byte_length;
        std::uint64_t duration_ms;
    };
    constexpr Case cases[] = {
        {2, 16000, 3, 86, 0},
        {2, 16000, 32000, 64080, 1000},
        {1, 16000, 16001, 32082, 1000},
        {1, 44100, 44099, 88278, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.samples) + " samples");
        id = base::Uuid::random_v4();
        auto session = create(c.rate, c.channels);
        // A second of audio per checkpoint, as the recorder commits while it records.
        for (std::uint64_t round = 2; round <= 4; ++round) {
            ASSERT_TRUE(session.append(capture_samples(c.samples)));
            platform::testing::StepLog log;
            ASSERT_TRUE(session.commit());
            const std::uint64_t data = 2 * c.samples * (round - 1);
            EXPECT_EQ(std::filesystem::file_size(dir() / "audio.wav"), 80 + data);
            const auto header = capture_header_of(dir() / "audio.wav");
            EXPECT_EQ(capture_le_at(header, 28, 8), data);
            EXPECT_EQ(capture_le_at(header, 36, 8), data / (2 * c.channels));
            const Recording record = capture_stored_record(dir());
            EXPECT_EQ(record, session.record());
            EXPECT_EQ(record.chunk_count, round);
            if (round == 2) {
                EXPECT_EQ(record.byte_length, c.byte_length);
                EXPECT_EQ(record.duration_ms, c.duration_ms);
            }
            const auto steps = log.steps();
            const auto audio_flush = std::find_if(steps.begin(), steps.end(), [&](const auto& step) {
                return step.step == platform::files::testing::Step::file_flush && step.path == dir() / "audio.wav";
            });
            const auto record_move = std::find_if(steps.begin(), steps.end(), [&](const auto& step) {
                return step.step == platform::files::testing::Step::rename && step.path == dir() / "recording.json";
            });
            ASSERT_NE(audio_flush, steps.end()) << "audio.wav was not flushed";
            EXPECT_LT(std::distance(steps.begin(), audio_flush), std::distance(steps.begin(), record_move))
                << "the record was replaced before its audio was on the disk";
            EXPECT_TRUE(platform::testing::replaced_durably(log, dir() / "recording.json"));
        }
    }
}

TEST_F(CaptureStore, a_commit_cuts_off_what_a_failed_append_left_behind) {
    auto session = create(16000, 2);
    ASSERT_TRUE(session.append(capture_samples(4)));
    platform::files::testing::fail_writes_after(6, std::make_error_code(std::errc::no_space_on_device));
    const auto failed = session.append(capture_samples(400));
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Recording storage failed; saved audio is retained.");
    EXPECT_EQ(session.samples(), 4u);
    ASSERT_TRUE(session.commit());
    EXPECT_EQ(std::filesystem::file_size(dir() / "audio.wav"), 88u);
    EXPECT_EQ(capture_stored_record(dir()).byte_length, 88u);
}

TEST_F(CaptureStore, a_failed_commit_keeps_the_previous_record_on_disk_and_in_memory) {
    auto session = create(16000, 1);
    ASSERT_TRUE(session.append(capture_samples(10)));
    const Recording before = session.record();
    const std::string stored_before = file_content(dir() / "recording.json");
    platform::files::testing::fail_writes_after(0, std::make_error_code(std::errc::no_space_on_device));
    const auto failed = session.commit();
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(failed);
    EXPECT_EQ(session.record(), before);
    EXPECT_EQ(file_content(dir() / "recording.json"), stored_before);
    EXPECT_FALSE(capture_has_temporaries(dir()));
    // Once the disk has room again the samples appended before are committed after all.
    ASSERT_TRUE(session.commit());
    EXPECT_EQ(capture_stored_record(dir()).byte_length, 100u);
}

TEST_F(CaptureStore, finishing_marks_the_end_and_completes_the_prepared_audio) {
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "complete");
        id = base::Uuid::random_v4();
        auto session = create(48000, 2);
        ASSERT_TRUE(session.preparing());
        ASSERT_TRUE(session.append(capture_samples(48000 * 2)));
        ASSERT_TRUE(session.finish(interrupted));
        const Recording record = capture_stored_record(dir());
        EXPECT_EQ(record.capture_state, interrupted ? "interrupted" : "complete");
        EXPECT_EQ(record.duration_ms, 1000u);
        const auto stamp = json_records::read_bytes<storage::PreparedStamp>(file_content(dir() / "prepared.json"));
        ASSERT_TRUE(stamp);
        EXPECT_TRUE(stamp->complete);
        EXPECT_EQ(stamp->source_bytes, record.byte_length);
        // One second at 16 kHz mono, give or take the filter's edges.
        EXPECT_NEAR(static_cast<double>(stamp->pcm_bytes), 32000.0, 64.0);
        const auto prepared = storage::prepared_audio(store, id, record);
        ASSERT_TRUE(prepared);
        EXPECT_EQ(prepared->bytes, stamp->pcm_bytes);
        EXPECT_EQ(prepared->path, dir() / "prepared.pcm");
    }
}

TEST_F(CaptureStore, a_rate_the_resampler_refuses_records_without_preparation) {
    auto session = create(4000, 1);
    EXPECT_FALSE(session.preparing());
    ASSERT_TRUE(session.append(capture_samples(4000)));
    ASSERT_TRUE(session.finish(false));
    EXPECT_EQ(capture_stored_record(dir()).duration_ms, 1000u);
    EXPECT_FALSE(std::filesystem::exists(dir() / "prepared.pcm"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "prepared.json"));
}

TEST_F(CaptureStore, the_preview_snapshot_counts_every_appended_sample) {
    auto session = create(16000, 1);
    EXPECT_FALSE(session.preview_snapshot());
    ASSERT_TRUE(session.append(capture_samples(16000)));
    ASSERT_TRUE(session.commit());
    ASSERT_TRUE(session.append(capture_samples(8000)));
    const auto snapshot = session.preview_snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->first.byte_length, 80u + 2 * 24000);
    EXPECT_EQ(snapshot->first.duration_ms, 1500u);
    EXPECT_EQ(snapshot->first.capture_state, "capturing");
    EXPECT_GT(snapshot->second.bytes, 0u);
    EXPECT_EQ(capture_stored_record(dir()).byte_length, 80u + 2 * 16000);
}

TEST_F(CaptureStore, the_prepared_stamp_counts_only_when_it_matches_the_record) {
    auto session = create(16000, 1);
    ASSERT_TRUE(session.append(capture_samples(16000)));
    ASSERT_TRUE(session.finish(false));
    const Recording record = capture_stored_record(dir());
    struct Case {
        std::string name;
        std::string stamp;
        std::string_view state;
        bool accepted;
    };
    const std::string length = std::to_string(record.byte_length);
    const std::string off_by_one = std::to_string(record.byte_length + 1);
    const Case cases[] = {
        {"matching", R"({"source_bytes":)" + length + R"(,"pcm_bytes":200,"complete":true})", "complete", true},
        {"interrupted", R"({"source_bytes":)" + length + R"(,"pcm_bytes":200,"complete":true})", "interrupted", true},
        {"unfinished stamp", R"({"source_bytes":)" + length + R"(,"pcm_bytes":200,"complete":false})", "complete", false},
        {"live capture", R"({"source_bytes":)" + length + R"(,"pcm_bytes":200,"complete":false})", "capturing", true},
        {"odd bytes", R"({"source_bytes":)" + length + R"(,"pcm_bytes":201,"complete":true})", "complete", false},
        {"no bytes", R"({"source_bytes":)" + length + R"(,"pcm_bytes":0,"complete":true})", "complete", false},
        {"other length", R"({"source_bytes":)" + off_by_one + R"(,"pcm_bytes":200,"complete":true})", "complete", false},
        {"past the file", R"({"source_bytes":)" + length + R"(,"pcm_bytes":2000000,"complete":true})", "complete", false},
        {"not a stamp", "{", "complete", false},
    };
    for (const auto& c : cases) {
        put_file(dir() / "prepared.json", c.stamp);
        Recording as = record;
        as.capture_state = std::string(c.state);
        EXPECT_EQ(storage::prepared_audio(store, id, as).has_value(), c.accepted) << c.name;
    }
    put_file(dir() / "prepared.json", R"({"source_bytes":)" + length + R"(,"pcm_bytes":200,"complete":true})");
    std::filesystem::remove(dir() / "prepared.pcm");
    EXPECT_FALSE(storage::prepared_audio(store, id, record));
}

TEST_F(CaptureStore, loading_reads_records_and_refuses_damaged_ones) {
    const base::Uuid other = base::Uuid::random_v4();
    struct Case {
        std::string name;
        std::string json;  // nothing: no recording.json at all
        bool loads;
    };
    const Case cases[] = {
        {"plain", record_json(id, "complete"), true},
        {"undeclared key", record_json(id, "complete", 1, R"(,"sample_rate":16000,"extra":[1,{"a":2}])"), true},
        {"without rate and channels", record_json(id, "complete", 1, ""), true},
        {"not json", "recording", false},
        {"without chunk_count",
         R"({"id":")" + id.to_string() +
             R"(","created_at_ms":1,"input_language":"en","duration_ms":0,"byte_length":0,"mime_type":"audio/wav","capture_state":"complete"})",
         false},
        {"key twice", record_json(id, "complete", 1, R"(,"chunk_count":2)"), false},
        {"id of another folder", record_json(other, "complete"), false},
        {"zero sample rate", record_json(id, "complete", 1, R"(,"sample_rate":0,"channels":1)"), false},
        {"zero channels", record_json(id, "complete", 1, R"(,"sample_rate":16000,"channels":0)"), false},
    };
    for (const auto& c : cases) {
        plant(id, c.json);
        const auto loaded = storage::load_recording(store, id, true);
        if (c.loads) {
            ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
            ASSERT_TRUE(*loaded) << c.name;
            EXPECT_EQ((*loaded)->id, id) << c.name;
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error(), "Recording storage failed; saved audio is retained.") << c.name;
        }
    }
    std::filesystem::remove(dir() / "recording.json");
    const auto missing = storage::load_recording(store, id, false);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(CaptureStore, an_unfinished_capture_is_repaired_to_whole_frames_unless_it_is_live) {
    struct Case {
        std::uint64_t audio_bytes;
        std::uint64_t file_after;
        std::uint64_t byte_length;
        std::uint64_t duration_ms;
    };
    // Two channels at 16 kHz: a frame is 4 bytes.
    constexpr Case cases[] = {
        {79, 80, 0, 0},
        {0, 80, 0, 0},
        {87, 84, 84, 0},
        {80 + 64000 + 3, 80 + 64000, 80 + 64000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.audio_bytes) + " bytes");
        plant(id, record_json(id, "capturing"), c.audio_bytes);
        const std::string planted = file_content(dir() / "recording.json");
        const auto live = storage::load_recording(store, id, true);
        ASSERT_TRUE(live && *live);
        EXPECT_EQ((*live)->capture_state, "capturing");
        EXPECT_EQ(file_content(dir() / "recording.json"), planted);
        EXPECT_EQ(std::filesystem::file_size(dir() / "audio.wav"), c.audio_bytes);

        platform::testing::StepLog log;
        const auto repaired = storage::load_recording(store, id, false);
        ASSERT_TRUE(repaired && *repaired) << (repaired ? "" : repaired.error());
        EXPECT_EQ((*repaired)->capture_state, "interrupted");
        EXPECT_EQ((*repaired)->byte_length, c.byte_length);
        EXPECT_EQ((*repaired)->duration_ms, c.duration_ms);
        EXPECT_EQ((*repaired)->chunk_count, 1u);
        EXPECT_EQ(capture_stored_record(dir()), **repaired);
        EXPECT_EQ(std::filesystem::file_size(dir() / "audio.wav"), c.file_after);
        EXPECT_EQ(capture_le_at(capture_header_of(dir() / "audio.wav"), 28, 8), c.file_after - 80);
        EXPECT_TRUE(platform::testing::replaced_durably(log, dir() / "recording.json"));
    }
}

TEST_F(CaptureStore, a_record_without_its_format_loads_but_cannot_be_repaired) {
    plant(id, record_json(id, "capturing", 1, ""), 100);
    EXPECT_TRUE(storage::load_recording(store, id, true));
    const auto repaired = storage::load_recording(store, id, false);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "Recording storage failed; saved audio is retained.");
}

TEST_F(CaptureStore, a_recording_past_four_gibibytes_gets_an_rf64_header) {
    // Sparse: the length is set, not written.
    plant(id, record_json(id, "capturing", 1, R"(,"sample_rate":48000,"channels":1)"), 80 + capture_four_gib + 1);
    const auto repaired = storage::load_recording(store, id, false);
    ASSERT_TRUE(repaired && *repaired) << (repaired ? "" : repaired.error());
    EXPECT_EQ((*repaired)->byte_length, 80 + capture_four_gib);
    EXPECT_EQ((*repaired)->duration_ms, capture_four_gib / 2 * 1000 / 48000);
    EXPECT_EQ(std::filesystem::file_size(dir() / "audio.wav"), 80 + capture_four_gib);
    const auto header = capture_header_of(dir() / "audio.wav");
    EXPECT_EQ(header.substr(0, 4), "RF64");
    EXPECT_EQ(capture_le_at(header, 4, 4), 0xFFFF'FFFFu);
    EXPECT_EQ(header.substr(12, 4), "ds64");
    EXPECT_EQ(capture_le_at(header, 20, 8), capture_four_gib + 72);
    EXPECT_EQ(capture_le_at(header, 28, 8), capture_four_gib);
    EXPECT_EQ(capture_le_at(header, 36, 8), capture_four_gib / 2);
    EXPECT_EQ(header.substr(72, 4), "data");
    EXPECT_EQ(capture_le_at(header, 76, 4), 0xFFFF'FFFFu);
}

TEST_F(CaptureStore, the_header_switches_to_rf64_where_32_bit_sizes_end) {
    struct Case {
        std::uint64_t data;
        std::string_view riff;
        std::string_view chunk;
        std::uint64_t size32;
    };
    constexpr Case cases[] = {
        {0, "RIFF", "JUNK", 72},
        {4'294'967'222ull, "RIFF", "JUNK", 4'294'967'294ull},
        {4'294'967'223ull, "RIFF", "JUNK", 0xFFFF'FFFFull},
        {4'294'967'224ull, "RF64", "ds64", 0xFFFF'FFFFull},
    };
    for (const auto& c : cases) {
        std::string buffer = "short";
        storage::write_wav_header_to_buffer(buffer, c.data, 16000, 2);
        ASSERT_EQ(buffer.size(), 80u);
        EXPECT_EQ(buffer.substr(0, 4), c.riff) << c.data;
        EXPECT_EQ(buffer.substr(12, 4), c.chunk) << c.data;
        EXPECT_EQ(capture_le_at(buffer, 4, 4), c.size32) << c.data;
        EXPECT_EQ(capture_le_at(buffer, 20, 8), c.data + 72) << c.data;
        EXPECT_EQ(capture_le_at(buffer, 28, 8), c.data) << c.data;
        EXPECT_EQ(capture_le_at(buffer, 64, 4), 64000u) << c.data;
    }
}

TEST_F(CaptureStore, the_committed_wav_is_built_from_the_record_not_the_file) {
    auto session = create(16000, 2);
    ASSERT_TRUE(session.append(capture_samples(200)));
    ASSERT_TRUE(session.commit());
    ASSERT_TRUE(session.append(capture_samples(60)));  // appended, not committed
    const auto wav = storage::read_committed_wav(store, id, capture_stored_record(dir()));
    ASSERT_TRUE(wav) << wav.error();
    ASSERT_EQ(wav->size(), 480u);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(capture_le_at(*wav, 76, 4), 400u);
    EXPECT_EQ(capture_le_at(*wav, 60, 4), 16000u);
    EXPECT_EQ(capture_le_at(*wav, 58, 2), 2u);
    EXPECT_EQ(wav->substr(80), file_content(dir() / "audio.wav").substr(80, 400));
}

TEST_F(CaptureStore, the_committed_wav_refuses_records_it_cannot_serve) {
    plant(id, record_json(id, "complete"), 80 + 67'108'864);
    struct Case {
        std::uint64_t byte_length;
        std::optional<std::uint32_t> rate;
        std::optional<std::uint16_t> channels;
        std::string_view error;  // empty: served
    };
    const Case cases[] = {
        {80, 16000, 1, "No committed preview audio, or preview exceeds 64 MiB."},
        {0, 16000, 1, "No committed preview audio, or preview exceeds 64 MiB."},
        {67'108'865, 16000, 1, "No committed preview audio, or preview exceeds 64 MiB."},
        {67'108'864, 16000, 1, ""},
        {84, std::nullopt, 1, "Missing sample rate."},
        {84, 16000, std::nullopt, "Missing channels."},
        {84, 16000, 0, "Missing channels."},
        {83, 16000, 2, "Incomplete PCM frame."},
        {84, 0, 1, "Incomplete PCM frame."},
    };
    for (const auto& c : cases) {
        Recording record{id, 1, "en", 0, c.byte_length, "audio/wav", "complete", 1, c.rate, c.channels};
        const auto wav = storage::read_committed_wav(store, id, record);
        if (c.error.empty()) {
            ASSERT_TRUE(wav) << c.byte_length << ": " << wav.error();
            EXPECT_EQ(wav->size(), c.byte_length);
            EXPECT_EQ(capture_le_at(*wav, 28, 8), c.byte_length - 80);
        } else {
            ASSERT_FALSE(wav) << c.byte_length;
            EXPECT_EQ(wav.error(), c.error) << c.byte_length;
        }
    }
    std::filesystem::resize_file(dir() / "audio.wav", 100);
    Recording beyond{id, 1, "en", 0, 200, "audio/wav", "complete", 1, 16000, 1};
    const auto short_file = storage::read_committed_wav(store, id, beyond);
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error(), "Recording storage failed; saved audio is retained.");
}

TEST_F(CaptureStore, listing_skips_bad_records_repairs_stale_ones_through_the_recorder_and_sorts_newest_first) {
    const base::Uuid old_one = base::Uuid::random_v4();
    const base::Uuid new_one = base::Uuid::random_v4();
    const base::Uuid same_a = base::Uuid::random_v4();
    const base::Uuid same_b = base::Uuid::random_v4();
    const base::Uuid stale = base::Uuid::random_v4();
    const base::Uuid broken = base::Uuid::random_v4();
    const base::Uuid impostor = base::Uuid::random_v4();
    const base::Uuid empty = base::Uuid::random_v4();
    plant(old_one, record_json(old_one, "complete", 10));
    plant(new_one, record_json(new_one, "complete", 30));
    plant(same_a, record_json(same_a, "interrupted", 20));
    plant(same_b, record_json(same_b, "complete", 20));
    plant(stale, record_json(stale, "capturing", 25), 87);
    plant(broken, "{not json");
    plant(impostor, record_json(old_one, "complete", 40));
    std::filesystem::create_directories(storage::recording_dir(store, empty));
    std::filesystem::create_directories(store.folder / "not-a-recording");
    put_file(store.folder / "microphone.json", "{}");

    std::vector<base::Uuid> asked;
    const storage::RecordingRequest recorder = [&](const base::Uuid& which) {
        asked.push_back(which);
        return storage::load_recording(store, which, false);
    };
    const auto records = storage::list_recordings(store, recorder);
    ASSERT_TRUE(records) << records.error();
    std::vector<base::Uuid> order;
    for (const auto& record : *records) order.push_back(record.id);
    // Equal times keep folder order, which is by name.
    const bool a_first = same_a.to_string() < same_b.to_string();
    const std::vector<base::Uuid> expected{new_one, stale, a_first ? same_a : same_b, a_first ? same_b : same_a,
                                           old_one};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(asked, std::vector<base::Uuid>{stale});
    EXPECT_EQ((*records)[1].capture_state, "interrupted");
    EXPECT_EQ((*records)[1].byte_length, 84u);

    // A recorder that cannot answer leaves the stale record out rather than listing it unrepaired.
    plant(stale, record_json(stale, "capturing", 25), 87);
    const auto without_recorder = storage::list_recordings(
        store, [](const base::Uuid&) -> storage::StoreResult<std::optional<Recording>> {
            return base::fail(std::string("Native recorder is unavailable."));
        });
    ASSERT_TRUE(without_recorder);
    EXPECT_EQ(without_recorder->size(), 4u);

    asked.clear();
    const auto ids = storage::list_recording_ids(store, recorder);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), 8u);  // every UUID-named folder, whatever it holds
    EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end(), [](const base::Uuid& a, const base::Uuid& b) {
        return a.to_string() < b.to_string();
    }));
    EXPECT_EQ(asked, std::vector<base::Uuid>{stale});
    EXPECT_EQ(capture_stored_record(storage::recording_dir(store, stale)).capture_state, "interrupted");
}

TEST_F(CaptureStore, listing_a_missing_store_fails) {
    const storage::NativeStore missing{scratch / "nowhere"};
    const auto records = storage::list_recordings(missing, {});
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error(), "Recording storage failed; saved audio is retained.");
    EXPECT_FALSE(storage::list_recording_ids(missing, {}));
}

TEST_F(CaptureStore, deleting_removes_the_folder_and_refuses_a_missing_one) {
    auto session = create();
    ASSERT_TRUE(session.finish(false));
    ASSERT_TRUE(storage::delete_recording(store, id));
    EXPECT_FALSE(std::filesystem::exists(dir()));
    const auto again = storage::delete_recording(store, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Recording storage failed; saved audio is retained.");
}

TEST_F(CaptureStore, the_atomic_json_write_replaces_the_target_and_leaves_no_temporary) {
    const auto target = scratch / "state.json";
    const storage::PreparedStamp first{1, 2, false};
    const storage::PreparedStamp second{3, 4, true};
    ASSERT_TRUE(storage::write_json_atomic(target, first));
    ASSERT_TRUE(storage::write_json_atomic(target, second));
    EXPECT_EQ(file_content(target), R"({"source_bytes":3,"pcm_bytes":4,"complete":true})");
    EXPECT_FALSE(capture_has_temporaries(scratch.path()));

    const auto missing = storage::write_json_atomic(scratch / "absent" / "state.json", first);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Recording storage failed; saved audio is retained.");
    EXPECT_FALSE(std::filesystem::exists(scratch / "absent"));

    platform::files::testing::fail_writes_after(3, std::make_error_code(std::errc::no_space_on_device));
    const auto full = storage::write_json_atomic(target, first);
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(full);
    EXPECT_EQ(file_content(target), R"({"source_bytes":3,"pcm_bytes":4,"complete":true})");
    EXPECT_FALSE(capture_has_temporaries(scratch.path()));
}

TEST_F(CaptureStore, the_atomic_json_write_resolves_a_relative_target) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    const auto written = storage::write_json_atomic("relative.json", storage::PreparedStamp{5, 6, false});
    const auto absolute = storage::extended_length_path("relative.json");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(file_content(scratch / "relative.json"), R"({"source_bytes":5,"pcm_bytes":6,"complete":false})");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(*absolute, scratch / "relative.json");
    EXPECT_FALSE(storage::extended_length_path(""));
}

}  // namespace
