// Deliveries end to end on a real X server with a window manager (scripts/test-display inside
// dbus-run-session): the real clipboard owner, window layer and accessibility bus paste into a GTK
// program with an entry and a password entry (platform/tests/paste_target_helper.cpp). xclip and
// xdotool play the user's other programs; a clipboard monitor (clipboard_monitor_helper.cpp) reads
// every new clipboard owner, and a connection of the test plays the clipboard manager. Every wait
// is bounded, and so is every program the tests start.
#include "shell/delivery/paste.h"

#include "app_support.h"
#include "gui_support.h"
#include "shell/delivery/delivery.h"
#include "shell/delivery/targets.h"
#include "shell/hint_context.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "vocabulary/storage.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/target_window.h"
#include "x11_clipboard_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::testing::X11ClipboardClient;
using shell::delivery::DeliveryOutcome;
using shell::delivery::PasteChecks;
using shell::delivery::PasteEnvironment;
using shell::delivery::PasteRequest;

constexpr auto delivery_gui_wait = 10s;
// The longest dictation a delivery takes.
constexpr std::size_t delivery_gui_largest_text = 4u << 20;

using DeliveryChild = shell::gui::LineChild;

struct DeliveryRun {
    int status = -1;
    std::string out;
};

// Runs a program to its end with stdout collected (or thrown away, for a forking xclip -i), and
// `input` on its stdin; killed after 10 s.
DeliveryRun delivery_run(std::vector<std::string> words, std::string input = {}, bool capture = true) {
    DeliveryRun result;
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return result;
    words.insert(words.begin(), {"timeout", "-s", "KILL", "10"});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        // xclip -i forks a server that would hold a captured stdout open, or ctest's stderr.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(in[1]);
        return result;
    }
    std::thread feeder([fd = in[1], input = std::move(input)] {
        std::size_t at = 0;
        while (at < input.size()) {
            const auto n = ::write(fd, input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    char chunk[65536];
    for (;;) {
        const auto n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        result.out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    feeder.join();
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

std::string xclip_out(const std::string& target = "UTF8_STRING") {
    return delivery_run({"xclip", "-selection", "clipboard", "-o", "-t", target}).out;
}

int xdotool(std::vector<std::string> words) {
    words.insert(words.begin(), "xdotool");
    return delivery_run(std::move(words), {}, false).status;
}

const std::string delivery_png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\xff", 34);

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : " ") + item;
    return out;
}

class DeliveryGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        auto opened_clipboard = platform::clipboard::open_x11_clipboard();
        ASSERT_TRUE(opened_clipboard) << opened_clipboard.error();
        clipboard = std::move(*opened_clipboard);
        auto opened_windows = platform::target::open_x11_target_windows();
        ASSERT_TRUE(opened_windows) << opened_windows.error();
        windows = std::move(*opened_windows);
        // dbus-run-session gives the session an accessibility bus; without one the password check
        // could not be made.
        auto opened_bus = platform::accessibility::open_atspi();
        ASSERT_TRUE(opened_bus) << opened_bus.error();
        accessibility = std::move(*opened_bus);
        shell::delivery::reset_early_readers();
    }

    PasteEnvironment env() {
        return PasteEnvironment{*clipboard, *windows, accessibility.get(), static_cast<std::uint32_t>(::getpid())};
    }

    // Checks of a dictation that may be delivered; the notices and markers are counted.
    PasteChecks checks() {
        PasteChecks made;
        made.still_deliverable = [] { return true; };
        made.newer_dictation_elsewhere = [] { return false; };
        made.another_session_active = [] { return false; };
        made.release_keys_notice = [this] { ++notices; };
        made.selection_unchanged = [] { return true; };
        made.mark = [this](std::string_view stage) {
            std::lock_guard lock(marks_mutex);
            marks.emplace_back(stage);
        };
        return made;
    }

    std::vector<std::string> take_marks() {
        std::lock_guard lock(marks_mutex);
        return std::exchange(marks, {});
    }

    // Starts the paste target, brings it to the front and remembers it as the shortcut would.
    std::optional<platform::target::Target> start_target(DeliveryChild& target) {
        std::optional<std::string> ready;
        for (int lines = 0; lines < 20 && !ready; ++lines) {
            auto line = target.next_line(delivery_gui_wait);
            if (!line) break;
            if (line->starts_with("ready ")) ready = line->substr(6);
        }
        if (!ready) return std::nullopt;
        const auto window = static_cast<platform::target::WindowId>(std::stoull(*ready));
        if (!platform::target::restore_foreground(*windows, window)) return std::nullopt;
        auto captured = platform::target::foreground_target(*windows);
        if (!captured || captured->window != window || captured->process_id != static_cast<std::uint32_t>(target.pid()))
            return std::nullopt;
        return captured;
    }

    base::Expected<DeliveryOutcome, std::string> deliver(std::optional<platform::target::Target> target,
                                                         std::string text, bool preserve, bool private_form = false) {
        PasteRequest request;
        request.target = target;
        request.text = std::move(text);
        request.preserve_clipboard = preserve;
        request.private_clipboard = private_form;
        return shell::delivery::paste_into_target(env(), request, checks());
    }

    std::unique_ptr<platform::clipboard::Clipboard> clipboard;
    std::unique_ptr<platform::target::TargetWindows> windows;
    std::unique_ptr<platform::accessibility::Accessibility> accessibility;
    std::atomic<int> notices{0};
    std::mutex marks_mutex;
    std::vector<std::string> marks;
};

TEST_F(DeliveryGui, the_paste_arrives_and_the_text_and_image_the_user_copied_come_back) {
    X11ClipboardClient owner;
    owner.own_clipboard({{"UTF8_STRING", "before"}, {"image/png", delivery_png}});
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);

    const auto outcome = deliver(remembered, "hello", true);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->copied);
    EXPECT_TRUE(outcome->pasted);
    // No clipboard manager runs here.
    EXPECT_EQ(outcome->message, shell::delivery::restored_no_history_message);
    EXPECT_TRUE(target.lines_until("text:hello")) << "the paste never arrived";
    const auto stages = take_marks();
    for (const char* stage : {"clipboard_read_tracking", "paste_sent", "clipboard_read_target", "clipboard_restored"})
        EXPECT_TRUE(contains(stages, stage)) << stage;

    EXPECT_EQ(xclip_out(), "before");
    EXPECT_EQ(xclip_out("image/png"), delivery_png);
}

