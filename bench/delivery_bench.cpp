// Text delivery on the display against its baselines (run under scripts/test-display inside
// dbus-run-session; without a display each benchmark reports an error and is skipped):
// - serve_4mib_ours / serve_4mib_xclip: `xclip -o` reading 4 MiB that our clipboard owner serves,
//   against the same read from `xclip -i` serving it. Goal: ours at most 1.5x xclip.
// - snapshot_restore_16mib / read_16mib: a snapshot of 16 MiB that xclip serves plus the restore
//   of it (we take the clipboard, then put the 16 MiB back), against one plain read of the same
//   16 MiB by a small client. Goal: at most 2.5x.
// - paste_latency/preserve: paste_into_target into a GTK entry, from the call to the `paste_sent`
//   marker, with the clipboard preserved (1) or not (0); p50_ms and p90_ms over the iterations.
//   Goal: p50 at most 100 ms.
// The goals are for reading the numbers; nothing here asserts them.
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/target_window.h"
#include "shell/delivery/paste.h"
#include "x11_clipboard_client.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

bool delivery_bench_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

std::string delivery_bench_text(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return text;
}

// A program with `input` on stdin; its stdout collected, or thrown away for a forking xclip -i.
// Killed after 20 s.
std::optional<std::string> delivery_bench_run(std::vector<std::string> words, const std::string& input = {},
                                              bool capture = true) {
    words.insert(words.begin(), {"timeout", "-s", "KILL", "20"});
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (capture) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else {
        // The server xclip -i leaves behind would keep our stdout and stderr open.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    std::thread feeder([fd = in[1], &input] {
        std::size_t at = 0;
        while (at < input.size()) {
            const auto n = ::write(fd, input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::string collected;
    char chunk[1 << 16];
    for (;;) {
        const auto n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        collected.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    feeder.join();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return collected;
}

std::optional<std::string> xclip_read() {
    return delivery_bench_run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
}

// xclip -i takes the clipboard with `text` and serves it from its own background process.
bool xclip_serve(const std::string& text) {
    return delivery_bench_run({"xclip", "-selection", "clipboard", "-i", "-t", "UTF8_STRING"}, text, false)
        .has_value();
}

std::unique_ptr<platform::clipboard::Clipboard> delivery_bench_clipboard(benchmark::State& state) {
    if (!delivery_bench_display()) {
        state.SkipWithError("no display: run under scripts/test-display");
        return nullptr;
    }
    auto opened = platform::clipboard::open_x11_clipboard();
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return nullptr;
    }
    return std::move(*opened);
}

void serve_4mib_ours(benchmark::State& state) {
    auto clipboard = delivery_bench_clipboard(state);
    if (!clipboard) return;
    const std::string text = delivery_bench_text(4u << 20);
    if (!clipboard->write_text(text, false)) {
        state.SkipWithError("the clipboard was not taken");
        return;
    }
    for (auto _ : state) {
        const auto read = xclip_read();
        if (!read || read->size() != text.size()) {
            state.SkipWithError("xclip read something else");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void serve_4mib_xclip(benchmark::State& state) {
    if (!delivery_bench_display()) {
        state.SkipWithError("no display: run under scripts/test-display");
        return;
    }
    const std::string text = delivery_bench_text(4u << 20);
    if (!xclip_serve(text)) {
        state.SkipWithError("xclip -i did not start");
        return;
    }
    for (auto _ : state) {
        const auto read = xclip_read();
        if (!read || read->size() != text.size()) {
            state.SkipWithError("xclip read something else");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void snapshot_restore_16mib(benchmark::State& state) {
    auto clipboard = delivery_bench_clipboard(state);
    if (!clipboard) return;
    const std::string text = delivery_bench_text(platform::clipboard::snapshot_byte_limit);
    for (auto _ : state) {
        // Another program owns the 16 MiB again before each round.
        state.PauseTiming();
        const bool served = xclip_serve(text);
        bool foreign = false;
        for (int tries = 0; served && tries < 200 && !foreign; ++tries) {
            const auto owned = clipboard->owned();
            foreign = owned && !*owned;
            if (!foreign) std::this_thread::sleep_for(5ms);
        }
        state.ResumeTiming();
        if (!foreign) {
            state.SkipWithError("xclip -i did not take the clipboard");
            return;
        }
        auto snapshot = clipboard->snapshot();
        if (!snapshot || snapshot->empty()) {
            state.SkipWithError("the snapshot failed");
            return;
        }
        const auto written = clipboard->write_text("dictated", false);
        if (!written ||
            clipboard->restore(*snapshot, written->sequence).status != platform::clipboard::RestoreStatus::restored) {
            state.SkipWithError("the restore failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_16mib(benchmark::State& state) {
    if (!delivery_bench_display()) {
        state.SkipWithError("no display: run under scripts/test-display");
        return;
    }
    const std::string text = delivery_bench_text(platform::clipboard::snapshot_byte_limit);
    if (!xclip_serve(text)) {
        state.SkipWithError("xclip -i did not start");
        return;
    }
    platform::testing::X11ClipboardClient reader;
    for (auto _ : state) {
        const auto read = reader.read_clipboard("UTF8_STRING");
        if (!read || read->size() != text.size()) {
            state.SkipWithError("the read came back short");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The paste target: the GTK helper, killed at the end.
class DeliveryBenchTarget {
public:
    DeliveryBenchTarget() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = PASTE_TARGET_HELPER;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdout_ = out[0];
    }
    ~DeliveryBenchTarget() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    DeliveryBenchTarget(const DeliveryBenchTarget&) = delete;
    DeliveryBenchTarget& operator=(const DeliveryBenchTarget&) = delete;

    // Its window id once it is up, within 10 s.
    std::optional<platform::target::WindowId> ready() {
        const auto deadline = BenchClock::now() + 10s;
        std::string buffer;
        while (BenchClock::now() < deadline) {
            if (const auto at = buffer.find("ready "); at != std::string::npos) {
                if (const auto end = buffer.find('\n', at); end != std::string::npos)
                    return std::stoull(buffer.substr(at + 6, end - at - 6));
            }
            pollfd fd{stdout_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char chunk[4096];
            const auto got = ::read(stdout_, chunk, sizeof chunk);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return std::nullopt;
    }
    // Throws away what it printed, so that its pipe never fills.
    void drain() {
        char chunk[4096];
        for (pollfd fd{stdout_, POLLIN, 0}; ::poll(&fd, 1, 0) > 0;)
            if (::read(stdout_, chunk, sizeof chunk) <= 0) break;
    }

private:
    pid_t pid_ = 0;
    int stdout_ = -1;
};

void paste_latency(benchmark::State& state) {
    auto clipboard = delivery_bench_clipboard(state);
    if (!clipboard) return;
    auto windows = platform::target::open_x11_target_windows();
    auto accessibility = platform::accessibility::open_atspi();
    if (!windows || !accessibility) {
        state.SkipWithError("no window layer or accessibility bus (run inside dbus-run-session)");
        return;
    }
    DeliveryBenchTarget target;
    const auto window = target.ready();
    if (!window || !platform::target::restore_foreground(**windows, *window)) {
        state.SkipWithError("the paste target did not come to the front");
        return;
    }
    const auto remembered = platform::target::foreground_target(**windows);
    if (!remembered || remembered->window != *window) {
        state.SkipWithError("the paste target is not the window in front");
        return;
    }
    const shell::delivery::PasteEnvironment env{*clipboard, **windows, accessibility->get(),
                                                static_cast<std::uint32_t>(::getpid())};
    shell::delivery::PasteRequest request;
    request.target = remembered;
    request.text = "x";
    request.preserve_clipboard = state.range(0) != 0;
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        std::optional<BenchClock::time_point> sent;
        shell::delivery::PasteChecks checks;
        checks.mark = [&](std::string_view stage) {
            if (stage == "paste_sent") sent = BenchClock::now();
        };
        const auto started = BenchClock::now();
        const auto outcome = shell::delivery::paste_into_target(env, request, checks);
        if (!outcome || !outcome->pasted || !sent) {
            state.SkipWithError(outcome ? outcome->message.c_str() : outcome.error().c_str());
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(*sent - started).count();
        latencies_ms.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        target.drain();
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double fraction) {
        return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(fraction * latencies_ms.size()))];
    };
    if (!latencies_ms.empty()) {
        state.counters["p50_ms"] = at(0.5);
        state.counters["p90_ms"] = at(0.9);
    }
}

}  // namespace

// Wall time: the work is spread over xclip, the X server and our owner thread.
BENCHMARK(serve_4mib_ours)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(serve_4mib_xclip)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(snapshot_restore_16mib)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(read_16mib)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(paste_latency)->Arg(0)->Arg(1)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
