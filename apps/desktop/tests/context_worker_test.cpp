// The context worker on the platform fakes: what a capture answers for each mode and each state of
// the target, the clipboard and the accessibility bus; the selection it keeps and what verifies
// it; and the queue's refusals and the requesters' bounded waits.
#include "shell/context/worker.h"

#include "app_support.h"
#include "shell/capture/hooks.h"
#include "shell/context/context.h"
#include "shell/delivery/delivery.h"
#include "shell/delivery/targets.h"
#include "fake_accessibility.h"
#include "fake_clipboard.h"
#include "fake_target_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cleanup::modes::ContextSnapshot;
using cleanup::modes::ModeKind;
using cleanup::modes::ModeProfile;
using platform::testing::FakeAccessibility;
using platform::testing::FakeClipboard;
using platform::testing::FakeField;
using shell::context::CaptureAnswer;
using shell::context::CaptureRequest;
using shell::context::CaptureTarget;
using shell::context::CleanupRequest;
using shell::context::VerifySelectionRequest;
using shell::context::Worker;

constexpr std::uint32_t own_pid = 4000;
constexpr std::uint32_t editor_pid = 4100;
constexpr platform::target::WindowId editor_window = 0x1200001;
constexpr platform::target::WindowId other_window = 0x1400001;
constexpr platform::target::WindowId own_window = 0x1600001;
const std::string recording = "5a3c2f1e-8d7b-4c6a-9e5f-0b1c2d3e4f50";
const std::string other_recording = "0f1e2d3c-4b5a-4968-8776-655443322110";

ModeProfile profile(ModeKind kind, bool application, bool selected_text, bool clipboard) {
    ModeProfile mode;
    mode.id = "mode";
    mode.kind = kind;
    mode.context = {application, selected_text, clipboard};
    return mode;
}

// An accessibility bus that lets the test act between the worker's steps.
class SteppedAccessibility final : public platform::accessibility::Accessibility {
public:
    explicit SteppedAccessibility(std::shared_ptr<FakeAccessibility> inner) : inner_(std::move(inner)) {}
    std::function<void()> on_read;
    base::Expected<platform::accessibility::Focus, std::string> focused_element(pid_t pid) override {
        return inner_->focused_element(pid);
    }
    base::Expected<platform::accessibility::SelectionRead, platform::accessibility::SelectionError> read_selection(
        pid_t pid) override {
        auto read = inner_->read_selection(pid);
        if (on_read) on_read();
        return read;
    }
    std::optional<platform::accessibility::Baseline> observe(pid_t pid, const std::string& text) override {
        return inner_->observe(pid, text);
    }
    bool arrived(pid_t pid, const platform::accessibility::Baseline& baseline) override {
        return inner_->arrived(pid, baseline);
    }

private:
    std::shared_ptr<FakeAccessibility> inner_;
};

struct World {
    std::shared_ptr<platform::target::FakeTargetWindows> windows = std::make_shared<platform::target::FakeTargetWindows>();
    std::shared_ptr<FakeAccessibility> bus = std::make_shared<FakeAccessibility>();
    std::shared_ptr<SteppedAccessibility> stepped = std::make_shared<SteppedAccessibility>(bus);
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    bool with_bus = true;

    World() {
        windows->add_window(editor_window, editor_pid, 77);
        windows->windows[editor_window].title = "notes.txt - Editor";
        windows->add_window(other_window, 4200, 78);
        windows->add_window(own_window, own_pid, 79);
        windows->active = editor_window;
        clipboard->foreign_text("copied earlier");
        bus->focus(editor_pid, FakeField{{":1.5", "/org/a11y/atspi/accessible/12"}, false, true,
                                         "the quick brown fox and the quick brown fox", {{4, 9}}, 0});
    }
    shell::context::Facilities facilities() {
        shell::context::Facilities out;
        out.windows = windows;
        if (with_bus) out.accessibility = stepped;
        out.clipboard = clipboard;
        out.own_pid = own_pid;
        return out;
    }
};