TEST_F(DeliveryGui, the_restore_message_says_what_came_back) {
    struct Case {
        const char* name;
        X11ClipboardClient::Forms before;  // none: the clipboard has no owner
        bool private_form;
        std::string_view message;
    };
    const Case cases[] = {
        {"a private dictation over text", {{"UTF8_STRING", "before"}}, true, shell::delivery::restored_private_message},
        {"an empty clipboard", {}, false, shell::delivery::restored_empty_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<X11ClipboardClient> owner;
        if (c.before.empty()) {
            // An owner that leaves: the clipboard is empty again.
            { X11ClipboardClient gone; gone.own_clipboard({{"UTF8_STRING", "gone"}}); }
        } else {
            owner.emplace();
            owner->own_clipboard(c.before);
        }
        DeliveryChild target({PASTE_TARGET_HELPER});
        const auto remembered = start_target(target);
        ASSERT_TRUE(remembered);

        const auto outcome = deliver(remembered, "hello", true, c.private_form);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(outcome->pasted);
        EXPECT_EQ(outcome->message, c.message);
        EXPECT_TRUE(target.lines_until("text:hello"));
        const auto targets = delivery_run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
        if (c.before.empty()) {
            EXPECT_NE(targets.status, 0) << "the clipboard has an owner again: " << targets.out;
        } else {
            EXPECT_EQ(xclip_out(), "before");
            // The hint went with the dictation.
            EXPECT_EQ(targets.out.find(platform::clipboard::private_hint_target), std::string::npos) << targets.out;
        }
    }
}

TEST_F(DeliveryGui, a_copy_by_another_program_while_keys_are_held_is_left_alone) {
    X11ClipboardClient owner;
    owner.own_clipboard({{"UTF8_STRING", "before"}});
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);
    ASSERT_EQ(xdotool({"keydown", "ctrl"}), 0);
    std::thread other([] {
        std::this_thread::sleep_for(300ms);
        delivery_run({"xclip", "-selection", "clipboard", "-i"}, "theirs", false);
        std::this_thread::sleep_for(300ms);
        xdotool({"keyup", "ctrl"});
    });

    const auto outcome = deliver(remembered, "hello", true);
    other.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->pasted);
    EXPECT_EQ(outcome->message, shell::delivery::clipboard_changed_message);
    EXPECT_EQ(notices.load(), 1);
    EXPECT_EQ(xclip_out(), "theirs");
    EXPECT_EQ(target.next_line(500ms), std::nullopt) << "something was pasted";
}

