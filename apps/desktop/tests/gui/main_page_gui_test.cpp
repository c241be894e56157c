// The main page in the real program's web view: what it keeps in the browser's storage outlives
// the program, Home's player plays a dictation, and Save text hands the transcript to the file the
// user picks. Each case dictates first, as a user does: flite's speech into "Test Mic" in real
// time while xdotool holds the recording shortcut, on a fresh data root with the default local
// engine. The page is read through scripts run in the main window and clicked through the X
// server. The shortcut grab, the focus and the microphone are one each, so these run alone.
#include "base/uuid.h"
#include "dictation_entry_support.h"
#include "pulse_support.h"
#include "scratch_dir.h"
#include "platform/target_window.h"
#include "shell/commands_quit.h"
#include "x11_clipboard_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A sentence the bundled English model hears right in flite's voice.
const std::string sentence = "please send the quarterly report to the finance team before friday";

// The value under `key` in one store of the page's IndexedDB, read without creating anything:
// {"value": ...} (null when absent), {"missing": true} without the database or store.
std::string stored_value_script(const std::string& database, const std::string& store, const std::string& key) {
    const nlohmann::json args = {database, store, key};
    return "const [name, store, key] = " + args.dump() + R"(;
      return await new Promise((resolve) => {
        const opening = indexedDB.open(name, 1);
        opening.onupgradeneeded = () => opening.transaction.abort();
        opening.onerror = () => resolve({ missing: true });
        opening.onsuccess = () => {
          const db = opening.result;
          if (!db.objectStoreNames.contains(store)) { db.close(); resolve({ missing: true }); return; }
          const request = db.transaction(store, 'readonly').objectStore(store).get(key);
          request.onsuccess = () => { db.close(); resolve({ value: request.result ?? null }); };
          request.onerror = () => { db.close(); resolve({ error: String(request.error) }); };
        };
      });)";
}

// The middle of the first element matching `selector` (and holding `text`, when given) in CSS
// pixels of the page, after scrolling it into view; null when there is none.
std::string middle_script(const std::string& selector, const std::string& text) {
    const nlohmann::json args = {selector, text};
    return "const [selector, text] = " + args.dump() + R"(;
      const found = [...document.querySelectorAll(selector)].find((node) =>
        node.getClientRects().length > 0 && (text === '' || (node.textContent ?? '').includes(text)));
      if (!found) return null;
      found.scrollIntoView({ block: 'center', inline: 'center' });
      const box = found.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2), window.devicePixelRatio];)";
}

// Whether the element at `middle` (as middle_script gives it) is, or is inside, one matching `selector`.
std::string on_top_script(const std::string& selector, const nlohmann::json& middle) {
    const nlohmann::json args = {selector, middle[0], middle[1]};
    return "const [selector, x, y] = " + args.dump() + R"(;
      return document.elementFromPoint(x, y)?.closest(selector) != null;)";
}

std::string history_row(const std::string& recording) {
    return ".history-row[data-recording-id=\"" + recording + "\"]";
}

class MainPageGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        if (!std::getenv("SORVANE_TEST_MIC_FIFO")) {
            if (platform::testing::pulse_promised()) FAIL() << "scripts/test-audio named no FIFO for \"Test Mic\"";
            GTEST_SKIP() << "no \"Test Mic\" to speak into (run under scripts/test-audio)";
        }
        ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v flite >/dev/null"), 0)
            << "xdotool or flite is missing";
    }
    void TearDown() override {
        if (desk) desk->release_every_key();
        desk.reset();
        mic.reset();
        lease.reset();
    }

    // What a dictation left: its session (the recording's id), its job and the job's text.
    struct Dictated {
        std::string session;
        std::string job;
        std::string text;
    };

    // The microphone, then the program on `root` (a fresh one when none is given) with Home shown
    // and the engine ready, and the entry window focused over it; empty when it went well.
    std::string open_desk(std::optional<fs::path> root = std::nullopt) {
        lease = std::make_unique<platform::testing::TestMicLease>();
        if (lease->fifo().empty()) return "the lease on \"Test Mic\" could not be taken";
        mic = std::make_unique<gui::LiveMicrophone>(lease->fifo());
        desk = std::make_unique<gui::DictationDesk>(SORVANE_PROGRAM, std::move(root));
        desk->release_every_key();
        if (auto failure = desk->launch({}); !failure.empty()) return failure;
        if (auto failure = show_home(); !failure.empty()) return failure;
        if (!desk->wait([&] { return desk->engine_ready(); }, 180s))
            return "the local worker never became ready\n" + desk->engine_state();
        if (!desk->wait([&] { return desk->transcription_ready(); }, 30s))
            return "the page never became ready to transcribe\n" + desk->engine_state();
        if (auto failure = desk->open_entry(DICTATION_ENTRY_HELPER); !failure.empty()) return failure;
        if (!mic->working()) return "\"Test Mic\" could not be fed";
        return {};
    }

    // A fresh root opens on the first-run guide: the user has been through it, so Home is shown.
    std::string show_home() {
        if (!guide_due()) return desk->wait([&] { return home_shown(); }, 60s) ? std::string() : "Home never showed";
        const auto saved = gui::invoke_in(desk->main_window(), "onboarding_save", {{"completed", true}});
        if (saved.is_object() && saved.contains("refused")) return "the guide's end was not saved: " + saved.dump();
        if (guide_due()) return "the guide is still due after it was finished";
        desk->main_window()->reload();
        if (!desk->wait([&] { return home_shown(); }, 60s))
            return "Home never showed; the page shows: " + page("return document.body.innerText.slice(0, 600);").dump();
        return {};
    }
    // Whether the page opens on the guide, as the shell's progress says.
    bool guide_due() {
        const auto progress = gui::invoke_in(desk->main_window(), "onboarding_get", nlohmann::json::object());
        return !progress.is_object() || progress.value("completed_version", 0) < progress.value("current_version", 0);
    }
    // Home is on the screen: the frame that holds it is not hidden by the guide.
    bool home_shown() {
        return page("const home = document.querySelector('.home');\n"
                    "return home !== null && home.getClientRects().length > 0;") == true;
    }

    nlohmann::json page(const std::string& body) { return gui::evaluate_in(desk->main_window(), body); }
    // The snapshot as the page presents it.
    nlohmann::json page_snapshot() {
        return page("return typeof window.tambleDesktopSnapshot === 'function' ? window.tambleDesktopSnapshot() : null;");
    }

    // Holds the recording shortcut while the sentence is spoken, and waits for the job's success
    // and the pasted text; empty fields when something failed (and the failure is added).
    Dictated dictate() {
        Dictated out;
        auto samples = gui::spoken(sentence, desk->root());
        if (!samples) {
            ADD_FAILURE() << "flite wrote no 16 kHz mono speech";
            return out;
        }
        if (!desk->keys("xdotool keydown ctrl+shift+F9")) ADD_FAILURE() << "xdotool could not press the shortcut";
        const auto session = desk->wait_capturing({});
        if (session.empty()) {
            ADD_FAILURE() << "no session started capturing:\n" << desk->reports_text();
            return out;
        }
        EXPECT_TRUE(desk->say(*mic, *samples)) << "the speech was not fed in time";
        EXPECT_TRUE(desk->keys("xdotool keyup F9 shift ctrl"));
        desk->wait([&] { return gui::text_of(desk->report_of(session), "state") == "success"; }, 180s);
        const auto report = desk->report_of(session);
        if (gui::text_of(report, "state") != "success") {
            ADD_FAILURE() << "the dictation did not succeed:\n" << desk->reports_text();
            return out;
        }
        const auto job = desk->job(gui::text_of(report, "job_id"));
        const auto text = job.is_object() ? job["status"]["result"]["transcript"].value("raw_text", "") : std::string();
        EXPECT_FALSE(text.empty()) << job.dump();
        EXPECT_TRUE(desk->wait([&] { return !desk->typed().empty(); }, 20s)) << "nothing arrived in the entry";
        out = {session, gui::text_of(report, "job_id"), text};
        return out;
    }

    // Clicks the middle of an element of the main page through the X server, the window raised
    // first; empty when it was there and clicked, else what went wrong.
    std::string click(const std::string& selector, const std::string& text = {}) {
        auto* main = desk->main_window();
        const auto id = main ? main->native_id() : std::nullopt;
        if (!id) return "the main window has no X window";
        desk->keys("xdotool windowactivate --sync " + std::to_string(*id));
        // The page may still be moving things as it draws: the point is taken once the element is
        // the one on top there.
        nlohmann::json middle;
        desk->wait([&] {
            middle = page(middle_script(selector, text));
            return middle.is_array() && page(on_top_script(selector, middle)) == true;
        }, 5s);
        if (!middle.is_array())
            return "no " + selector + " \"" + text + "\" on the page: " + middle.dump() + " " +
                   page("const node = document.querySelector(" + nlohmann::json(selector).dump() + ");"
                        "const chain = []; for (let n = node; n; n = n.parentElement) chain.push(n.tagName + '.' + n.className + ':' + getComputedStyle(n).display + (n.hidden ? ' hidden' : ''));"
                        "return {w: innerWidth, h: innerHeight, vis: document.visibilityState, chain};").dump();
        const double scale = middle[2].is_number() ? middle[2].get<double>() : 1.0;
        const auto x = static_cast<int>(middle[0].get<double>() * scale);
        const auto y = static_cast<int>(middle[1].get<double>() * scale);
        if (!desk->keys("xdotool mousemove --window " + std::to_string(*id) + " " + std::to_string(x) + " " +
                        std::to_string(y) + " click 1"))
            return "xdotool could not click";
        return {};
    }

    std::unique_ptr<platform::testing::TestMicLease> lease;
    std::unique_ptr<gui::LiveMicrophone> mic;
    std::unique_ptr<gui::DictationDesk> desk;
};

