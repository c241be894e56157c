// Dictation as the user feels it, on the test desktop (run under scripts/test-audio and
// scripts/test-display, as scripts/test nests them):
// - the round trip: the real program in this process on a fresh root with its local engine, a 5 s
//   flite sentence held on the recording shortcut into "Test Mic" in real time, ten times; p50 and
//   p90 of key release → text in the GTK entry, of the worker's recognition in that same run after
//   the stop (its final inferences, the attempt's "asr" stage, or the rest of the live preview's
//   inference that the final recognition kept and took its text from), and of the program's own
//   share (the round trip less that recognition). For comparison, the recorded audio.wav of each
//   run sent afterwards to a worker of the same runtime and model, alone. "Test Mic" hears a quiet
//   room's noise floor, as a real microphone does, so the capture listens at once. Each run's
//   latency trace goes to standard error: where the rest of the time went;
// - the idle cost: the program as its own process on a fresh root with its main window hidden,
//   60 s after its start, over a 30 s window: the CPU of all its processes together (main, the
//   WebKit processes, the speech worker) as a share of one core, their summed PSS, and the threads
//   that wake most.
#include "gui/dictation_entry_support.h"
#include "pulse_support.h"

#include "http_client/client.h"
#include "latency/record.h"
#include "latency/trace.h"
#include "local_stt/mixed.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// About 5 s of flite's voice, heard right by the bundled model.
const std::string roundtrip_sentence =
    "please send the quarterly report to the finance team before friday and call me back tomorrow";

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What a run's latency trace showed while it was watched: the program drops a trace's marks after
// the capture ones when the job is made, so the marks are gathered as they come.
struct TraceWatch {
    std::set<std::pair<std::uint64_t, std::string>> marks;  // (milliseconds since the trace began, mark)
    std::map<std::string, std::string> details;

    void look(const std::string& session) {
        const auto id = base::uuid_from_text(session);
        if (!id) return;
        latency::trace_table().read(*id, [&](const latency::LatencyTrace& trace) {
            for (const auto& event : trace.events) marks.emplace(event.elapsed_ms, std::string(event.stage));
            for (const auto& [key, value] : trace.details) {
                if (const auto* n = std::get_if<std::uint64_t>(&value)) details[std::string(key)] = std::to_string(*n);
                else if (const auto* b = std::get_if<bool>(&value)) details[std::string(key)] = *b ? "true" : "false";
                else details[std::string(key)] = std::get<std::string>(value);
            }
        });
    }
    // Milliseconds the worker spent recognising this dictation's audio after the stop: its final
    // inferences (the "asr" stage) and the part after the stop of a live preview's inference that
    // the final recognition kept and took its text from. A preview that did not match the final
    // window and that the final recognition waited for is the program's own time.
    double recognition_after_stop() const {
        std::int64_t stop = -1;
        bool kept = false;
        for (const auto& [at, mark] : marks) {
            if (mark == "stop_accepted" && stop < 0) stop = static_cast<std::int64_t>(at);
            if (mark == "matching_preview_retained") kept = true;
        }
        if (stop < 0) return -1;
        double total = 0;
        for (const char* kind : {"preview_inference", "final_inference"}) {
            if (!kept && std::string_view(kind) == "preview_inference") continue;
            const std::string start = std::string(kind) + "_start", done = std::string(kind) + "_done";
            std::int64_t open = -1;  // the start of the inference under way, -1 without one
            for (const auto& [at, mark] : marks) {
                if (mark == start) open = static_cast<std::int64_t>(at);
                if (mark == done && open >= 0) {
                    total += static_cast<double>(std::max<std::int64_t>(0, static_cast<std::int64_t>(at) - std::max(open, stop)));
                    open = -1;
                }
            }
        }
        return total;
    }
    // The marks from the stop on, as milliseconds after it, then the details.
    std::string line() const {
        std::uint64_t stop = 0;
        for (const auto& [at, mark] : marks)
            if (mark == "stop_accepted") {
                stop = at;
                break;
            }
        std::string out;
        for (const auto& [at, mark] : marks)
            out += mark + "@" + std::to_string(static_cast<std::int64_t>(at) - static_cast<std::int64_t>(stop)) + " ";
        for (const auto& [key, value] : details) out += key + "=" + value + " ";
        return out;
    }
};

