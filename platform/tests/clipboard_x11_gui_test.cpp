// The clipboard owner on a real X server: xclip reads and writes as another program would, and
// small helper connections of the test's own play an owner with several forms, an owner that
// hangs and a clipboard manager. Every wait is bounded, and so is every xclip run.
#include "platform/clipboard.h"
#include "x11_clipboard_client.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::clipboard::RestoreStatus;

std::optional<std::string> missing_display() {
    const char* value = std::getenv("DISPLAY");
    if (!value || !*value) return "no display: DISPLAY is not set (scripts/test-display provides one)";
    xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
    const bool ok = probe && !xcb_connection_has_error(probe);
    if (probe) xcb_disconnect(probe);
    if (ok) return std::nullopt;
    return "no display: DISPLAY=" + std::string(value) + " does not open";
}

bool display_promised() {
    const char* value = std::getenv("SORVANE_TEST_DISPLAY");
    return value && std::string_view(value) == "1";
}

#define SKIP_WITHOUT_DISPLAY()                                                                          \
    do {                                                                                                \
        if (auto missing = missing_display()) {                                                         \
            if (display_promised()) FAIL() << *missing << ", though SORVANE_TEST_DISPLAY promised one"; \
            GTEST_SKIP() << *missing;                                                                   \
        }                                                                                               \
    } while (0)

struct ProcessRun {
    int status = -1;
    pid_t pid = 0;
    std::string out;
};

