// The capture's draft steps (release, drop, live text) reaching the mode store's draft table
// through the hooks the modes install.
#include "shell/modes/modes.h"

#include "app_support.h"
#include "cleanup/modes/captured.h"
#include "cleanup/modes/draft_runs.h"
#include "cleanup/modes/processing.h"
#include "cleanup/modes/store.h"
#include "shell/capture/hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace shell::modes {
namespace {

namespace store = cleanup::modes::store;
namespace drafts = cleanup::modes::drafts;
using base::Uuid;
using cleanup::modes::ModeKind;
using cleanup::modes::ModeProfile;

ModeProfile drafting_super() {
    for (auto& profile : store::default_settings().profiles) {
        if (profile.kind != ModeKind::super) continue;
        profile.process_while_speaking = true;
        profile.text_model = providers::ModelSelection{providers::ProviderId::openai, "gpt-test"};
        return profile;
    }
    return {};
}

// What the table holds for one recording, read under its lock.
struct Seen {
    bool present = false;
    bool released = false;
    std::optional<std::string> pending;
};

class DraftHooks : public ::testing::Test, public testing::AppFixture {
protected:
    std::shared_ptr<store::ModeStore> mode_store = std::make_shared<store::ModeStore>();
    bool store_fails = false;
    std::shared_ptr<capture::CaptureHooks> hooks;

    DraftHooks() {
        mode_store->root = root.path() / "modes";
        std::filesystem::create_directories(mode_store->root);
        store::fill_standins(mode_store->neighbours);
        // No text model: only the table is looked at, and the process-wide client (with the
        // program's runtime on the user's data root behind it) stays shut.
        auto no_models = std::make_shared<cleanup::modes::processing::ModelSource>();
        no_models->get = []() -> rt::Task<api::Result<cleanup::modes::processing::ModelAccess>> {
            co_return base::fail(api::ApiError::make(api::ErrorCode::provider_unavailable, "No text model here.", true));
        };
        mode_store->models = no_models;
        ModeServices services;
        services.store = [this]() -> rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> {
            if (store_fails)
                co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed, "Mode store is closed.", true));
            co_return mode_store;
        };
        install_mode_services(app, std::move(services));
        install_draft_hooks(app);
        hooks = capture::shared_hooks(app);
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }

    Seen seen(Uuid id) {
        return run([](store::ModeStore& s, Uuid id) -> rt::Task<Seen> {
            auto guard = co_await s.drafts->mutex.lock();
            Seen out;
            auto found = s.drafts->entries.find(id);
            if (found == s.drafts->entries.end()) co_return out;
            out.present = true;
            out.released = found->second.released;
            if (found->second.pending) out.pending = found->second.pending->raw_text;
            co_return out;
        }(*mode_store, id));
    }
};

TEST_F(DraftHooks, a_stop_for_transcription_releases_the_draft_and_a_dropped_capture_discards_it) {
    ASSERT_TRUE(hooks->release_draft && hooks->drop_draft && hooks->offer_live_text);
    const Uuid kept = Uuid::random_v4();
    const Uuid dropped = Uuid::random_v4();
    run(drafts::register_draft(*mode_store, kept, drafting_super()));
    run(drafts::register_draft(*mode_store, dropped, drafting_super()));

    run(hooks->release_draft(app, kept));
    run(hooks->drop_draft(app, dropped));
    EXPECT_TRUE(seen(kept).released);
    EXPECT_FALSE(seen(dropped).present);

    // A store that cannot be had leaves the table as it is.
    store_fails = true;
    run(hooks->drop_draft(app, kept));
    EXPECT_TRUE(seen(kept).present);
}

TEST_F(DraftHooks, a_live_preview_text_becomes_the_pending_request_of_a_bound_recording) {
    const Uuid bound = Uuid::random_v4();
    ASSERT_TRUE(run(cleanup::modes::captured::attach_mode(*mode_store, bound, drafting_super(), {}, false)).has_value());
    ASSERT_TRUE(seen(bound).present);

    run(hooks->offer_live_text(app, bound, "see you tomorrow", {}));
    EXPECT_EQ(seen(bound).pending, "see you tomorrow");
    // Too short to be worth a draft: the earlier text stays.
    run(hooks->offer_live_text(app, bound, "  see you  ", {}));
    EXPECT_EQ(seen(bound).pending, "see you tomorrow");
}

}  // namespace
}  // namespace shell::modes