// The stages of the session's last succeeded attempt in the program's latency records.
std::optional<latency::StageDurations> stages_of(const fs::path& latency_file, const std::string& session) {
    const auto id = base::uuid_from_text(session);
    if (!id) return std::nullopt;
    std::optional<latency::StageDurations> found;
    for (const auto& record : latency::load(latency_file))
        if (record.recording_id == *id && record.outcome == latency::AttemptOutcome::succeeded) found = record.stages_ms;
    return found;
}

// A worker of the same runtime and model as the program's, to time the recognition of one audio alone.
struct LoneWorker {
    platform::testing::ScratchDir dir{"sorvane-roundtrip-worker"};
    std::optional<local_stt::testing::RunningWorker> running;
    rt::Runtime runtime{1};

    LoneWorker() {
        running = local_stt::testing::start_worker(SPEECH_WORKER, SPEECH_MODEL, dir.path() / "models", std::nullopt);
        if (running && !running->wait_loaded(60s)) running.reset();
    }
    // Milliseconds of one recognition of the 16-bit PCM; negative when it failed.
    double recognise_ms(const std::string& pcm) {
        http_client::Request request;
        request.method = "POST";
        request.url = running->url();
        request.body_limit = 1 << 20;
        request.form = std::vector<http_client::FormField>{
            {"file", local_stt::mixed::wav_window(pcm), "recording.wav", "audio/wav"},
            {"response_format", "json", "", ""}};
        const auto start = std::chrono::steady_clock::now();
        auto answer = rt::block_on(runtime, http_client::perform(std::move(request)));
        const auto took = ms_between(start, std::chrono::steady_clock::now());
        return answer && answer->status == 200 ? took : -1;
    }
};

