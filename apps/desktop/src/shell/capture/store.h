#pragma once
// The desktop's own durable store of microphone recordings: one folder per recording below
// `native-recordings` in Data, holding recording.json, audio.wav (80-byte header, then 16-bit
// frames) and, while preview preparation works, prepared.pcm with its stamp prepared.json.
//
// Audio first: the audio and its header are flushed before the record that counts them is
// replaced, and the record before the stamp; readers trust the record's counts, never a file's
// length. Only the recorder thread changes a folder; other threads read, and never repair.
#include "base/result.h"
#include "base/uuid.h"
#include "dictation_audio/resampler.h"
#include "platform/files.h"
#include "shell/capture/records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storage {

inline constexpr std::string_view storage_failed_message = "Recording storage failed; saved audio is retained.";
inline constexpr std::string_view invalid_configuration_message = "Invalid recording configuration.";
inline constexpr std::string_view no_committed_preview_message = "No committed preview audio, or preview exceeds 64 MiB.";
inline constexpr std::string_view missing_sample_rate_message = "Missing sample rate.";
inline constexpr std::string_view missing_channels_message = "Missing channels.";
inline constexpr std::string_view incomplete_frame_message = "Incomplete PCM frame.";
inline constexpr std::uint64_t committed_wav_max_bytes = 67'108'864;

template <class T>
using StoreResult = base::Expected<T, std::string>;

struct NativeStore {
    std::filesystem::path folder;  // `native-recordings` in Data
};

// Creates the store folder with its missing parents.
StoreResult<NativeStore> open_native_store(const std::filesystem::path& folder);
// The id in lowercase hyphenated form below the store folder.
std::filesystem::path recording_dir(const NativeStore& store, const base::Uuid& id);

// Milliseconds since the Unix epoch; none when the clock reads before 1970.
std::optional<std::uint64_t> unix_time_ms();

// Seeks to the start of `file` and writes the 80-byte header for `data_bytes`. Channels >= 1.
base::IoResult<void> write_wav_header(const platform::files::File& file, std::uint64_t data_bytes,
                                      std::uint32_t sample_rate, std::uint16_t channels);
// The same bytes over the first 80 of `buffer`, growing it to 80 when shorter.
void write_wav_header_to_buffer(std::string& buffer, std::uint64_t data_bytes, std::uint32_t sample_rate,
                                std::uint16_t channels);

// The prepared preview audio of a recording: prepared.pcm and how many of its bytes count.
struct PreparedAudio {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
};

// Preview preparation of an open capture: 16 kHz mono written beside the audio as it arrives.
struct PreparedState {
    dictation_audio::Resampler resampler;
    platform::files::File pcm;
    std::uint64_t bytes = 0;
};

// Writes resampled samples at the end of prepared.pcm, unflushed.
StoreResult<void> append_prepared_samples(PreparedState& state, std::span<const std::int16_t> samples);
// Writes prepared.json for the record just committed; true when that failed.
bool write_prepared_stamp(const std::filesystem::path& dir, const Recording& record, PreparedState& state);

// One capture being recorded; owned and used by the recorder thread alone.
class RecordingSession {
public:
    RecordingSession(RecordingSession&&) noexcept = default;
    RecordingSession& operator=(RecordingSession&&) noexcept = default;

    // Appends interleaved samples at the end of audio.wav, unflushed and uncounted by the record
    // until the next commit. A failed append leaves the session usable.
    StoreResult<void> append(std::span<const std::int16_t> samples);
    // Cuts audio.wav to the counted samples, rewrites and flushes its header, then replaces
    // recording.json; on failure the record in memory is unchanged.
    StoreResult<void> commit();
    // Marks the capture complete (or interrupted) and commits.
    StoreResult<void> finish(bool interrupted);
    // The record counting every appended sample, with the prepared audio so far; none without
    // preparation or before its first byte.
    std::optional<std::pair<Recording, PreparedAudio>> preview_snapshot() const;

    const Recording& record() const { return record_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::uint64_t samples() const { return samples_; }
    bool preparing() const { return prepared_.has_value(); }

private:
    friend StoreResult<RecordingSession> create_recording(const NativeStore&, const base::Uuid&, std::string_view,
                                                          std::uint32_t, std::uint16_t);
    RecordingSession() = default;
    void end_preparation();

    std::filesystem::path dir_;
    Recording record_;
    platform::files::File audio_;
    std::uint64_t samples_ = 0;
    std::optional<PreparedState> prepared_;
};

// A new recording folder with its header, record and first commit. The language must be "en",
// "he" or "mixed" and rate and channels non-zero. An existing folder fails: ids are never reused.
StoreResult<RecordingSession> create_recording(const NativeStore& store, const base::Uuid& id,
                                               std::string_view input_language, std::uint32_t sample_rate,
                                               std::uint16_t channels);

// The record of `id`; none when it has no recording.json. Unless `active`, a record still
// "capturing" was left by a capture that never ended: its audio is cut to whole frames and it is
// marked "interrupted". Only the recorder thread may pass `active` = false.
StoreResult<std::optional<Recording>> load_recording(const NativeStore& store, const base::Uuid& id, bool active);

// Removes the folder with everything in it; a missing folder fails.
StoreResult<void> delete_recording(const NativeStore& store, const base::Uuid& id);

// The prepared audio the stored stamp vouches for, when it matches `record`.
std::optional<PreparedAudio> prepared_audio(const NativeStore& store, const base::Uuid& id, const Recording& record);

// The committed part of audio.wav as a complete WAV file of at most 64 MiB, its header built from
// the record: the header on disk lags behind a running capture.
StoreResult<std::string> read_committed_wav(const NativeStore& store, const base::Uuid& id, const Recording& record);

// The recorder thread's saved-recording request: it repairs a stale capture unless it is live.
using RecordingRequest = std::function<StoreResult<std::optional<Recording>>(const base::Uuid&)>;

// Ids of every UUID-named folder, in folder order; records still "capturing" are sent through
// `request` so that the recorder repairs them.
StoreResult<std::vector<base::Uuid>> list_recording_ids(const NativeStore& store, const RecordingRequest& request);
// The records, newest first (equal times keep folder order). A folder whose record is missing or
// cannot be read is left out and logged, so one damaged folder does not hide the others.
StoreResult<std::vector<Recording>> list_recordings(const NativeStore& store, const RecordingRequest& request);

}  // namespace storage