// Runs a program with `input` on its stdin (or /dev/null), collects its stdout, and kills it after
// 10 s. xclip -i forks a server and its first process exits at once.
ProcessRun run_program(std::vector<std::string> words, std::optional<std::string> input = std::nullopt,
                       bool capture = true) {
    ProcessRun result;
    int out_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A forking server (xclip -i) would hold a captured stdout open after its parent exits.
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&result.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(in_pipe[1]);
        return result;
    }
    std::thread feeder([fd = in_pipe[1], input] {
        if (input) {
            std::size_t at = 0;
            while (at < input->size()) {
                const auto n = ::write(fd, input->data() + at, input->size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[65536];
    for (;;) {
        pollfd fd{out_pipe[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(result.pid, SIGKILL);
            break;
        }
        if (::poll(&fd, 1, 100) <= 0) continue;
        const auto n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    feeder.join();
    int status = 0;
    // The pipe closed: the process is ending (or was killed); its forked server keeps no stdout.
    if (::waitpid(result.pid, &status, 0) == result.pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

ProcessRun xclip_out(std::string target = "") {
    std::vector<std::string> words = {"xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) words.insert(words.end(), {"-t", target});
    return run_program(words);
}

void xclip_in(const std::string& data, const std::string& target = "UTF8_STRING") {
    // xclip keeps serving in the background until somebody else takes the clipboard.
    run_program({"xclip", "-selection", "clipboard", "-i", "-t", target}, data, false);
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

using Helper = platform::testing::X11ClipboardClient;

std::unique_ptr<platform::clipboard::Clipboard> open_clipboard() {
    auto opened = platform::clipboard::open_x11_clipboard();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? std::move(*opened) : nullptr;
}

const std::string clip_png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\xff", 34);

TEST(ClipboardX11, text_and_png_come_back_unchanged_after_a_dictation) {
    SKIP_WITHOUT_DISPLAY();
    Helper owner;
    owner.own_clipboard({{"UTF8_STRING", "before"}, {"image/png", clip_png}});
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);

    auto snapshot = clipboard->snapshot();
    ASSERT_TRUE(snapshot) << static_cast<int>(snapshot.error());
    ASSERT_EQ(snapshot->entries.size(), 2u);

    auto written = clipboard->write_text("the dictation", true);
    ASSERT_TRUE(written);
    EXPECT_NE(written->sequence, 0u);
    EXPECT_EQ(xclip_out().out, "the dictation");
    EXPECT_TRUE(eventually([&] { return owner.cleared(); }));
    EXPECT_EQ(xclip_out("x-kde-passwordManagerHint").out, "secret");

    auto restored = clipboard->restore(*snapshot, written->sequence);
    EXPECT_EQ(restored.status, RestoreStatus::restored);
    EXPECT_EQ(xclip_out().out, "before");
    EXPECT_EQ(xclip_out("image/png").out, clip_png);
    // The hint belonged to the dictation, not to what the user had copied.
    EXPECT_EQ(xclip_out("TARGETS").out.find("x-kde-passwordManagerHint"), std::string::npos);
}

TEST(ClipboardX11, a_newer_copy_by_another_program_is_kept) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    auto written = clipboard->write_text("dictated", false);
    ASSERT_TRUE(written);
    xclip_in("copied meanwhile");
    ASSERT_TRUE(eventually([&] {
        auto now = clipboard->sequence();
        return now && *now != written->sequence;
    }));
    EXPECT_EQ(clipboard->owned().value_or(true), false);

    platform::clipboard::Snapshot before;
    before.entries.push_back({"UTF8_STRING", "UTF8_STRING", 8, platform::clipboard::SecretBytes(std::string_view("old"))});
    EXPECT_EQ(clipboard->restore(before, written->sequence).status, RestoreStatus::newer_copy_kept);
    EXPECT_EQ(clipboard->restore(before, 0).status, RestoreStatus::newer_copy_kept);
    EXPECT_EQ(xclip_out().out, "copied meanwhile");

    // Still ours, but written again since: the later write is the newer copy.
    auto first = clipboard->write_text("first", false);
    auto second = clipboard->write_text("second", false);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->sequence, second->sequence);
    EXPECT_EQ(clipboard->restore(before, first->sequence).status, RestoreStatus::newer_copy_kept);
    EXPECT_EQ(xclip_out().out, "second");
    EXPECT_EQ(clipboard->restore(before, second->sequence).status, RestoreStatus::restored);
    EXPECT_EQ(xclip_out().out, "old");
}

TEST(ClipboardX11, an_empty_clipboard_is_restored_as_empty) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    {
        // Leave the clipboard without owner: take it, then drop the connection.
        Helper owner;
        owner.own_clipboard({{"UTF8_STRING", "gone soon"}});
    }
    ASSERT_TRUE(eventually([&] { return xclip_out().status != 0; }));
    auto snapshot = clipboard->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->empty());
    auto written = clipboard->write_text("dictated", false);
    ASSERT_TRUE(written);
    EXPECT_EQ(clipboard->restore(*snapshot, written->sequence).status, RestoreStatus::restored);
    EXPECT_NE(xclip_out().status, 0);
}

TEST(ClipboardX11, the_reader_process_is_reported_for_text_reads_only) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE(clipboard->write_text("who reads this", false));
    EXPECT_EQ(xclip_out("TARGETS").status, 0);
    EXPECT_TRUE(clipboard->reads().empty());

    const ProcessRun early = xclip_out();
    EXPECT_EQ(early.out, "who reads this");
    clipboard->arm();
    const ProcessRun target = xclip_out();
    EXPECT_EQ(target.out, "who reads this");
    const std::vector<platform::clipboard::Read> expected = {
        {static_cast<std::uint32_t>(early.pid), false, false},
        {static_cast<std::uint32_t>(target.pid), true, false},
    };
    EXPECT_EQ(clipboard->reads(), expected);
}

TEST(ClipboardX11, a_refused_reader_gets_nothing) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE(clipboard->write_text("not for monitors", false));
    // The helper's connection belongs to this process, so refusing our own pid refuses it.
    clipboard->track({static_cast<std::uint32_t>(::getpid())});
    Helper reader;
    EXPECT_EQ(reader.read_clipboard("UTF8_STRING"), std::nullopt);
    const ProcessRun other = xclip_out();
    EXPECT_EQ(other.out, "not for monitors");
    const std::vector<platform::clipboard::Read> expected = {
        {static_cast<std::uint32_t>(::getpid()), false, true},
        {static_cast<std::uint32_t>(other.pid), false, false},
    };
    EXPECT_EQ(clipboard->reads(), expected);
}

TEST(ClipboardX11, four_mib_travel_intact_through_incr_both_ways) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    std::string big(4u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

    ASSERT_TRUE(clipboard->write_text(big, false));
    const ProcessRun read = xclip_out();
    EXPECT_EQ(read.out.size(), big.size());
    EXPECT_TRUE(read.out == big);
    // A client that reads no more than 1 MiB per request gets it in pieces.
    Helper small_client;
    bool incremental = false;
    const auto pieces = small_client.read_clipboard("UTF8_STRING", &incremental);
    EXPECT_TRUE(incremental);
    EXPECT_TRUE(pieces == big);

    std::string other = big;
    std::reverse(other.begin(), other.end());
    xclip_in(other);
    ASSERT_TRUE(eventually([&] { return clipboard->owned().value_or(true) == false; }));
    auto snapshot = clipboard->snapshot();
    ASSERT_TRUE(snapshot) << static_cast<int>(snapshot.error());
    ASSERT_FALSE(snapshot->empty());
    EXPECT_EQ(snapshot->entries[0].target, "UTF8_STRING");
    EXPECT_TRUE(snapshot->entries[0].data.view() == other);
    // Taking the clipboard back ends the xclip server.
    EXPECT_TRUE(clipboard->write_text("done", false));
}

TEST(ClipboardX11, a_hung_owner_fails_the_snapshot_in_bounded_time) {
    SKIP_WITHOUT_DISPLAY();
    Helper owner;
    owner.own_clipboard({{"UTF8_STRING", "never sent"}}, true);
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    auto snapshot = clipboard->snapshot();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), platform::clipboard::SnapshotFailure::conversion_failed);
    // The owner thread is free again afterwards.
    EXPECT_TRUE(clipboard->write_text("after the hang", false));
    EXPECT_EQ(xclip_out().out, "after the hang");
}

TEST(ClipboardX11, a_slow_owner_with_many_forms_fails_the_snapshot_at_two_seconds) {
    SKIP_WITHOUT_DISPLAY();
    // Each form comes well within its own 500 ms, but twelve of them take longer than 2 s.
    Helper::Forms forms;
    for (int i = 0; i < 12; ++i) forms.emplace_back("application/x-form-" + std::to_string(i), "data");
    Helper owner;
    owner.own_clipboard(forms, false, 200ms);
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    auto snapshot = clipboard->snapshot();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), platform::clipboard::SnapshotFailure::too_slow);
}