TEST_F(DeliveryGui, a_clipboard_monitor_that_reads_first_is_refused_on_the_next_delivery) {
    X11ClipboardClient owner;
    owner.own_clipboard({{"UTF8_STRING", "before"}});
    DeliveryChild monitor({CLIPBOARD_MONITOR});
    ASSERT_EQ(monitor.next_line(delivery_gui_wait), "ready");
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);
    const auto monitor_pid = static_cast<std::uint32_t>(monitor.pid());

    const auto first = deliver(remembered, "one", true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->pasted);
    EXPECT_EQ(first->message, shell::delivery::restored_no_history_message);
    EXPECT_TRUE(target.lines_until("text:one"));
    const auto first_stages = take_marks();
    EXPECT_TRUE(contains(first_stages, "clipboard_bridge_reoffered")) << joined(first_stages);
    EXPECT_TRUE(contains(first_stages, "clipboard_read_target"));
    const auto early = shell::delivery::early_readers();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].process_id, monitor_pid);
    // The monitor read the dictation first, was refused the re-offer, and reads what the user had
    // copied once it is back: the refusal ends with the delivery.
    const auto first_reads = monitor.lines_until("read:before");
    ASSERT_TRUE(first_reads) << "the monitor never read the restored clipboard";
    EXPECT_TRUE(contains(*first_reads, "refused")) << joined(*first_reads);
    EXPECT_EQ(xclip_out(), "before");

    const auto second = deliver(remembered, "two", true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->pasted);
    EXPECT_EQ(second->message, shell::delivery::restored_no_history_message);
    EXPECT_TRUE(target.lines_until("text:onetwo"));
    const auto second_stages = take_marks();
    // Known from the first delivery: refused from the offer on, so nothing is re-offered.
    EXPECT_TRUE(contains(second_stages, "clipboard_bridge_refused")) << joined(second_stages);
    EXPECT_FALSE(contains(second_stages, "clipboard_bridge_reoffered"));
    EXPECT_TRUE(contains(second_stages, "clipboard_read_target"));
    const auto second_reads = monitor.lines_until("read:before");
    ASSERT_TRUE(second_reads);
    EXPECT_TRUE(contains(*second_reads, "refused")) << joined(*second_reads);
    EXPECT_EQ(xclip_out(), "before");
}

TEST_F(DeliveryGui, a_focused_password_field_gets_nothing) {
    X11ClipboardClient owner;
    owner.own_clipboard({{"UTF8_STRING", "before"}});
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);
    ASSERT_TRUE(target.tell("focus password"));

    const auto outcome = deliver(remembered, "hello", true);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->copied);
    EXPECT_FALSE(outcome->pasted);
    EXPECT_EQ(outcome->message, shell::delivery::selection_changed_message);
    EXPECT_FALSE(contains(take_marks(), "paste_sent"));
    // Neither field changes; the dictation stays on the clipboard for the user.
    EXPECT_EQ(target.next_line(1s), std::nullopt);
    EXPECT_EQ(xclip_out(), "hello");
}

