#pragma once
// The capture stream of the recorder: a record stream on the chosen source whose callbacks run on
// the audio library's thread, turn each block into 16-bit samples and offer it to the recorder
// thread without ever waiting. A full or closed block channel, or a stream error, raises the
// capture's failure flag; from then on blocks are dropped unconverted.
#include "base/result.h"
#include "platform/audio.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace shell::recorder {

inline constexpr std::size_t audio_block_capacity = 64;
inline constexpr const char* stream_build_failed_message = "Cannot initialize microphone capture.";

using AudioBlock = std::vector<std::int16_t>;

// Bounded, one producer (the capture callback), one consumer (the recorder thread).
class AudioBlockChannel {
public:
    explicit AudioBlockChannel(std::size_t capacity = audio_block_capacity) : capacity_(capacity) {}
    // False when the channel is full or closed; the block is then dropped.
    bool try_send(AudioBlock block);
    // Every block waiting, in arrival order, without waiting for more.
    std::vector<AudioBlock> take_all();
    void close();

private:
    std::mutex mutex_;
    std::deque<AudioBlock> blocks_;
    std::size_t capacity_;
    bool closed_ = false;
};

// Set once, never cleared, for one recording.
using CaptureFailure = std::shared_ptr<std::atomic<bool>>;

// The data callback: drops the block once the flag is up, else converts and offers it.
void on_audio_block(platform::audio::SampleFormat format, std::span<const std::byte> block,
                    AudioBlockChannel& channel, std::atomic<bool>& failed);
void on_stream_error(std::atomic<bool>& failed);

// Opens the source in `config` (its own default configuration). The library's error is dropped:
// the answer is "Cannot initialize microphone capture.".
base::Expected<std::unique_ptr<platform::audio::RecordStream>, std::string> build_stream(
    platform::audio::AudioSystem& audio, const std::string& source, const platform::audio::StreamConfig& config,
    std::shared_ptr<AudioBlockChannel> channel, CaptureFailure failed);

}  // namespace shell::recorder
