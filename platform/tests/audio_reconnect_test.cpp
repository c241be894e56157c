// The reconnecting sound server against in-memory servers that go away.
#include "platform/audio.h"

#include "fake_audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace platform::audio {
namespace {

using testing_fake = platform::testing::FakeAudio;

std::shared_ptr<testing_fake> server_with(const std::string& description) {
    auto server = std::make_shared<testing_fake>();
    server->add_source({Source{description + ".name", description}});
    return server;
}

TEST(ReconnectingAudio, connects_on_first_use_and_retries_a_call_once_the_server_restarted) {
    std::vector<std::shared_ptr<testing_fake>> servers{server_with("First"), server_with("Second")};
    int connects = 0;
    auto sound = reconnecting([&]() -> AudioResult<std::shared_ptr<AudioSystem>> {
        if (connects >= static_cast<int>(servers.size())) return base::fail(AudioError{AudioFault::unavailable, "none"});
        return std::shared_ptr<AudioSystem>(servers[connects++]);
    });
    EXPECT_EQ(connects, 0);
    auto first = sound->sources();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at(0).description, "First");
    ASSERT_TRUE(sound->sources());
    EXPECT_EQ(connects, 1) << "a working connection is kept";

    // The server restarted: the same call is answered by the new one.
    servers[0]->stop_answering();
    auto second = sound->sources();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at(0).description, "Second");
    EXPECT_EQ(connects, 2);

    // Gone for good: the call fails, and the next one connects again.
    servers[1]->stop_answering();
    auto broken = sound->sources();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().fault, AudioFault::unavailable);
    EXPECT_EQ(connects, 2) << "no server left to connect to";
}

TEST(ReconnectingAudio, a_failed_connection_is_answered_and_tried_again_next_time) {
    auto server = server_with("Mic");
    bool up = false;
    int attempts = 0;
    auto sound = reconnecting([&]() -> AudioResult<std::shared_ptr<AudioSystem>> {
        ++attempts;
        if (!up) return base::fail(AudioError{AudioFault::unavailable, "No sound server answers."});
        return std::shared_ptr<AudioSystem>(server);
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
    auto sound = reconnecting([&]() -> AudioResult<std::shared_ptr<AudioSystem>> {
        ++connects;
        return std::shared_ptr<AudioSystem>(server);
    });
    EXPECT_FALSE(sound->source_config("no such source"));
    EXPECT_TRUE(sound->sources());
    EXPECT_EQ(connects, 1);
}

}  // namespace
}  // namespace platform::audio