TEST_F(DeliveryGui, a_target_that_closed_is_not_pasted_into) {
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);
    target.kill();

    for (const bool preserve : {false, true}) {
        const auto outcome = deliver(remembered, "for nobody", preserve);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(outcome->copied);
        EXPECT_FALSE(outcome->pasted);
        EXPECT_EQ(outcome->message, shell::delivery::target_closed_message) << "preserve " << preserve;
        EXPECT_FALSE(contains(take_marks(), "paste_sent"));
        EXPECT_EQ(xclip_out(), "for nobody");
    }
}

TEST_F(DeliveryGui, held_ctrl_delays_the_paste_with_one_notice) {
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);
    ASSERT_EQ(xdotool({"keydown", "ctrl"}), 0);
    std::thread releaser([] {
        std::this_thread::sleep_for(1s);
        xdotool({"keyup", "ctrl"});
    });

    const auto outcome = deliver(remembered, "hello", false);
    releaser.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->pasted);
    EXPECT_EQ(outcome->message, shell::delivery::paste_sent_message);
    EXPECT_EQ(notices.load(), 1);
    const auto stages = take_marks();
    const auto released = std::find(stages.begin(), stages.end(), "keys_released");
    const auto sent = std::find(stages.begin(), stages.end(), "paste_sent");
    EXPECT_TRUE(released != stages.end() && sent != stages.end() && released < sent);
    // The paste is Ctrl+V and not a held Ctrl with a stray v.
    EXPECT_TRUE(target.lines_until("text:hello"));
}

TEST_F(DeliveryGui, four_mib_of_text_reach_a_reader_intact) {
    // Several scripts, line ends and a character of four bytes, cut at a whole character.
    const std::string piece = "Dictated words, Grüße, 句子 and 𝄞.\n";
    std::string text;
    while (text.size() + piece.size() <= delivery_gui_largest_text) text += piece;
    text += std::string(delivery_gui_largest_text - text.size(), 'x');
    ASSERT_EQ(text.size(), 4u << 20);

    const auto outcome = deliver(std::nullopt, text, false);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, shell::delivery::copy_only_message);
    const std::string read = xclip_out();
    EXPECT_EQ(read.size(), text.size());
    EXPECT_TRUE(read == text) << "the text read back differs";
}

TEST_F(DeliveryGui, the_clipboard_manager_saves_what_the_user_had_copied_at_quit) {
    // Text and an image too large for one reply, so that the manager's one MULTIPLE conversion
    // brings the image by INCR.
    std::string image = delivery_png;
    image.resize(600 * 1024, '\x5a');
    X11ClipboardClient owner;
    owner.own_clipboard({{"UTF8_STRING", "before"}, {"image/png", image}});
    X11ClipboardClient manager;
    manager.be_manager();
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);

    const auto outcome = deliver(remembered, "hello", true);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->pasted);
    // The manager keeps copies only when asked at quit: it never read the dictation.
    EXPECT_EQ(outcome->message, shell::delivery::restored_unconfirmed_message);
    EXPECT_TRUE(target.lines_until("text:hello"));
    const auto stages = take_marks();
    EXPECT_TRUE(contains(stages, "clipboard_history_retry"));
    EXPECT_TRUE(contains(stages, "clipboard_restored"));

    EXPECT_EQ(clipboard->hand_over(), platform::clipboard::HandOver::saved);
    EXPECT_EQ(manager.saved().value_or("<nothing>"), "before");
    // The program quits: its clipboard owner goes, and what the user copied stays on the clipboard.
    clipboard.reset();
    const auto until = std::chrono::steady_clock::now() + delivery_gui_wait;
    while (!manager.keeping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(manager.keeping()) << "the manager never took the clipboard over";
    EXPECT_EQ(xclip_out(), "before");
    const auto image_after = xclip_out("image/png");
    EXPECT_EQ(image_after.size(), image.size());
    EXPECT_TRUE(image_after == image) << "the image came back changed";
}

