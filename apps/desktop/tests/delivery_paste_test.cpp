// The paste into the target window on the in-memory clipboard, window layer and accessibility bus:
// each scenario gives the outcome's sentence, whether it pasted, the stage markers and what the
// clipboard holds afterwards. The window layer's scripted clock runs every wait: no sleeping.
#include "fake_accessibility.h"
#include "fake_clipboard.h"
#include "fake_target_windows.h"
#include "shell/delivery/delivery.h"
#include "shell/delivery/paste.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::clipboard::Entry;
using platform::clipboard::SecretBytes;
using platform::target::FakeTargetWindows;
using platform::target::Target;
using platform::testing::FakeAccessibility;
using platform::testing::FakeClipboard;
using platform::testing::FakeField;
namespace d = shell::delivery;

constexpr std::uint32_t paste_own_pid = 100;
constexpr std::uint32_t paste_target_pid = 4100;
constexpr std::uint32_t paste_monitor_pid = 5000;
const Target paste_target{0x1200001, 777, paste_target_pid};

Entry paste_png() { return {"image/png", "image/png", 8, SecretBytes(std::string("\x89PNG\r\n\x1a\n-image", 15))}; }

struct PasteWorld {
    PasteWorld() {
        d::reset_early_readers();
        windows.add_window(paste_target.window, paste_target_pid, paste_target.process_start, {"gedit", "Gedit"});
        windows.processes[paste_monitor_pid] = {4242, {}};
        windows.active = paste_target.window;
        windows.focus = paste_target.window;
        accessibility.focus(static_cast<pid_t>(paste_target_pid), FakeField{{":1.5", "/entry"}, false, true, "", {}, 0});
        checks.still_deliverable = [this] { return deliverable; };
        checks.newer_dictation_elsewhere = [this] { return newer; };
        checks.another_session_active = [this] { return other_active; };
        checks.release_keys_notice = [this] { ++release_notices; };
        checks.selection_unchanged = [this] { return selection_same; };
        checks.mark = [this](std::string_view stage) { marks.emplace_back(stage); };
    }

    d::PasteEnvironment env() { return {clipboard, windows, &accessibility, paste_own_pid}; }

    base::Expected<d::DeliveryOutcome, std::string> paste(bool preserve = true, bool private_form = false,
                                                          std::optional<Target> target = paste_target) {
        return d::paste_into_target(env(), {target, "hello", preserve, private_form}, checks);
    }

    // The target reads the text a little after the keystroke arrives, as a pasting application does.
    void target_reads_after_paste(std::uint32_t reader = paste_target_pid) {
        poll([this, reader] {
            if (windows.pastes.empty()) return false;
            clipboard.read_by(reader);
            return true;
        });
    }
    // Runs `step` every 5 ms of the scripted clock until it answers true.
    void poll(std::function<bool()> step) {
        auto again = std::make_shared<std::function<void(FakeTargetWindows&)>>();
        *again = [this, step, again](FakeTargetWindows& fake) {
            if (!step()) fake.at(fake.elapsed() + 5ms, *again);
        };
        windows.at(5ms, *again);
    }
    bool marked(std::string_view stage) const { return std::find(marks.begin(), marks.end(), stage) != marks.end(); }

    FakeClipboard clipboard;
    FakeTargetWindows windows;
    FakeAccessibility accessibility;
    d::PasteChecks checks;
    bool deliverable = true;
    bool newer = false;
    bool other_active = false;
    bool selection_same = true;
    int release_notices = 0;
    std::vector<std::string> marks;
};

class PasteTest : public ::testing::Test, protected PasteWorld {};

