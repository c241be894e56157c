// The record files of a recording folder, the metadata check every new recording passes, and the
// multipart reader the one-shot upload streams through.
#include "recordings/folders.h"
#include "recordings/multipart.h"
#include "recordings/records.h"
#include "recordings_support.h"

#include "json_records/records.h"

#include <gtest/gtest.h>

namespace {

using namespace recordings_test;
using recordings::Extent;

TEST(Extents, cut_the_audio_into_64_kib_pieces) {
    struct Case {
        std::uint64_t length;
        std::vector<Extent> extents;
    };
    const Case cases[] = {
        {0, {}},
        {1, {{0, 0, 1}}},
        {65'536, {{0, 0, 65'536}}},
        {65'537, {{0, 0, 65'536}, {1, 65'536, 1}}},
        {150'000, {{0, 0, 65'536}, {1, 65'536, 65'536}, {2, 131'072, 18'928}}},
    };
    for (const auto& c : cases) EXPECT_EQ(recordings::extents_of(c.length), c.extents) << c.length;
    EXPECT_EQ(recordings::extents_of(1'073'741'824).size(), 16'384u);
    EXPECT_EQ(json_records::to_compact(recordings::extents_of(65'537)),
              R"([{"sequence":0,"byte_offset":0,"byte_length":65536},{"sequence":1,"byte_offset":65536,"byte_length":1}])");
}

TEST(RecordFiles, are_written_compactly_in_declared_key_order) {
    recordings::Recording uploading{metadata_of(first_id, 12), recordings::StorageLocation::self_hosted_server,
                                    recordings::Uploading{0}};
    EXPECT_EQ(json_records::to_compact(uploading),
              R"({"metadata":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at_ms":1700000000000,)"
              R"("mime_type":"audio/wav","byte_length":12,"duration_ms":1000,"input_language":"en",)"
              R"("capture_state":"complete"},"storage":"self_hosted_server","audio":{"state":"uploading","received_bytes":0}})");
    recordings::Journal journal{{metadata_of(first_id, 12), std::string(64, 'a')}, second_id, 5, 9};
    EXPECT_TRUE(json_records::to_compact(journal).starts_with(R"({"identity":{"metadata":{"id":)"));
    recordings::UploadStatus status{second_id, 5, 9, true, "ab"};
    EXPECT_EQ(json_records::to_compact(status),
              R"({"session_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","offset":5,"expires_at_ms":9,"saved":true,"sha256":"ab"})");
    auto back = json_records::read_bytes<recordings::Journal>(json_records::to_compact(journal));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, journal);
}

TEST(RecordFiles, readers_refuse_what_the_format_does_not_declare) {
    const std::string metadata =
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at_ms":1,"mime_type":"audio/wav","byte_length":2,)"
        R"("duration_ms":3,"input_language":"he","capture_state":"interrupted")";
    const std::string identity = R"({"metadata":)" + metadata + R"(},"sha256":"x")";
    const std::string journal_tail = R"(,"session_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","offset":0,"expires_at_ms":1)";
    struct Case {
        const char* what;
        bool journal;
        std::string text;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"saved record", false, R"({"metadata":)" + metadata + R"(},"storage":"self_hosted_server","audio":{"state":"saved"}})", true},
        {"browser storage", false, R"({"metadata":)" + metadata + R"(},"storage":"browser","audio":{"state":"deleted"}})", true},
        {"extra top-level key", false,
         R"({"metadata":)" + metadata + R"(},"storage":"browser","audio":{"state":"saved"},"x":1})", false},
        {"extra metadata key", false,
         R"({"metadata":)" + metadata + R"(,"chunk_count":1},"storage":"browser","audio":{"state":"saved"}})", false},
        {"saved with a count", false,
         R"({"metadata":)" + metadata + R"(},"storage":"browser","audio":{"state":"saved","received_bytes":0}})", false},
        {"paused state", false, R"({"metadata":)" + metadata + R"(},"storage":"browser","audio":{"state":"paused"}})", false},
        {"fractional time", false,
         R"({"metadata":)" + std::string(metadata).replace(metadata.find("\"created_at_ms\":1"), 17, "\"created_at_ms\":1.0") +
             R"(},"storage":"browser","audio":{"state":"saved"}})",
         false},
        {"negative time", false,
         R"({"metadata":)" + std::string(metadata).replace(metadata.find("\"created_at_ms\":1"), 17, "\"created_at_ms\":-1") +
             R"(},"storage":"browser","audio":{"state":"saved"}})",
         false},
        {"journal", true, R"({"identity":)" + identity + "}" + journal_tail + "}", true},
        {"journal with an extra key", true, R"({"identity":)" + identity + "}" + journal_tail + R"(,"later":[1,{"a":2}]})", true},
        {"identity with an extra key", true, R"({"identity":)" + identity + R"(,"x":1})" + journal_tail + "}", false},
        {"journal metadata with an extra key", true,
         R"({"identity":{"metadata":)" + metadata + R"(,"x":1},"sha256":"x"})" + journal_tail + "}", false},
        {"journal without expiry", true,
         R"({"identity":)" + identity + R"(},"session_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","offset":0})", false},
    };
    for (const auto& c : cases) {
        const bool reads = c.journal ? json_records::read_bytes<recordings::Journal>(c.text).has_value()
                                     : json_records::read_bytes<recordings::Recording>(c.text).has_value();
        EXPECT_EQ(reads, c.reads) << c.what;
    }
}

