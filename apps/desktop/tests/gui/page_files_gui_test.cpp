// The main page's files and keys on the display: a file the page hands over is written where the
// user says in the save dialog and nowhere else, a canceled save writes nothing and the page
// hears how each ended; the page's question before it is left is answered without holding the
// loop; while the page records a shortcut, the grabbed keys reach the page and come back after.
// The user is played by xdotool through the X server's test extension.
#include "gui_support.h"
#include "platform/global_shortcuts.h"
#include "platform/shell.h"
#include "scratch_dir.h"
#include "shell/url.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace shell {
namespace {

using namespace std::chrono_literals;
using platform::shell::DownloadEnd;

// A page that hands over a text as a file through a link with `download`, as Save text does, and
// writes down every key it hears.
constexpr const char* files_page = R"HTML(<!doctype html><html><body>
<p>Velloran Sorvane</p>
<script>
window.keys = [];
document.addEventListener('keydown', (event) => window.keys.push(event.key));
window.handOver = (text, name) => {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
};
window.askBeforeLeaving = () => window.addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = ''; });
</script></body></html>)HTML";

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a shell command on a thread of its own while this one keeps the main loop going.
void run_keys(const std::string& command) {
    std::atomic<bool> finished{false};
    std::thread keys([&] {
        (void)std::system(command.c_str());
        finished = true;
    });
    gui::pump_until([&] { return finished.load(); }, 60s);
    keys.join();
}

class PageFilesGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing";
        auto created = platform::shell::create_application({});
        ASSERT_TRUE(created) << created.error();
        app = std::move(*created);
        platform::shell::WindowOptions options;
        options.label = "main";
        options.title = "Velloran Sorvane";
        options.url = "sorvane://localhost/index.html";
        options.size = {640, 480};
        options.resources = [this](platform::shell::ResourceRequest, platform::shell::Responder responder) {
            ++loads;
            platform::shell::ResourceResponse page;
            page.headers.push_back({"Content-Type", "text/html"});
            page.body = std::string(files_page);
            responder.respond(std::move(page));
        };
        options.downloads.accepts = [](std::string_view address) { return url::is_page_download(address); };
        options.downloads.ended = [this](const DownloadEnd& end) { ends.push_back(end); };
        options.leave_question = platform::shell::LeaveQuestion{"Leave this page?", "A dictation is still being recorded.",
                                                                "_Leave", "_Stay"};
        auto window = app->create_window(std::move(options));
        ASSERT_TRUE(window) << window.error();
        main = *window;
        ASSERT_TRUE(gui::pump_until([&] { return gui::evaluate_in(main, "return typeof window.handOver;") == "function"; }))
            << "the page never loaded";
    }

    // The program's window that is on the screen besides the main window: a dialog.
    std::optional<unsigned long> wait_for_dialog() {
        std::optional<unsigned long> dialog;
        gui::pump_until([&] {
            for (const auto& window : gui::windows_of(::getpid()))
                if (window.viewable && window.role != "main") dialog = window.id;
            return dialog.has_value();
        });
        return dialog;
    }
    bool dialog_shown() {
        for (const auto& window : gui::windows_of(::getpid()))
            if (window.viewable && window.role != "main") return true;
        return false;
    }
    bool dialog_gone() {
        return gui::pump_until([&] { return !dialog_shown(); });
    }

    // Plays keys into the dialog until `done` holds: a key that arrives while the dialog is still
    // settling its focus can be lost, so the answer is sent again.
    void answer(unsigned long dialog, const std::string& first, const std::string& again, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 4 && !done(); ++attempt) {
            run_keys("timeout 10 xdotool windowactivate --sync " + std::to_string(dialog) + " >/dev/null 2>&1; " +
                     (attempt == 0 ? first : again));
            gui::pump_until(done, 5s);
        }
    }

    void hand_over(const std::string& text, const std::string& name) {
        const nlohmann::json args = {text, name};
        EXPECT_EQ(gui::evaluate_in(main, "window.handOver(" + args[0].dump() + ", " + args[1].dump() + "); return 'ran';"), "ran");
    }

    platform::testing::ScratchDir scratch{"page-files-gui"};
    std::unique_ptr<platform::shell::Application> app;
    platform::shell::Window* main = nullptr;
    std::vector<DownloadEnd> ends;
    int loads = 0;
};