std::string paste_joined(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

TEST_F(PasteTest, outcomes_that_end_before_the_keystroke_leave_the_dictation_on_the_clipboard) {
    struct Case {
        const char* what;
        std::function<void(PasteWorld&)> arrange;
        std::optional<Target> target;
        std::string_view message;
    };
    const Target own{0x2000001, 5, paste_own_pid};
    const std::vector<Case> cases = {
        {"no target", {}, std::nullopt, d::copy_only_message},
        {"this program's window", {}, own, d::own_window_message},
        {"discarded while keys were held",
         [](PasteWorld& t) {
             t.windows.modifiers = true;
             t.windows.at(100ms, [&t](FakeTargetWindows&) { t.deliverable = false; });
         },
         paste_target, d::discarded_after_copy_message},
        {"the target closed", [](PasteWorld& t) { t.windows.close_process(paste_target_pid); }, paste_target,
         d::target_closed_message},
        {"a reused process id", [](PasteWorld& t) { t.windows.processes[paste_target_pid].start = 778; }, paste_target,
         d::target_closed_message},
        {"the selection moved", [](PasteWorld& t) { t.selection_same = false; }, paste_target,
         d::selection_changed_message},
        {"a password field has the focus",
         [](PasteWorld& t) {
             t.accessibility.focus(static_cast<pid_t>(paste_target_pid),
                                   FakeField{{":1.5", "/password"}, true, true, "", {}, 0});
         },
         paste_target, d::selection_changed_message},
        {"the bus does not answer", [](PasteWorld& t) { t.accessibility.set_answering(false); }, paste_target,
         d::selection_changed_message},
        {"another window in front and a newer dictation",
         [](PasteWorld& t) {
             t.windows.add_window(0x3000001, 6000, 9);
             t.windows.active = 0x3000001;
             t.newer = true;
         },
         paste_target, d::newer_dictation_message},
        {"the window manager ignores the activation",
         [](PasteWorld& t) {
             t.windows.add_window(0x3000001, 6000, 9);
             t.windows.active = 0x3000001;
             t.windows.activation_delay = std::nullopt;
         },
         paste_target, d::focus_refused_message},
        {"the keyboard focus is in another window",
         [](PasteWorld& t) {
             t.windows.add_window(0x3000001, 6000, 9);
             t.windows.focus = 0x3000001;
         },
         paste_target, d::selection_changed_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PasteWorld t;
        t.clipboard.foreign_text("before");
        if (c.arrange) c.arrange(t);
        const auto outcome = t.paste(true, false, c.target);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->message, c.message);
        EXPECT_TRUE(outcome->copied);
        EXPECT_FALSE(outcome->pasted);
        EXPECT_TRUE(t.windows.pastes.empty());
        EXPECT_EQ(t.clipboard.text(), "hello");
        EXPECT_EQ(t.clipboard.restores(), 0);
        EXPECT_TRUE(t.marked("clipboard_written"));
    }
}

TEST_F(PasteTest, refusals_before_the_write_are_errors_and_leave_the_clipboard_alone) {
    struct Case {
        const char* what;
        std::function<void(PasteWorld&)> arrange;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"the owner thread is busy", [](PasteWorld& t) { t.clipboard.set_error(platform::clipboard::Error::busy); },
         d::clipboard_busy_message},
        {"the owner thread is gone",
         [](PasteWorld& t) { t.clipboard.set_error(platform::clipboard::Error::unavailable); },
         d::clipboard_busy_message},
        {"discarded before the write", [](PasteWorld& t) { t.deliverable = false; }, d::discarded_message},
        {"the server refuses the write", [](PasteWorld& t) { t.clipboard.refuse_writes(true); }, d::copy_failed_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PasteWorld t;
        t.clipboard.foreign_text("before");
        c.arrange(t);
        const auto outcome = t.paste();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        t.clipboard.set_error(std::nullopt);
        EXPECT_EQ(t.clipboard.text(), "before");
        EXPECT_FALSE(t.marked("clipboard_written"));
    }
}

TEST_F(PasteTest, the_earlier_clipboard_with_an_image_comes_back_after_the_target_read_the_text) {
    clipboard.foreign_copy({{"UTF8_STRING", "UTF8_STRING", 8, SecretBytes(std::string("before"))}, paste_png()});
    target_reads_after_paste();
    const auto outcome = paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->pasted);
    EXPECT_EQ(outcome->message, d::restored_no_history_message);
    ASSERT_EQ(windows.pastes.size(), 1u);
    EXPECT_EQ(windows.pastes[0].keys, platform::target::PasteKeys::ctrl_v);
    EXPECT_EQ(windows.pastes[0].focus, paste_target.window);
    const auto after = clipboard.state();
    ASSERT_EQ(after.entries.size(), 2u);
    EXPECT_EQ(after.entries[0].data.view(), "before");
    EXPECT_EQ(after.entries[1].data.view(), paste_png().data.view());
    for (const char* stage : {"clipboard_written", "keys_released", "foreground_ready", "clipboard_read_tracking",
                              "paste_sent", "clipboard_read_target", "clipboard_restored"})
        EXPECT_TRUE(marked(stage)) << stage;
}