TEST(MetadataCheck, admits_only_complete_safe_metadata_within_the_limit) {
    constexpr std::uint64_t limit = 1'000;
    auto with = [](auto change) {
        auto metadata = metadata_of(first_id, 10);
        change(metadata);
        return metadata;
    };
    using M = recordings::RecordingMetadata;
    struct Case {
        const char* what;
        M metadata;
        bool accepted;
    };
    const Case cases[] = {
        {"plain", with([](M&) {}), true},
        {"length at the limit", with([](M& m) { m.byte_length = limit; }), true},
        {"one byte over", with([](M& m) { m.byte_length = limit + 1; }), false},
        {"empty", with([](M& m) { m.byte_length = 0; }), false},
        {"mime audio/ alone", with([](M& m) { m.mime_type = "audio/"; }), true},
        {"mime without slash", with([](M& m) { m.mime_type = "audio"; }), false},
        {"mime of 128 bytes", with([](M& m) { m.mime_type = "audio/" + std::string(122, 'x'); }), true},
        {"mime of 129 bytes", with([](M& m) { m.mime_type = "audio/" + std::string(123, 'x'); }), false},
        {"capital prefix", with([](M& m) { m.mime_type = "Audio/wav"; }), false},
        {"tab", with([](M& m) { m.mime_type = "audio/w\tav"; }), false},
        {"DEL", with([](M& m) { m.mime_type = "audio/w\x7f" "av"; }), false},
        {"U+0085", with([](M& m) { m.mime_type = "audio/w\xc2\x85" "av"; }), false},
        {"U+00E4", with([](M& m) { m.mime_type = "audio/w\xc3\xa4v"; }), true},
        {"broken UTF-8", with([](M& m) { m.mime_type = "audio/w\xc3"; }), false},
        {"still capturing", with([](M& m) { m.capture_state = recordings::CaptureState::capturing; }), false},
        {"interrupted", with([](M& m) { m.capture_state = recordings::CaptureState::interrupted; }), true},
        {"creation at 2^53", with([](M& m) { m.created_at_ms = std::uint64_t{1} << 53; }), false},
        {"duration at 2^53", with([](M& m) { m.duration_ms = std::uint64_t{1} << 53; }), false},
    };
    for (const auto& c : cases) {
        auto checked = recordings::folders::validate_metadata(c.metadata, limit);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.what;
        if (!checked) {
            EXPECT_EQ(checked.error().code, api::ErrorCode::invalid_request) << c.what;
            EXPECT_FALSE(checked.error().retryable) << c.what;
        }
    }
    auto huge = metadata_of(first_id, std::uint64_t{1} << 53);
    EXPECT_FALSE(recordings::folders::validate_metadata(huge, std::uint64_t{1} << 60).has_value());
}

