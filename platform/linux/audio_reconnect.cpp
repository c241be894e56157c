#include "platform/audio.h"

#include <mutex>
#include <utility>

namespace platform::audio {
namespace {

// Forwards every call to the current connection; a call that finds the server gone drops the
// connection, so that the next call connects again.
class ReconnectingAudio final : public AudioSystem {
public:
    explicit ReconnectingAudio(Connector connect) : connect_(std::move(connect)) {}

    AudioResult<std::vector<Source>> sources() override {
        return forward([](AudioSystem& s) { return s.sources(); });
    }
    AudioResult<std::optional<Source>> default_source() override {
        return forward([](AudioSystem& s) { return s.default_source(); });
    }
    AudioResult<StreamConfig> source_config(const std::string& name) override {
        return forward([&](AudioSystem& s) { return s.source_config(name); });
    }
    AudioResult<std::unique_ptr<RecordStream>> record(const std::string& name, const StreamConfig& config,
                                                      RecordCallbacks callbacks) override {
        return forward([&](AudioSystem& s) { return s.record(name, config, std::move(callbacks)); });
    }
    AudioResult<std::vector<SinkInput>> sink_inputs() override {
        return forward([](AudioSystem& s) { return s.sink_inputs(); });
    }
    AudioResult<float> sink_input_volume(const std::string& key) override {
        return forward([&](AudioSystem& s) { return s.sink_input_volume(key); });
    }
    AudioResult<void> set_sink_input_volume(const std::string& key, float volume) override {
        return forward([&](AudioSystem& s) { return s.set_sink_input_volume(key, volume); });
    }
    AudioResult<void> play_tone(double frequency_hz, int duration_ms) override {
        return forward([&](AudioSystem& s) { return s.play_tone(frequency_hz, duration_ms); });
    }

private:
    template <class F>
    auto forward(F call) -> decltype(call(std::declval<AudioSystem&>())) {
        std::shared_ptr<AudioSystem> current;
        {
            std::lock_guard lock(mutex_);
            if (!connection_) {
                auto connected = connect_();
                if (!connected) return base::fail(std::move(connected.error()));
                connection_ = std::shared_ptr<AudioSystem>(std::move(*connected));
            }
            current = connection_;
        }
        auto result = call(*current);
        if (!result && result.error().fault == AudioFault::unavailable) {
            std::lock_guard lock(mutex_);
            if (connection_ == current) connection_.reset();
        }
        return result;
    }

    Connector connect_;
    std::mutex mutex_;  // guards the connection pointer only; never held across a server call
    std::shared_ptr<AudioSystem> connection_;
};

}  // namespace

std::shared_ptr<AudioSystem> reconnecting(Connector connect) { return std::make_shared<ReconnectingAudio>(std::move(connect)); }

}  // namespace platform::audio
