// Weights downloads against a model host on 127.0.0.1: resume, 416, a host that ignores Range,
// bodies one byte short or long, a stall, cancellation, redirects and verification.
#include "base/digest.h"
#include "fake_model_host.h"
#include "json_records/records.h"
#include "local_stt/managed.h"
#include "managed_support.h"

#include <gtest/gtest.h>

namespace {

using namespace local_stt::testing;
using namespace local_stt::managed;
using platform::testing::file_content;
using platform::testing::put_file;

std::string model_bytes() {
    std::string bytes;
    for (std::size_t i = 0; i < 200'000; ++i) bytes += static_cast<char>((i * 7919u) % 251u);
    return bytes;
}

class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        entry.id = "small";
        entry.file_name = "small.bin";
        entry.source_url = host.url();
        entry.sha256 = base::sha256_bytes(content);
        entry.bytes = content.size();
        entry.startup_language = "en";
        config = root.config();
        config.runtime_dir.reset();
        std::filesystem::create_directories(config.models_dir);
    }
    std::shared_ptr<Manager> load(std::chrono::milliseconds stall = std::chrono::milliseconds(60'000)) {
        auto timings = ManagedRoot::fast();
        timings.download_stall = stall;
        return root.load(config, {entry}, timings);
    }
    // The install state once the download and its verification are over.
    std::string settle(Manager& manager) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto state = manager.install_state(entry.id);
            const bool busy = std::holds_alternative<install::Downloading>(state) || std::holds_alternative<install::Verifying>(state);
            if (!busy || std::chrono::steady_clock::now() > until) return json_records::to_compact(state);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::filesystem::path partial() const { return config.models_dir / "small.bin.part"; }
    std::filesystem::path final_file() const { return config.models_dir / "small.bin"; }

    const std::string content = model_bytes();
    FakeModelHost host{content};
    ManagedRoot root;
    ModelArtifact entry;
    ManagerConfig config;
};

TEST_F(Downloads, TheHostsAnswersDecideWhatHappensToThePartialFile) {
    struct Case {
        std::string_view name;
        FakeModelHost::Mode mode;
        std::optional<std::size_t> partial_before;  // bytes of the content already on disk
        std::string range_sent;
        std::string expected_state;  // "installed" or the failed state's JSON
        std::optional<std::size_t> partial_after;
    };
    const std::string size = std::to_string(content.size());
    const Case cases[] = {
        {"resume", FakeModelHost::Mode::normal, 1000, "bytes=1000-", "installed", std::nullopt},
        {"416 complete", FakeModelHost::Mode::normal, content.size(), "bytes=" + size + "-", "installed", std::nullopt},
        {"200 ignores range", FakeModelHost::Mode::ignore_range, 1000, "bytes=1000-", "installed", std::nullopt},
        {"one short", FakeModelHost::Mode::one_short, std::nullopt, "",
         R"({"state":"failed","error":"download_incomplete","resumable_bytes":)" + std::to_string(content.size() - 1) + "}",
         content.size() - 1},
        {"one long", FakeModelHost::Mode::one_long, std::nullopt, "",
         R"({"state":"failed","error":"size_mismatch","resumable_bytes":null})", std::nullopt},
        {"http redirect", FakeModelHost::Mode::redirect_http, std::nullopt, "",
         R"({"state":"failed","error":"source_rejected","resumable_bytes":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(config.models_dir);
        std::filesystem::remove_all(config.state_dir);
        std::filesystem::create_directories(config.models_dir);
        if (c.partial_before) {
            // The host that ignores Range proves the truncation: the old bytes are wrong.
            const std::string old = c.mode == FakeModelHost::Mode::ignore_range ? std::string(*c.partial_before, 'z')
                                                                                 : content.substr(0, *c.partial_before);
            put_file(partial(), old);
        }
        host.set_mode(c.mode);
        auto manager = load();
        const auto before = host.ranges().size();
        ASSERT_TRUE(root.run(manager->start_download(entry.id))) << c.name;
        const std::string state = settle(*manager);
        ASSERT_GT(host.ranges().size(), before) << c.name;
        EXPECT_EQ(host.ranges()[before], c.range_sent) << c.name;
        if (c.expected_state == "installed") {
            EXPECT_NE(state.find(R"("state":"installed")"), std::string::npos) << c.name << ": " << state;
            EXPECT_NE(state.find(R"("origin":"download")"), std::string::npos) << c.name;
            EXPECT_EQ(file_content(final_file()), content) << c.name;
        } else {
            EXPECT_EQ(state, c.expected_state) << c.name;
        }
        EXPECT_EQ(std::filesystem::exists(partial()), c.partial_after.has_value()) << c.name;
        if (c.partial_after) {
            EXPECT_EQ(std::filesystem::file_size(partial()), *c.partial_after) << c.name;
        }
    }
}

TEST_F(Downloads, AShortBodyIsResumedByTheNextStart) {
    host.set_mode(FakeModelHost::Mode::one_short);
    auto manager = load();
    ASSERT_TRUE(root.run(manager->start_download(entry.id)));
    EXPECT_NE(settle(*manager).find("download_incomplete"), std::string::npos);
    host.set_mode(FakeModelHost::Mode::normal);
    ASSERT_TRUE(root.run(manager->start_download(entry.id)));
    EXPECT_NE(settle(*manager).find(R"("state":"installed")"), std::string::npos);
    EXPECT_EQ(host.ranges().back(), "bytes=" + std::to_string(content.size() - 1) + "-");
    EXPECT_TRUE(root.load(config, {entry})->installed_weights(entry.id));
}

TEST_F(Downloads, AStallKeepsWhatArrivedAndCancellingStopsTheWait) {
    host.set_mode(FakeModelHost::Mode::stall);
    host.set_stall(std::chrono::milliseconds(1500));
    auto manager = load(std::chrono::milliseconds(300));
    ASSERT_TRUE(root.run(manager->start_download(entry.id)));
    EXPECT_EQ(settle(*manager), R"({"state":"failed","error":"download_stalled","resumable_bytes":1000})");

    std::filesystem::remove(partial());
    auto patient = load(std::chrono::milliseconds(60'000));
    host.set_stall(std::chrono::milliseconds(3000));
    ASSERT_TRUE(root.run(patient->start_download(entry.id)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        const auto state = patient->install_state(entry.id);
        if (const auto* d = std::get_if<install::Downloading>(&state); d && d->downloaded_bytes == 1000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(patient->cancel_download(entry.id));
    EXPECT_EQ(settle(*patient), R"({"state":"failed","error":"download_canceled","resumable_bytes":1000})");
    EXPECT_TRUE(patient->cancel_download(entry.id));  // nothing running: still fine
}

TEST_F(Downloads, WrongDigestDeletesTheFileAndAddressRulesAreChecked) {
    auto bad = entry;
    bad.sha256 = std::string(64, '0');
    auto manager = root.load(config, {bad});
    ASSERT_TRUE(root.run(manager->start_download(bad.id)));
    EXPECT_EQ(settle(*manager), R"({"state":"failed","error":"checksum_mismatch","resumable_bytes":null})");
    EXPECT_FALSE(std::filesystem::exists(final_file()));

    for (std::string url : {"http://example.com/model.bin", "ftp://127.0.0.1/model.bin", "not a url"}) {
        auto elsewhere = entry;
        elsewhere.source_url = url;
        auto m = root.load(config, {elsewhere});
        ASSERT_TRUE(root.run(m->start_download(elsewhere.id)));
        EXPECT_EQ(settle(*m), R"({"state":"failed","error":"source_invalid","resumable_bytes":null})") << url;
    }

    put_file(partial(), content + "x");
    auto longer = load();
    ASSERT_TRUE(root.run(longer->start_download(entry.id)));
    EXPECT_EQ(settle(*longer), R"({"state":"failed","error":"partial_file_invalid","resumable_bytes":null})");
    EXPECT_FALSE(std::filesystem::exists(partial()));
}

TEST_F(Downloads, VerifyActionAndTheModelLock) {
    auto manager = load();
    // Nothing on disk: failed with the partial file's size.
    put_file(partial(), "abc");
    ASSERT_TRUE(root.run(manager->start_verification(entry.id)));
    EXPECT_EQ(json_records::to_compact(manager->install_state(entry.id)),
              R"({"state":"failed","error":"weights_file_missing","resumable_bytes":3})");
    std::filesystem::remove(partial());
    // A matching file put there by hand is registered with the origin "import".
    put_file(final_file(), content);
    {
        auto inference = root.run(manager->try_read_models());
        auto refused = root.run(manager->start_verification(entry.id));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, api::ErrorCode::idempotency_conflict);
    }
    ASSERT_TRUE(root.run(manager->start_download(entry.id)));  // the file is there: verified, not downloaded
    const std::string state = settle(*manager);
    EXPECT_NE(state.find(R"("origin":"import")"), std::string::npos) << state;
    EXPECT_EQ(host.ranges().size(), 0u);
    ASSERT_TRUE(root.run(manager->delete_model(entry.id)));
    EXPECT_FALSE(std::filesystem::exists(final_file()));
    EXPECT_EQ(json_records::to_compact(manager->install_state(entry.id)), R"({"state":"not_installed","resumable_bytes":null})");
}

}  // namespace
