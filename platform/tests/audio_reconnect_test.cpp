// The reconnecting sound server against in-memory servers that go away.
#include "platform/audio.h"

#include "fake_audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace platform::audio {
namespace {

using testing_fake = platform::testing::FakeAudio;

// One connection to a shared in-memory server.
class ConnectionTo final : public AudioSystem {
public:
    explicit ConnectionTo(std::shared_ptr<testing_fake> server) : server_(std::move(server)) {}
    AudioResult<std::vector<Source>> sources() override { return server_->sources(); }
    AudioResult<std::optional<Source>> default_source() override { return server_->default_source(); }
    AudioResult<StreamConfig> source_config(const std::string& name) override { return server_->source_config(name); }
    AudioResult<std::unique_ptr<RecordStream>> record(const std::string& name, const StreamConfig& config,
                                                      RecordCallbacks callbacks) override {
        return server_->record(name, config, std::move(callbacks));
    }
    AudioResult<std::vector<SinkInput>> sink_inputs() override { return server_->sink_inputs(); }
    AudioResult<float> sink_input_volume(const std::string& key) override { return server_->sink_input_volume(key); }
    AudioResult<void> set_sink_input_volume(const std::string& key, float volume) override {
        return server_->set_sink_input_volume(key, volume);
    }
    AudioResult<void> play_tone(double frequency_hz, int duration_ms) override {
        return server_->play_tone(frequency_hz, duration_ms);
    }

private:
    std::shared_ptr<testing_fake> server_;
};

std::shared_ptr<testing_fake> server_with(const std::string& description) {
    auto server = std::make_shared<testing_fake>();
    server->add_source({Source{description + ".name", description}});
    return server;
}

TEST(ReconnectingAudio, connects_on_first_use_and_again_once_the_server_went_away) {
    std::vector<std::shared_ptr<testing_fake>> servers{server_with("First"), server_with("Second")};
    int connects = 0;
    auto sound = reconnecting([&]() -> AudioResult<std::unique_ptr<AudioSystem>> {
        if (connects >= static_cast<int>(servers.size())) return base::fail(AudioError{AudioFault::unavailable, "none"});
        return std::unique_ptr<AudioSystem>(std::make_unique<ConnectionTo>(servers[connects++]));
    });
    EXPECT_EQ(connects, 0);
    auto first = sound->sources();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at(0).description, "First");
    ASSERT_TRUE(sound->sources());
    EXPECT_EQ(connects, 1) << "a working connection is kept";

    servers[0]->stop_answering();
    auto broken = sound->sources();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().fault, AudioFault::unavailable);
    auto second = sound->sources();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at(0).description, "Second");
    EXPECT_EQ(connects, 2);
}

TEST(ReconnectingAudio, a_failed_connection_is_answered_and_tried_again_next_time) {
    auto server = server_with("Mic");
    bool up = false;
    int attempts = 0;
    auto sound = reconnecting([&]() -> AudioResult<std::unique_ptr<AudioSystem>> {
        ++attempts;
        if (!up) return base::fail(AudioError{AudioFault::unavailable, "No sound server answers."});
        return std::unique_ptr<AudioSystem>(std::make_unique<ConnectionTo>(server));
    });
    auto refused = sound->default_source();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "No sound server answers.");
    up = true;
    EXPECT_TRUE(sound->sources());
    EXPECT_EQ(attempts, 2);
}

TEST(ReconnectingAudio, other_failures_keep_the_connection) {
    auto server = server_with("Mic");
    int connects = 0;
    auto sound = reconnecting([&]() -> AudioResult<std::unique_ptr<AudioSystem>> {
        ++connects;
        return std::unique_ptr<AudioSystem>(std::make_unique<ConnectionTo>(server));
    });
    EXPECT_FALSE(sound->source_config("no such source"));
    EXPECT_TRUE(sound->sources());
    EXPECT_EQ(connects, 1);
}

}  // namespace
}  // namespace platform::audio
