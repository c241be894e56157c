#pragma once
// Silence trimming of 16 kHz mono PCM before final recognition: a run silent for 5 s or more
// loses all but 0.5 s at each end. The amounts removed wait in a table for the job record.
#include "api_error.h"
#include "base/uuid.h"
#include "jobs/records.h"
#include "local_stt/vad.h"
#include "recordings/records.h"
#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace local_stt::silence {

inline constexpr std::size_t frame_bytes = 512;
inline constexpr std::uint64_t shortest_cut_run = 160'000;
inline constexpr std::uint64_t kept_margin = 16'000;
inline constexpr std::size_t preparation_table_size = 64;

using Range = std::pair<std::uint64_t, std::uint64_t>;

// The voicing test: every second sample of a 256-sample frame, autocorrelated at lags 20..100.
bool is_periodic(std::span<const std::int16_t> frame);

class SilenceScanner {
public:
    // Exactly 256 samples.
    void push_frame(std::span<const std::int16_t> frame);
    std::vector<Range> finish();

private:
    bool in_run_ = false;
    std::uint64_t run_start_ = 0;
    std::vector<Range> ranges_;
    std::uint64_t position_ = 0;
    VoiceActivity detector_;
};

// The PCM without its removable ranges; reports the amounts for the recording.
std::string trim_silence(const base::Uuid& recording_id, std::string_view pcm);
// The ranges a fresh scan of `pcm` removes (none for an odd length).
std::vector<Range> removable_ranges(std::string_view pcm);

void record_preparation(const base::Uuid& recording_id, std::uint64_t input, std::uint64_t output, std::uint64_t elapsed_ms);
// Removes and returns the figures of the recording, if any.
std::optional<jobs::AudioPreparation> take_preparation(const base::Uuid& recording_id);

// The recording with its prepared source replaced by a trimmed copy beside it when anything was
// removed. Dropping it deletes the copy.
class TrimmedAudio {
public:
    TrimmedAudio() = default;
    TrimmedAudio(recordings::OpenedAudio audio, std::optional<std::filesystem::path> copy)
        : audio_(std::move(audio)), copy_(std::move(copy)) {}
    TrimmedAudio(TrimmedAudio&& other) noexcept : audio_(std::move(other.audio_)), copy_(std::exchange(other.copy_, std::nullopt)) {}
    TrimmedAudio& operator=(TrimmedAudio&& other) noexcept;
    TrimmedAudio(const TrimmedAudio&) = delete;
    TrimmedAudio& operator=(const TrimmedAudio&) = delete;
    ~TrimmedAudio();

    const recordings::OpenedAudio& audio() const { return audio_; }
    const std::optional<std::filesystem::path>& copy() const { return copy_; }

private:
    recordings::OpenedAudio audio_;
    std::optional<std::filesystem::path> copy_;
};

// Blocking: scans the prepared file in 512-byte frames and writes the kept parts to
// `.inference-<uuid>.pcm` beside it when something goes.
api::Result<TrimmedAudio> trim_prepared_file(const recordings::OpenedAudio& audio);
// trim_prepared_file on the blocking pool.
rt::Task<api::Result<TrimmedAudio>> silence_pass(recordings::OpenedAudio audio);

}  // namespace local_stt::silence
