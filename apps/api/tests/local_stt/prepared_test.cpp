// Prepared-audio recognition against a call-counting worker: skipped windows, windows recognised
// once, live calls that make at most one inference, and final runs that resume from the state the
// live calls left when the file still holds the same bytes.
#include "counting_worker.h"
#include "local_stt/client.h"
#include "local_stt/prepared.h"
#include "scratch_dir.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

using namespace local_stt::testing;
using platform::testing::put_file;

std::size_t words(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("word"); at != std::string::npos; at = text.find("word", at + 4)) ++n;
    return n;
}

// Low random noise: no speech for the detector, yet not digital silence.
std::string hiss(std::size_t bytes) {
    std::string pcm;
    std::uint32_t state = 12345;
    while (pcm.size() < bytes) {
        state = state * 1103515245U + 12345U;
        put_sample(pcm, static_cast<std::int16_t>(static_cast<int>((state >> 16) % 41) - 20));
    }
    return pcm;
}

// Syllables of 96 ms with 32 ms dips between them: speech that never pauses.
std::string talk(std::size_t bytes) {
    std::string pcm;
    while (pcm.size() < bytes) pcm += tone(3'072) + tone(1'024, 200.0, 200.0);
    pcm.resize(bytes);
    return pcm;
}

class Prepared : public ::testing::Test {
protected:
    void SetUp() override {
        put_file(dir / "model.bin", "model");
        put_file(dir / "audio", "saved");
        limits::setting::MapEnvironment env{{"TAMBLE_LOCAL_STT_URL", worker.url()},
                                            {"TAMBLE_LOCAL_STT_MODEL", "whisper-tiny"},
                                            {"TAMBLE_LOCAL_STT_MODEL_PATH", (dir / "model.bin").string()}};
        local = std::dynamic_pointer_cast<local_stt::Client>(local_stt::Client::build(env, std::nullopt).front());
        config = *local->endpoint();
        audio = opened(dir / "audio", "audio/wav");
    }
    // Eight spoken stretches of 5 s, each followed by 0.5 s of digital silence: 44 s in all.
    static std::string speech(int stretches = 8) {
        std::string pcm;
        for (int i = 0; i < stretches; ++i) pcm += tone(160'000, 160.0 + 20 * i) + silence(16'000);
        return pcm;
    }
    api::Result<std::string> recognise(const std::string& pcm, bool live, std::uint64_t length = 0) {
        put_file(dir / "prepared.pcm", pcm);
        audio.prepared = recordings::PreparedAudio{dir / "prepared.pcm", length ? length : pcm.size()};
        return run(runtime, local_stt::prepared::recognize_prepared(*local, config, local_options(), audio, live));
    }

    platform::testing::ScratchDir dir{"local-stt-prepared"};
    CountingWorker worker;
    rt::Runtime runtime{2};
    std::shared_ptr<local_stt::Client> local;
    local_stt::Config config;
    recordings::OpenedAudio audio;
};

