// A recorder on the real sound server that records from "Test Mic" until it is killed:
// `helper <store folder>`. Prints the recording's id once the recording is live.
#include "shell/capture/recorder.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto store = storage::open_native_store(argv[1]);
    if (!store) return 1;
    shell::recorder::RecorderOptions options;
    options.store = *store;
    options.connect = []() -> platform::audio::AudioResult<std::shared_ptr<platform::audio::AudioSystem>> {
        auto connected = platform::audio::connect_pulse("sorvane-capture-kill-helper");
        if (!connected) return base::fail(std::move(connected.error()));
        return std::shared_ptr<platform::audio::AudioSystem>(std::move(*connected));
    };
    auto recorder = shell::recorder::spawn(std::move(options));
    if (auto chosen = shell::recorder::request_select_microphone(recorder, "Test Mic"); !chosen) {
        std::fprintf(stderr, "%s\n", chosen.error().c_str());
        return 1;
    }
    const auto id = base::Uuid::random_v4();
    if (auto started = shell::recorder::request_start(recorder, id, "en"); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    std::printf("%s\n", id.to_string().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
