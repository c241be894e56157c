#include "recordings/resume.h"

#include "api_error_http.h"
#include "http/text.h"
#include "limits/storage.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "recordings/folders.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

namespace recordings::resume {
namespace {

namespace files = platform::files;

// Rounds of hashing outside the lock before a changing file is hashed under it.
constexpr int unlocked_digest_rounds = 2;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::error_code os_error() { return {errno, std::generic_category()}; }

// What identifies one version of a file's content for as long as nobody writes to it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev),     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),    st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec,                        st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec};
}

base::IoResult<FileStamp> stamp_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::fail(os_error());
    return stamp_of(st);
}

struct HashedFile {
    std::string digest;
    std::optional<FileStamp> stamp;  // set when nothing changed the file while it was read
};

base::IoResult<HashedFile> hash_file(const std::filesystem::path& path) {
    auto file = files::open_read(path);
    if (!file) return base::fail(file.error());
    struct stat before {};
    if (::fstat(file->fd(), &before) != 0) return base::fail(os_error());
    auto digest = files::sha256_to_end(*file);
    if (!digest) return base::fail(digest.error());
    struct stat after {};
    if (::fstat(file->fd(), &after) != 0) return base::fail(os_error());
    HashedFile hashed{std::move(digest->sha256), std::nullopt};
    if (stamp_of(before) == stamp_of(after)) hashed.stamp = stamp_of(before);
    return hashed;
}

// A digest taken before the lock, for the file at `path`.
struct EarlyDigest {
    std::filesystem::path path;
    HashedFile hashed;
};

rt::Task<std::optional<EarlyDigest>> digest_early(std::filesystem::path path) {
    auto work = [path]() { return hash_file(path); };
    auto hashed = co_await rt::blocking_io(std::move(work));
    if (!hashed || !hashed->stamp) co_return std::nullopt;
    co_return EarlyDigest{std::move(path), std::move(*hashed)};
}

// The early digest when the file is still the one it was taken of.
rt::Task<std::optional<std::string>> still_valid(const std::optional<EarlyDigest>& early, std::filesystem::path path) {
    if (!early || early->path != path) co_return std::nullopt;
    auto work = [path]() { return stamp_path(path); };
    auto now = co_await rt::blocking_io(std::move(work));
    if (!now || *now != *early->hashed.stamp) co_return std::nullopt;
    co_return early->hashed.digest;
}

UploadStatus status_of(const Journal& journal, bool saved) {
    return UploadStatus{journal.session_id, journal.offset, journal.expires_at_ms, saved, journal.identity.sha256};
}

api::ApiError busy(std::string_view message) { return api::rate_limited(message); }

