// The resumable upload below the routes: sessions that open, resume, expire and re-confirm;
// chunks at the journal's offset; the finish with its digest check and rewind.
#include "recordings/folders.h"
#include "recordings/resume.h"
#include "recordings_support.h"

#include "base/digest.h"
#include "durable_writes.h"
#include "files_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using namespace recordings_test;
namespace resume = recordings::resume;
using recordings::UploadStatus;

class ResumeTest : public StoreTest {
protected:
    recordings::Identity identity_of(const std::string& audio, const base::Uuid& id = first_id) {
        return recordings::Identity{metadata_of(id, audio.size()), base::sha256_bytes(audio)};
    }

    api::Result<UploadStatus> open(const recordings::Identity& identity) {
        return run(resume::open_upload(*store_, identity));
    }
    api::Result<UploadStatus> append(const UploadStatus& session, std::string chunk, const base::Uuid& id = first_id) {
        return run(resume::append_chunk(*store_, id, session.session_id, session.offset, std::move(chunk)));
    }
    api::Result<UploadStatus> finish(const base::Uuid& session, const base::Uuid& id = first_id) {
        return run(resume::finish_upload(*store_, id, session));
    }
    recordings::Journal journal_in(const fs::path& folder) {
        return json_records::read_bytes<recordings::Journal>(get(folder / "upload.json")).value();
    }
};

void expect_checkpoint(const api::Result<UploadStatus>& result, std::string_view what) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error(), resume::checkpoint_refusal()) << what;
    EXPECT_EQ(result.error().message, "Upload checkpoint changed or expired; reopen the saved-audio upload from byte zero.");
    EXPECT_TRUE(result.error().retryable);
}