TEST(ClipboardX11, the_clipboard_manager_gets_the_restored_contents_at_quit) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    EXPECT_FALSE(clipboard->history_enabled());
    ASSERT_TRUE(clipboard->write_text("user text", false));
    EXPECT_EQ(clipboard->hand_over(), platform::clipboard::HandOver::no_manager);

    Helper manager;
    manager.be_manager();
    EXPECT_TRUE(clipboard->history_enabled());
    // The manager's process (this one, through the helper's connection) has not read the text yet.
    ASSERT_TRUE(clipboard->write_text("for the history", false));
    EXPECT_FALSE(clipboard->history_contains("for the history"));
    Helper history_reader;
    EXPECT_EQ(history_reader.read_clipboard("UTF8_STRING"), "for the history");
    EXPECT_TRUE(clipboard->history_contains("for the history"));
    EXPECT_FALSE(clipboard->history_contains("another text"));

    auto written = clipboard->write_text("private dictation", true);
    ASSERT_TRUE(written);
    EXPECT_EQ(clipboard->hand_over(), platform::clipboard::HandOver::nothing_to_save);
    EXPECT_FALSE(manager.saved());

    platform::clipboard::Snapshot user;
    user.entries.push_back({"UTF8_STRING", "UTF8_STRING", 8, platform::clipboard::SecretBytes(std::string_view("kept"))});
    ASSERT_EQ(clipboard->restore(user, written->sequence).status, RestoreStatus::restored);
    EXPECT_EQ(clipboard->hand_over(), platform::clipboard::HandOver::saved);
    EXPECT_EQ(manager.saved().value_or("<nothing>"), "kept");
}