TEST_F(PageFilesGui, a_handed_over_file_is_written_where_the_user_chose) {
    const std::string bytes = "Velloran Sorvane keeps my audio even when the model fails.\nשלום — ünïcode\n";
    const auto chosen = scratch / "chosen-result.txt";
    hand_over(bytes, "velloran-sorvane-1-result.txt");
    const auto dialog = wait_for_dialog();
    ASSERT_TRUE(dialog) << "the save dialog never appeared";
    answer(*dialog,
           "sleep 0.3; xdotool key ctrl+a; sleep 0.2; xdotool type --delay 25 '" + chosen.string() +
               "'; sleep 0.5; xdotool key Return",
           "xdotool key Return", [&] { return !ends.empty(); });
    ASSERT_EQ(ends.size(), 1u) << "the page never heard the end";
    EXPECT_EQ(ends[0].state, DownloadEnd::State::saved) << ends[0].error;
    EXPECT_EQ(ends[0].path, chosen);
    EXPECT_EQ(read_whole(chosen), bytes);
    EXPECT_TRUE(dialog_gone()) << "the dialog stayed on the screen";
    // Nothing besides the chosen file: no partial or temporary file left beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"chosen-result.txt"});
}

TEST_F(PageFilesGui, the_page_s_name_is_only_a_base_name_in_the_user_s_folder) {
    const char* home = g_get_home_dir();
    ASSERT_TRUE(home && *home);
    const std::filesystem::path folder = home;
    const std::string name = "velloran-sorvane-" + std::to_string(::getpid()) + "-escape.txt";
    const auto offered = folder / name;
    const auto outside = folder.parent_path() / name;
    std::filesystem::remove(offered);
    hand_over("page bytes", "../" + name);
    const auto dialog = wait_for_dialog();
    ASSERT_TRUE(dialog) << "the save dialog never appeared";
    // The user takes what the dialog offers.
    answer(*dialog, "sleep 0.5; xdotool key Return", "xdotool key Return", [&] { return !ends.empty(); });
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].state, DownloadEnd::State::saved) << ends[0].error;
    EXPECT_EQ(ends[0].path, offered);
    EXPECT_EQ(read_whole(offered), "page bytes");
    EXPECT_FALSE(std::filesystem::exists(outside)) << "the page's path was followed";
    std::filesystem::remove(offered);
}

TEST_F(PageFilesGui, a_canceled_save_writes_nothing_and_the_page_hears_it) {
    const std::string name = "velloran-sorvane-" + std::to_string(::getpid()) + "-canceled.txt";
    const std::filesystem::path offered = std::filesystem::path(g_get_home_dir()) / name;
    hand_over("never written", name);
    const auto dialog = wait_for_dialog();
    ASSERT_TRUE(dialog) << "the save dialog never appeared";
    answer(*dialog, "sleep 0.3; xdotool key Escape", "xdotool key Escape", [&] { return !ends.empty(); });
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].state, DownloadEnd::State::canceled);
    EXPECT_FALSE(std::filesystem::exists(offered));
    EXPECT_TRUE(dialog_gone());
    // The page goes on: the next file is asked for again.
    hand_over("second", name);
    const auto next = wait_for_dialog();
    ASSERT_TRUE(next) << "no dialog for the next file";
    answer(*next, "sleep 0.3; xdotool key Escape", "xdotool key Escape", [&] { return ends.size() == 2; });
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].state, DownloadEnd::State::canceled);
}