TEST_F(DeliveryGui, a_password_managers_copy_given_back_is_not_offered_to_the_clipboard_manager) {
    X11ClipboardClient owner;
    owner.own_clipboard({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    X11ClipboardClient manager;
    manager.be_manager();
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);

    const auto outcome = deliver(remembered, "hello", true);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->pasted);
    EXPECT_TRUE(contains(take_marks(), "clipboard_restored"));
    EXPECT_EQ(xclip_out(), "hunter2");
    // Given back, the password is private again: the manager is never asked to keep it.
    EXPECT_EQ(clipboard->hand_over(), platform::clipboard::HandOver::nothing_to_save);
    EXPECT_EQ(manager.requests(), 0);
    EXPECT_FALSE(manager.saved());
}

// The delivery thread's own step: run_delivery with the checks answered from the session register
// and the outcome written to State/last-delivery.json.
class DeliveryGuiRun : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        shell_state = fixture.register_shell();
        // A data root laid out as the program's setup leaves it.
        std::filesystem::create_directories(fixture.root.path() / "State");
        auto opened_windows = platform::target::open_x11_target_windows();
        ASSERT_TRUE(opened_windows) << opened_windows.error();
        windows = std::move(*opened_windows);
        shell::delivery::install_delivery_hooks(fixture.app, windows);
        auto services = std::make_shared<shell::delivery::DeliveryServices>();
        auto opened_clipboard = platform::clipboard::open_x11_clipboard();
        ASSERT_TRUE(opened_clipboard) << opened_clipboard.error();
        services->clipboard = std::move(*opened_clipboard);
        auto opened_bus = platform::accessibility::open_atspi();
        ASSERT_TRUE(opened_bus) << opened_bus.error();
        services->accessibility = std::move(*opened_bus);
        services->preferences = [] { return shell::delivery::DeliveryPreferences{"stop", true, false}; };
        shell::delivery::install_delivery(fixture.app, services);
        state = shell::delivery::delivery_state(fixture.app);
        ASSERT_TRUE(state);
        shell::delivery::reset_early_readers();
    }

    // The session as the shortcut and the page leave it: remembered with its target, capturing.
    shell::delivery::DeliveryRun session(const platform::target::Target& target, std::string text) {
        state->targets.upsert("dictation", target);
        state->targets.mark_capturing("dictation");
        shell::delivery::DeliveryRun run;
        run.app = &fixture.app;
        run.target = target;
        run.text = std::move(text);
        run.session_id = "dictation";
        run.stamp = state->targets.deliverable_stamp("dictation").value_or(0);
        return run;
    }

    // The record, or an empty object when there is none.
    nlohmann::json last_delivery() {
        std::ifstream in(fixture.root.path() / "State" / "last-delivery.json");
        auto record = nlohmann::json::parse(in, nullptr, false);
        return record.is_object() ? record : nlohmann::json::object();
    }

    shell::testing::AppFixture fixture;
    std::shared_ptr<shell::Shell> shell_state;
    std::shared_ptr<platform::target::TargetWindows> windows;
    std::shared_ptr<shell::delivery::DeliveryState> state;
};

std::optional<platform::target::Target> delivery_run_target(platform::target::TargetWindows& windows,
                                                            DeliveryChild& target) {
    for (int lines = 0; lines < 20; ++lines) {
        const auto line = target.next_line(delivery_gui_wait);
        if (!line) return std::nullopt;
        if (!line->starts_with("ready ")) continue;
        const auto window = static_cast<platform::target::WindowId>(std::stoull(line->substr(6)));
        if (!platform::target::restore_foreground(windows, window)) return std::nullopt;
        return platform::target::foreground_target(windows);
    }
    return std::nullopt;
}