TEST(FormBoundary, is_read_from_a_form_data_content_type_only) {
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"MULTIPART/Form-Data; Boundary=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b'c\"", "a b'c"},
        {"multipart/form-data;boundary=------------------------d74496d66958873e", "------------------------d74496d66958873e"},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"" + std::string(71, 'a') + "\"", std::nullopt},
        {"application/json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(recordings::multipart::form_data_boundary(c.content_type), c.boundary) << c.content_type;
}

struct ReadPart {
    std::optional<std::string> name;
    std::string content;
};

struct ReadForm {
    std::vector<ReadPart> parts;
    bool failed = false;
};

rt::Task<ReadForm> read_form(http::Body body, std::string boundary, std::size_t piece) {
    recordings::multipart::Reader reader(std::move(body), std::move(boundary));
    ReadForm form;
    for (;;) {
        auto part = co_await reader.next_part();
        if (!part) {
            form.failed = true;
            co_return form;
        }
        if (!*part) co_return form;
        ReadPart read{(*part)->name, {}};
        for (;;) {
            auto chunk = co_await reader.next_chunk(piece);
            if (!chunk) {
                form.failed = true;
                co_return form;
            }
            if (!*chunk) break;
            EXPECT_LE((*chunk)->size(), piece);
            read.content += **chunk;
        }
        form.parts.push_back(std::move(read));
    }
}

TEST(MultipartReader, finds_every_part_whatever_the_frame_size) {
    rt::Runtime runtime(1);
    const std::string audio = "RIFF\r\n--sorvane-boundar\r\n-" + pattern_bytes(5'000);
    const std::string body =
        "preamble to ignore\r\n--sorvane-boundary  \r\n"
        "Content-Disposition: form-data; name=\"metadata\"; filename=\"m.json\"\r\n"
        "Content-Type: application/json\r\n\r\n{\"a\":1}\r\n"
        "--sorvane-boundary\r\ncontent-disposition: FORM-DATA; NAME=audio\r\n\r\n" +
        audio +
        "\r\n--sorvane-boundary\r\n\r\nno headers\r\n--sorvane-boundary--\r\nepilogue";
    for (std::size_t frame : {std::size_t{1}, std::size_t{7}, std::size_t{64}, body.size()}) {
        for (std::size_t piece : {std::size_t{3}, std::size_t{65'536}}) {
            auto form = rt::block_on(runtime, read_form(body_in_pieces(body, frame), std::string(boundary), piece));
            ASSERT_FALSE(form.failed) << frame;
            ASSERT_EQ(form.parts.size(), 3u) << frame;
            EXPECT_EQ(form.parts[0].name, "metadata");
            EXPECT_EQ(form.parts[0].content, "{\"a\":1}");
            EXPECT_EQ(form.parts[1].name, "audio");
            EXPECT_EQ(form.parts[1].content, audio) << frame << " " << piece;
            EXPECT_EQ(form.parts[2].name, std::nullopt);
            EXPECT_EQ(form.parts[2].content, "no headers");
        }
    }
}

TEST(MultipartReader, refuses_broken_framing) {
    rt::Runtime runtime(1);
    const std::string long_header = "X-Pad: " + std::string(20'000, 'p') + "\r\n";
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"no close delimiter", "--sorvane-boundary\r\n\r\ncontent"},
        {"no delimiter at all", "just text"},
        {"garbage after a delimiter", "--sorvane-boundary!\r\n\r\nx\r\n--sorvane-boundary--"},
        {"header line without a colon", "--sorvane-boundary\r\nbroken\r\n\r\nx\r\n--sorvane-boundary--"},
        {"headers over 16 KiB", "--sorvane-boundary\r\n" + long_header + "\r\nx\r\n--sorvane-boundary--"},
    };
    for (const auto& c : cases) {
        auto form = rt::block_on(runtime, read_form(body_in_pieces(c.body, 5), std::string(boundary), 100));
        EXPECT_TRUE(form.failed) << c.what;
    }
}

}  // namespace
