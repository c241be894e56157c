// A provider key entered as a new user enters it: the main page asks for the openai key, the
// password dialog appears on the display, xdotool types into it, and the key ends up sealed by the
// session's keyring in State/credentials, where the local API opens it. Without a keyring the key
// is refused, never written in plain text.
#include "gui_support.h"
#include "platform/protected_store.h"
#include "scratch_dir.h"
#include "shell/credentials/credentials.h"
#include "shell/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::ScratchDir;

// Set in the copy of this binary that runs without a keyring: the file it reports to.
constexpr const char* no_keyring_child = "SORVANE_KEY_ENTRY_NO_KEYRING";

bool session_bus_promised() {
    const char* promised = std::getenv("SORVANE_TEST_SERVICES");
    return promised && std::string_view(promised) == "1";
}

// A program in this process with its main page ready, and the user at the keyboard.
class KeyEntryProgram {
public:
    std::optional<std::string> start() {
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        auto started = Program::start({"--user-root", root.path().string()}, {});
        if (!started) return "the program did not start: exit code " + std::to_string(started.error());
        program.reset(started->release());
        if (auto done = program->setup(); !done) return "the setup step failed: exit code " + std::to_string(done.error());
        const bool ready = gui::pump_until([&] {
            return gui::evaluate_in(main(), "return document.readyState === 'complete' && "
                                            "document.body.dataset.ready === 'true';") == true;
        });
        if (!ready) return std::string("the main page never became ready");
        return std::nullopt;
    }

    platform::shell::Window* main() { return program->app().shell->find_window("main"); }

    // The page's answer to credential_prompt for `provider` while `keys` are played into the dialog:
    // {"ok": bool, "value": answer or error text}, or a text beginning with "error: ".
    nlohmann::json ask(const std::string& provider, const std::string& keys) {
        std::optional<base::Expected<std::string, std::string>> result;
        main()->evaluate("return await window.sorvane.core.invoke('credential_prompt', { provider: '" + provider +
                             "' }).then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: String(error) }));",
                         [&](base::Expected<std::string, std::string> r) { result = std::move(r); });
        const std::string role = "com.velloran.sorvane/" + provider;
        std::optional<unsigned long> dialog;
        gui::pump_until([&] {
            for (const auto& window : gui::windows_of(::getpid()))
                if (window.viewable && window.role == role) dialog = window.id;
            return dialog.has_value() || result.has_value();
        });
        if (!dialog) return result ? "error: answered without a dialog: " + (*result ? **result : result->error())
                                   : std::string("error: the dialog never appeared");
        // The keys are typed once; only Return or Escape is sent again, in case the first one arrived
        // while the dialog was still settling its focus.
        const std::string again = keys.find("Escape") != std::string::npos ? "xdotool key Escape" : "xdotool key Return";
        for (int attempt = 0; attempt < 4 && !result; ++attempt) {
            const std::string command = "timeout 10 xdotool windowactivate --sync " + std::to_string(*dialog) +
                                        " >/dev/null 2>&1; sleep 0.3; " + (attempt == 0 ? keys : again);
            std::atomic<bool> finished{false};
            std::thread typing([&] {
                (void)std::system(command.c_str());
                finished = true;
            });
            gui::pump_until([&] { return finished.load(); }, 60s);
            typing.join();
            gui::pump_until([&] { return result.has_value(); }, 5s);
        }
        if (!result) return "error: the dialog never answered";
        if (!*result) return "error: " + result->error();
        return nlohmann::json::parse(**result, nullptr, false);
    }

    fs::path key_file(std::string_view provider) const { return credentials::key_file(root.path(), provider); }

    ScratchDir root{"sorvane-key-entry"};
    std::unique_ptr<Program> program;
};

std::string typed(const std::string& text) { return "xdotool type --delay 25 '" + text + "'; sleep 0.3; xdotool key Return"; }

class KeyEntryGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gui::have_display() || std::getenv(no_keyring_child)) return;
        program = new KeyEntryProgram();
        if (auto failed = program->start()) setup_failure = *failed;
    }
    static void TearDownTestSuite() {
        delete program;
        program = nullptr;
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
    }
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        if (std::getenv(no_keyring_child)) GTEST_SKIP() << "the copy without a keyring runs only its own test";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0') {
            if (session_bus_promised()) FAIL() << "SORVANE_TEST_SERVICES promised a session bus, but none is set";
            GTEST_SKIP() << "no session bus, so no keyring (scripts/test starts both)";
        }
        ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing";
        if (!setup_failure.empty()) FAIL() << setup_failure;
    }

    static inline KeyEntryProgram* program = nullptr;
    static inline std::string setup_failure;
};

TEST_F(KeyEntryGui, a_typed_key_is_saved_sealed_and_read_back_trimmed) {
    const auto answer = program->ask("openai", typed("  sk-test  "));
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer, nlohmann::json({{"ok", true}, {"value", "saved"}}));

    const fs::path file = program->key_file("openai");
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    const std::string content = platform::testing::file_content(file);
    EXPECT_EQ(content.substr(0, 8), "KTCRED1\n");
    EXPECT_EQ(content.find("sk-test"), std::string::npos) << "the key is in the file as plain text";
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Opened as the local API opens it: the magic, then the keyring's seal.
    EXPECT_EQ(platform::protected_store::unprotect(std::string_view(content).substr(8)), "sk-test");
}

TEST_F(KeyEntryGui, escape_cancels_and_keeps_the_stored_key) {
    ASSERT_EQ(program->ask("gemini", typed("gm-first")), nlohmann::json({{"ok", true}, {"value", "saved"}}));
    const std::string before = platform::testing::file_content(program->key_file("gemini"));
    const auto answer = program->ask("gemini", "xdotool type --delay 25 'gm-other'; sleep 0.3; xdotool key Escape");
    EXPECT_EQ(answer, nlohmann::json({{"ok", true}, {"value", "canceled"}}));
    EXPECT_EQ(platform::testing::file_content(program->key_file("gemini")), before);
}

TEST_F(KeyEntryGui, spaces_alone_are_refused_as_an_invalid_key) {
    const auto answer = program->ask("grok", typed("    "));
    EXPECT_EQ(answer, nlohmann::json({{"ok", false}, {"value", "Invalid API key."}}));
    EXPECT_FALSE(fs::exists(program->key_file("grok")));
}

// libsecret keeps its connection for the life of a process, so the case without a keyring runs in a
// copy of this binary whose session bus does not exist.
TEST(KeyEntryWithoutKeyring, a_typed_key_is_refused_and_nothing_is_written) {
    SORVANE_NEED_DISPLAY();
    if (const char* report = std::getenv(no_keyring_child)) {
        // The copy reports what it saw in the file it was given; the test itself judges it.
        ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing";
        KeyEntryProgram program;
        if (auto failed = program.start()) FAIL() << *failed;
        const auto answer = program.ask("openai", typed("sk-test"));
        const nlohmann::json seen = {{"answer", answer}, {"written", fs::exists(program.key_file("openai"))}};
        platform::testing::put_file(report, seen.dump());
        return;
    }
    ScratchDir scratch{"sorvane-no-keyring"};
    const fs::path report = scratch / "report.json";
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
        env.emplace_back(text);
    }
    env.push_back(std::string(no_keyring_child) + "=" + report.string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/sorvane-no-bus-" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=KeyEntryWithoutKeyring.a_typed_key_is_refused_and_nothing_is_written";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the copy without a keyring did not finish";
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy without a keyring failed (its output is above)";
    ASSERT_TRUE(fs::exists(report)) << "the copy without a keyring did not get to the dialog";
    const auto seen = nlohmann::json::parse(platform::testing::file_content(report), nullptr, false);
    EXPECT_EQ(seen["answer"], nlohmann::json({{"ok", false}, {"value", "Could not protect API key."}})) << seen.dump();
    EXPECT_EQ(seen["written"], false) << "a key file was written without a keyring";
}

}  // namespace
}  // namespace shell