TEST_F(PasteTest, restore_messages_follow_the_history_and_the_private_form) {
    struct Case {
        const char* what;
        bool empty_before;
        bool private_form;
        bool manager;
        bool manager_reads;
        std::string_view message;
        const char* history_mark;
    };
    const std::vector<Case> cases = {
        {"empty before", true, false, false, false, d::restored_empty_message, nullptr},
        {"private", false, true, true, true, d::restored_private_message, nullptr},
        {"kept by the manager", false, false, true, true, d::restored_in_history_message, "clipboard_history_retained"},
        {"no manager", false, false, false, false, d::restored_no_history_message, nullptr},
        {"a manager that never reads", false, false, true, false, d::restored_unconfirmed_message,
         "clipboard_history_retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PasteWorld t;
        if (!c.empty_before) t.clipboard.foreign_text("before");
        constexpr std::uint32_t manager_pid = 7000;
        if (c.manager) t.clipboard.set_manager(manager_pid);
        t.poll([&t, manager_reads = c.manager_reads] {
            if (t.windows.pastes.empty()) return false;
            t.clipboard.read_by(paste_target_pid);
            if (manager_reads) t.clipboard.read_by(manager_pid);
            return true;
        });
        const auto outcome = t.paste(true, c.private_form);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->message, c.message);
        if (c.history_mark) {
            EXPECT_TRUE(t.marked(c.history_mark));
        }
        if (c.empty_before) {
            EXPECT_TRUE(t.clipboard.state().entries.empty());
        } else {
            EXPECT_EQ(t.clipboard.text(), "before");
        }
        if (c.private_form) {
            ASSERT_FALSE(t.clipboard.writes().empty());
            EXPECT_TRUE(t.clipboard.writes().front().second);
        }
    }
}

TEST_F(PasteTest, held_keys_delay_the_paste_with_one_notice_and_give_up_after_six_seconds) {
    windows.modifiers = true;
    windows.at(200ms, [](FakeTargetWindows& fake) { fake.modifiers = false; });
    auto outcome = paste(false);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, d::paste_sent_message);
    EXPECT_EQ(release_notices, 1);
    ASSERT_EQ(windows.pastes.size(), 1u);
    EXPECT_GE(windows.pastes[0].at, 200ms);

    PasteWorld held;
    held.windows.modifiers = true;
    outcome = held.paste(false);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, d::keys_held_message);
    EXPECT_EQ(held.release_notices, 1);
    EXPECT_GE(held.windows.elapsed(), 6s);
    EXPECT_LT(held.windows.elapsed(), 7s);

    // While another dictation records with the keys down, the earlier one waits for them.
    PasteWorld recording;
    recording.windows.modifiers = true;
    recording.other_active = true;
    recording.windows.at(40s, [](FakeTargetWindows& fake) { fake.modifiers = false; });
    outcome = recording.paste(false);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, d::paste_sent_message);
    EXPECT_EQ(recording.release_notices, 1);
}

TEST_F(PasteTest, a_copy_by_another_program_before_the_paste_is_left_alone) {
    clipboard.foreign_text("before");
    windows.modifiers = true;
    windows.at(100ms, [this](FakeTargetWindows& fake) {
        clipboard.foreign_text("copied meanwhile");
        fake.modifiers = false;
    });
    const auto outcome = paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, d::clipboard_changed_message);
    EXPECT_FALSE(outcome->pasted);
    EXPECT_EQ(clipboard.text(), "copied meanwhile");
    EXPECT_EQ(clipboard.restores(), 0);
}

