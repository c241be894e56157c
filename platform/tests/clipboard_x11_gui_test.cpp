// The clipboard owner on a real X server: xclip reads and writes as another program would, and
// small helper connections of the test's own play an owner with several forms, an owner that
// hangs and a clipboard manager. Every wait is bounded, and so is every xclip run.
#include "platform/clipboard.h"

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

// Another client on its own connection and thread, owning a selection.
class Helper {
public:
    using Forms = std::vector<std::pair<std::string, std::string>>;  // target, bytes

    Helper() {
        conn_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask);
        xcb_flush(conn_);
    }
    ~Helper() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(conn_);
    }

    xcb_atom_t atom(std::string_view name) {
        auto* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{0};
        free(reply);
        return value;
    }

    // Owns CLIPBOARD with `forms`; when `hang`, it never answers a request.
    // With `delay`, every form is sent that long after it was asked for.
    void own_clipboard(Forms forms, bool hang = false, std::chrono::milliseconds delay = 0ms) {
        for (auto& [target, data] : forms) forms_.emplace_back(atom(target), data);
        hang_ = hang;
        delay_ = delay;
        take(atom("CLIPBOARD"));
        thread_ = std::thread([this] { loop(); });
    }
    // Plays a clipboard manager: on SAVE_TARGETS it reads UTF8_STRING of CLIPBOARD and answers.
    void be_manager(bool hang = false) {
        manager_ = true;
        hang_ = hang;
        take(atom("CLIPBOARD_MANAGER"));
        thread_ = std::thread([this] { loop(); });
    }
    bool cleared() const { return cleared_; }
    int requests() const { return requests_; }
    // Reads a form of CLIPBOARD on this thread, as a small client would, following INCR; nothing
    // when refused. `incremental` tells whether the owner sent it in pieces.
    std::optional<std::string> read_clipboard(std::string_view target, bool* incremental = nullptr) {
        const xcb_atom_t property = atom("HELPER_PROP");
        const xcb_atom_t incr = atom("INCR");
        xcb_convert_selection(conn_, window_, atom("CLIPBOARD"), atom(target), property, XCB_CURRENT_TIME);
        xcb_flush(conn_);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto take_property = [&](xcb_atom_t& type) -> std::optional<std::string> {
            auto* reply = xcb_get_property_reply(
                conn_, xcb_get_property(conn_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
            if (!reply) return std::nullopt;
            type = reply->type;
            std::string bytes(static_cast<const char*>(xcb_get_property_value(reply)),
                              static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            free(reply);
            return bytes;
        };
        while (auto* event = next(deadline)) {
            const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
            const xcb_atom_t answered = notified ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property : 0;
            free(event);
            if (!notified) continue;
            if (answered == XCB_ATOM_NONE) return std::nullopt;
            xcb_atom_t type = 0;
            auto head = take_property(type);
            if (!head) return std::nullopt;
            if (incremental) *incremental = type == incr;
            if (type != incr) return head;
            std::string whole;
            while (auto* piece_event = next(deadline)) {
                const bool new_value = (piece_event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                                       reinterpret_cast<xcb_property_notify_event_t*>(piece_event)->state ==
                                           XCB_PROPERTY_NEW_VALUE;
                free(piece_event);
                if (!new_value) continue;
                auto piece = take_property(type);
                if (!piece) return std::nullopt;
                if (piece->empty()) return whole;
                whole += *piece;
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::string> saved() {
        std::lock_guard lock(mutex_);
        return saved_;
    }

private:
    void take(xcb_atom_t selection) {
        xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
        free(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr));
        for (const char* name : {"TARGETS", "CLIPBOARD", "SAVE_TARGETS", "UTF8_STRING", "HELPER_PROP"})
            atoms_[name] = atom(name);
    }

    xcb_generic_event_t* next(std::chrono::steady_clock::time_point deadline) {
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (auto* event = xcb_poll_for_event(conn_)) return event;
            pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
        return nullptr;
    }

    void answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(conn_, 0, request.requestor, 0, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn_);
    }

    void save_clipboard(const xcb_selection_request_event_t& request) {
        xcb_convert_selection(conn_, window_, atoms_["CLIPBOARD"], atoms_["UTF8_STRING"], atoms_["HELPER_PROP"],
                              XCB_CURRENT_TIME);
        xcb_flush(conn_);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (auto* event = next(deadline)) {
            const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
            free(event);
            if (!notified) continue;
            auto* reply = xcb_get_property_reply(
                conn_, xcb_get_property(conn_, 1, window_, atoms_["HELPER_PROP"], XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                nullptr);
            if (reply) {
                std::lock_guard lock(mutex_);
                saved_ = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
                free(reply);
            }
            break;
        }
        answer(request, request.property ? request.property : request.target);
    }

    void loop() {
        while (auto* event = next(std::chrono::steady_clock::now() + 60s)) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_SELECTION_CLEAR) cleared_ = true;
            if (type == XCB_SELECTION_REQUEST) ++requests_;
            if (type == XCB_SELECTION_REQUEST && !hang_) {
                const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
                const xcb_atom_t property = request.property ? request.property : request.target;
                if (manager_ && request.target == atoms_["SAVE_TARGETS"]) {
                    save_clipboard(request);
                } else if (request.target == atoms_["TARGETS"]) {
                    std::vector<xcb_atom_t> targets = {atoms_["TARGETS"]};
                    for (auto& [target, data] : forms_) targets.push_back(target);
                    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                        static_cast<std::uint32_t>(targets.size()), targets.data());
                    answer(request, property);
                } else {
                    auto form = std::find_if(forms_.begin(), forms_.end(),
                                             [&](const auto& f) { return f.first == request.target; });
                    if (form != forms_.end()) {
                        std::this_thread::sleep_for(delay_);
                        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, form->first, 8,
                                            static_cast<std::uint32_t>(form->second.size()), form->second.data());
                        answer(request, property);
                    } else {
                        answer(request, XCB_ATOM_NONE);
                    }
                }
            }
            free(event);
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    std::map<std::string, xcb_atom_t> atoms_;
    std::vector<std::pair<xcb_atom_t, std::string>> forms_;
    bool hang_ = false;
    std::chrono::milliseconds delay_{0};
    bool manager_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cleared_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::optional<std::string> saved_;
    std::thread thread_;
};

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

}  // namespace