TEST_F(PageFilesGui, leaving_a_page_that_asks_waits_for_the_user_s_answer) {
    gui::evaluate_in(main, "window.askBeforeLeaving(); window.marker = 'still here'; return null;");
    // The web view asks only on pages the user has touched.
    const auto id = main->native_id();
    ASSERT_TRUE(id);
    run_keys("timeout 10 xdotool windowactivate --sync " + std::to_string(*id) + " >/dev/null 2>&1; xdotool mousemove --window " +
             std::to_string(*id) + " 100 100 click 1");
    const int loaded = loads;

    gui::evaluate_in(main, "setTimeout(() => location.reload(), 0); return null;");
    auto dialog = wait_for_dialog();
    ASSERT_TRUE(dialog) << "no question before leaving";
    // The page waits for the answer meanwhile, and the loop goes on: other windows' work is not held.
    bool posted = false;
    app->post([&] { posted = true; });
    EXPECT_TRUE(gui::pump_until([&] { return posted; }, 5s));
    answer(*dialog, "sleep 0.3; xdotool key Escape", "xdotool key Escape", [&] { return !dialog_shown(); });
    gui::pump_until([] { return false; }, 500ms);
    EXPECT_EQ(gui::evaluate_in(main, "return window.marker;"), "still here") << "Escape stays";
    EXPECT_EQ(loads, loaded);

    gui::evaluate_in(main, "setTimeout(() => location.reload(), 0); return null;");
    dialog = wait_for_dialog();
    ASSERT_TRUE(dialog) << "no question the second time";
    answer(*dialog, "sleep 0.3; xdotool key alt+l", "xdotool key alt+l", [&] { return loads > loaded; });
    EXPECT_GT(loads, loaded) << "Leave reloads the page";
    EXPECT_TRUE(gui::pump_until([&] { return gui::evaluate_in(main, "return window.marker === undefined;") == true; }));
}

TEST_F(PageFilesGui, grabbed_keys_reach_the_page_while_the_grabs_are_paused) {
    std::mutex mutex;
    std::vector<bool> heard;
    auto opened = platform::shortcuts::open_x11_shortcuts([&](const platform::shortcuts::Hotkey&, bool pressed) {
        std::lock_guard lock(mutex);
        heard.push_back(pressed);
    });
    ASSERT_TRUE(opened) << opened.error();
    auto& shortcuts = **opened;
    const platform::shortcuts::Hotkey f9{platform::shortcuts::modifier_control | platform::shortcuts::modifier_shift, XK_F9, 1};
    ASSERT_TRUE(shortcuts.register_hotkey(f9));
    const auto heard_count = [&] {
        std::lock_guard lock(mutex);
        return heard.size();
    };
    const auto id = main->native_id();
    ASSERT_TRUE(id);
    const std::string focus = "timeout 10 xdotool windowactivate --sync " + std::to_string(*id) + " >/dev/null 2>&1; ";
    const auto page_keys = [&] { return gui::evaluate_in(main, "return window.keys.filter((key) => key === 'F9').length;"); };

    run_keys(focus + "xdotool key ctrl+shift+F9");
    EXPECT_TRUE(gui::pump_until([&] { return heard_count() == 2; }, 5s)) << "the grab did not hear the key";
    EXPECT_EQ(page_keys(), 0) << "a grabbed key reached the page";

    shortcuts.pause();
    run_keys(focus + "xdotool key ctrl+shift+F9");
    EXPECT_TRUE(gui::pump_until([&] { return page_keys() == 1; }, 5s)) << "the page never heard the key";
    EXPECT_EQ(heard_count(), 2u) << "a paused grab reported the key";

    EXPECT_TRUE(shortcuts.resume().empty());
    run_keys(focus + "xdotool key ctrl+shift+F9");
    EXPECT_TRUE(gui::pump_until([&] { return heard_count() == 4; }, 5s)) << "the grab did not come back";
    EXPECT_EQ(page_keys(), 1);
}

}  // namespace
}  // namespace shell
