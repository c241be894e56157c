#pragma once
// What the dictation test and the round-trip benchmark share: the real program in this process on a
// fresh data root, "Test Mic" fed in real time, the GTK entry the user dictates into, and the
// shortcut pressed through the X server. Every wait turns the main loop and has a deadline.
#include "gui_support.h"
#include "scratch_dir.h"
#include "shell/program.h"
#include "shell/state.h"

#include "../../../api/tests/local_stt/worker_launch.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell::gui {

// What the user copied before dictating: the clipboard must hold it again afterwards.
inline const std::string copied_marker = "copied before dictating";

// A sentence of flite's voice as "Test Mic" hears it: 300 ms of silence, the speech, 500 ms more.
inline std::optional<std::vector<std::int16_t>> spoken(const std::string& sentence, const std::filesystem::path& folder) {
    static int made = 0;
    const auto wav = folder / ("spoken-" + std::to_string(++made) + ".wav");
    if (!local_stt::testing::speak(sentence, wav)) return std::nullopt;
    auto speech = wav_samples(file_bytes(wav));
    if (!speech || speech->empty()) return std::nullopt;
    std::vector<std::int16_t> heard(4800, 0);
    heard.insert(heard.end(), speech->begin(), speech->end());
    heard.insert(heard.end(), 8000, 0);
    return heard;
}

