#pragma once
// The real sound server with the stream list narrowed to the keys a test owns: other tests play on
// the same private server at the same time, and their streams are not this test's to duck.
#include "platform/audio.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace shell::audio {

class OwnStreamsOnly final : public platform::audio::AudioSystem {
public:
    explicit OwnStreamsOnly(std::unique_ptr<platform::audio::AudioSystem> real) : real_(std::move(real)) {}
    void own(const std::string& key) {
        std::lock_guard guard(mutex_);
        keys_.insert(key);
    }

    platform::audio::AudioResult<std::vector<platform::audio::Source>> sources() override {
        return real_->sources();
    }
    platform::audio::AudioResult<std::optional<platform::audio::Source>> default_source() override {
        return real_->default_source();
    }
    platform::audio::AudioResult<platform::audio::StreamConfig> source_config(const std::string& name) override {
        return real_->source_config(name);
    }
    platform::audio::AudioResult<std::unique_ptr<platform::audio::RecordStream>> record(
        const std::string& name, const platform::audio::StreamConfig& config,
        platform::audio::RecordCallbacks cbs) override {
        return real_->record(name, config, std::move(cbs));
    }
    platform::audio::AudioResult<std::vector<platform::audio::SinkInput>> sink_inputs() override {
        auto all = real_->sink_inputs();
        if (!all) return all;
        std::lock_guard guard(mutex_);
        std::vector<platform::audio::SinkInput> mine;
        for (auto& input : *all)
            if (keys_.contains(input.key)) mine.push_back(std::move(input));
        return mine;
    }
    platform::audio::AudioResult<float> sink_input_volume(const std::string& key) override {
        return real_->sink_input_volume(key);
    }
    platform::audio::AudioResult<void> set_sink_input_volume(const std::string& key, float volume) override {
        return real_->set_sink_input_volume(key, volume);
    }
    platform::audio::AudioResult<void> play_tone(double frequency_hz, int duration_ms) override {
        return real_->play_tone(frequency_hz, duration_ms);
    }

private:
    std::unique_ptr<platform::audio::AudioSystem> real_;
    std::mutex mutex_;
    std::set<std::string> keys_;
};

}  // namespace shell::audio
