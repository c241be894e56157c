#include "shell/capture/stream.h"

#include <utility>

namespace shell::recorder {

bool AudioBlockChannel::try_send(AudioBlock block) {
    std::lock_guard guard(mutex_);
    if (closed_ || blocks_.size() >= capacity_) return false;
    blocks_.push_back(std::move(block));
    return true;
}

std::vector<AudioBlock> AudioBlockChannel::take_all() {
    std::lock_guard guard(mutex_);
    std::vector<AudioBlock> out(std::make_move_iterator(blocks_.begin()), std::make_move_iterator(blocks_.end()));
    blocks_.clear();
    return out;
}

void AudioBlockChannel::close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
}

void on_audio_block(platform::audio::SampleFormat format, std::span<const std::byte> block,
                    AudioBlockChannel& channel, std::atomic<bool>& failed) {
    if (failed.load()) return;
    if (!channel.try_send(platform::audio::to_s16(format, block))) failed.store(true);
}

void on_stream_error(std::atomic<bool>& failed) { failed.store(true); }

base::Expected<std::unique_ptr<platform::audio::RecordStream>, std::string> build_stream(
    platform::audio::AudioSystem& audio, const std::string& source, const platform::audio::StreamConfig& config,
    std::shared_ptr<AudioBlockChannel> channel, CaptureFailure failed) {
    platform::audio::RecordCallbacks callbacks;
    callbacks.block = [format = config.format, channel, failed](std::span<const std::byte> block) {
        on_audio_block(format, block, *channel, *failed);
    };
    callbacks.error = [failed] { on_stream_error(*failed); };
    auto stream = audio.record(source, config, std::move(callbacks));
    if (!stream) return base::fail(std::string(stream_build_failed_message));
    return std::move(*stream);
}

}  // namespace shell::recorder
