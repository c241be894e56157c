#include "shell/capture/store.h"

#include "json_records/records.h"
#include "shell/capture/atomic_json.h"
#include "storage/wav_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>

namespace storage {
namespace {

constexpr std::string_view capture_record_file = "recording.json";
constexpr std::string_view capture_audio_file = "audio.wav";
constexpr std::string_view capture_prepared_pcm = "prepared.pcm";
constexpr std::string_view capture_prepared_stamp = "prepared.json";

base::Unexpected<std::string> capture_store_failure() { return base::fail(std::string(storage_failed_message)); }

// Read and write, created only when the name is free.
base::IoResult<platform::files::File> create_store_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(std::error_code(errno, std::generic_category()));
    return platform::files::File(fd);
}

base::IoResult<platform::files::File> open_store_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return base::fail(std::error_code(errno, std::generic_category()));
    return platform::files::File(fd);
}

bool store_seek(const platform::files::File& file, off_t offset, int whence) {
    return ::lseek(file.fd(), offset, whence) >= 0;
}

bool store_truncate(const platform::files::File& file, std::uint64_t length) {
    for (;;) {
        if (::ftruncate(file.fd(), static_cast<off_t>(length)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

std::optional<std::uint64_t> store_file_length(const platform::files::File& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string samples_as_le_bytes(std::span<const std::int16_t> samples) {
    std::string bytes(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
    }
    return bytes;
}

// At the end of the file; write_all retries interrupted and short writes.
bool append_samples_at_end(const platform::files::File& file, std::span<const std::int16_t> samples) {
    if (samples.empty()) return true;
    if (!store_seek(file, 0, SEEK_END)) return false;
    return static_cast<bool>(platform::files::write_all(file, samples_as_le_bytes(samples)));
}

std::uint64_t committed_duration_ms(std::uint64_t samples, std::uint16_t channels, std::uint32_t sample_rate) {
    return samples / channels * 1000 / sample_rate;
}

bool is_recording_language(std::string_view language) {
    return language == "en" || language == "he" || language == "mixed";
}

}  // namespace

StoreResult<NativeStore> open_native_store(const std::filesystem::path& folder) {
    if (!platform::files::mkdirs(folder)) return capture_store_failure();
    return NativeStore{folder};
}

std::filesystem::path recording_dir(const NativeStore& store, const base::Uuid& id) {
    return store.folder / id.to_string();
}

std::optional<std::uint64_t> unix_time_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

base::IoResult<void> write_wav_header(const platform::files::File& file, std::uint64_t data_bytes,
                                      std::uint32_t sample_rate, std::uint16_t channels) {
    if (!store_seek(file, 0, SEEK_SET)) return base::fail(std::error_code(errno, std::generic_category()));
    const auto header = wav_header(data_bytes, sample_rate, channels);
    return platform::files::write_all(file,
                                      std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}

void write_wav_header_to_buffer(std::string& buffer, std::uint64_t data_bytes, std::uint32_t sample_rate,
                                std::uint16_t channels) {
    if (buffer.size() < wav_header_bytes) buffer.resize(wav_header_bytes);
    const auto header = wav_header(data_bytes, sample_rate, channels);
    std::memcpy(buffer.data(), header.data(), header.size());
}

StoreResult<void> append_prepared_samples(PreparedState& state, std::span<const std::int16_t> samples) {
    if (!append_samples_at_end(state.pcm, samples)) return capture_store_failure();
    state.bytes += 2 * samples.size();
    return {};
}

bool write_prepared_stamp(const std::filesystem::path& dir, const Recording& record, PreparedState& state) {
    const bool complete = record.capture_state != capture_state_capturing;
    if (complete && !platform::files::fsync(state.pcm)) return true;
    const std::uint64_t source_bytes = record.byte_length == 0 ? wav_header_bytes : record.byte_length;
    const PreparedStamp stamp{source_bytes, state.bytes, complete};
    return !write_json_atomic(dir / capture_prepared_stamp, stamp);
}

void RecordingSession::end_preparation() {
    if (!prepared_) return;
    prepared_.reset();  // closes prepared.pcm, which stays behind without a stamp
    std::error_code ignored;
    std::filesystem::remove(dir_ / capture_prepared_stamp, ignored);
}

StoreResult<void> RecordingSession::append(std::span<const std::int16_t> samples) {
    if (!append_samples_at_end(audio_, samples)) return capture_store_failure();
    samples_ += samples.size();
    if (prepared_) {
        std::vector<std::int16_t> converted;
        const bool fed = prepared_->resampler.push(samples, converted) && append_prepared_samples(*prepared_, converted);
        if (!fed) end_preparation();
    }
    return {};
}

StoreResult<void> RecordingSession::commit() {
    const std::uint16_t channels = record_.channels.value_or(1);
    const std::uint32_t sample_rate = record_.sample_rate.value_or(1);
    const std::uint64_t data_bytes = 2 * samples_;
    if (!store_truncate(audio_, data_bytes + wav_header_bytes)) return capture_store_failure();
    if (!write_wav_header(audio_, data_bytes, sample_rate, channels)) return capture_store_failure();
    if (!platform::files::fsync(audio_)) return capture_store_failure();
    Recording next = record_;
    next.byte_length = data_bytes == 0 ? 0 : data_bytes + wav_header_bytes;
    next.duration_ms = committed_duration_ms(samples_, channels, sample_rate);
    next.chunk_count += 1;
    if (auto written = write_json_atomic(dir_ / capture_record_file, next); !written) return written;
    record_ = std::move(next);
    if (prepared_ && write_prepared_stamp(dir_, record_, *prepared_)) end_preparation();
    return {};
}

StoreResult<void> RecordingSession::finish(bool interrupted) {
    if (prepared_) {
        std::vector<std::int16_t> tail;
        const bool drained = prepared_->resampler.finish(tail) && append_prepared_samples(*prepared_, tail);
        if (!drained) end_preparation();
    }
    const std::string previous = record_.capture_state;
    record_.capture_state = std::string(interrupted ? capture_state_interrupted : capture_state_complete);
    auto committed = commit();
    // A failed commit leaves the stored record as it was, and so the one in memory.
    if (!committed) record_.capture_state = previous;
    return committed;
}

std::optional<std::pair<Recording, PreparedAudio>> RecordingSession::preview_snapshot() const {
    if (!prepared_ || prepared_->bytes == 0 || !record_.sample_rate || !record_.channels) return std::nullopt;
    Recording copy = record_;
    copy.byte_length = wav_header_bytes + 2 * samples_;
    copy.duration_ms = committed_duration_ms(samples_, *record_.channels, *record_.sample_rate);
    return std::pair{std::move(copy), PreparedAudio{dir_ / capture_prepared_pcm, prepared_->bytes}};
}

StoreResult<RecordingSession> create_recording(const NativeStore& store, const base::Uuid& id,
                                               std::string_view input_language, std::uint32_t sample_rate,
                                               std::uint16_t channels) {
    if (!is_recording_language(input_language) || sample_rate == 0 || channels == 0)
        return base::fail(std::string(invalid_configuration_message));
    RecordingSession session;
    session.dir_ = recording_dir(store, id);
    if (::mkdir(session.dir_.c_str(), 0700) != 0) return capture_store_failure();
    // The new folder's entry is on the disk before the record inside it relies on it.
    if (!platform::files::fsync_dir(store.folder)) return capture_store_failure();
    auto audio = create_store_file(session.dir_ / capture_audio_file);
    if (!audio) return capture_store_failure();
    session.audio_ = std::move(*audio);
    session.record_ = Recording{id,
                                unix_time_ms().value_or(0),
                                std::string(input_language),
                                0,
                                0,
                                "audio/wav",
                                std::string(capture_state_capturing),
                                0,
                                sample_rate,
                                channels};
    // Preview preparation is best effort: a rate the resampler refuses records without it.
    if (auto resampler = dictation_audio::Resampler::create(sample_rate, channels)) {
        if (auto pcm = create_store_file(session.dir_ / capture_prepared_pcm))
            session.prepared_ = PreparedState{std::move(*resampler), std::move(*pcm), 0};
    }
    if (auto first = session.commit(); !first) return base::fail(std::move(first.error()));
    return session;
}

StoreResult<std::optional<Recording>> load_recording(const NativeStore& store, const base::Uuid& id, bool active) {
    const auto dir = recording_dir(store, id);
    auto bytes = platform::files::read_file(dir / capture_record_file);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Recording>();
        return capture_store_failure();
    }
    auto parsed = json_records::read_bytes<Recording>(*bytes);
    if (!parsed) return capture_store_failure();
    Recording record = std::move(*parsed);
    // A folder copied under another name must not pass for the recording its record names.
    if (record.id != id) return capture_store_failure();
    // Counts are divided by these; a damaged record must not crash the reader.
    if ((record.sample_rate && *record.sample_rate == 0) || (record.channels && *record.channels == 0))
        return capture_store_failure();
    if (active || record.capture_state != capture_state_capturing) return std::optional<Recording>(std::move(record));

    auto audio = open_store_file(dir / capture_audio_file);
    if (!audio) return capture_store_failure();
    if (!record.channels || !record.sample_rate) return capture_store_failure();
    const auto length = store_file_length(*audio);
    if (!length) return capture_store_failure();
    const std::uint64_t data_bytes = *length < wav_header_bytes ? 0 : *length - wav_header_bytes;
    const std::uint64_t frame_bytes = 2ull * *record.channels;
    const std::uint64_t whole_bytes = data_bytes - data_bytes % frame_bytes;
    if (!store_truncate(*audio, whole_bytes + wav_header_bytes)) return capture_store_failure();
    if (!write_wav_header(*audio, whole_bytes, *record.sample_rate, *record.channels)) return capture_store_failure();
    if (!platform::files::fsync(*audio)) return capture_store_failure();
    record.byte_length = whole_bytes == 0 ? 0 : whole_bytes + wav_header_bytes;
    record.duration_ms = data_bytes / frame_bytes * 1000 / *record.sample_rate;
    record.capture_state = std::string(capture_state_interrupted);
    if (auto written = write_json_atomic(dir / capture_record_file, record); !written)
        return base::fail(std::move(written.error()));
    return std::optional<Recording>(std::move(record));
}

StoreResult<void> delete_recording(const NativeStore& store, const base::Uuid& id) {
    const auto dir = recording_dir(store, id);
    // remove_tree takes a missing folder for success; deleting what is not there is a failure here.
    if (!platform::files::lstat(dir)) return capture_store_failure();
    if (!platform::files::remove_tree(dir)) return capture_store_failure();
    return {};
}

std::optional<PreparedAudio> prepared_audio(const NativeStore& store, const base::Uuid& id, const Recording& record) {
    const auto dir = recording_dir(store, id);
    auto bytes = platform::files::read_file(dir / capture_prepared_stamp);
    if (!bytes) return std::nullopt;
    auto stamp = json_records::read_bytes<PreparedStamp>(*bytes);
    if (!stamp) return std::nullopt;
    if (stamp->source_bytes != record.byte_length) return std::nullopt;
    if (stamp->pcm_bytes == 0 || stamp->pcm_bytes % 2 != 0) return std::nullopt;
    if (record.capture_state != capture_state_capturing && !stamp->complete) return std::nullopt;
    const auto pcm = dir / capture_prepared_pcm;
    const auto status = platform::files::lstat(pcm);
    if (!status || status->size < stamp->pcm_bytes) return std::nullopt;
    return PreparedAudio{pcm, stamp->pcm_bytes};
}

StoreResult<std::string> read_committed_wav(const NativeStore& store, const base::Uuid& id, const Recording& record) {
    const std::uint64_t total = record.byte_length;
    if (total <= wav_header_bytes || total > committed_wav_max_bytes)
        return base::fail(std::string(no_committed_preview_message));
    if (!record.sample_rate) return base::fail(std::string(missing_sample_rate_message));
    if (!record.channels || *record.channels == 0) return base::fail(std::string(missing_channels_message));
    const std::uint64_t data_bytes = total - wav_header_bytes;
    if (*record.sample_rate == 0 || data_bytes % (2ull * *record.channels) != 0)
        return base::fail(std::string(incomplete_frame_message));
    auto file = platform::files::open_read(recording_dir(store, id) / capture_audio_file);
    if (!file) return capture_store_failure();
    std::string buffer(total, '\0');
    std::uint64_t got = 0;
    while (got < data_bytes) {
        const ssize_t n = ::pread(file->fd(), buffer.data() + wav_header_bytes + got, data_bytes - got,
                                  static_cast<off_t>(wav_header_bytes + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return capture_store_failure();
        got += static_cast<std::uint64_t>(n);
    }
    write_wav_header_to_buffer(buffer, data_bytes, *record.sample_rate, *record.channels);
    return buffer;
}

namespace {

// Folder entries named by a UUID in the store's own form; other names are not recordings.
StoreResult<std::vector<base::Uuid>> uuid_named_recording_folders(const NativeStore& store) {
    auto entries = platform::files::list_dir(store.folder);
    if (!entries) return capture_store_failure();
    std::vector<base::Uuid> ids;
    for (const auto& entry : *entries) {
        const auto id = base::uuid_from_text(entry.name);
        if (id && id->to_string() == entry.name) ids.push_back(*id);
    }
    return ids;
}

}  // namespace

StoreResult<std::vector<base::Uuid>> list_recording_ids(const NativeStore& store, const RecordingRequest& request) {
    auto ids = uuid_named_recording_folders(store);
    if (!ids) return ids;
    for (const auto& id : *ids) {
        auto record = load_recording(store, id, true);
        if (record && *record && (*record)->capture_state == capture_state_capturing && request) (void)request(id);
    }
    return ids;
}

StoreResult<std::vector<Recording>> list_recordings(const NativeStore& store, const RecordingRequest& request) {
    auto ids = uuid_named_recording_folders(store);
    if (!ids) return base::fail(std::move(ids.error()));
    std::vector<Recording> records;
    for (const auto& id : *ids) {
        auto record = load_recording(store, id, true);
        if (!record) {
            std::cerr << "velloran-sorvane: recording " << id.to_string() << " left out of the list: "
                      << record.error() << '\n';
            continue;
        }
        if (!*record) continue;
        if ((*record)->capture_state == capture_state_capturing) {
            if (!request) continue;
            auto repaired = request(id);
            if (!repaired || !*repaired) continue;
            *record = std::move(*repaired);
        }
        records.push_back(std::move(**record));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const Recording& a, const Recording& b) { return a.created_at_ms > b.created_at_ms; });
    return records;
}

}  // namespace storage