// Steps 13 to 17 of an append: the chunk lands at `offset` of an existing "audio", which is cut
// back (or zero-extended) to the offset first, and is on the disk before the call returns.
base::IoResult<void> write_chunk(const std::filesystem::path& audio, std::uint64_t offset, const std::string& chunk) {
    const int fd = ::open(audio.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::fail(os_error());
    files::File file(fd);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return base::fail(std::make_error_code(std::errc::file_too_large));
    const auto at = static_cast<off_t>(offset);
    if (::ftruncate(fd, at) != 0) return base::fail(os_error());
    if (::lseek(fd, at, SEEK_SET) < 0) return base::fail(os_error());
    if (auto written = files::write_all(file, chunk); !written) return written;
    if (auto synced = files::fsync(file); !synced) return synced;
    return file.close();
}

// Steps 11.2 to 11.4 of an open: a fresh uploading folder with an empty, flushed "audio". The
// folder's entry in `recordings` is on the disk before the journal is written in it, so a session
// answered to a client survives a crash.
base::IoResult<void> fresh_upload_folder(const std::filesystem::path& folder) {
    if (auto removed = files::remove_tree(folder); !removed) return removed;
    if (auto made = files::mkdirs(folder); !made) return made;
    if (auto durable = disk::flush_folder(folder.parent_path()); !durable) return durable;
    auto audio = files::open_write(folder / "audio");
    if (!audio) return base::fail(audio.error());
    if (auto synced = files::fsync(*audio); !synced) return synced;
    return audio->close();
}

// ---- opening ----------------------------------------------------------------------------------

// Before the lock: a complete recording without a readable journal is re-confirmed by digest.
rt::Task<std::optional<EarlyDigest>> early_reconfirm_digest(const store::RecordingStore& store, const Identity& identity) {
    const auto final_dir = folders::recording_dir(store.recordings_dir, identity.metadata.id);
    const auto journal_path = final_dir / "upload.json";
    auto journal = co_await disk::read_json<Journal>(journal_path);
    if (journal) co_return std::nullopt;
    const auto audio = final_dir / "audio";
    auto present = co_await disk::exists(audio);
    if (!present || !*present) co_return std::nullopt;
    co_return co_await digest_early(audio);
}

// One locked pass of opening; none when an early digest went stale and should be taken again.
rt::Task<std::optional<api::Result<UploadStatus>>> open_locked(store::RecordingStore& store, const Identity& identity,
                                                               const std::optional<EarlyDigest>& early,
                                                               bool digest_under_lock) {
    using Outcome = std::optional<api::Result<UploadStatus>>;
    auto maintenance = store.maintenance.try_exclusive();
    if (!maintenance) co_return Outcome(base::fail(busy(open_busy_message)));
    rt::AsyncMutex::Guard ingest_guard = co_await store.ingest_lock.lock();

    const auto& metadata = identity.metadata;
    const auto final_dir = folders::recording_dir(store.recordings_dir, metadata.id);
    auto complete = co_await disk::exists(final_dir);
    if (!complete) co_return Outcome(base::fail(std::move(complete.error())));

    if (*complete) {
        auto record = co_await folders::load_upload_state(store.recordings_dir, metadata.id);
        if (!record) co_return Outcome(base::fail(std::move(record.error())));
        if (!std::holds_alternative<Saved>(record->audio)) co_return Outcome(base::fail(checkpoint_refusal()));
        const auto journal_path = final_dir / "upload.json";
        auto journal = co_await disk::read_json<Journal>(journal_path);
        if (journal) {
            if (journal->identity != identity) co_return Outcome(base::fail(checkpoint_refusal()));
            co_return Outcome(status_of(*journal, true));
        }
        if (record->metadata != metadata) co_return Outcome(base::fail(checkpoint_refusal()));
        const auto audio = final_dir / "audio";
        auto digest = co_await still_valid(early, audio);
        if (!digest) {
            if (!digest_under_lock) co_return std::nullopt;
            auto computed = co_await digest_saved_audio(audio);
            if (!computed) co_return Outcome(base::fail(std::move(computed.error())));
            digest = std::move(*computed);
        }
        if (*digest != identity.sha256) co_return Outcome(base::fail(checkpoint_refusal()));
        Journal confirmed{identity, base::Uuid::random_v4(), metadata.byte_length,
                          saturating_add(store.now_ms(), session_lifetime_ms)};
        auto written = co_await disk::write_json_atomic(journal_path, confirmed);
        if (!written) co_return Outcome(base::fail(std::move(written.error())));
        co_return Outcome(status_of(confirmed, true));
    }

    const auto folder = folders::uploading_path(store.recordings_dir, metadata.id);
    const auto journal_path = folder / "upload.json";
    auto journal = co_await disk::read_json<Journal>(journal_path);
    if (journal && journal->identity == identity && store.now_ms() < journal->expires_at_ms) {
        auto measure = [audio = folder / "audio"]() { return files::lstat(audio); };
        auto audio = co_await rt::blocking_io(std::move(measure));
        if (audio && audio->type == files::FileType::regular && audio->size >= journal->offset)
            co_return Outcome(status_of(*journal, false));
    }

    auto reservation = co_await limits::storage::reserve(store.ledger, store.data_dir, folder,
                                                         saturating_add(metadata.byte_length, reservation_headroom));
    if (!reservation) co_return Outcome(base::fail(std::move(reservation.error())));
    auto build = [folder]() { return fresh_upload_folder(folder); };
    auto built = co_await rt::blocking_io(std::move(build));
    if (!built) co_return Outcome(base::fail(disk::storage_failed(built.error())));
    const auto record_path = folder / "recording.json";
    const Recording record{metadata, StorageLocation::self_hosted_server, Uploading{0}};
    auto recorded = co_await disk::write_json_atomic(record_path, record);
    if (!recorded) co_return Outcome(base::fail(std::move(recorded.error())));
    Journal fresh{identity, base::Uuid::random_v4(), 0, saturating_add(store.now_ms(), session_lifetime_ms)};
    auto written = co_await disk::write_json_atomic(journal_path, fresh);
    if (!written) co_return Outcome(base::fail(std::move(written.error())));
    co_return Outcome(status_of(fresh, false));
}

// ---- finishing --------------------------------------------------------------------------------

// Before the lock: the digest of an in-progress upload that has every byte.
rt::Task<std::optional<EarlyDigest>> early_finish_digest(const store::RecordingStore& store, base::Uuid id,
                                                         base::Uuid session_id) {
    auto session = co_await load_journal(store, id, session_id);
    if (!session || session->finished) co_return std::nullopt;
    if (session->journal.offset != session->journal.identity.metadata.byte_length) co_return std::nullopt;
    co_return co_await digest_early(session->folder / "audio");
}

// Empties "audio" and rewinds the journal to byte zero under a new session id.
rt::Task<api::Result<void>> rewind(const std::filesystem::path& folder, Journal journal) {
    const auto audio = folder / "audio";
    auto emptied = co_await disk::open_file(audio);
    if (!emptied) co_return base::fail(std::move(emptied.error()));
    auto synced = co_await emptied->sync_all();
    if (!synced) co_return base::fail(std::move(synced.error()));
    auto closed = co_await emptied->close();
    if (!closed) co_return base::fail(std::move(closed.error()));
    journal.offset = 0;
    journal.session_id = base::Uuid::random_v4();
    const auto journal_path = folder / "upload.json";
    co_return co_await disk::write_json_atomic(journal_path, journal);
}

rt::Task<std::optional<api::Result<UploadStatus>>> finish_locked(store::RecordingStore& store, base::Uuid id,
                                                                 base::Uuid session_id,
                                                                 const std::optional<EarlyDigest>& early,
                                                                 bool digest_under_lock) {
    using Outcome = std::optional<api::Result<UploadStatus>>;
    auto maintenance = store.maintenance.try_exclusive();
    if (!maintenance) co_return Outcome(base::fail(busy(finish_busy_message)));
    rt::AsyncMutex::Guard ingest_guard = co_await store.ingest_lock.lock();

    auto session = co_await load_journal(store, id, session_id);
    if (!session) co_return Outcome(base::fail(std::move(session.error())));
    const Journal& journal = session->journal;
    if (session->finished) {
        auto record = co_await folders::load_upload_state(store.recordings_dir, id);
        if (!record) co_return Outcome(base::fail(std::move(record.error())));
        if (!std::holds_alternative<Saved>(record->audio)) co_return Outcome(base::fail(checkpoint_refusal()));
        co_return Outcome(status_of(journal, true));
    }
    const auto& metadata = journal.identity.metadata;
    if (journal.offset != metadata.byte_length) co_return Outcome(base::fail(checkpoint_refusal()));

    const auto audio = session->folder / "audio";
    auto digest = co_await still_valid(early, audio);
    if (!digest) {
        if (!digest_under_lock) co_return std::nullopt;
        auto computed = co_await digest_saved_audio(audio);
        if (!computed) co_return Outcome(base::fail(std::move(computed.error())));
        digest = std::move(*computed);
    }
    if (*digest != journal.identity.sha256) {
        auto rewound = co_await rewind(session->folder, journal);
        if (!rewound) co_return Outcome(base::fail(std::move(rewound.error())));
        co_return Outcome(base::fail(api::ApiError::make(api::ErrorCode::invalid_request,
                                                         std::string(digest_mismatch_message), false)));
    }

    auto indexed = co_await folders::write_extents(session->folder, journal.offset);
    if (!indexed) co_return Outcome(base::fail(std::move(indexed.error())));
    const auto record_path = session->folder / "recording.json";
    const Recording record{metadata, StorageLocation::self_hosted_server, Saved{}};
    auto recorded = co_await disk::write_json_atomic(record_path, record);
    if (!recorded) co_return Outcome(base::fail(std::move(recorded.error())));
    const auto final_dir = folders::recording_dir(store.recordings_dir, id);
    auto moved = co_await disk::rename(session->folder, final_dir);
    if (!moved) co_return Outcome(base::fail(std::move(moved.error())));
    // The rename is what makes the recording saved; it must survive a crash before it is answered.
    auto durable = co_await folders::sync_folder(store.recordings_dir);
    if (!durable) co_return Outcome(base::fail(std::move(durable.error())));
    co_return Outcome(status_of(journal, true));
}

}  // namespace

