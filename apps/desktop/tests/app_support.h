#pragma once
// An App on the in-memory shell, with a data root, for tests of the handlers, commands and setup.
#include "fake_audio.h"
#include "fake_shell.h"
#include "pages_support.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "shell/app.h"
#include "shell/state.h"

#include <chrono>
#include <future>
#include <memory>

namespace shell::testing {

// The addresses the three pages load from.
inline constexpr const char* main_page = "sorvane://localhost/index.html";
inline constexpr const char* overlay_page = "sorvane://localhost/desktop-overlay.html";
inline constexpr const char* tray_page = "sorvane://localhost/desktop-tray.html";

class AppFixture {
public:
    AppFixture() : app(runtime.executor(), make_app_context(pages_table)) {
        pages.add("/index.html", "<html></html>");
        pages_table = pages.table();
        app.context = make_app_context(pages_table);
        app.shell = &fake;
    }

    // Registers a Shell as the setup step would, with the capture store below the root.
    std::shared_ptr<Shell> register_shell(bool probe = false) {
        auto state = std::make_shared<Shell>();
        state->root = root.path();
        state->probe = probe;
        state->capture = capture_without_recorder(root / "Data" / "native-recordings");
        app.state.manage(state);
        return state;
    }

    // Calls a command as a page would and waits for its answer.
    platform::testing::CapturedReply invoke(std::string label, std::string page, std::string command,
                                            std::string arguments = "{}");

    platform::testing::ScratchDir root;
    rt::Runtime runtime{2};
    TestPages pages;
    pages::Table pages_table;
    platform::testing::FakeApplication fake;
    App app;
};

// A recorder thread on the in-memory sound server `audio`, whose default source becomes a 16 kHz
// mono "Mic", writing below `store`; `ended` is set once the thread is gone.
inline recorder::RecorderHandle spawn_fake_recorder(const std::shared_ptr<platform::testing::FakeAudio>& audio,
                                                    const std::filesystem::path& store, std::promise<void>& ended,
                                                    recorder::Clock clock = {}) {
    audio->add_source({platform::audio::Source{"mic", "Mic"},
                       platform::audio::StreamConfig{16000, 1, platform::audio::SampleFormat::s16}});
    audio->set_default("mic");
    recorder::RecorderOptions options;
    options.store = storage::NativeStore{store};
    std::filesystem::create_directories(store);
    options.connect = platform::testing::connect_to(audio);
    if (clock) options.clock = std::move(clock);
    options.on_exit = [&ended] { ended.set_value(); };
    return recorder::spawn(std::move(options));
}

}  // namespace shell::testing