// ---- receipts and attempts after a restart

std::uint64_t unix_ms_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The first run of the program, in a process of its own so that its end is a real process end:
// a dictation that is kept, one that is canceled and discarded, then the orderly quit. Its
// findings, or what failed, as one JSON line.
class FirstRun : public MainPageGui {
public:
    nlohmann::json run(const fs::path& root) {
        auto findings = steps(root);
        TearDown();
        return findings;
    }

    void TestBody() override {}

private:
    nlohmann::json steps(const fs::path& root) {
        if (auto failure = open_desk(root); !failure.empty()) return {{"failed", failure}};
        const auto before_ms = unix_ms_now();
        const auto kept = dictate();
        if (kept.session.empty() || ::testing::Test::HasFailure()) return {{"failed", "the first dictation failed"}};
        // The entry's application, as its window names it.
        std::string application;
        if (auto windows = platform::target::open_x11_target_windows()) {
            if (auto cls = (*windows)->window_class(desk->entry_window())) application = cls->name;
        }
        // The delivery's receipt beside the job's processing record, once it is written.
        const auto receipt_file = desk->program().settled().data_dir / "modes" / kept.job / "delivery";
        nlohmann::json receipt;
        desk->wait(
            [&] {
                std::ifstream in(receipt_file);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                receipt = nlohmann::json::parse(text, nullptr, false);
                if (receipt.is_object()) return true;
                receipt = nullptr;  // not written yet
                return false;
            },
            20s);
        const auto delivered_by_ms = unix_ms_now();
        auto discarded = discard_one(kept.session);
        if (discarded.is_object() && discarded.contains("failed")) return discarded;
        // Then the user quits, as from the tray menu.
        if (auto failure = quit(); !failure.empty()) return {{"failed", failure}};
        return {{"kept", kept.session},       {"job", kept.job},
                {"text", kept.text},          {"discarded", discarded},
                {"receipt", receipt},         {"application", application},
                {"before_ms", before_ms},     {"delivered_by_ms", delivered_by_ms}};
    }