void BM_DictationRoundTrip(benchmark::State& state) {
    if (!std::getenv("DISPLAY") || !std::getenv("SORVANE_TEST_MIC_FIFO"))
        return state.SkipWithError("run under scripts/test-audio and scripts/test-display");
    platform::testing::TestMicLease lease;
    if (lease.fifo().empty()) return state.SkipWithError("\"Test Mic\" could not be leased");
    // A real microphone in a quiet room, about -67 dBFS of noise: its first block is not digital
    // silence, so the capture is listening at once and the speaker starts, as at a desk.
    shell::gui::LiveMicrophone mic(lease.fifo(), 24);
    shell::gui::DictationDesk desk(SORVANE_PROGRAM);
    desk.release_every_key();
    if (const auto failure = desk.launch({}); !failure.empty()) return state.SkipWithError(failure.c_str());
    if (!desk.wait([&] { return desk.transcription_ready(); }, 180s))
        return state.SkipWithError("the page never became ready to transcribe");
    if (const auto failure = desk.open_entry(DICTATION_ENTRY_HELPER); !failure.empty())
        return state.SkipWithError(failure.c_str());
    const auto samples = shell::gui::spoken(roundtrip_sentence, desk.root());
    if (!samples) return state.SkipWithError("flite wrote no speech");

    std::vector<double> totals, workers, asr_stages, alone, own, errors;
    std::vector<std::string> recorded, sessions;
    for (auto _ : state) {
        std::string previous;
        for (int run = 0; run < 10; ++run) {
            if (!desk.keys("xdotool keydown ctrl+shift+F9")) return state.SkipWithError("xdotool failed");
            const auto session = desk.wait_capturing(previous);
            if (session.empty()) return state.SkipWithError("no session started capturing");
            previous = session;
            const std::string before = desk.typed();
            TraceWatch watch;
            if (!desk.say(mic, *samples)) return state.SkipWithError("the speech was not fed in time");
            const auto released = std::chrono::steady_clock::now();
            desk.keys("xdotool keyup F9 shift ctrl");
            if (!desk.wait(
                    [&] {
                        watch.look(session);
                        return desk.typed() != before;
                    },
                    120s))
                return state.SkipWithError("no text arrived in the entry");
            totals.push_back(ms_between(released, desk.typed_at()));
            errors.push_back(local_stt::testing::word_error_rate(roundtrip_sentence, desk.typed().substr(before.size())));
            recorded.push_back(shell::gui::file_bytes(desk.program().settled().data_dir / "native-recordings" / session /
                                                      "audio.wav"));
            sessions.push_back(session);
            // The session settles before the next press.
            desk.wait(
                [&] {
                    watch.look(session);
                    return shell::gui::text_of(desk.report_of(session), "state") == "success";
                },
                30s);
            watch.look(session);
            workers.push_back(watch.recognition_after_stop());
            std::fprintf(stderr, "run %d: %.0f ms; trace after the stop: %s\n", run, totals.back(), watch.line().c_str());
        }
    }

    // The worker's share of each run: that run's recognition. The "asr" stage of the program's
    // latency record counts the final inferences only; a final recognition that took the text of
    // a live preview still running at the stop waited for that inference instead, which the
    // trace shows.
    const auto latency_file = desk.program().settled().data_dir / "latency.json";
    desk.wait([&] { return stages_of(latency_file, sessions.back()).has_value(); }, 10s);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto stages = stages_of(latency_file, sessions[i]);
        const auto asr = stages ? stages->find(latency::Stage::asr) : latency::StageDurations::const_iterator{};
        asr_stages.push_back(stages && asr != stages->end() ? static_cast<double>(asr->second) : 0);
        own.push_back(totals[i] - std::max(workers[i], asr_stages[i]));
        if (stages) {
            std::fprintf(stderr, "run %zu stages:", i);
            for (const auto& [stage, ms] : *stages) {
                const auto word = json_records::enum_words<latency::Stage>.list[static_cast<std::size_t>(stage)];
                std::fprintf(stderr, " %.*s=%llu", static_cast<int>(word.size()), word.data(), static_cast<unsigned long long>(ms));
            }
            std::fprintf(stderr, "\n");
        }
    }

    // For comparison: the very audio each run recorded, recognised afterwards by a worker alone.
    LoneWorker worker;
    if (!worker.running) return state.SkipWithError("the lone worker did not start");
    for (const auto& wav : recorded) {
        const auto pcm = shell::gui::wav_samples(wav);
        alone.push_back(pcm ? worker.recognise_ms(std::string(reinterpret_cast<const char*>(pcm->data()), pcm->size() * 2)) : -1);
    }
    state.counters["release_to_text_p50_ms"] = percentile(totals, 0.5);
    state.counters["release_to_text_p90_ms"] = percentile(totals, 0.9);
    state.counters["worker_p50_ms"] = percentile(workers, 0.5);
    state.counters["worker_p90_ms"] = percentile(workers, 0.9);
    state.counters["own_share_p50_ms"] = percentile(own, 0.5);
    state.counters["own_share_p90_ms"] = percentile(own, 0.9);
    state.counters["asr_stage_p50_ms"] = percentile(asr_stages, 0.5);
    state.counters["worker_alone_p50_ms"] = percentile(alone, 0.5);
    state.counters["audio_p50_ms"] = percentile([&] {
        std::vector<double> lengths;
        for (const auto& wav : recorded)
            if (const auto pcm = shell::gui::wav_samples(wav)) lengths.push_back(static_cast<double>(pcm->size()) / 16);
        return lengths;
    }(), 0.5);
    state.counters["word_error_rate_p50"] = percentile(errors, 0.5);
    std::fprintf(stderr, "round trips (ms): ");
    for (std::size_t i = 0; i < totals.size(); ++i)
        std::fprintf(stderr, "%.0f/%.0f/%.0f/%.0f ", totals[i], workers[i], asr_stages[i], alone[i]);
    std::fprintf(stderr, "(release→text / recognition after the stop / its \"asr\" stage / the same audio alone)\n");
}
BENCHMARK(BM_DictationRoundTrip)->Unit(benchmark::kSecond)->Iterations(1);

// --- idle cost ---

struct ProcessSample {
    std::string name;
    std::uint64_t ticks = 0;  // utime + stime
    std::uint64_t pss_kib = 0;
    std::map<int, std::pair<std::string, std::uint64_t>> threads;  // tid → (name, voluntary + involuntary switches)
    std::map<int, std::uint64_t> thread_ticks;
};

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The fields of a /proc stat line after the command's closing parenthesis.
std::vector<std::string> stat_fields(const fs::path& path) {
    const std::string line = first_line(path);
    std::vector<std::string> fields;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 2));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::uint64_t ticks_of(const fs::path& stat) {
    const auto fields = stat_fields(stat);  // fields[0] is the state; utime and stime are 14th and 15th of the line
    return fields.size() > 13 ? std::stoull(fields[11]) + std::stoull(fields[12]) : 0;
}

