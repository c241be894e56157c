#pragma once
// An in-memory sound server for unit tests of the recorder and the ducking code: sources with
// their stream configurations, other programs' streams with volumes, record streams the test feeds
// by hand, and a log of the tones played. The callbacks of a stream run on whichever thread calls push() or fail().
#include "platform/audio.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::testing {

class FakeAudio final : public audio::AudioSystem {
public:
    struct FakeSource {
        audio::Source source;
        audio::AudioResult<audio::StreamConfig> config = audio::StreamConfig{48000, 1, audio::SampleFormat::s16};
        bool monitor = false;
    };

    // The stream's state, shared by the test and by the handle its opener holds, so that a test may
    // keep feeding (and find it closed) after the recording that opened it has ended.
    class Stream final {
    public:
        explicit Stream(audio::RecordCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
        void close() {
            std::lock_guard guard(mutex_);
            open_ = false;
        }
        // Delivers a block as the library thread would; nothing after close() or fail().
        void push(std::span<const std::byte> block) {
            std::lock_guard guard(mutex_);
            if (open_ && callbacks_.block) callbacks_.block(block);
        }
        void fail() {
            std::lock_guard guard(mutex_);
            if (open_ && callbacks_.error) callbacks_.error();
            open_ = false;
        }
        bool is_open() const {
            std::lock_guard guard(mutex_);
            return open_;
        }

    private:
        mutable std::mutex mutex_;
        audio::RecordCallbacks callbacks_;
        bool open_ = true;
    };

    void add_source(FakeSource source) {
        std::lock_guard guard(mutex_);
        sources_.push_back(std::move(source));
    }
    void set_default(std::string name) {
        std::lock_guard guard(mutex_);
        default_ = std::move(name);
    }
    void set_sink_input(const std::string& key, float volume) {
        std::lock_guard guard(mutex_);
        inputs_[key] = volume;
    }
    void remove_sink_input(const std::string& key) {
        std::lock_guard guard(mutex_);
        inputs_.erase(key);
    }
    // Every call fails as when no server answers.
    void stop_answering() {
        std::lock_guard guard(mutex_);
        answering_ = false;
    }
    std::vector<std::pair<double, int>> tones() const {
        std::lock_guard guard(mutex_);
        return tones_;
    }
    // The streams opened so far, newest last. Each stays usable after its opener let it go, which
    // closes it as a real server's stream would be.
    std::vector<std::shared_ptr<Stream>> streams() const {
        std::lock_guard guard(mutex_);
        return streams_;
    }

    audio::AudioResult<std::vector<audio::Source>> sources() override {
        std::lock_guard guard(mutex_);
        if (!answering_) return base::fail(gone());
        std::vector<audio::Source> out;
        for (const auto& source : sources_)
            if (!source.monitor) out.push_back(source.source);
        return out;
    }

    audio::AudioResult<std::optional<audio::Source>> default_source() override {
        std::lock_guard guard(mutex_);
        if (!answering_) return base::fail(gone());
        for (const auto& source : sources_)
            if (source.source.name == default_ && !source.monitor) return std::optional<audio::Source>{source.source};
        return std::optional<audio::Source>{};
    }

    audio::AudioResult<audio::StreamConfig> source_config(const std::string& name) override {
        std::lock_guard guard(mutex_);
        if (!answering_) return base::fail(gone());
        for (const auto& source : sources_)
            if (source.source.name == name) return source.config;
        return base::fail(audio::AudioError{audio::AudioFault::no_such_device, "The microphone is gone."});
    }

    audio::AudioResult<std::unique_ptr<audio::RecordStream>> record(const std::string& name, const audio::StreamConfig&,
                                                                    audio::RecordCallbacks callbacks) override {
        std::lock_guard guard(mutex_);
        if (!answering_) return base::fail(gone());
        bool found = false;
        for (const auto& source : sources_) found = found || source.source.name == name;
        if (!found) return base::fail(audio::AudioError{audio::AudioFault::no_such_device, "The microphone is gone."});
        auto stream = std::make_shared<Stream>(std::move(callbacks));
        streams_.push_back(stream);
        return std::unique_ptr<audio::RecordStream>(std::make_unique<OpenedStream>(std::move(stream)));
    }

    audio::AudioResult<std::vector<audio::SinkInput>> sink_inputs() override {
        std::lock_guard guard(mutex_);
        if (!answering_) return base::fail(gone());
        std::vector<audio::SinkInput> out;
        for (const auto& [key, volume] : inputs_) out.push_back(audio::SinkInput{key, volume});
        return out;
    }

    audio::AudioResult<float> sink_input_volume(const std::string& key) override {
        std::lock_guard guard(mutex_);
        if (!answering_) return base::fail(gone());
        auto it = inputs_.find(key);
        if (it == inputs_.end()) return base::fail(missing_input());
        return it->second;
    }

    audio::AudioResult<void> set_sink_input_volume(const std::string& key, float volume) override {
        std::lock_guard guard(mutex_);
        if (!answering_) return base::fail(gone());
        auto it = inputs_.find(key);
        if (it == inputs_.end()) return base::fail(missing_input());
        it->second = volume;
        return {};
    }

    audio::AudioResult<void> play_tone(double frequency_hz, int duration_ms) override {
        std::lock_guard guard(mutex_);
        if (!answering_) return base::fail(gone());
        tones_.emplace_back(frequency_hz, duration_ms);
        return {};
    }

private:
    // What the opener holds: closing it, or letting it go, ends the stream.
    class OpenedStream final : public audio::RecordStream {
    public:
        explicit OpenedStream(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
        OpenedStream(const OpenedStream&) = delete;
        OpenedStream& operator=(const OpenedStream&) = delete;
        ~OpenedStream() override { stream_->close(); }
        void close() override { stream_->close(); }

    private:
        std::shared_ptr<Stream> stream_;
    };

    static audio::AudioError gone() { return {audio::AudioFault::unavailable, "No sound server answers."}; }
    static audio::AudioError missing_input() {
        return {audio::AudioFault::no_such_device, "The program's sound stream is gone."};
    }

    mutable std::mutex mutex_;
    std::vector<FakeSource> sources_;
    std::string default_;
    std::map<std::string, float> inputs_;
    std::vector<std::pair<double, int>> tones_;
    std::vector<std::shared_ptr<Stream>> streams_;
    bool answering_ = true;
};

// A connector that always answers the same in-memory server.
inline audio::Connector connect_to(std::shared_ptr<audio::AudioSystem> sound) {
    return [sound]() -> audio::AudioResult<std::shared_ptr<audio::AudioSystem>> { return sound; };
}

}  // namespace platform::testing