    // A second dictation canceled mid-speech: its audio goes, its start receipt stays.
    nlohmann::json discard_one(const std::string& previous) {
        auto samples = gui::spoken(sentence, desk->root());
        if (!samples) return {{"failed", "flite wrote no speech"}};
        desk->keys("xdotool keydown ctrl+shift+F9");
        const auto session = desk->wait_capturing(previous);
        if (session.empty()) return {{"failed", "the second dictation never captured:\n" + desk->reports_text()}};
        mic->say(*samples);
        desk->pass(1500ms);
        desk->keys("xdotool keydown F10 keyup F10");
        desk->keys("xdotool keyup F9 shift ctrl");
        const bool gone = desk->wait(
            [&] {
                const auto report = desk->report_of(session);
                return gui::text_of(report, "state") == "canceled" && report.value("audio_saved", true) == false;
            },
            30s);
        if (!gone) return {{"failed", "the canceled dictation's audio was never discarded:\n" + desk->reports_text()}};
        return session;
    }

    // The orderly quit a user asks for from the tray: the page hears it, saves what it holds and
    // answers, and the program's last step before exiting runs.
    std::string quit() {
        auto& app = desk->program().app();
        const auto services = app.state.try_get<commands::QuitServices>();
        if (!services) return "no quit services";
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto page_waited_out = std::make_shared<std::atomic<bool>>(false);
        services->hand_over_clipboard = [original = services->hand_over_clipboard, finished] {
            if (original) original();
            finished->store(true);
        };
        services->page_wait = [page_waited_out](rt::Duration duration) -> rt::Task<void> {
            co_await rt::sleep_for(duration);
            page_waited_out->store(true);
        };
        begin_quit(app);
        if (!desk->wait([&] { return finished->load(); }, 30s)) return "the program never finished its quit";
        if (page_waited_out->load()) return "the page never answered the quit";
        return {};
    }
};

