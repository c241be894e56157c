#pragma once
// Starting the real speech worker the way the engine does (worker_command, identity on standard
// input, the listener line on standard error), speech made with flite, and word error rate.
#include "limits/setting.h"
#include "local_stt/auth.h"
#include "local_stt/process.h"
#include "platform/process.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace local_stt::testing {

struct RunningWorker {
    platform::process::Child child;
    platform::files::File err;
    int port = 0;
    std::string log;  // standard error so far

    std::string url(std::string_view path = "/inference") const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

    // Whether the worker said it loaded its model within `limit`.
    bool wait_loaded(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (log.find("model loaded") == std::string::npos && err.is_open() && std::chrono::steady_clock::now() < until)
            read_log(std::chrono::milliseconds(50));
        return log.find("model loaded") != std::string::npos;
    }

    // Whether standard error has held `line` `times` times within `limit` (the worker may end first).
    bool wait_for_line(std::string_view line, std::size_t times, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        auto seen = [&] {
            std::size_t count = 0;
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++count;
            return count >= times;
        };
        while (!seen() && err.is_open() && std::chrono::steady_clock::now() < until) read_log(std::chrono::milliseconds(50));
        return seen();
    }

    // Reads what standard error holds within `limit`.
    void read_log(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (err.is_open()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd p{err.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            const ssize_t got = ::read(err.fd(), buffer, sizeof buffer);
            if (got <= 0) {
                err = platform::files::File();
                return;
            }
            log.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

// The packed model's catalogue file name, under which start_worker puts it in the models folder.
inline constexpr std::string_view packed_model_name = "pocketsphinx-en-us.tar";

// The models folder gets the packed model under its catalogue file name.
inline std::optional<RunningWorker> start_worker(const std::filesystem::path& executable, const std::filesystem::path& model,
                                                 const std::filesystem::path& models_dir,
                                                 const std::optional<WorkerIdentity>& identity) {
    std::error_code ec;
    const std::string name(packed_model_name);
    std::filesystem::create_directories(models_dir, ec);
    if (!std::filesystem::exists(models_dir / name))
        std::filesystem::create_hard_link(model, models_dir / name, ec);
    if (ec) std::filesystem::copy_file(model, models_dir / name, ec);
    auto command = process::worker_command(executable, models_dir, name, "en", 1, true);
    if (!identity) command.args.push_back("--no-auth");
    auto child = platform::process::spawn(command);
    if (!child) return std::nullopt;
    RunningWorker w{std::move(*child), {}, 0, {}};
    w.err = w.child.take_stderr();
    {
        auto in = w.child.take_stdin();
        if (identity) {
            const std::string bytes = identity->stdin_bytes();
            if (::write(in.fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        w.read_log(std::chrono::milliseconds(50));
        const auto at = w.log.find("tamble: private listener ");
        if (at != std::string::npos && w.log.find('\n', at) != std::string::npos) {
            w.port = std::atoi(w.log.c_str() + at + 25);
            return w;
        }
        if (!w.err.is_open()) break;
    }
    return std::nullopt;
}

// The variables that send the engine to `worker`, started by start_worker on `models_dir`.
inline limits::setting::MapEnvironment worker_environment(const RunningWorker& worker,
                                                          const std::filesystem::path& models_dir) {
    limits::setting::MapEnvironment env;
    env.set("TAMBLE_LOCAL_STT_URL", worker.url());
    env.set("TAMBLE_LOCAL_STT_MODEL", "whisper-tiny");
    env.set("TAMBLE_LOCAL_STT_MODEL_PATH", (models_dir / packed_model_name).string());
    return env;
}

// Speech from flite's voice `voice`, as a 16 kHz mono WAV file.
inline bool speak(const std::string& sentence, const std::filesystem::path& wav, const std::string& voice = "rms") {
    const std::string text = wav.string() + ".txt";
    {
        std::ofstream(text) << sentence;
    }
    const std::string command = "flite -voice " + voice + " -f '" + text + "' -o '" + wav.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(wav);
}

inline std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Word-level edit distance over the reference's word count.
inline double word_error_rate(std::string_view reference, std::string_view hypothesis) {
    const auto r = words_of(reference), h = words_of(hypothesis);
    std::vector<std::size_t> row(h.size() + 1);
    for (std::size_t j = 0; j <= h.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= r.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= h.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] == h[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return r.empty() ? 0.0 : static_cast<double>(row[h.size()]) / static_cast<double>(r.size());
}

}  // namespace local_stt::testing