// What changes after the first checks is caught by the later ones, each with its own sentence:
// while the window comes to the front, while the text is offered afresh for read tracking, and
// just before the keystroke once the read log is armed. Nothing is pasted or restored, and another
// program's copy stays on the clipboard.
TEST_F(PasteTest, a_change_after_the_first_checks_stops_the_paste_with_its_sentence) {
    constexpr platform::target::WindowId elsewhere = 0x3000001;
    const auto press_a_key = [](PasteWorld& t) { t.windows.modifiers = true; };
    const auto another_copy = [](PasteWorld& t) { t.clipboard.foreign_text("copied meanwhile"); };
    const auto another_window = [elsewhere](PasteWorld& t) { t.windows.active = elsewhere; };
    // The target is behind another window: the change comes while it is brought to the front.
    const auto while_raised = [elsewhere](std::function<void(PasteWorld&)> change) {
        return [elsewhere, change](PasteWorld& t) {
            t.windows.active = elsewhere;
            t.windows.activation_delay = 30ms;
            t.windows.at(50ms, [&t, change](FakeTargetWindows&) { change(t); });
        };
    };
    // Once the text was written afresh, during the wait for early readers.
    const auto while_offered = [](std::function<void(PasteWorld&)> change) {
        return [change](PasteWorld& t) {
            t.poll([&t, change] {
                if (t.clipboard.writes().size() < 2) return false;
                change(t);
                return true;
            });
        };
    };
    const auto when_armed = [](std::function<void(PasteWorld&)> change) {
        return [change](PasteWorld& t) { t.clipboard.on_arm([&t, change] { change(t); }); };
    };
    const std::string_view keys_held = "Copied to clipboard. Release shortcut keys and paste manually.";
    const std::string_view changed =
        "Clipboard changed after transcription. Automatic paste was skipped; your transcript is saved in history.";
    const std::string_view changed_before_paste =
        "Input, clipboard or focus changed before paste. Your transcript is saved in history.";
    const std::string_view changed_at_paste = "Input or focus changed before paste. The transcript is saved in history.";
    struct Case {
        const char* what;
        std::function<void(PasteWorld&)> arrange;
        std::string_view message;
        std::string_view clipboard_after;
    };
    const std::vector<Case> cases = {
        {"a key pressed again while the window comes to the front", while_raised(press_a_key), keys_held, "hello"},
        {"another program copies while the window comes to the front", while_raised(another_copy), changed,
         "copied meanwhile"},
        {"a key pressed again while the text is offered", while_offered(press_a_key), changed_before_paste, "hello"},
        {"another program copies while the text is offered", while_offered(another_copy), changed_before_paste,
         "copied meanwhile"},
        {"a key pressed again just before the keystroke", when_armed(press_a_key), changed_at_paste, "hello"},
        {"another program copies just before the keystroke", when_armed(another_copy), changed_at_paste,
         "copied meanwhile"},
        {"another window comes to the front just before the keystroke", when_armed(another_window), changed_at_paste,
         "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PasteWorld t;
        t.windows.add_window(elsewhere, 6000, 9);
        t.clipboard.foreign_text("before");
        c.arrange(t);
        const auto outcome = t.paste();
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->message, c.message);
        EXPECT_TRUE(outcome->copied);
        EXPECT_FALSE(outcome->pasted);
        EXPECT_TRUE(t.windows.pastes.empty());
        EXPECT_EQ(t.clipboard.text(), c.clipboard_after);
        EXPECT_EQ(t.clipboard.restores(), 0);
        EXPECT_TRUE(t.marked("foreground_ready"));
    }
}

// The focused element's role chooses the keys; the window's class only when the bus knows none.
TEST_F(PasteTest, a_terminal_role_gets_ctrl_shift_v_and_the_class_decides_only_without_a_role) {
    struct Case {
        const char* what;
        platform::target::WindowClass cls;
        std::optional<bool> terminal_role;  // none: the process has no accessible
        platform::target::PasteKeys keys;
    };
    using platform::target::PasteKeys;
    const std::vector<Case> cases = {
        {"a terminal widget in a window of any class", {"myapp", "MyApp"}, true, PasteKeys::ctrl_shift_v},
        {"a text field in a window whose class is in the terminal table", {"konsole", "konsole"}, false,
         PasteKeys::ctrl_v},
        {"no accessible, a terminal class", {"xterm", "XTerm"}, std::nullopt, PasteKeys::ctrl_shift_v},
        {"no accessible, another class", {"gedit", "Gedit"}, std::nullopt, PasteKeys::ctrl_v},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PasteWorld t;
        t.windows.windows[paste_target.window].window_class = c.cls;
        if (c.terminal_role) {
            FakeField field{{":1.5", "/focused"}, false, true, "", {}, 0};
            field.terminal = *c.terminal_role;
            t.accessibility.focus(static_cast<pid_t>(paste_target_pid), field);
        } else {
            t.accessibility.remove_application(static_cast<pid_t>(paste_target_pid));
        }
        const auto outcome = t.paste(false);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->message, "Copied; paste sent to the active application.");
        ASSERT_EQ(t.windows.pastes.size(), 1u);
        EXPECT_EQ(t.windows.pastes[0].keys, c.keys);
    }
}

