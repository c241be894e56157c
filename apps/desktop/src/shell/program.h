#pragma once
// The program put together: start-up up to a built webview shell, then the setup step and the
// loop. Split in steps so that tests can drive a real program in their own process.
#include "base/result.h"
#include "http/router.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "shell/capture/recorder.h"
#include "shell/capture_access.h"
#include "shell/startup.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

namespace input {
struct ShortcutInput;
}

class Program {
public:
    struct Options {
        std::optional<std::filesystem::path> executable_folder;  // the running executable's when absent
        unsigned runtime_threads = 4;
        // How often the keyboard observer repairs shortcut chords whose release was missed, once
        // no key is down.
        std::chrono::milliseconds shortcut_idle_period{5000};
    };

    // Steps 1 to 15: everything before the loop. A failure has been reported already (log line,
    // probe file or message box) and carries the exit code. A later start of the running program
    // ends here too, with code 0, after telling the first one.
    static base::Expected<std::unique_ptr<Program>, int> start(std::vector<std::string> args, Options options);
    ~Program();

    App& app() { return *app_; }
    const SettledStart& settled() const { return settled_; }

    // The setup step on the calling (main) thread; a failure is reported and gives the exit code.
    base::Expected<void, int> setup();
    // The setup step unless it ran already, then the loop until the program quits; the exit code.
    int run();

private:
    Program() = default;

    std::vector<std::string> args_;
    CommandLine line_;
    SettledStart settled_;
    recorder::RecorderHandle recorder_;
    std::shared_ptr<CaptureAccess> capture_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::optional<http::Router> router_;
    std::unique_ptr<App> app_;
    std::unique_ptr<platform::shell::Application> shell_;
    std::unique_ptr<platform::single_instance::Listener> instance_;
    std::shared_ptr<input::ShortcutInput> input_;
    bool set_up_ = false;
};

// The whole program; the process's exit code.
int run(int argc, char** argv);

}  // namespace shell