TEST_F(DeliveryGuiRun, the_paste_arrives_and_the_outcome_is_recorded) {
    X11ClipboardClient owner;
    owner.own_clipboard({{"UTF8_STRING", "before"}});
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = delivery_run_target(*windows, target);
    ASSERT_TRUE(remembered);

    const auto outcome = shell::delivery::run_delivery(session(*remembered, "hello"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->pasted);
    EXPECT_EQ(outcome->message, shell::delivery::restored_no_history_message);
    EXPECT_TRUE(target.lines_until("text:hello"));
    EXPECT_TRUE(state->targets.paste_sent("dictation"));
    EXPECT_EQ(xclip_out(), "before");
    const auto record = last_delivery();
    EXPECT_EQ(record.value("message", ""), shell::delivery::restored_no_history_message) << record.dump();
    EXPECT_EQ(record.value("pasted", false), true) << record.dump();
}

TEST_F(DeliveryGuiRun, a_dictation_canceled_while_keys_are_held_is_copied_but_not_pasted) {
    DeliveryChild target({PASTE_TARGET_HELPER});
    const auto remembered = delivery_run_target(*windows, target);
    ASSERT_TRUE(remembered);
    auto run = session(*remembered, "never pasted");
    ASSERT_EQ(xdotool({"keydown", "ctrl"}), 0);
    std::thread page([this] {
        std::this_thread::sleep_for(300ms);
        state->targets.mark_canceled("dictation");
        std::this_thread::sleep_for(300ms);
        xdotool({"keyup", "ctrl"});
    });

    const auto outcome = shell::delivery::run_delivery(std::move(run));
    page.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->copied);
    EXPECT_FALSE(outcome->pasted);
    EXPECT_EQ(outcome->message, shell::delivery::discarded_after_copy_message);
    EXPECT_FALSE(state->targets.paste_sent("dictation"));
    EXPECT_EQ(target.next_line(500ms), std::nullopt) << "something was pasted";
    EXPECT_EQ(last_delivery().value("message", ""), shell::delivery::discarded_after_copy_message);
}

// The hint refresh of a recording whose target is a real window: its title and the usage seeded
// for its application end up in the recording's scope entry.
TEST_F(DeliveryGui, the_hint_refresh_keeps_the_targets_title_and_its_applications_usage) {
    platform::testing::ScratchDir root("sorvane-hint-gui");
    const auto vocabulary_file = root.path() / "Data" / "vocabulary.json";
    std::filesystem::create_directories(vocabulary_file.parent_path());
    std::ofstream(vocabulary_file) << R"({"hints":[{"text":"Kubernetes","enabled":true},{"text":"Helm","enabled":true}],)"
                                      R"("corrections":[],"snippets":[]})";

    DeliveryChild target({PASTE_TARGET_HELPER, "Kubernetes notes"});
    const auto remembered = start_target(target);
    ASSERT_TRUE(remembered);
    const auto application = platform::target::identify(*windows, *remembered, platform::target::desktop_entry_dirs());
    ASSERT_TRUE(application);
    ASSERT_TRUE(shell::hint_context::update_usage(root.path(), *application, {"Helm", "Helm", "Kubernetes"}));

    auto opened = platform::target::open_x11_target_windows();
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<platform::target::TargetWindows> shared_windows = std::move(*opened);
    const auto id = base::Uuid::random_v4();
    rt::Runtime runtime(1);
    rt::block_on(runtime, shell::hint_context::refresh(std::make_shared<vocabulary::storage::VocabularyFile>(vocabulary_file),
                                                       shared_windows, remembered, root.path(), id));
    const auto entry = vocabulary::scope::lookup(id);
    EXPECT_EQ(entry.extra_context_text, "Kubernetes notes");
    EXPECT_EQ(entry.context_text, application);
    EXPECT_EQ(entry.secondary_terms, (std::vector<std::string>{"Helm", "Kubernetes"}));
    // Under a tight budget the hint named in the title is the one a speech request keeps.
    EXPECT_EQ(vocabulary::scope::select_hints({"Helm", "Kubernetes"}, entry, 5), (std::vector<std::string>{"Kubernetes"}));
}

}  // namespace