TEST_F(PasteTest, a_newer_copy_after_the_paste_is_kept) {
    clipboard.foreign_text("before");
    poll([this] {
        if (windows.pastes.empty()) return false;
        clipboard.foreign_text("newer");
        return true;
    });
    const auto outcome = paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->pasted);
    EXPECT_EQ(outcome->message, paste_joined(d::paste_sent_message, d::newer_copy_note));
    EXPECT_EQ(clipboard.text(), "newer");
    EXPECT_EQ(clipboard.restores(), 0);
}

TEST_F(PasteTest, an_unconfirmed_read_leaves_the_dictation_and_says_so) {
    clipboard.foreign_text("before");
    // Nobody reads within the 2 s; then a stranger reads after the keystroke.
    auto outcome = paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, paste_joined(d::paste_sent_message, d::unverified_note));
    EXPECT_EQ(clipboard.text(), "hello");

    PasteWorld stranger;
    stranger.clipboard.foreign_text("before");
    stranger.windows.processes[6000] = {4343, {}};
    stranger.target_reads_after_paste(6000);
    outcome = stranger.paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(stranger.marked("clipboard_read_unrelated_or_early"));
    EXPECT_EQ(d::early_readers(), (std::vector<d::EarlyReader>{{6000, 4343}}));
    EXPECT_EQ(outcome->message, paste_joined(d::paste_sent_message, d::unverified_note));
}

TEST_F(PasteTest, a_blocked_keystroke_keeps_the_dictation_without_restoring) {
    clipboard.foreign_text("before");
    windows.paste_blocked = true;
    const auto outcome = paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->pasted);
    EXPECT_EQ(outcome->message, d::paste_blocked_message);
    EXPECT_TRUE(marked("paste_blocked"));
    EXPECT_EQ(clipboard.text(), "hello");
    EXPECT_EQ(clipboard.restores(), 0);
}

TEST_F(PasteTest, a_clipboard_that_cannot_be_kept_adds_the_note_to_every_outcome) {
    clipboard.foreign_copy({{"PIXMAP", "PIXMAP", 32, SecretBytes(std::string("\x01\x00\x00\x02", 4))}});
    auto outcome = paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->pasted);
    EXPECT_EQ(outcome->message, paste_joined(d::paste_sent_message, d::preservation_note));
    EXPECT_TRUE(marked("clipboard_preservation_unavailable"));
    EXPECT_EQ(clipboard.restores(), 0);

    PasteWorld copy_only;
    copy_only.clipboard.foreign_copy({{"PIXMAP", "PIXMAP", 32, SecretBytes(std::string("\x01\x00\x00\x02", 4))}});
    outcome = copy_only.paste(true, false, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, paste_joined(d::copy_only_message, d::preservation_note));
}

TEST_F(PasteTest, a_reader_ahead_of_the_target_is_refused_from_then_on_and_the_text_offered_again) {
    clipboard.foreign_text("before");
    // A clipboard monitor reads every new owner at once.
    windows.at(1ms, [this](FakeTargetWindows&) { clipboard.read_by(paste_monitor_pid); });
    target_reads_after_paste();
    auto outcome = paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(marked("clipboard_bridge_reoffered"));
    EXPECT_EQ(outcome->message, d::restored_no_history_message);
    EXPECT_EQ(d::early_readers(), (std::vector<d::EarlyReader>{{paste_monitor_pid, 4242}}));

    // The next delivery refuses it from the start; the target still gets the text.
    PasteWorld next;
    next.clipboard.foreign_text("before");
    next.windows.processes[paste_monitor_pid] = {4242, {}};
    next.windows.at(1ms, [&next](FakeTargetWindows&) { next.clipboard.read_by(paste_monitor_pid); });
    next.target_reads_after_paste();
    d::remember_early_reader({paste_monitor_pid, 4242});
    outcome = next.paste();
    ASSERT_TRUE(outcome) << outcome.error();
    // The refusal lasted this delivery only: the restored clipboard is served to everyone.
    EXPECT_TRUE(next.clipboard.refused().empty());
    EXPECT_FALSE(next.marked("clipboard_bridge_reoffered"));
    EXPECT_TRUE(next.marked("clipboard_bridge_refused"));
    EXPECT_EQ(outcome->message, d::restored_no_history_message);
}