TEST_F(Prepared, RefusesEmptyOddOrShortSourcesBeforeAnyInference) {
    struct Case {
        std::string pcm;
        std::uint64_t length;
    };
    const Case cases[] = {{tone(1'000), 999}, {tone(1'000), 2'000}, {"", 0}};
    for (const auto& c : cases) {
        put_file(dir / "prepared.pcm", c.pcm);
        audio.prepared = recordings::PreparedAudio{dir / "prepared.pcm", c.length};
        auto result = run(runtime, local_stt::prepared::recognize_prepared(*local, config, local_options(), audio, false));
        ASSERT_FALSE(result) << c.length;
        EXPECT_EQ(result.error().code, api::ErrorCode::audio_not_saved) << c.length;
        EXPECT_EQ(result.error().message, "Saved audio is missing or unreadable.");
    }
    EXPECT_EQ(worker.inferences(), 0);
}

TEST_F(Prepared, SilentSourcesNeverReachTheWorker) {
    for (bool live : {false, true}) {
        for (const std::string& pcm : {silence(2'000'000), hiss(2'000'000)}) {
            audio.metadata.id = base::Uuid::random_v4();
            auto text = recognise(pcm, live);
            ASSERT_TRUE(text) << text.error().message;
            EXPECT_EQ(*text, "");
        }
    }
    EXPECT_EQ(worker.inferences(), 0);
}

TEST_F(Prepared, FinalRunRecognisesEachWindowOnceAndResumesFromItsState) {
    const std::string pcm = speech();
    auto first = recognise(pcm, false);
    ASSERT_TRUE(first) << first.error().message;
    const int sent = worker.inferences();
    EXPECT_GE(sent, 2);  // 44 s cannot go in one window
    EXPECT_EQ(words(*first), static_cast<std::size_t>(sent));

    // Without the window texts the committed state alone answers: every window was committed.
    local->with_cache([](auto& cache) { cache.clear(); });
    auto again = recognise(pcm, false);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(worker.inferences(), sent);

    // Clearing the caches (history deleted) forgets the committed text too: every window goes again.
    local->clear_caches();
    auto fresh = recognise(pcm, false);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(*fresh, *first);
    EXPECT_EQ(worker.inferences(), 2 * sent);
}

TEST_F(Prepared, LiveCallsMakeOneInferenceEachAndTheFinalRunSendsOnlyTheRest) {
    const std::string pcm = speech();
    // A fresh recording measures how many windows the whole source takes.
    auto reference = recognise(pcm, false);
    ASSERT_TRUE(reference) << reference.error().message;
    const int windows = worker.inferences();

    audio.metadata.id = base::Uuid::random_v4();
    const std::string spoken_so_far = pcm.substr(0, 3 * 176'000);
    for (int i = 1; i <= 2; ++i) {
        auto live = recognise(spoken_so_far, true);
        ASSERT_TRUE(live) << live.error().message;
        EXPECT_EQ(worker.inferences(), windows + i);
        EXPECT_EQ(words(*live), static_cast<std::size_t>(i));
    }
    auto final_text = recognise(pcm, false);
    ASSERT_TRUE(final_text) << final_text.error().message;
    EXPECT_EQ(*final_text, *reference);
    EXPECT_EQ(worker.inferences(), 2 * windows);  // the two live windows were not sent again
}

TEST_F(Prepared, ChangedCommittedBytesOrAnotherWorkerStartFromScratch) {
    const std::string pcm = speech();
    auto reference = recognise(pcm, false);
    ASSERT_TRUE(reference) << reference.error().message;
    const int windows = worker.inferences();

    // Same length, different audio in the committed part: the digest no longer matches.
    std::string changed = pcm;
    changed.replace(0, 160'000, tone(160'000, 400.0));
    auto redone = recognise(changed, false);
    ASSERT_TRUE(redone) << redone.error().message;
    // Only the changed window is sent: the later ones carry the same audio and prompt.
    EXPECT_EQ(worker.inferences(), windows + 1);

    // A worker on another URL shares nothing with the first.
    CountingWorker other;
    config.url = other.url();
    auto elsewhere = recognise(pcm, false);
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    EXPECT_EQ(other.inferences(), windows);
}

TEST_F(Prepared, WindowsAreCutAtPausesDigitalSilenceOrTheLimit) {
    using local_stt::prepared::split_window;
    using Segments = std::vector<local_stt::prepared::Segment>;
    const std::uint64_t limit = local_stt::prepared::segment_limit;
    const std::string noise_pause = tone(96'000) + hiss(32'000) + tone(96'000);
    struct Case {
        const char* name;
        std::string pcm;
        bool two;
    };
    const Case cases[] = {
        {"short speech stays whole", tone(160'000), false},
        {"speech then a pause", tone(96'000) + silence(32'000) + tone(96'000), true},
        {"speech then a quiet pause", noise_pause, true},
        {"long speech is cut below the limit", talk(limit + 12'800), true},
        {"speech just over the limit stays whole", talk(limit + 3'200), false},
    };
    for (const auto& c : cases) {
        const Segments segments = split_window(c.pcm, limit);
        ASSERT_EQ(segments.size(), c.two ? 2U : 1U) << c.name;
        EXPECT_EQ(segments.front().first, 0U) << c.name;
        EXPECT_EQ(segments.back().second, c.pcm.size()) << c.name;
        if (c.two) {
            EXPECT_EQ(segments[0].second, segments[1].first) << c.name;
            EXPECT_LE(segments[0].second, limit) << c.name;
            EXPECT_GE(segments[0].second, 64'000U) << c.name;
        }
    }
}

TEST(PreparedStateCache, ExpiresOldStatesAndEmptiesAtSixteen) {
    local_stt::prepared::PreparedStateCache cache;
    const auto now = std::chrono::steady_clock::now();
    auto key = [](std::uint8_t n) {
        local_stt::segment_cache::Key k{};
        k[0] = n;
        return k;
    };
    local_stt::prepared::PreparedState old;
    old.updated_at = now - std::chrono::seconds(600);
    cache.store(key(0), old);
    EXPECT_FALSE(cache.lookup(key(0), now));
    for (std::uint8_t i = 1; i <= 17; ++i) {
        local_stt::prepared::PreparedState s;
        s.updated_at = now;
        s.committed_bytes = i;
        cache.store(key(i), s);
    }
    // The seventeenth distinct key found sixteen held and emptied the cache first.
    EXPECT_EQ(cache.size(), 1U);
    EXPECT_FALSE(cache.lookup(key(16), now));
    ASSERT_TRUE(cache.lookup(key(17), now));
    EXPECT_EQ(cache.lookup(key(17), now)->committed_bytes, 17U);

    // The digest keeps running in a copy.
    local_stt::prepared::RunningDigest digest;
    digest.update("ab");
    local_stt::prepared::RunningDigest copy = digest;
    copy.update("c");
    EXPECT_EQ(copy.peek(), base::sha256("abc"));
    EXPECT_EQ(digest.peek(), base::sha256("ab"));
}

}  // namespace