std::uint64_t switches_of(const fs::path& status) {
    std::ifstream in(status);
    std::uint64_t total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stoull(line.substr(line.find(':') + 1));
    return total;
}

// The process and every descendant of it.
std::set<int> process_tree(int root) {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto fields = stat_fields(entry.path() / "stat");
        if (fields.size() > 1) children[std::stoi(fields[1])].push_back(std::stoi(name));
    }
    std::set<int> tree{root};
    std::vector<int> open{root};
    while (!open.empty()) {
        const int at = open.back();
        open.pop_back();
        for (int child : children[at])
            if (tree.insert(child).second) open.push_back(child);
    }
    return tree;
}

std::map<int, ProcessSample> sample_tree(int root) {
    std::map<int, ProcessSample> out;
    for (int pid : process_tree(root)) {
        const fs::path proc = "/proc/" + std::to_string(pid);
        ProcessSample sample;
        sample.name = first_line(proc / "comm");
        sample.ticks = ticks_of(proc / "stat");
        std::ifstream rollup(proc / "smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0) sample.pss_kib = std::stoull(line.substr(4));
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
            const int tid = std::stoi(task.path().filename().string());
            sample.threads[tid] = {first_line(task.path() / "comm"), switches_of(task.path() / "status")};
            sample.thread_ticks[tid] = ticks_of(task.path() / "stat");
        }
        out[pid] = std::move(sample);
    }
    return out;
}

void BM_IdleCost(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) return state.SkipWithError("run under scripts/test-display");
    platform::testing::ScratchDir root("sorvane-idle");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        shell::gui::clear_tamble_variables();
        ::execl(SORVANE_PROGRAM, SORVANE_PROGRAM, "--hidden", "--user-root", root.path().c_str(), nullptr);
        ::_exit(127);
    }
    const auto window = std::chrono::seconds(30);
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double share = 0, pss_mib = 0, processes = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(60s);
        const auto before = sample_tree(pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const auto after = sample_tree(pid);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::uint64_t ticks = 0, pss = 0;
        struct Waker {
            std::string where;
            double per_second;
            double cpu;
        };
        std::vector<Waker> wakers;
        for (const auto& [id, now] : after) {
            const auto was = before.find(id);
            const std::uint64_t base = was == before.end() ? 0 : was->second.ticks;
            ticks += now.ticks - std::min(now.ticks, base);
            pss += now.pss_kib;
            std::fprintf(stderr, "  %-20s pid %-7d cpu %6.3f %%  pss %7.1f MiB\n", now.name.c_str(), id,
                         100.0 * static_cast<double>(now.ticks - std::min(now.ticks, base)) / tick / seconds,
                         static_cast<double>(now.pss_kib) / 1024);
            for (const auto& [tid, thread] : now.threads) {
                std::uint64_t earlier = 0, earlier_ticks = 0;
                if (was != before.end()) {
                    if (auto t = was->second.threads.find(tid); t != was->second.threads.end()) earlier = t->second.second;
                    if (auto t = was->second.thread_ticks.find(tid); t != was->second.thread_ticks.end()) earlier_ticks = t->second;
                }
                const double wakes = static_cast<double>(thread.second - std::min(thread.second, earlier)) / seconds;
                const double cpu = 100.0 * static_cast<double>(now.thread_ticks.at(tid) - std::min(now.thread_ticks.at(tid), earlier_ticks)) / tick / seconds;
                if (wakes >= 0.5 || cpu > 0) wakers.push_back({now.name + "/" + thread.first, wakes, cpu});
            }
        }
        std::sort(wakers.begin(), wakers.end(), [](const Waker& a, const Waker& b) { return a.per_second > b.per_second; });
        for (std::size_t i = 0; i < std::min<std::size_t>(wakers.size(), 20); ++i)
            std::fprintf(stderr, "  wakes %7.2f/s  cpu %6.3f %%  %s\n", wakers[i].per_second, wakers[i].cpu,
                         wakers[i].where.c_str());
        share = 100.0 * static_cast<double>(ticks) / tick / seconds;
        pss_mib = static_cast<double>(pss) / 1024;
        processes = static_cast<double>(after.size());
    }
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.counters["cpu_percent_of_one_core"] = share;
    state.counters["pss_mib"] = pss_mib;
    state.counters["processes"] = processes;
}
BENCHMARK(BM_IdleCost)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