TEST_F(PasteTest, without_reader_tracking_the_observer_sees_the_text_arrive) {
    clipboard.foreign_text("before");
    clipboard.set_tracks_readers(false);
    accessibility.focus(static_cast<pid_t>(paste_target_pid), FakeField{{":1.5", "/entry"}, false, true, "ab", {}, 1});
    poll([this] {
        if (windows.pastes.empty()) return false;
        accessibility.focus(static_cast<pid_t>(paste_target_pid),
                            FakeField{{":1.5", "/entry"}, false, true, "ahellob", {}, 6});
        return true;
    });
    const auto outcome = paste();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(marked("clipboard_target_observable"));
    EXPECT_EQ(outcome->message, d::restored_no_history_message);
    EXPECT_EQ(clipboard.text(), "before");
}

TEST(PasteLiveProcesses, only_processes_still_running_with_the_same_start_stay) {
    std::vector<d::EarlyReader> readers = {{10, 1}, {11, 2}, {12, 3}, {13, 0}};
    d::retain_live_processes(readers, [](std::uint32_t pid) -> std::optional<std::uint64_t> {
        if (pid == 10) return 1;   // runs
        if (pid == 11) return 9;   // a new process under the old id
        if (pid == 13) return 0;   // unknown start
        return std::nullopt;       // gone
    });
    EXPECT_EQ(readers, (std::vector<d::EarlyReader>{{10, 1}}));
    std::vector<d::EarlyReader> none;
    d::retain_live_processes(none, [](std::uint32_t) { return std::optional<std::uint64_t>(1); });
    EXPECT_TRUE(none.empty());
}

TEST(PasteForeground, only_the_remembered_process_window_in_front_counts) {
    FakeTargetWindows windows;
    const auto own = static_cast<std::uint32_t>(::getpid());
    windows.add_window(0x10, 4100, 1);
    windows.add_window(0x20, own, 2);
    windows.active = 0x10;
    EXPECT_TRUE(d::window_is_foreground_of(windows, 0x10, 4100));
    EXPECT_FALSE(d::window_is_foreground_of(windows, 0x10, 4200)) << "another process";
    EXPECT_FALSE(d::window_is_foreground_of(windows, 0x30, 4100)) << "no such window";
    windows.active = 0x20;
    EXPECT_FALSE(d::window_is_foreground_of(windows, 0x20, own)) << "this program's own window";
    EXPECT_FALSE(d::window_is_foreground_of(windows, 0x10, 4100)) << "not in front";
}

TEST(PasteEarlyReaders, the_seventeenth_drops_the_oldest) {
    d::reset_early_readers();
    for (std::uint32_t pid = 1; pid <= 17; ++pid) d::remember_early_reader({pid, pid});
    const auto kept = d::early_readers();
    ASSERT_EQ(kept.size(), d::early_readers_limit);
    EXPECT_EQ(kept.front().process_id, 2u);
    EXPECT_EQ(kept.back().process_id, 17u);
    d::reset_early_readers();
}

TEST(PasteClipboardWorker, the_tray_copy_writes_the_plain_form_or_says_why_not) {
    FakeClipboard clipboard;
    EXPECT_TRUE(d::clipboard_worker(clipboard, "copied"));
    EXPECT_EQ(clipboard.writes(), (std::vector<std::pair<std::string, bool>>{{"copied", false}}));
    clipboard.set_error(platform::clipboard::Error::busy);
    EXPECT_EQ(d::clipboard_worker(clipboard, "x").error(), platform::clipboard::busy_message);
    clipboard.set_error(std::nullopt);
    clipboard.refuse_writes(true);
    EXPECT_EQ(d::clipboard_worker(clipboard, "x").error(), d::copy_failed_message);
}