api::ApiError checkpoint_refusal() {
    return api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(checkpoint_message), true);
}

bool is_lowercase_digest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<base::Uuid> parse_session_header(std::optional<std::string_view> value) {
    if (!value || !::http::visible_ascii(*value)) return std::nullopt;
    return base::uuid_from_text(*value);
}

std::optional<std::uint64_t> parse_offset_header(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

rt::Task<api::Result<Session>> load_journal(const store::RecordingStore& store, base::Uuid id, base::Uuid session_id) {
    const auto final_dir = folders::recording_dir(store.recordings_dir, id);
    auto finished = co_await disk::exists(final_dir);
    if (!finished) co_return base::fail(std::move(finished.error()));
    const auto folder = *finished ? final_dir : folders::uploading_path(store.recordings_dir, id);
    const auto journal_path = folder / "upload.json";
    auto journal = co_await disk::read_json<Journal>(journal_path);
    if (!journal || journal->session_id != session_id) co_return base::fail(checkpoint_refusal());
    if (!*finished && journal->expires_at_ms <= store.now_ms()) co_return base::fail(checkpoint_refusal());
    co_return Session{folder, std::move(*journal), *finished};
}

rt::Task<api::Result<std::string>> digest_saved_audio(std::filesystem::path audio) {
    auto work = [audio = std::move(audio)]() { return hash_file(audio); };
    auto hashed = co_await rt::blocking_io(std::move(work));
    if (!hashed) co_return base::fail(disk::storage_failed(hashed.error()));
    co_return std::move(hashed->digest);
}

rt::Task<api::Result<UploadStatus>> open_upload(store::RecordingStore& store, Identity identity) {
    if (auto valid = folders::validate_metadata(identity.metadata, store.max_upload_bytes); !valid)
        co_return base::fail(std::move(valid.error()));
    if (!is_lowercase_digest(identity.sha256))
        co_return base::fail(api::ApiError::make(api::ErrorCode::invalid_request, std::string(digest_format_message), false));
    for (int round = 0;; ++round) {
        const bool last = round >= unlocked_digest_rounds;
        std::optional<EarlyDigest> early;
        if (!last) early = co_await early_reconfirm_digest(store, identity);
        auto outcome = co_await open_locked(store, identity, early, last);
        if (outcome) co_return std::move(*outcome);
    }
}

rt::Task<api::Result<UploadStatus>> append_chunk(store::RecordingStore& store, base::Uuid id, base::Uuid session_id,
                                                 std::uint64_t offset, std::string chunk) {
    if (chunk.empty() || chunk.size() > max_chunk_bytes)
        co_return base::fail(api::ApiError::make(api::ErrorCode::invalid_request, std::string(chunk_size_message), false));

    // Declared in the order of taking; released in the reverse order when the task ends.
    auto maintenance = store.maintenance.try_shared();
    if (!maintenance) co_return base::fail(busy(append_maintenance_message));
    auto server_slot = store.server_upload_slots().try_acquire();
    if (!server_slot) co_return base::fail(busy(append_server_slots_message));
    auto device_slot = store.device_upload_slots->try_acquire();
    if (!device_slot) co_return base::fail(busy(append_device_slots_message));
    rt::AsyncMutex::Guard ingest_guard = co_await store.ingest_lock.lock();

    auto session = co_await load_journal(store, id, session_id);
    if (!session) co_return base::fail(std::move(session.error()));
    Journal journal = std::move(session->journal);
    const std::uint64_t declared = journal.identity.metadata.byte_length;
    if (session->finished || offset != journal.offset || saturating_add(offset, chunk.size()) > declared)
        co_return base::fail(checkpoint_refusal());

    const std::uint64_t remaining = declared > offset ? declared - offset : 0;
    auto reservation = co_await limits::storage::reserve(store.ledger, store.data_dir, session->folder,
                                                         saturating_add(remaining, reservation_headroom));
    if (!reservation) co_return base::fail(std::move(reservation.error()));

    const std::uint64_t length = chunk.size();
    auto write = [audio = session->folder / "audio", offset, chunk = std::move(chunk)]() {
        return write_chunk(audio, offset, chunk);
    };
    auto written = co_await rt::blocking_io(std::move(write));
    if (!written) co_return base::fail(disk::storage_failed(written.error()));
    journal.offset = offset + length;
    const auto journal_path = session->folder / "upload.json";
    auto recorded = co_await disk::write_json_atomic(journal_path, journal);
    if (!recorded) co_return base::fail(std::move(recorded.error()));
    co_return status_of(journal, false);
}

rt::Task<api::Result<UploadStatus>> finish_upload(store::RecordingStore& store, base::Uuid id, base::Uuid session_id) {
    for (int round = 0;; ++round) {
        const bool last = round >= unlocked_digest_rounds;
        std::optional<EarlyDigest> early;
        if (!last) early = co_await early_finish_digest(store, id, session_id);
        auto outcome = co_await finish_locked(store, id, session_id, early, last);
        if (outcome) co_return std::move(*outcome);
    }
}

}  // namespace recordings::resume