TEST(ClipboardX11, a_pixmap_without_an_image_form_cannot_be_kept) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    {
        Helper owner;
        owner.own_clipboard({{"PIXMAP", std::string("\x01\x00\x40\x00", 4)}});
        auto snapshot = clipboard->snapshot();
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error(), platform::clipboard::SnapshotFailure::server_handle);
    }
    Helper owner;
    owner.own_clipboard({{"PIXMAP", std::string("\x01\x00\x40\x00", 4)}, {"image/png", clip_png}});
    auto snapshot = clipboard->snapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->entries.size(), 1u);
    EXPECT_EQ(snapshot->entries[0].target, "image/png");
}

TEST(ClipboardX11, a_request_the_owner_thread_cannot_start_within_500_ms_is_busy) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE(clipboard->write_text("at quit", false));
    Helper manager;
    manager.be_manager(true);
    // The hand-over waits up to 3 s for a manager that never answers; meanwhile the thread is taken.
    std::atomic<platform::clipboard::HandOver> handed{platform::clipboard::HandOver::saved};
    std::thread quitting([&] { handed = clipboard->hand_over(); });
    EXPECT_TRUE(eventually([&] { return manager.requests() > 0; }));
    auto sequence = clipboard->sequence();
    quitting.join();
    ASSERT_FALSE(sequence);
    EXPECT_EQ(sequence.error(), platform::clipboard::Error::busy);
    EXPECT_EQ(handed.load(), platform::clipboard::HandOver::refused);
    EXPECT_TRUE(clipboard->sequence());
}

// The clipboard's text as a dictation's context reads it from other programs.
TEST(ClipboardX11, text_from_another_program_is_read_as_the_context_reads_it) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    struct Case {
        std::string name;
        std::string copied;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "copied text", "copied text"},
        {"ill-formed bytes", std::string("ab\xFF" "c\xE2\x82", 6), "ab\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut at the first NUL", std::string("kept\0dropped", 12), "kept"},
        {"exactly the limit", std::string(65'536, 'a'), std::string(65'536, 'a')},
    };
    // xclip takes the clipboard once it has forked: each copy is awaited as an owner change.
    const auto copy = [&](const std::string& data) {
        const auto before = clipboard->sequence();
        xclip_in(data);
        return eventually([&] {
            const auto now = clipboard->sequence();
            return before && now && *now != *before;
        });
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(copy(c.copied)) << c.name;
        auto text = clipboard->read_text();
        ASSERT_TRUE(text) << c.name << ": " << static_cast<int>(text.error());
        EXPECT_EQ(*text, c.expected) << c.name;
    }
    ASSERT_TRUE(copy(std::string(65'537, 'a')));
    auto too_large = clipboard->read_text();
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), platform::clipboard::TextReadFailure::too_large);
    EXPECT_TRUE(clipboard->write_text("done", false));
}

TEST(ClipboardX11, a_password_managers_copy_reads_empty) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    {
        Helper owner;
        owner.own_clipboard({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
        auto text = clipboard->read_text();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "");
    }
    Helper owner;
    owner.own_clipboard({{"UTF8_STRING", "not a password"}, {"x-kde-passwordManagerHint", "other"}});
    auto text = clipboard->read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "not a password");
}

TEST(ClipboardX11, a_hung_owner_makes_the_text_read_busy) {
    SKIP_WITHOUT_DISPLAY();
    Helper owner;
    owner.own_clipboard({{"UTF8_STRING", "never sent"}}, true);
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    auto text = clipboard->read_text();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), platform::clipboard::TextReadFailure::busy);
}

TEST(ClipboardX11, our_own_contents_are_read_from_memory_and_a_private_dictation_reads_empty) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE(clipboard->write_text("restored user text", false));
    EXPECT_EQ(clipboard->read_text().value_or("<failed>"), "restored user text");
    ASSERT_TRUE(clipboard->write_text("private dictation", true));
    EXPECT_EQ(clipboard->read_text().value_or("<failed>"), "");
}

}  // namespace