// Runs the first run in a child process; its findings, or {"failed": ...}.
nlohmann::json first_run_in_child(const fs::path& root) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {{"failed", "no pipe"}};
    const pid_t child = ::fork();
    if (child < 0) return {{"failed", "no fork"}};
    if (child == 0) {
        ::close(fds[0]);
        std::string line;
        {
            FirstRun run;
            line = run.run(root).dump() + "\n";
        }
        (void)!::write(fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 360s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fds[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        const auto got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    // The child has closed its end; it is ending, or it is held somewhere and killed after a while.
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < 300 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++waited) ::usleep(100'000);
    if (ended != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return {{"failed", "the first run did not end in time; it said: " + text}};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {{"failed", "the first run crashed"}};
    auto findings = nlohmann::json::parse(text, nullptr, false);
    return findings.is_object() ? findings : nlohmann::json{{"failed", "the first run said: " + text}};
}

TEST_F(MainPageGui, start_receipts_and_saved_attempts_outlive_the_program) {
    platform::testing::ScratchDir root{"sorvane-main-page"};
    // A clipboard manager runs meanwhile, as on the desktops: at the orderly quit the program hands
    // it what the user had copied, which stays on the clipboard once the program has ended.
    platform::testing::X11ClipboardClient manager;
    manager.be_manager();
    // Nothing of the program runs in this process before the first run has ended.
    const auto first = first_run_in_child(root.path());
    ASSERT_FALSE(first.contains("failed")) << gui::text_of(first, "failed");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!manager.keeping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(manager.keeping()) << "the clipboard manager did not keep the clipboard after the quit";
    platform::testing::X11ClipboardClient reader;
    EXPECT_EQ(reader.read_clipboard("UTF8_STRING").value_or("<nothing>"), gui::copied_marker);
    const auto kept = gui::text_of(first, "kept");
    const auto discarded = gui::text_of(first, "discarded");
    const auto job = gui::text_of(first, "job");
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(discarded.empty());

    // The kept dictation's receipt: pasted into the entry's application, made between the
    // dictation's start and the moment it was seen, with the time from the stop to the paste.
    const auto application = gui::text_of(first, "application");
    ASSERT_FALSE(application.empty()) << first.dump();
    const auto& receipt = first["receipt"];
    ASSERT_TRUE(receipt.is_object()) << "no delivery receipt was written: " << first.dump();
    EXPECT_EQ(gui::text_of(receipt, "attempt_id"), job) << receipt.dump();
    EXPECT_EQ(receipt.value("copied", false), true) << receipt.dump();
    EXPECT_EQ(receipt.value("pasted", false), true) << receipt.dump();
    EXPECT_EQ(gui::text_of(receipt, "app"), application) << receipt.dump();
    ASSERT_TRUE(receipt.contains("at_ms") && receipt["at_ms"].is_number_unsigned()) << receipt.dump();
    EXPECT_GE(receipt["at_ms"].get<std::uint64_t>(), first["before_ms"].get<std::uint64_t>()) << receipt.dump();
    EXPECT_LE(receipt["at_ms"].get<std::uint64_t>(), first["delivered_by_ms"].get<std::uint64_t>()) << receipt.dump();
    ASSERT_TRUE(receipt.contains("stop_to_delivery_ms") && receipt["stop_to_delivery_ms"].is_number_unsigned())
        << receipt.dump();
    EXPECT_GT(receipt["stop_to_delivery_ms"].get<std::uint64_t>(), 0u) << receipt.dump();
    EXPECT_LT(receipt["stop_to_delivery_ms"].get<std::uint64_t>(),
              first["delivered_by_ms"].get<std::uint64_t>() - first["before_ms"].get<std::uint64_t>())
        << receipt.dump();

    desk = std::make_unique<gui::DictationDesk>(SORVANE_PROGRAM, root.path());
    const auto launched = desk->launch({});
    ASSERT_TRUE(launched.empty()) << launched;
    ASSERT_FALSE(guide_due()) << "the guide came back after it was finished";
    ASSERT_TRUE(desk->wait([&] { return home_shown(); }, 60s)) << "Home never showed";

    // The browser's own storage kept both receipts and the attempt with its succeeded job.
    for (const auto& session : {kept, discarded}) {
        const auto receipt = page(stored_value_script("kasbon-tamble-desktop-receipts", "starts", session));
        EXPECT_EQ(receipt, nlohmann::json({{"value", true}})) << session;
    }
    const auto attempt = page(stored_value_script("kasbon-tamble-transcription", "attempts", kept));
    ASSERT_TRUE(attempt.contains("value") && attempt["value"].is_object()) << attempt.dump();
    EXPECT_EQ(attempt["value"]["job"].value("id", ""), job) << attempt.dump();
    EXPECT_EQ(attempt["value"]["job"]["status"].value("state", ""), "succeeded") << attempt.dump();

    // Home's history shows the kept dictation with its text; the discarded one is gone.
    const nlohmann::json row_selector = history_row(kept);
    nlohmann::json row_text;
    EXPECT_TRUE(desk->wait(
        [&] {
            row_text = page("const row = document.querySelector(" + row_selector.dump() + ");\n"
                            "return row && row.getClientRects().length > 0 ? row.textContent : null;");
            return row_text.is_string();
        },
        30s))
        << page("return document.querySelector('.home-history')?.innerText ?? null;").dump();
    ASSERT_TRUE(row_text.is_string());
    EXPECT_NE(row_text.get<std::string>().find(gui::text_of(first, "text")), std::string::npos) << row_text.dump();
    // Its delivery, read back from the receipt.
    const nlohmann::json pasted_mark = "Pasted into " + application;
    EXPECT_TRUE(desk->wait(
        [&] {
            return page("return [...document.querySelectorAll(" + nlohmann::json(history_row(kept) + " .mark").dump() +
                        ")].some((mark) => mark.textContent === " + pasted_mark.dump() + ");") == true;
        },
        30s))
        << row_text.dump();
    const nlohmann::json gone_selector = history_row(discarded);
    EXPECT_EQ(page("return document.querySelector(" + gone_selector.dump() + ") === null;"), true);

    // The discarded dictation left no recording, so only the receipt can refuse its session id
    // when a start for it comes again.
    EXPECT_TRUE(gui::invoke_in(desk->main_window(), "capture_get", {{"id", discarded}}).is_null());
    std::optional<nlohmann::json> refused;
    ASSERT_TRUE(desk->wait(
        [&] {
            const auto now = page_snapshot();
            if (gui::text_of(now, "session_id") == discarded && gui::text_of(now, "state") == "error") {
                refused = now;
                return true;
            }
            if (gui::text_of(now, "session_id") == discarded) return false;
            // Sent again until the page's owner takes it: it may not be ready on the first try.
            const nlohmann::json command = {{"version", 1},
                                            {"kind", "command"},
                                            {"epoch", gui::text_of(now, "epoch")},
                                            {"command_id", base::Uuid::random_v4().to_string()},
                                            {"action", "start"},
                                            {"session_id", discarded}};
            desk->main_window()->emit("tamble-command", command.dump());
            desk->pass(500ms);
            return false;
        },
        60s))
        << page_snapshot().dump();
    EXPECT_EQ(gui::text_of(*refused, "error_code"), "session_exists") << refused->dump();
    EXPECT_TRUE(gui::invoke_in(desk->main_window(), "capture_get", {{"id", discarded}}).is_null())
        << "a refused start recorded after all";
}

// ---- the player

TEST_F(MainPageGui, the_player_plays_a_dictation_from_its_blob) {
    const auto opened = open_desk();
    ASSERT_TRUE(opened.empty()) << opened;
    const auto dictated = dictate();
    ASSERT_FALSE(dictated.session.empty());
    const auto row = history_row(dictated.session);
    ASSERT_TRUE(desk->wait([&] { return page("return document.querySelector(" + nlohmann::json(row).dump() + ") !== null;") == true; }, 30s));

    // The row's menu, then Play audio, as the user clicks them.
    ASSERT_EQ(click(row + " summary"), "");
    ASSERT_TRUE(desk->wait([&] { return page(middle_script(row + " .history-row-menu-item", "Play audio")).is_array(); }, 5s))
        << "the row's menu never opened";
    ASSERT_EQ(click(row + " .history-row-menu-item", "Play audio"), "");

    constexpr const char* player = R"(
      const audio = document.querySelector('.home-player-audio');
      if (!audio) return null;
      return { src: audio.getAttribute('src') ?? '', time: audio.currentTime, paused: audio.paused,
               error: audio.error ? audio.error.code : null, duration: audio.duration };)";
    nlohmann::json first;
    ASSERT_TRUE(desk->wait(
        [&] {
            first = page(player);
            return first.is_object() && first["time"].is_number() && first["time"].get<double>() > 0.0;
        },
        15s))
        << first.dump();
    EXPECT_EQ(gui::text_of(first, "src").rfind("blob:", 0), 0u) << first.dump();
    EXPECT_TRUE(first["error"].is_null()) << first.dump();
    EXPECT_EQ(first["paused"], false) << first.dump();
    // It goes on playing: the time moves on with the clock (the sound server may take a moment
    // to start the stream after the first frames).
    nlohmann::json later;
    EXPECT_TRUE(desk->wait(
        [&] {
            later = page(player);
            return later.is_object() && later["time"].is_number() && later["time"].get<double>() > first["time"].get<double>() + 0.2;
        },
        10s))
        << first.dump() << " then " << later.dump();
}

// ---- Save text

// The program's windows on the screen besides those in `before`: the dialog that opened.
std::optional<unsigned long> new_window(const std::set<unsigned long>& before) {
    for (const auto& window : gui::windows_of(::getpid()))
        if (window.viewable && !before.count(window.id)) return window.id;
    return std::nullopt;
}
std::set<unsigned long> shown_windows() {
    std::set<unsigned long> shown;
    for (const auto& window : gui::windows_of(::getpid()))
        if (window.viewable) shown.insert(window.id);
    return shown;
}

TEST_F(MainPageGui, save_text_writes_the_transcript_to_the_chosen_file_and_cancel_writes_nothing) {
    const auto opened = open_desk();
    ASSERT_TRUE(opened.empty()) << opened;
    const auto dictated = dictate();
    ASSERT_FALSE(dictated.session.empty());
    ASSERT_FALSE(dictated.text.empty());
    const auto row = history_row(dictated.session);
    ASSERT_TRUE(desk->wait([&] { return page("return document.querySelector(" + nlohmann::json(row).dump() + ") !== null;") == true; }, 30s));
    ASSERT_EQ(click(row), "");
    ASSERT_TRUE(desk->wait([&] { return page(middle_script(".home-reader-save-text", "")).is_array(); }, 10s))
        << page("return document.querySelector('.home-main')?.innerText ?? null;").dump();
    const auto shown = page("return document.querySelector('.home-reader-text')?.textContent ?? null;");

    platform::testing::ScratchDir folder{"sorvane-save-text"};
    const auto chosen = folder / "dictation.txt";
    const auto home_folder = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent");
    const auto offered_name = "velloran-sorvane-" + dictated.session;
    const auto offered_files = [&] {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(home_folder, ignored))
            if (entry.path().filename().string().rfind(offered_name, 0) == 0) found.push_back(entry.path());
        return found;
    };

    struct Case {
        const char* name;
        std::string first_keys;
        std::string again_keys;
        bool writes;
    };
    const std::vector<Case> cases = {
        {"canceled", "sleep 0.3; xdotool key Escape", "xdotool key Escape", false},
        {"saved", "sleep 0.3; xdotool key ctrl+a; sleep 0.2; xdotool type --delay 25 " + chosen.string() +
                      "; sleep 0.5; xdotool key Return",
         "xdotool key Return", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = shown_windows();
        // A click the page moved away from under the pointer is made again, as a user would.
        std::optional<unsigned long> dialog;
        for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
            ASSERT_EQ(click(".home-reader-save-text"), "");
            desk->wait([&] { return (dialog = new_window(before)).has_value(); }, attempt == 2 ? 20s : 7s);
        }
        ASSERT_TRUE(dialog) << "no save dialog";
        // A key that arrives while the dialog still settles its focus can be lost: sent again.
        const auto closed = [&] { return !new_window(before).has_value(); };
        for (int attempt = 0; attempt < 4 && !closed(); ++attempt) {
            desk->keys("xdotool windowactivate --sync " + std::to_string(*dialog) + "; " +
                       (attempt == 0 ? c.first_keys : c.again_keys));
            desk->wait(closed, 5s);
        }
        ASSERT_TRUE(closed()) << "the dialog stayed";
        desk->pass(1s);
        if (c.writes) {
            ASSERT_TRUE(desk->wait([&] { return fs::exists(chosen); }, 10s)) << "nothing written to " << chosen;
            const auto bytes = gui::file_bytes(chosen);
            EXPECT_EQ(bytes, dictated.text);
            if (shown.is_string()) {
                EXPECT_EQ(bytes, shown.get<std::string>());
            }
        } else {
            EXPECT_FALSE(fs::exists(chosen));
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
        EXPECT_EQ(names, c.writes ? std::vector<std::string>{"dictation.txt"} : std::vector<std::string>{});
        EXPECT_TRUE(offered_files().empty()) << "a file was written under the offered name";
    }
}

}  // namespace
}  // namespace shell