// The sentences a user reads after a delivery, byte for byte as the user is to read them. The
// clipboard-history sentences name the clipboard managers a Linux desktop has.
TEST(DeliverySentences, read_as_written) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {d::own_window_message, "Copied to clipboard. Start with the global shortcut in another app for automatic paste."},
        {d::copy_only_message, "Copied to clipboard. Paste it where you need it."},
        {d::discarded_after_copy_message, "Copied to clipboard. The dictation was discarded, so it was not pasted."},
        {d::target_closed_message,
         "Copied to clipboard. The application you dictated into has closed, so automatic paste was skipped."},
        {d::keys_held_message, "Copied to clipboard. Release shortcut keys and paste manually."},
        {d::clipboard_changed_message,
         "Clipboard changed after transcription. Automatic paste was skipped; your transcript is saved in history."},
        {d::selection_changed_message, "Copied to clipboard. The selected text or focus changed, so replacement was skipped."},
        {d::newer_dictation_message,
         "Copied to clipboard. A newer dictation started in another window, so this one was not pasted into its own."},
        {d::focus_refused_message,
         "Copied to clipboard. The window manager would not return focus to the application you dictated into; paste it "
         "where you need it."},
        {d::not_prepared_message,
         "Clipboard changed or could not be prepared. Automatic paste was skipped; your transcript is saved in history."},
        {d::changed_before_paste_message, "Input, clipboard or focus changed before paste. Your transcript is saved in history."},
        {d::focus_changed_before_paste_message, "Input or focus changed before paste. The transcript is saved in history."},
        {d::paste_sent_message, "Copied; paste sent to the active application."},
        {d::paste_blocked_message, "Copied to clipboard. This application blocked automatic paste; paste manually."},
        {d::restored_empty_message, "Previous clipboard restored after paste; it was previously empty."},
        {d::restored_private_message,
         "Previous clipboard restored after paste. Dictation was marked to exclude clipboard managers and sync; it remains "
         "in Velloran Sorvane history."},
        {d::restored_in_history_message, "Previous clipboard restored after paste. Dictation is also in clipboard managers."},
        {d::restored_no_history_message,
         "Previous clipboard restored after paste. Clipboard managers are unavailable; dictation remains in Velloran "
         "Sorvane history."},
        {d::restored_unconfirmed_message,
         "Previous clipboard restored after paste. Clipboard managers did not confirm saving dictation; it remains in "
         "Velloran Sorvane history."},
        {d::restore_failed_message, "Clipboard restoration failed after paste. The transcript remains in Velloran Sorvane history."},
        {d::preservation_note, " Previous clipboard contents could not be preserved."},
        {d::unverified_note, " Clipboard restoration could not be verified; dictation remains on the clipboard."},
        {d::newer_copy_note, " A newer clipboard copy was kept."},
        {d::clipboard_busy_message, "Clipboard is busy. Copy the saved transcript from history."},
        {d::discarded_message, "The dictation was discarded before its text was inserted."},
        {d::copy_failed_message, "Clipboard copy failed. The transcript is saved in history."},
        {d::release_keys_title, "Release keys"},
        {d::release_keys_detail, "Release the shortcut keys to insert the text."},
        {d::unusable_text_message, "No usable transcript to copy."},
        {d::invalid_session_message, "Invalid completed session."},
        {d::invalid_job_message, "Invalid completed job."},
        {d::mode_pending_message, "Mode processing has not completed. Original text is retained."},
        {d::mode_mismatch_message, "Mode processing did not produce this result. Copy the saved original or retry processing."},
        {d::jobs_unavailable_message, "Saved jobs unavailable. Copy the transcript from history."},
        {d::job_unavailable_message, "The completed job is unavailable. Copy the transcript from history."},
        {d::not_this_dictation_message, "This text does not belong to that dictation. Copy it from history."},
        {d::not_this_run_message,
         "Only a dictation recorded since Velloran Sorvane started is inserted automatically. Copy it from history."},
        {d::already_delivered_message, "Already delivered."},
        {d::owner_unavailable_message, "Clipboard owner unavailable."},
        {d::delivery_unavailable_message, "Text delivery unavailable. Copy the saved transcript from history."},
        {d::preparation_timeout_message, "Mode processing did not finish. The original transcript is saved."},
        {d::transcription_incomplete_message, "Transcription has not completed."},
    };
    for (const auto& [used, written] : sentences) EXPECT_EQ(used, written);
    EXPECT_EQ(d::with_preservation_note(d::copy_only_message, true),
              "Copied to clipboard. Paste it where you need it. Previous clipboard contents could not be preserved.");
    EXPECT_EQ(d::with_preservation_note(d::copy_only_message, false), "Copied to clipboard. Paste it where you need it.");
}

}  // namespace