TEST_F(ResumeTest, a_session_opens_resumes_appends_and_finishes) {
    const std::string audio = pattern_bytes(150'000);
    const auto identity = identity_of(audio);
    auto opened = open(identity);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->offset, 0u);
    EXPECT_FALSE(opened->saved);
    EXPECT_EQ(opened->expires_at_ms, start_ms + 604'800'000);
    EXPECT_EQ(opened->sha256, identity.sha256);
    EXPECT_EQ(names_in(uploading_dir(first_id)), (std::vector<std::string>{"audio", "recording.json", "upload.json"}));
    EXPECT_EQ(get(uploading_dir(first_id) / "audio"), "");

    auto first = append(*opened, audio.substr(0, 100'000));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->offset, 100'000u);
    auto loaded = run(recordings::folders::load_recording(*store_, first_id));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->audio, recordings::AudioState(recordings::Uploading{100'000}));

    // The same POST resumes: same session and expiry, the journal's offset, nothing written.
    now_ms_ += 1'000;
    const auto journal_before = get(uploading_dir(first_id) / "upload.json");
    auto resumed = open(identity);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(*resumed, *first);
    EXPECT_EQ(get(uploading_dir(first_id) / "upload.json"), journal_before);

    expect_checkpoint(append(*opened, "x"), "a chunk at a stale offset");
    auto rest = append(*resumed, audio.substr(100'000));
    ASSERT_TRUE(rest.has_value());
    expect_checkpoint(append(*rest, "x"), "a chunk past the declared length");

    auto finished = finish(rest->session_id);
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    EXPECT_EQ(*finished, (UploadStatus{opened->session_id, 150'000, opened->expires_at_ms, true, identity.sha256}));
    EXPECT_FALSE(fs::exists(uploading_dir(first_id)));
    EXPECT_EQ(names_in(final_dir(first_id)),
              (std::vector<std::string>{"audio", "extents.json", "recording.json", "upload.json"}));
    EXPECT_EQ(get(final_dir(first_id) / "audio"), audio);
    EXPECT_EQ(json_records::read_bytes<std::vector<recordings::Extent>>(get(final_dir(first_id) / "extents.json")).value(),
              recordings::extents_of(150'000));

    // Afterwards: the same finish answers the same, whatever the time; appends are refused.
    now_ms_ += 30ull * 24 * 3'600'000;
    EXPECT_EQ(finish(rest->session_id).value(), *finished);
    expect_checkpoint(finish(second_id), "another session");
    expect_checkpoint(append(*finished, "x"), "a chunk after finishing");
    auto confirmed = open(identity);
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(*confirmed, *finished);
    auto other = identity;
    other.sha256 = base::sha256_bytes("other");
    expect_checkpoint(open(other), "a different digest of a saved recording");
}

TEST_F(ResumeTest, an_expired_or_changed_session_starts_again_at_zero) {
    const std::string audio = pattern_bytes(1'000);
    auto opened = open(identity_of(audio));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(append(*opened, audio.substr(0, 10)).has_value());

    now_ms_ = opened->expires_at_ms - 1;
    auto still = run(resume::load_journal(*store_, first_id, opened->session_id));
    EXPECT_TRUE(still.has_value());
    now_ms_ = opened->expires_at_ms;
    expect_checkpoint(run(resume::append_chunk(*store_, first_id, opened->session_id, 10, "x")), "expired append");
    expect_checkpoint(finish(opened->session_id), "expired finish");

    auto fresh = open(identity_of(audio));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(fresh->session_id, opened->session_id);
    EXPECT_EQ(fresh->offset, 0u);
    EXPECT_EQ(fresh->expires_at_ms, now_ms_.load() + 604'800'000);
    EXPECT_EQ(get(uploading_dir(first_id) / "audio"), "");

    auto changed = identity_of(audio);
    changed.metadata.duration_ms += 1;
    auto renewed = open(changed);
    ASSERT_TRUE(renewed.has_value());
    EXPECT_NE(renewed->session_id, fresh->session_id);
}

TEST_F(ResumeTest, a_wrong_digest_rewinds_the_upload_to_zero) {
    const std::string audio = pattern_bytes(70'000);
    auto identity = identity_of(audio);
    identity.sha256 = base::sha256_bytes("not the audio");
    auto opened = open(identity);
    ASSERT_TRUE(opened.has_value());
    auto full = append(*opened, audio);
    ASSERT_TRUE(full.has_value());

    auto mismatch = finish(opened->session_id);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error(), (api::ApiError{api::ErrorCode::invalid_request,
                                               "Uploaded audio digest differs from saved source. Reopen the upload from "
                                               "byte zero.",
                                               false, {}}));
    EXPECT_EQ(get(uploading_dir(first_id) / "audio"), "");
    const auto rewound = journal_in(uploading_dir(first_id));
    EXPECT_EQ(rewound.offset, 0u);
    EXPECT_NE(rewound.session_id, opened->session_id);
    EXPECT_EQ(rewound.expires_at_ms, opened->expires_at_ms);
    expect_checkpoint(finish(opened->session_id), "the old session after a rewind");

    auto reopened = open(identity);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->session_id, rewound.session_id);
    EXPECT_EQ(reopened->offset, 0u);
}

TEST_F(ResumeTest, a_finish_with_a_chunk_missing_changes_nothing) {
    const std::string audio = pattern_bytes(100);
    auto opened = open(identity_of(audio));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(append(*opened, audio.substr(0, 99)).has_value());
    const auto journal_before = get(uploading_dir(first_id) / "upload.json");
    expect_checkpoint(finish(opened->session_id), "one byte short");
    EXPECT_EQ(get(uploading_dir(first_id) / "upload.json"), journal_before);
    EXPECT_EQ(get(uploading_dir(first_id) / "audio"), audio.substr(0, 99));

    fs::remove(uploading_dir(first_id) / "upload.json");
    expect_checkpoint(finish(opened->session_id), "no journal");
    put(uploading_dir(first_id) / "upload.json", "{broken");
    expect_checkpoint(finish(opened->session_id), "a broken journal");
}

TEST_F(ResumeTest, chunks_hold_one_byte_to_one_mebibyte) {
    const std::string audio = pattern_bytes(resume::max_chunk_bytes);
    auto opened = open(identity_of(audio));
    ASSERT_TRUE(opened.has_value());
    for (std::size_t size : {std::size_t{0}, resume::max_chunk_bytes + 1}) {
        auto refused = append(*opened, std::string(size, 'a'));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  (api::ApiError{api::ErrorCode::invalid_request, "Upload chunks must contain 1 byte to 1 MiB.", false, {}}));
    }
    auto whole = append(*opened, audio);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->offset, resume::max_chunk_bytes);
    expect_checkpoint(run(resume::append_chunk(*store_, second_id, opened->session_id, 0, "x")), "no session for the id");
}

TEST_F(ResumeTest, every_record_of_a_session_is_on_the_disk_before_it_answers) {
    using platform::testing::replaced_durably;
    const std::string audio = pattern_bytes(3'000);
    const auto uploading = uploading_dir(first_id);
    platform::testing::StepLog log;
    auto opened = open(identity_of(audio));
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(replaced_durably(log, uploading / "recording.json"));
    EXPECT_TRUE(replaced_durably(log, uploading / "upload.json"));
    // The new folder's entry is durable before the journal that names the session.
    EXPECT_TRUE(platform::testing::folder_flushed_before(log, recordings_dir(), uploading / "upload.json"));

    auto appended = append(*opened, audio);
    ASSERT_TRUE(appended.has_value());
    EXPECT_TRUE(replaced_durably(log, uploading / "upload.json"));
    ASSERT_TRUE(finish(opened->session_id).has_value());
    EXPECT_TRUE(replaced_durably(log, final_dir(first_id) / "recording.json"));
    EXPECT_TRUE(replaced_durably(log, final_dir(first_id) / "extents.json"));
}

TEST_F(ResumeTest, a_failed_journal_write_is_repaired_by_sending_the_chunk_again) {
    const std::string audio = pattern_bytes(300);
    auto opened = open(identity_of(audio));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(append(*opened, audio.substr(0, 100)).has_value());
    const auto at_100 = UploadStatus{opened->session_id, 100, opened->expires_at_ms, false, opened->sha256};

    // The chunk's bytes reach the disk, the journal's do not.
    platform::files::testing::fail_writes_after(100, std::make_error_code(std::errc::no_space_on_device));
    auto failed = append(at_100, audio.substr(100, 100));
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, api::ErrorCode::storage_failed);
    EXPECT_EQ(journal_in(uploading_dir(first_id)).offset, 100u);
    EXPECT_EQ(fs::file_size(uploading_dir(first_id) / "audio"), 200u);

    auto repaired = append(at_100, audio.substr(100, 100));
    ASSERT_TRUE(repaired.has_value());
    ASSERT_TRUE(append(*repaired, audio.substr(200)).has_value());
    auto finished = finish(opened->session_id);
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    EXPECT_EQ(get(final_dir(first_id) / "audio"), audio);
}

TEST_F(ResumeTest, uploads_are_refused_at_once_while_the_store_is_held) {
    const std::string audio = pattern_bytes(10);
    auto opened = open(identity_of(audio));
    ASSERT_TRUE(opened.has_value());
    auto message_of = [](const api::Result<UploadStatus>& result) {
        EXPECT_FALSE(result.has_value());
        EXPECT_TRUE(!result && result.error().code == api::ErrorCode::rate_limited);
        return result ? std::string() : result.error().message;
    };
    {
        auto exclusive = store_->maintenance.try_exclusive();
        EXPECT_EQ(message_of(append(*opened, "a")), "History maintenance is active.");
    }
    {
        auto appending = store_->maintenance.try_shared();
        EXPECT_EQ(message_of(open(identity_of(audio))), "An upload is active; retry shortly.");
        EXPECT_EQ(message_of(finish(opened->session_id)), "An upload is active.");
    }
    {
        auto one = store_->device_upload_slots->try_acquire();
        auto two = store_->device_upload_slots->try_acquire();
        EXPECT_EQ(message_of(append(*opened, "a")), "Device upload slots are full.");
    }
    limits::setting::Limits single;
    single.upload_concurrency = 1;
    single.device_upload_concurrency = 1;
    open_store(single);
    {
        auto taken = store_->server_upload_slots().try_acquire();
        EXPECT_EQ(message_of(append(*opened, "a")), "Upload slots are full.");
    }
    EXPECT_TRUE(append(*opened, "a").has_value());
}

TEST_F(ResumeTest, a_saved_recording_without_journal_is_reconfirmed_by_its_digest) {
    const std::string audio = pattern_bytes(2'000);
    plant_saved(first_id, audio);
    auto wrong = identity_of(audio);
    wrong.sha256 = base::sha256_bytes("x");
    expect_checkpoint(open(wrong), "a different digest");
    EXPECT_FALSE(fs::exists(final_dir(first_id) / "upload.json"));
    auto changed = identity_of(audio);
    changed.metadata.duration_ms = 5;
    expect_checkpoint(open(changed), "different metadata");

    auto confirmed = open(identity_of(audio));
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message;
    EXPECT_TRUE(confirmed->saved);
    EXPECT_EQ(confirmed->offset, 2'000u);
    EXPECT_EQ(journal_in(final_dir(first_id)).session_id, confirmed->session_id);
    EXPECT_EQ(open(identity_of(audio)).value(), *confirmed);
}

TEST_F(ResumeTest, the_audio_decides_whether_a_session_resumes) {
    const std::string audio = pattern_bytes(100);
    auto opened = open(identity_of(audio));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(append(*opened, audio.substr(0, 50)).has_value());

    put(uploading_dir(first_id) / "audio", audio.substr(0, 60));  // longer: resumed, cut back later
    auto longer = open(identity_of(audio));
    ASSERT_TRUE(longer.has_value());
    EXPECT_EQ(longer->offset, 50u);
    EXPECT_EQ(longer->session_id, opened->session_id);
    ASSERT_TRUE(append(*longer, audio.substr(50)).has_value());
    EXPECT_EQ(get(uploading_dir(first_id) / "audio"), audio);

    put(uploading_dir(first_id) / "audio", audio.substr(0, 10));  // shorter than the journal: a new session
    auto shorter = open(identity_of(audio));
    ASSERT_TRUE(shorter.has_value());
    EXPECT_EQ(shorter->offset, 0u);
    EXPECT_NE(shorter->session_id, opened->session_id);
}

TEST_F(ResumeTest, opening_checks_the_digest_form_and_the_quota_first) {
    const std::string audio = pattern_bytes(10);
    for (std::string digest : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        auto identity = identity_of(audio);
        identity.sha256 = digest;
        auto refused = open(identity);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), (api::ApiError{api::ErrorCode::invalid_request,
                                                  "Upload requires a lowercase SHA-256 source digest.", false, {}}));
    }
    auto empty = identity_of("");
    auto invalid = open(empty);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message, recordings::folders::invalid_metadata_message);

    ASSERT_TRUE(open(identity_of(audio)).has_value());
    limits::setting::Limits small;
    small.device_storage_bytes = 40'000;
    open_store(small);
    const auto before = get(uploading_dir(first_id) / "upload.json");
    auto changed = identity_of(audio);
    changed.metadata.byte_length = 100'000;
    auto full = open(changed);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().code, api::ErrorCode::storage_full);
    EXPECT_EQ(get(uploading_dir(first_id) / "upload.json"), before);
}

TEST(UploadHeaders, are_parsed_strictly) {
    struct OffsetCase {
        std::optional<std::string_view> text;
        std::optional<std::uint64_t> value;
    };
    const OffsetCase offsets[] = {
        {"0", 0},
        {"+0", 0},
        {"0042", 42},
        {"18446744073709551615", 18'446'744'073'709'551'615ull},
        {"18446744073709551616", std::nullopt},
        {"-0", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : offsets) EXPECT_EQ(resume::parse_offset_header(c.text), c.value) << c.text.value_or("(none)");

    const std::string id = first_id.to_string();
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& form : {id, upper, "{" + id + "}", "urn:uuid:" + id, std::string("0f8fad5bd9cb469fa16570867728950e")})
        EXPECT_EQ(resume::parse_session_header(form), first_id) << form;
    for (const std::string& form : {std::string("abc"), id + "\x01", std::string()})
        EXPECT_EQ(resume::parse_session_header(form), std::nullopt) << form;
    EXPECT_EQ(resume::parse_session_header(std::nullopt), std::nullopt);
}

TEST(AudioDigest, streams_the_whole_file) {
    platform::testing::ScratchDir scratch("recordings-digest");
    const std::string audio = pattern_bytes(65'537);
    put(scratch / "audio", audio);
    put(scratch / "empty", "");
    rt::Runtime runtime(1);
    EXPECT_EQ(rt::block_on(runtime, resume::digest_saved_audio(scratch / "audio")).value(), base::sha256_bytes(audio));
    EXPECT_EQ(rt::block_on(runtime, resume::digest_saved_audio(scratch / "empty")).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(rt::block_on(runtime, resume::digest_saved_audio(scratch / "missing")).error().code,
              api::ErrorCode::storage_failed);
}

}  // namespace
