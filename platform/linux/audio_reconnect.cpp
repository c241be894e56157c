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
        // Copied per try: a refused try may have used them up.
        return forward([&](AudioSystem& s) { return s.record(name, config, callbacks); });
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
    static bool link_lost(const AudioError& error) { return error.fault == AudioFault::unavailable; }

    AudioResult<std::shared_ptr<AudioSystem>> connect() {
        auto connected = connect_ ? connect_() : AudioResult<std::shared_ptr<AudioSystem>>(nullptr);
        if (!connected) return base::fail(std::move(connected.error()));
        if (!*connected) return base::fail(AudioError{AudioFault::unavailable, "No sound server answers."});
        std::lock_guard lock(mutex_);
        connection_ = *connected;
        return std::move(*connected);
    }

    // A call that finds an older connection gone is tried once more on a fresh one: the server
    // may have restarted since, and the first request after that should still work.
    template <class F>
    auto forward(F call) -> decltype(call(std::declval<AudioSystem&>())) {
        std::shared_ptr<AudioSystem> current;
        {
            std::lock_guard lock(mutex_);
            current = connection_;
        }
        const bool fresh = !current;
        if (fresh) {
            auto made = connect();
            if (!made) return base::fail(std::move(made.error()));
            current = std::move(*made);
        }
        auto answer = call(*current);
        if (answer || !link_lost(answer.error())) return answer;
        drop(current);
        if (fresh) return answer;
        auto made = connect();
        if (!made) return base::fail(std::move(made.error()));
        auto again = call(**made);
        if (!again && link_lost(again.error())) drop(*made);
        return again;
    }

    void drop(const std::shared_ptr<AudioSystem>& gone) {
        std::lock_guard lock(mutex_);
        if (connection_ == gone) connection_.reset();
    }

    Connector connect_;
    std::mutex mutex_;  // guards the connection pointer only; never held across a server call
    std::shared_ptr<AudioSystem> connection_;
};

}  // namespace

std::shared_ptr<AudioSystem> reconnecting(Connector connect) { return std::make_shared<ReconnectingAudio>(std::move(connect)); }

}  // namespace platform::audio