CaptureAnswer capture_with(Worker& worker, const ModeProfile& mode, std::optional<CaptureTarget> target,
                           const std::string& id = recording) {
    auto [reply, answer] = shell::context::reply_channel<CaptureAnswer>();
    worker.serve(CaptureRequest{std::move(reply), id, target, mode});
    auto got = answer.wait_for(0s);
    if (!got) return base::fail(std::string("<no answer>"));
    return *got;
}

bool verify_with(Worker& worker, const std::string& id) {
    auto [reply, answer] = shell::context::reply_channel<bool>();
    worker.serve(VerifySelectionRequest{std::move(reply), id});
    return answer.wait_for(0s).value_or(false);
}

void cleanup_with(Worker& worker, std::optional<std::string> id) {
    auto [reply, answer] = shell::context::reply_channel<shell::context::Acknowledged>();
    worker.serve(CleanupRequest{std::move(reply), std::move(id)});
    EXPECT_TRUE(answer.wait_for(0s).has_value());
}

const CaptureTarget editor{editor_window, editor_pid};

TEST(ContextCapture, answers_each_mode_and_state_with_its_texts_or_its_sentence) {
    struct Case {
        std::string name;
        ModeProfile mode;
        std::optional<CaptureTarget> target;
        std::function<void(World&)> arrange;
        CaptureAnswer expected;
        bool holds_selection = false;
    };
    const auto snapshot = [](std::string application, std::string selected, std::string clipboard) {
        return CaptureAnswer(ContextSnapshot{std::move(application), std::move(selected), std::move(clipboard)});
    };
    const auto sentence = [](std::string_view text) { return CaptureAnswer(base::fail(std::string(text))); };
    const auto none = [](World&) {};
    const auto super_all = profile(ModeKind::super, true, true, true);
    const auto command = profile(ModeKind::command, false, true, false);
    const auto clipboard_only = profile(ModeKind::super, false, false, true);
    const std::string long_title = std::string(1'022, 't') + "\xF0\x9F\x98\x80";  // the pair would be units 1,023-1,024

    const std::vector<Case> cases = {
        {"all three", super_all, editor, none, snapshot("notes.txt - Editor", "quick", "copied earlier"), true},
        {"clipboard only needs no target", clipboard_only, std::nullopt, none, snapshot("", "", "copied earlier")},
        {"clipboard only with another window in front", clipboard_only, editor,
         [](World& w) { w.windows->active = other_window; }, snapshot("", "", "copied earlier")},
        {"clipboard busy comes before the target", super_all, std::nullopt,
         [](World& w) { w.clipboard->set_text_unanswered(true); },
         sentence("Clipboard is busy. Disable clipboard context or try again.")},
        {"clipboard too large", super_all, editor, [](World& w) { w.clipboard->foreign_text(std::string(65'537, 'c')); },
         sentence("Clipboard context is too large.")},
        {"clipboard at the limit", clipboard_only, std::nullopt,
         [](World& w) { w.clipboard->foreign_text(std::string(65'536, 'c')); },
         snapshot("", "", std::string(65'536, 'c'))},
        {"a password manager's copy", clipboard_only, std::nullopt,
         [](World& w) {
             std::vector<platform::clipboard::Entry> entries;
             entries.push_back({"UTF8_STRING", "UTF8_STRING", 8, platform::clipboard::SecretBytes(std::string_view("pw"))});
             entries.push_back({"x-kde-passwordManagerHint", "x-kde-passwordManagerHint", 8,
                                platform::clipboard::SecretBytes(std::string_view("secret"))});
             w.clipboard->foreign_copy(std::move(entries));
         },
         snapshot("", "", "")},
        {"no target", profile(ModeKind::super, true, false, false), std::nullopt, none,
         sentence("Start this context-enabled mode with its global shortcut in the target application.")},
        {"command without flags still needs a target", profile(ModeKind::command, false, false, false), std::nullopt,
         none, sentence("Start this context-enabled mode with its global shortcut in the target application.")},
        {"another window in front", super_all, editor, [](World& w) { w.windows->active = other_window; },
         sentence("Application focus changed before recording. Start again in the target application.")},
        {"our own window", super_all, CaptureTarget{own_window, own_pid}, [](World& w) { w.windows->active = own_window; },
         sentence("Application focus changed before recording. Start again in the target application.")},
        {"the window now belongs to another process", super_all, CaptureTarget{editor_window, 4999}, none,
         sentence("Application focus changed before recording. Start again in the target application.")},
        {"the window is gone", super_all, editor, [](World& w) { w.windows->close_process(editor_pid); },
         sentence("Application focus changed before recording. Start again in the target application.")},
        {"the title is cut to 1,023 units, never inside a pair", profile(ModeKind::super, true, false, false), editor,
         [&](World& w) { w.windows->windows[editor_window].title = long_title; },
         snapshot(std::string(1'022, 't'), "", "")},
        {"an ill-formed title byte", profile(ModeKind::super, true, false, false), editor,
         [](World& w) { w.windows->windows[editor_window].title = "caf\xE9"; }, snapshot("caf\xEF\xBF\xBD", "", "")},
        {"a password field gives no selection", profile(ModeKind::super, false, true, false), editor,
         [](World& w) { w.bus->focus(editor_pid, FakeField{{":1.5", "/p"}, true, true, "hunter2", {{0, 7}}, 0}); },
         snapshot("", "", "")},
        {"two ranges give no selection", profile(ModeKind::super, false, true, false), editor,
         [](World& w) { w.bus->focus(editor_pid, FakeField{{":1.5", "/p"}, false, true, "ab cd", {{0, 2}, {3, 5}}, 0}); },
         snapshot("", "", "")},
        {"no text interface", profile(ModeKind::super, false, true, false), editor,
         [](World& w) { w.bus->focus(editor_pid, FakeField{{":1.5", "/p"}, false, false, "", {}, 0}); },
         snapshot("", "", "")},
        {"a bus that does not answer", profile(ModeKind::super, false, true, false), editor,
         [](World& w) { w.bus->set_answering(false); }, snapshot("", "", "")},
        {"no accessibility bus: title and clipboard still come", super_all, editor, [](World& w) { w.with_bus = false; },
         snapshot("notes.txt - Editor", "", "copied earlier")},
        {"a selection of 65,536 bytes", profile(ModeKind::super, false, true, false), editor,
         [](World& w) {
             w.bus->focus(editor_pid, FakeField{{":1.5", "/p"}, false, true, std::string(65'536, 's'), {{0, 65'536}}, 0});
         },
         snapshot("", std::string(65'536, 's'), ""), true},
        {"a selection of 65,537 bytes", profile(ModeKind::super, false, true, false), editor,
         [](World& w) {
             w.bus->focus(editor_pid, FakeField{{":1.5", "/p"}, false, true, std::string(65'537, 's'), {{0, 65'537}}, 0});
         },
         sentence("Select a smaller passage (maximum 64 KiB).")},
        {"focus moves away while capturing", super_all, editor,
         [](World& w) { w.stepped->on_read = [&w] { w.windows->active = other_window; }; },
         sentence("Application focus changed during context capture.")},
        {"command with a selection", command, editor, none, snapshot("", "quick", ""), true},
        {"command in a password field", command, editor,
         [](World& w) { w.bus->focus(editor_pid, FakeField{{":1.5", "/p"}, true, true, "hunter2", {{0, 7}}, 0}); },
         sentence("Command mode needs accessible selected text in the target app. Select text and start with the global "
                  "shortcut.")},
        {"command with blanks only", command, editor,
         [](World& w) { w.bus->focus(editor_pid, FakeField{{":1.5", "/p"}, false, true, "a \n\t b", {{1, 5}}, 0}); },
         sentence("Command mode needs accessible selected text in the target app. Select text and start with the global "
                  "shortcut.")},
        {"command without a bus", command, editor, [](World& w) { w.with_bus = false; },
         sentence("Command mode needs accessible selected text in the target app. Select text and start with the global "
                  "shortcut.")},
    };
    for (const auto& c : cases) {
        World world;
        c.arrange(world);
        Worker worker(world.facilities());
        const auto answer = capture_with(worker, c.mode, c.target);
        EXPECT_EQ(answer, c.expected) << c.name << ": "
                                      << (answer ? answer->application + "|" + answer->selected_text.substr(0, 40) + "|" +
                                                       answer->clipboard.substr(0, 40)
                                                 : answer.error());
        EXPECT_EQ(worker.held().has_value(), c.holds_selection) << c.name;
    }
}

TEST(ContextCapture, a_mode_without_clipboard_never_reads_it) {
    World world;
    Worker worker(world.facilities());
    ASSERT_TRUE(capture_with(worker, profile(ModeKind::super, true, true, false), editor));
    EXPECT_EQ(world.clipboard->text_reads(), 0);
}

TEST(ContextSelection, verifies_only_the_same_element_range_and_text_while_the_target_is_in_front) {
    struct Case {
        std::string name;
        std::function<void(World&)> change;
        bool same;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](World&) {}, true},
        {"the same words selected again further on",
         [](World& w) {
             w.bus->focus(editor_pid, FakeField{{":1.5", "/org/a11y/atspi/accessible/12"}, false, true,
                                                "the quick brown fox and the quick brown fox", {{28, 33}}, 0});
         },
         false},
        {"another element with the same text and range",
         [](World& w) {
             w.bus->focus(editor_pid, FakeField{{":1.5", "/org/a11y/atspi/accessible/13"}, false, true,
                                                "the quick brown fox and the quick brown fox", {{4, 9}}, 0});
         },
         false},
        {"the text under the range changed",
         [](World& w) {
             w.bus->focus(editor_pid, FakeField{{":1.5", "/org/a11y/atspi/accessible/12"}, false, true,
                                                "the QUICK brown fox", {{4, 9}}, 0});
         },
         false},
        {"another window in front", [](World& w) { w.windows->active = other_window; }, false},
        {"the target closed", [](World& w) { w.windows->close_process(editor_pid); }, false},
        {"the selection was cleared",
         [](World& w) {
             w.bus->focus(editor_pid, FakeField{{":1.5", "/org/a11y/atspi/accessible/12"}, false, true, "x", {}, 0});
         },
         false},
        {"the bus stopped answering", [](World& w) { w.bus->set_answering(false); }, false},
    };
    for (const auto& c : cases) {
        World world;
        Worker worker(world.facilities());
        ASSERT_TRUE(capture_with(worker, profile(ModeKind::command, false, true, false), editor)) << c.name;
        c.change(world);
        EXPECT_EQ(verify_with(worker, recording), c.same) << c.name;
        // Verifying never changes what is held.
        EXPECT_TRUE(worker.held().has_value()) << c.name;
    }
}

TEST(ContextSelection, the_held_record_follows_captures_and_cleanups) {
    World world;
    Worker worker(world.facilities());
    const auto command = profile(ModeKind::command, false, true, false);
    ASSERT_TRUE(capture_with(worker, command, editor));
    EXPECT_FALSE(verify_with(worker, other_recording));

    cleanup_with(worker, other_recording);
    EXPECT_TRUE(verify_with(worker, recording)) << "a cleanup for another recording leaves the record";
    cleanup_with(worker, std::nullopt);
    EXPECT_FALSE(verify_with(worker, recording)) << "a cleanup without id drops it";

    ASSERT_TRUE(capture_with(worker, command, editor));
    cleanup_with(worker, recording);
    EXPECT_FALSE(worker.held().has_value());

    // A later capture for any recording replaces the record, even one that fails.
    ASSERT_TRUE(capture_with(worker, command, editor));
    ASSERT_TRUE(capture_with(worker, command, editor, other_recording));
    EXPECT_FALSE(verify_with(worker, recording));
    EXPECT_TRUE(verify_with(worker, other_recording));
    world.windows->active = other_window;
    EXPECT_FALSE(capture_with(worker, command, editor));
    EXPECT_FALSE(worker.held().has_value());
}

TEST(ContextSelection, a_capture_whose_requester_gave_up_keeps_nothing) {
    World world;
    Worker worker(world.facilities());
    auto [reply, answer] = shell::context::reply_channel<CaptureAnswer>();
    EXPECT_FALSE(answer.wait_for(1ms).has_value());  // the requester's wait ends before the worker answers
    worker.serve(CaptureRequest{std::move(reply), recording, editor, profile(ModeKind::command, false, true, false)});
    EXPECT_FALSE(worker.held().has_value());
}

TEST(ContextRequests, a_mode_that_needs_no_context_never_reaches_the_worker) {
    // No worker at all: a request would be refused as busy.
    const shell::context::Sender nobody;
    struct Case {
        std::string name;
        ModeProfile mode;
        bool needs;
    };
    const std::vector<Case> cases = {
        {"regular, even with flags", profile(ModeKind::regular, true, true, true), false},
        {"super without flags", profile(ModeKind::super, false, false, false), false},
        {"super with the clipboard", profile(ModeKind::super, false, false, true), true},
        {"command without flags", profile(ModeKind::command, false, false, false), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::context::needs_context(c.mode), c.needs) << c.name;
        const auto answer = shell::context::capture(nobody, recording, editor, c.mode);
        if (c.needs) EXPECT_EQ(answer, CaptureAnswer(base::fail(std::string("Context capture is busy.")))) << c.name;
        else EXPECT_EQ(answer, CaptureAnswer(ContextSnapshot{})) << c.name;
    }
}

TEST(ContextRequests, a_ninth_request_is_refused_at_once) {
    auto [sender, receiver] = shell::context::request_queue();
    for (int i = 0; i < 8; ++i) shell::context::cleanup_nowait(sender, recording);
    const auto mode = profile(ModeKind::super, true, false, false);
    EXPECT_EQ(shell::context::capture(sender, recording, editor, mode),
              CaptureAnswer(base::fail(std::string("Context capture is busy."))));
    EXPECT_FALSE(shell::context::verify_selection(sender, recording));
    EXPECT_EQ(shell::context::cleanup(sender, std::nullopt).error(), "Context cleanup is busy. Try again.");
    shell::context::cleanup_nowait(sender, recording);  // refused in silence
    // Taking one makes room for one.
    ASSERT_TRUE(receiver.receive().has_value());
    shell::context::cleanup_nowait(sender, recording);
    EXPECT_EQ(shell::context::cleanup(sender, std::nullopt, {1s, 1s, 1ms}).error(), "Context cleanup is busy. Try again.");
}

TEST(ContextRequests, waits_end_with_their_own_sentences_when_no_answer_comes) {
    auto [sender, receiver] = shell::context::request_queue();
    const shell::context::Waits quick{20ms, 20ms, 20ms};
    EXPECT_EQ(shell::context::capture(sender, recording, editor, profile(ModeKind::command, false, true, false), quick),
              CaptureAnswer(base::fail(std::string("Application context timed out. Try again or use Regular mode."))));
    EXPECT_FALSE(shell::context::verify_selection(sender, recording, quick));
    EXPECT_EQ(shell::context::cleanup(sender, recording, quick).error(), "Context cleanup timed out. Try again.");

    // The late worker finds the capture's requester gone and keeps nothing.
    World world;
    Worker worker(world.facilities());
    auto late = receiver.receive();
    ASSERT_TRUE(late && std::holds_alternative<CaptureRequest>(*late));
    worker.serve(std::move(*late));
    EXPECT_FALSE(worker.held().has_value());
}

TEST(ContextRequests, a_worker_that_ended_refuses_and_a_dropped_request_ends_the_wait_at_once) {
    auto [sender, receiver] = shell::context::request_queue();
    // A request taken and dropped unanswered: the requester hears it at once, not after 5 s.
    std::thread dropper([&receiver] { (void)receiver.receive(); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shell::context::cleanup(sender, recording, {60s, 60s, 60s}).error(), "Context cleanup timed out. Try again.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    dropper.join();
    {
        auto gone = std::move(receiver);
    }
    EXPECT_EQ(shell::context::capture(sender, recording, editor, profile(ModeKind::command, false, true, false)),
              CaptureAnswer(base::fail(std::string("Context capture is busy."))));
    EXPECT_FALSE(shell::context::verify_selection(sender, recording));
}

TEST(ContextRequests, the_worker_thread_serves_in_order_and_ends_with_its_last_sender) {
    World world;
    auto [sender, receiver] = shell::context::request_queue();
    std::thread thread([receiver = std::move(receiver), facilities = world.facilities()]() mutable {
        shell::context::run(std::move(receiver), std::move(facilities));
    });
    const auto command = profile(ModeKind::command, false, true, false);
    EXPECT_EQ(shell::context::capture(sender, recording, editor, command), CaptureAnswer(ContextSnapshot{"", "quick", ""}));
    EXPECT_TRUE(shell::context::verify_selection(sender, recording));
    EXPECT_TRUE(shell::context::cleanup(sender, recording));
    EXPECT_FALSE(shell::context::verify_selection(sender, recording));
    {
        auto last = std::move(sender);
    }
    thread.join();  // returns once every sending end is gone
}

// The layers the worker holds are closed by the time its last sender is gone: a thread left running
// would close them while the program ends.
TEST(ContextRequests, the_spawned_worker_has_let_go_of_its_layers_once_its_last_sender_is_gone) {
    World world;
    auto facilities = world.facilities();
    std::weak_ptr<platform::clipboard::Clipboard> clipboard = facilities.clipboard;
    std::weak_ptr<platform::target::TargetWindows> windows = facilities.windows;
    auto sender = shell::context::spawn(std::move(facilities));
    world = World{};
    EXPECT_EQ(shell::context::capture(sender, recording, std::nullopt, profile(ModeKind::super, false, false, true)),
              CaptureAnswer(ContextSnapshot{"", "", "copied earlier"}));
    {
        auto last = std::move(sender);
    }
    EXPECT_TRUE(clipboard.expired());
    EXPECT_TRUE(windows.expired());
}

}  // namespace

// ---- the background capture of a recording and its hooks -----------------------------------

namespace {

struct Bound {
    std::mutex mutex;
    std::vector<std::optional<ContextSnapshot>> calls;
};

TEST(ContextCaptureTask, the_captured_context_is_bound_and_kept_only_when_it_was_stored) {
    struct Case {
        std::string name;
        ModeProfile mode;
        std::function<void(World&)> arrange;
        base::Expected<bool, std::string> stored;
        std::optional<ContextSnapshot> bound;
        bool kept;  // the worker still holds the selection afterwards
    };
    const auto command = profile(ModeKind::command, false, true, false);
    const std::vector<Case> cases = {
        {"captured and stored", command, [](World&) {}, true, ContextSnapshot{"", "quick", ""}, true},
        {"captured, refused by the store", command, [](World&) {}, false, ContextSnapshot{"", "quick", ""}, false},
        {"captured, the store failed", command, [](World&) {}, base::fail(std::string("Mode storage is unavailable.")),
         ContextSnapshot{"", "quick", ""}, false},
        {"a refused capture binds no context", command, [](World& w) { w.windows->active = other_window; }, true,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        shell::testing::AppFixture fixture;
        World world;
        c.arrange(world);
        auto bound = std::make_shared<Bound>();
        shell::context::ContextServices services;
        services.bind_context = [bound, stored = c.stored](shell::App&, base::Uuid,
                                                           std::optional<ContextSnapshot> context)
            -> rt::Task<base::Expected<bool, std::string>> {
            std::lock_guard lock(bound->mutex);
            bound->calls.push_back(std::move(context));
            co_return stored;
        };
        auto [sender, receiver] = shell::context::request_queue();
        std::thread thread([receiver = std::move(receiver), facilities = world.facilities()]() mutable {
            shell::context::run(std::move(receiver), std::move(facilities));
        });
        shell::context::install_context(fixture.app, sender, services);
        const auto id = *base::uuid_from_text(recording);
        rt::block_on(fixture.runtime, shell::context::capture_context_task(fixture.app, c.mode, editor, id));
        {
            std::lock_guard lock(bound->mutex);
            ASSERT_EQ(bound->calls.size(), 1u) << c.name;
            EXPECT_EQ(bound->calls.front(), c.bound) << c.name;
        }
        // The worker serves in order: by this answer any forgetting has happened.
        EXPECT_EQ(shell::context::verify_selection(sender, recording), c.kept) << c.name;
        sender = {};
        fixture.app.state.try_get<shell::context::ContextState>()->sender = {};
        thread.join();
    }
}

TEST(ContextCaptureTask, the_hooks_reach_the_worker) {
    shell::testing::AppFixture fixture;
    World world;
    auto [sender, receiver] = shell::context::request_queue();
    std::thread thread([receiver = std::move(receiver), facilities = world.facilities()]() mutable {
        shell::context::run(std::move(receiver), std::move(facilities));
    });
    shell::delivery::install_delivery(fixture.app, std::make_shared<shell::delivery::DeliveryServices>());
    shell::context::install_context(fixture.app, sender, {});
    const auto hooks = fixture.app.state.try_get<shell::capture::CaptureHooks>();
    const auto delivery = shell::delivery::delivery_services(fixture.app);
    ASSERT_TRUE(hooks && hooks->discard_context && hooks->cleanup_context);
    ASSERT_TRUE(delivery && delivery->check_selection && delivery->forget_capture);

    const auto command = profile(ModeKind::command, false, true, false);
    ASSERT_TRUE(shell::context::capture(sender, recording, editor, command));
    EXPECT_TRUE(delivery->check_selection(fixture.app, recording));
    delivery->forget_capture(fixture.app, recording);
    EXPECT_FALSE(delivery->check_selection(fixture.app, recording));

    ASSERT_TRUE(shell::context::capture(sender, recording, editor, command));
    hooks->discard_context(fixture.app, other_recording);
    EXPECT_TRUE(delivery->check_selection(fixture.app, recording));
    EXPECT_TRUE(rt::block_on(fixture.runtime, hooks->cleanup_context(fixture.app, recording)));
    EXPECT_FALSE(delivery->check_selection(fixture.app, recording));

    sender = {};
    fixture.app.state.try_get<shell::context::ContextState>()->sender = {};
    hooks->discard_context = nullptr;
    hooks->cleanup_context = nullptr;
    delivery->check_selection = nullptr;
    delivery->forget_capture = nullptr;
    thread.join();
}

}  // namespace

namespace {

TEST(ContextCaptureTask, the_target_is_the_window_the_shortcut_remembered_for_the_session) {
    shell::testing::AppFixture fixture;
    shell::delivery::install_delivery_hooks(fixture.app, std::make_shared<platform::target::FakeTargetWindows>());
    const auto id = *base::uuid_from_text(recording);
    EXPECT_EQ(shell::context::capture_target(fixture.app, id), std::nullopt);
    shell::delivery::set_pending_target(fixture.app, recording, platform::target::Target{editor_window, 77, editor_pid});
    EXPECT_EQ(shell::context::capture_target(fixture.app, id), (CaptureTarget{editor_window, editor_pid}));
    // Another session's window is not this recording's.
    EXPECT_EQ(shell::context::capture_target(fixture.app, *base::uuid_from_text(other_recording)), std::nullopt);
}

}  // namespace
