// The mode a capture start fixes for its recording: the pending choice when it was left for this
// attempt, else the active mode, stored as the recording's snapshot before the recorder runs.
#include "shell/modes/capture_mode.h"

#include "app_support.h"
#include "cleanup/modes/captured.h"
#include "cleanup/modes/store.h"
#include "latency/trace.h"
#include "shell/capture/hooks.h"
#include "shell/modes/modes.h"
#include "shell/state.h"

#include <gtest/gtest.h>

namespace shell::modes {
namespace {

namespace store = cleanup::modes::store;
using cleanup::modes::CapturedMode;

class CaptureMode : public ::testing::Test, public testing::AppFixture {
protected:
    std::shared_ptr<Shell> shell = register_shell();
    std::shared_ptr<store::ModeStore> mode_store = std::make_shared<store::ModeStore>();
    std::shared_ptr<capture::CaptureHooks> hooks;

    CaptureMode() {
        mode_store->root = root / "modes";
        std::filesystem::create_directories(mode_store->root / "captures");
        store::fill_standins(mode_store->neighbours);
        ModeServices services;
        services.store = [this]() -> rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> { co_return mode_store; };
        install_mode_services(app, std::move(services));
        install_mode_capture(app);
        hooks = app.state.try_get<capture::CaptureHooks>();
    }

    capture::HookResult attach(const base::Uuid& id) { return rt::block_on(runtime, hooks->attach_mode(app, id)); }
    std::optional<CapturedMode> snapshot(const base::Uuid& id) {
        auto read = rt::block_on(runtime, cleanup::modes::captured::read_snapshot(*mode_store, id));
        EXPECT_TRUE(read.has_value());
        return read ? *read : std::nullopt;
    }
};

TEST_F(CaptureMode, the_pending_choice_counts_only_for_its_own_attempt_and_is_always_taken) {
    struct Case {
        const char* name;
        bool pending_for_this_attempt;
        bool pending_for_another;
        const char* chosen;
        const char* expected_mode;
        bool context_pending;
    };
    const Case cases[] = {
        {"no choice: the active mode", false, false, nullptr, "regular", false},
        {"a choice for this attempt", true, false, "command", "command", true},
        {"a choice left for another attempt is dropped", false, true, "command", "regular", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = base::Uuid::random_v4();
        if (c.pending_for_this_attempt) shell->pending_mode.set(std::pair(id.to_string(), std::string(c.chosen)));
        if (c.pending_for_another)
            shell->pending_mode.set(std::pair(base::Uuid::random_v4().to_string(), std::string(c.chosen)));
        const auto attached = attach(id);
        ASSERT_TRUE(attached.has_value()) << attached.error();
        EXPECT_FALSE(shell->pending_mode.get().has_value());
        const auto stored = snapshot(id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->profile.id, c.expected_mode);
        EXPECT_EQ(stored->context_pending, c.context_pending);
    }
}

TEST_F(CaptureMode, a_choice_naming_a_mode_that_is_gone_fails_the_start_and_is_consumed) {
    const auto id = base::Uuid::random_v4();
    shell->pending_mode.set(std::pair(id.to_string(), std::string("removed-mode")));
    const auto attached = attach(id);
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error(), "Default mode unavailable.");
    EXPECT_FALSE(shell->pending_mode.get().has_value());
    EXPECT_FALSE(snapshot(id).has_value());
    // The next start finds the slot empty and uses the active mode.
    ASSERT_TRUE(attach(id).has_value());
    EXPECT_EQ(snapshot(id)->profile.id, "regular");
}

TEST_F(CaptureMode, a_start_is_marked_requested_only_once_its_mode_is_chosen) {
    struct Case {
        const char* name;
        const char* chosen;
        bool accepted;
    };
    const Case cases[] = {
        {"the active mode", nullptr, true},
        {"a chosen mode that exists", "command", true},
        {"a chosen mode that is gone", "removed-mode", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = base::Uuid::random_v4();
        if (c.chosen) shell->pending_mode.set(std::pair(id.to_string(), std::string(c.chosen)));
        EXPECT_EQ(attach(id).has_value(), c.accepted);
        std::vector<std::string> marks;
        latency::trace_table().read(id, [&](const latency::LatencyTrace& trace) {
            for (const auto& event : trace.events) marks.emplace_back(event.stage);
        });
        EXPECT_EQ(marks, c.accepted ? std::vector<std::string>{"capture_requested"} : std::vector<std::string>{});
    }
}

TEST_F(CaptureMode, a_refused_start_removes_the_snapshot_and_a_dropped_dictation_settles_without_context) {
    const auto refused = base::Uuid::random_v4();
    ASSERT_TRUE(attach(refused).has_value());
    rt::block_on(runtime, hooks->remove_captured(app, refused));
    EXPECT_FALSE(snapshot(refused).has_value());
    EXPECT_FALSE(std::filesystem::exists(cleanup::modes::captured::snapshot_path(*mode_store, refused)));

    const auto dropped = base::Uuid::random_v4();
    shell->pending_mode.set(std::pair(dropped.to_string(), std::string("command")));
    ASSERT_TRUE(attach(dropped).has_value());
    ASSERT_TRUE(snapshot(dropped)->context_pending);
    rt::block_on(runtime, hooks->settle_without_context(app, dropped));
    const auto settled = snapshot(dropped);
    ASSERT_TRUE(settled.has_value());
    EXPECT_FALSE(settled->context_pending);
    EXPECT_TRUE(settled->context_erased);

    const auto deleted = rt::block_on(runtime, hooks->discard_captured_context(app, dropped, {}));
    EXPECT_TRUE(deleted.has_value());
    EXPECT_FALSE(snapshot(dropped).has_value());
}

}  // namespace
}  // namespace shell::modes