// A member's text, or empty when it is missing or no string.
inline std::string text_of(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One dictation desktop: a program, its page's session as the shell sees it, the entry window.
class DictationDesk {
public:
    struct Launch {
        // An external speech worker at this URL in place of the managed one: TAMBLE_LOCAL_STT_URL
        // with the model and model file that make the local engine use it, set before the start.
        std::optional<std::string> stt_url;
        bool toggle = false;
    };

    // On a fresh data root, or on `root` when given: a later start on the data root of an earlier one.
    explicit DictationDesk(std::filesystem::path program_path, std::optional<std::filesystem::path> root = std::nullopt)
        : program_path_(std::move(program_path)), given_root_(std::move(root)) {}
    ~DictationDesk() {
        entry_.reset();
        program_.reset();
        for (auto name : {"TAMBLE_LOCAL_STT_URL", "TAMBLE_LOCAL_STT_MODEL", "TAMBLE_LOCAL_STT_MODEL_PATH"}) ::unsetenv(name);
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
    }

    const std::filesystem::path& root() const { return given_root_ ? *given_root_ : root_.path(); }
    Program& program() { return *program_; }
    platform::shell::Window* main_window() { return program_->app().shell->find_window("main"); }

    // Starts the program and waits for its page's first session report; empty when it went well,
    // else what failed.
    std::string launch(const Launch& how) {
        clear_tamble_variables();
        if (how.stt_url) {
            ::setenv("TAMBLE_LOCAL_STT_URL", how.stt_url->c_str(), 1);
            ::setenv("TAMBLE_LOCAL_STT_MODEL", external_model.c_str(), 1);
            // Only a file that is there keeps a failed request worth retrying, as for a real worker.
            const auto weights = root() / "external-model.bin";
            std::ofstream(weights) << "weights";
            ::setenv("TAMBLE_LOCAL_STT_MODEL_PATH", weights.c_str(), 1);
        }
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        // The page's console on standard output: what a failed case's log needs.
        ::setenv("SORVANE_PAGE_CONSOLE", "1", 1);
        Program::Options options;
        options.executable_folder = program_path_.parent_path();
        auto started = Program::start({"--user-root", root().string()}, options);
        if (!started) return "the program did not start: exit code " + std::to_string(started.error());
        program_ = std::move(*started);
        if (auto done = program_->setup(); !done) return "the setup step failed: exit code " + std::to_string(done.error());
        // Until the page has reported its session the shell answers a press with "Starting".
        if (!wait([&] { return !snapshot().is_null(); }, std::chrono::seconds(60)))
            return "the main page never reported its session; it shows: " +
                   evaluate_in(main_window(), "return document.body.innerText.slice(0, 600);").dump();
        // The user keeps what they copied: the delivery puts it back after the paste.
        const auto saved = invoke_in(main_window(), "preferences_save",
                                     {{"preferences", {{"toggle", how.toggle}, {"preserve_clipboard", true}}}});
        if (!saved.is_null()) return "the preferences were not saved: " + saved.dump();
        return {};
    }

    // The model an external worker serves.
    static inline const std::string external_model = "whisper-tiny";

    // Selects the local `model` through the settings API, as the settings dialog saves it; empty
    // when saved, else what failed.
    std::string select_local_model(const std::string& model) {
        const auto read = fetch_in(main_window(), "GET", "/api/v1/settings");
        if (!read.is_object() || read.value("status", 0) != 200) return "the settings could not be read: " + read.dump();
        auto settings = read["body"]["data"];
        settings["transcription"]["selection"] = {{"provider", "local"}, {"model", model}};
        const auto body = nlohmann::json{{"api_version", "1"}, {"data", settings}}.dump();
        const auto saved = fetch_in(main_window(), "PUT", "/api/v1/settings", body);
        if (!saved.is_object() || saved.value("status", 0) != 200) return "the settings were not saved: " + saved.dump();
        return {};
    }

    // Whether the setup API shows the local worker ready, as the setup page waits for it.
    bool engine_ready() {
        const auto setup = fetch_in(main_window(), "GET", "/api/v1/setup");
        return setup.is_object() && setup["body"]["data"]["runtime"]["worker"].value("state", "") == "ready";
    }

    // Whether the page says it can transcribe now (its settings have options and the owner is ready).
    bool transcription_ready() {
        return evaluate_in(main_window(),
                           "return typeof window.tambleDesktopTranscriptionReady === 'function' && "
                           "window.tambleDesktopTranscriptionReady() === true;") == true;
    }

    // What the page and the setup API say about the engine, for a failure's message.
    std::string engine_state() {
        const auto setup = fetch_in(main_window(), "GET", "/api/v1/setup");
        const auto settings = fetch_in(main_window(), "GET", "/api/v1/settings");
        return "setup: " + setup.dump().substr(0, 1500) + "\nsettings: " + settings.dump().substr(0, 800) +
               "\npage: " + evaluate_in(main_window(), "return document.body.innerText.slice(0, 400);").dump();
    }

    // Opens the entry window; empty when it owns the clipboard and has the focus, else what failed.
    std::string open_entry(const std::filesystem::path& helper) {
        entry_ = std::make_unique<LineChild>(std::vector<std::string>{helper.string(), copied_marker});
        // The entry's other lines reach entry_lines_ as the waits read them.
        auto next = [&](std::chrono::seconds limit) {
            std::string line;
            if (wait([&] { return !entry_lines_.empty(); }, limit)) {
                line = entry_lines_.front();
                entry_lines_.erase(entry_lines_.begin());
            }
            return line;
        };
        auto line = next(std::chrono::seconds(20));
        if (line.rfind("mapped ", 0) != 0) return "the entry window was never mapped";
        entry_window_ = std::stoul(line.substr(7));
        // The window manager may leave the focus where it was, with the program's window: the user
        // clicks the entry, as xdotool does here.
        line = next(std::chrono::seconds(2));
        if (line.empty()) {
            keys("xdotool windowactivate --sync " + std::to_string(entry_window_));
            line = next(std::chrono::seconds(10));
        }
        if (line.rfind("ready ", 0) != 0) return "the entry window never got the focus";
        return {};
    }

    // The entry's X window; 0 before it was mapped.
    unsigned long entry_window() const { return entry_window_; }

    // Gives the entry window the focus again, as a click on it does; empty when it has it.
    std::string focus_entry() {
        if (!entry_) return "no entry window is open";
        if (!keys("xdotool windowactivate --sync " + std::to_string(entry_window_)))
            return "xdotool could not activate the entry window";
        return {};
    }

    // The page's latest session report as the shell keeps it; null before the first.
    nlohmann::json snapshot() {
        const auto shell = program_->app().state.try_get<Shell>();
        const auto text = shell ? shell->session_snapshot.get() : std::nullopt;
        return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    }

    // Every distinct report seen while waiting, in order.
    const std::vector<nlohmann::json>& reports() const { return reports_; }
    std::string reports_text() const {
        std::string out;
        for (const auto& report : reports_) out += report.dump() + "\n";
        return out;
    }
    // The latest report of one session, or null.
    nlohmann::json report_of(const std::string& session_id) const {
        for (auto it = reports_.rbegin(); it != reports_.rend(); ++it)
            if (text_of(*it, "session_id") == session_id) return *it;
        return nullptr;
    }
    // The job id some report of the session carried; empty without one.
    std::string job_of(const std::string& session_id) const {
        for (const auto& report : reports_)
            if (text_of(report, "session_id") == session_id && !text_of(report, "job_id").empty())
                return text_of(report, "job_id");
        return {};
    }

    // What the entry holds now, from its change reports.
    const std::string& typed() const { return typed_; }
    // Instant of the entry's last change.
    std::chrono::steady_clock::time_point typed_at() const { return typed_at_; }

    // Turns the main loop, reading the entry's and the shell's reports, until `done` holds or the
    // time is up; whether it held.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return pump_until(
            [&] {
                observe();
                return done();
            },
            limit);
    }
    // Turns the main loop for `span`, reading reports meanwhile.
    void pass(std::chrono::milliseconds span) { wait([] { return false; }, span); }

    // The clipboard as the entry window reads it now; empty when it could not.
    std::string clipboard() {
        if (!entry_ || !entry_->say("clipboard")) return {};
        std::string answer;
        wait([&] { return !(answer = clipboard_answer_).empty(); }, std::chrono::seconds(10));
        clipboard_answer_.clear();
        return answer.rfind("clipboard:", 0) == 0 ? answer.substr(10) : std::string();
    }

    // xdotool, run while the main loop turns.
    bool keys(const std::string& commands) { return run_pumping(commands) == 0; }
    void release_every_key() { (void)run_pumping("xdotool keyup ctrl shift alt super F9 F10"); }

    // The session that started after `previous` and is now capturing; empty when none did in time.
    std::string wait_capturing(const std::string& previous, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::string session;
        wait(
            [&] {
                const auto now = snapshot();
                const auto id = text_of(now, "session_id");
                if (text_of(now, "state") != "capturing" || id.empty() || id == previous) return false;
                session = id;
                return true;
            },
            limit);
        return session;
    }

    // Says `samples` into the microphone and waits until they have all been fed.
    bool say(LiveMicrophone& mic, const std::vector<std::int16_t>& samples) {
        mic.say(samples);
        const auto length = std::chrono::milliseconds(samples.size() / 16);
        return wait([&] { return mic.quiet(); }, length + std::chrono::seconds(10));
    }

    // The job's record through the page's fetch of the local API; null when it could not be read.
    nlohmann::json job(const std::string& job_id) {
        const auto answer = fetch_in(main_window(), "GET", "/api/v1/jobs/" + job_id);
        return answer.is_object() && answer.value("status", 0) == 200 ? answer["body"]["data"] : nlohmann::json();
    }

private:
    void observe() {
        if (program_) {
            auto now = snapshot();
            if (now.is_object() && (reports_.empty() || reports_.back() != now)) reports_.push_back(std::move(now));
        }
        while (entry_) {
            auto line = entry_->next_line(std::chrono::milliseconds(0));
            if (!line) break;
            if (line->rfind("text:", 0) == 0) {
                typed_ = line->substr(5);
                typed_at_ = std::chrono::steady_clock::now();
            } else if (line->rfind("clipboard", 0) == 0) {
                clipboard_answer_ = *line;
            } else {
                entry_lines_.push_back(*line);
            }
        }
    }

    std::filesystem::path program_path_;
    std::optional<std::filesystem::path> given_root_;
    platform::testing::ScratchDir root_{"sorvane-dictation"};
    std::unique_ptr<Program> program_;
    std::unique_ptr<LineChild> entry_;
    unsigned long entry_window_ = 0;
    std::vector<nlohmann::json> reports_;
    std::string typed_;
    std::chrono::steady_clock::time_point typed_at_{};
    std::string clipboard_answer_;
    std::vector<std::string> entry_lines_;
};

}  // namespace shell::gui
