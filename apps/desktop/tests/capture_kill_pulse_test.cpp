// A recording whose program is killed with SIGKILL while "Test Mic" is fed (scripts/test-audio): a
// helper process records until it has committed twice, then dies; a fresh App with a recorder on
// the same store, as after a relaunch, shows the recording as interrupted with its audio intact.
#include "shell/capture/recorder.h"
#include "shell/capture/saved_commands.h"
#include "shell/capture_access.h"

#include "app_support.h"
#include "pulse_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first line the helper prints, or empty when it ends or stays silent.
std::string killed_first_line(const platform::files::File& out) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd ready{out.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        char buffer[128];
        const ssize_t got = ::read(out.fd(), buffer, sizeof buffer);
        if (got <= 0) return {};
        line.append(buffer, static_cast<std::size_t>(got));
    }
    const auto end = line.find('\n');
    return end == std::string::npos ? std::string() : line.substr(0, end);
}

// The duration ffprobe reads from the file's header, in seconds; none when it cannot.
std::optional<double> killed_probed_seconds(const fs::path& wav) {
    const std::string command = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + wav.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        if (::pclose(pipe) != 0) return std::nullopt;
    }
    char* end = nullptr;
    const double seconds = std::strtod(out.c_str(), &end);
    if (end == out.c_str()) return std::nullopt;
    return seconds;
}

std::vector<std::int16_t> killed_samples_of(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() < 80 ? 0 : (bytes.size() - 80) / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 80, samples.size() * 2);
    return samples;
}

class CaptureKilledPulse : public ::testing::Test, protected testing::AppFixture {
protected:
    void SetUp() override {
        auto connected = platform::audio::connect_pulse("sorvane-capture-kill-test");
        if (!connected) {
            if (platform::testing::pulse_promised())
                FAIL() << "SORVANE_TEST_PULSE promised a server: " << connected.error().message;
            GTEST_SKIP() << "no PulseAudio server (run under scripts/test-audio)";
        }
        if (mic.fifo().empty()) FAIL() << "scripts/test-audio named no FIFO for \"Test Mic\" (SORVANE_TEST_MIC_FIFO)";
    }
    void TearDown() override {
        stop_feeding = true;
        if (feeder.joinable()) feeder.join();
        if (!relaunched.sender) return;
        if (shell) shell->recorder = {};
        if (shell) shell->capture = nullptr;
        relaunched = {};
        ended_future.wait();
    }

    // The relaunched program's recorder on the same store, with the saved-recording commands.
    void relaunch() {
        recorder::RecorderOptions options;
        options.store = store;
        options.connect = []() -> platform::audio::AudioResult<std::shared_ptr<platform::audio::AudioSystem>> {
            auto connected = platform::audio::connect_pulse("sorvane-capture-relaunched");
            if (!connected) return base::fail(std::move(connected.error()));
            return std::shared_ptr<platform::audio::AudioSystem>(std::move(*connected));
        };
        options.on_exit = [this] { ended.set_value(); };
        relaunched = recorder::spawn(std::move(options));
        shell = register_shell();
        shell->recorder = relaunched;
        shell->capture = capture_over_recorder(relaunched);
        capture::register_saved_capture_commands(app.commands);
    }

    platform::testing::TestMicLease mic;
    storage::NativeStore store{root / "Data" / "native-recordings"};
    std::atomic<bool> stop_feeding{false};
    std::atomic<bool> fed{true};
    std::thread feeder;
    std::promise<void> ended;
    std::future<void> ended_future = ended.get_future();
    recorder::RecorderHandle relaunched;
    std::shared_ptr<Shell> shell;
};

TEST_F(CaptureKilledPulse, a_capture_killed_after_two_commits_is_interrupted_with_its_audio_after_relaunch) {
    fs::create_directories(store.folder);
    platform::process::Command command{SORVANE_CAPTURE_KILL_HELPER, {store.folder.string()},
                                       platform::testing::inherited_environment()};
    command.out = platform::process::Stdio::pipe;
    auto run = platform::process::spawn(command);
    ASSERT_TRUE(run) << run.error().message();
    const platform::files::File out = run->take_stdout();
    const auto id = base::uuid_from_text(killed_first_line(out));
    ASSERT_TRUE(id) << "the helper did not start recording";

    // Six seconds of the counter, more than the kill waits for; the feeder stops once it has come.
    feeder = std::thread([this] {
        fed = platform::testing::feed_in_real_time(mic.fifo(), platform::testing::counter_samples(6 * 16000),
                                                   &stop_feeding);
    });

    // Two commits that hold audio, read from the store as any reader would, while the helper runs.
    std::vector<std::uint64_t> committed_lengths;
    storage::Recording last_committed;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (committed_lengths.size() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        auto record = storage::load_recording(store, *id, true);
        if (!record || !*record || (*record)->byte_length == 0) continue;
        if (committed_lengths.empty() || committed_lengths.back() != (*record)->byte_length) {
            committed_lengths.push_back((*record)->byte_length);
            last_committed = **record;
        }
    }
    ASSERT_EQ(committed_lengths.size(), 2u) << "the helper committed no audio twice";
    ASSERT_EQ(last_committed.capture_state, storage::capture_state_capturing);
    // Killed between two commits, with appended audio that no record counts yet.
    const auto wav = storage::recording_dir(store, *id) / "audio.wav";
    std::error_code ignored;
    while (fs::file_size(wav, ignored) <= last_committed.byte_length && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);

    run->kill_group();
    auto status = run->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    stop_feeding = true;
    feeder.join();
    EXPECT_TRUE(fed.load()) << "feeding \"Test Mic\" failed";

    relaunch();
    const auto reply = invoke("main", testing::main_page, "capture_get", R"({"id":")" + id->to_string() + R"("})");
    ASSERT_TRUE(reply.settled && reply.ok) << reply.text;
    const auto got = nlohmann::json::parse(reply.text, nullptr, false);
    ASSERT_TRUE(got.is_object()) << reply.text;
    EXPECT_EQ(got["capture_state"], "interrupted") << reply.text;
    const auto duration_ms = got["duration_ms"].get<std::uint64_t>();
    const auto byte_length = got["byte_length"].get<std::uint64_t>();
    // Nothing committed before the kill is lost, and the audio appended after the last commit is
    // recovered.
    EXPECT_GE(duration_ms, last_committed.duration_ms) << reply.text;
    EXPECT_GT(byte_length, last_committed.byte_length) << reply.text;

    EXPECT_EQ(fs::file_size(wav), byte_length);
    const auto seconds = killed_probed_seconds(wav);
    ASSERT_TRUE(seconds) << "ffprobe could not read " << wav;
    EXPECT_EQ(static_cast<std::uint64_t>(std::floor(*seconds * 1000 + 1e-6)), duration_ms) << *seconds << " s";

    // From the first fed sample to the end of the file the counter runs unbroken.
    const auto samples = killed_samples_of(wav);
    const auto first = std::find(samples.begin(), samples.end(), std::int16_t{1});
    ASSERT_NE(first, samples.end()) << "the fed samples never arrived";
    const auto start = static_cast<std::size_t>(first - samples.begin());
    const auto run_length = platform::testing::fed_run_length(samples);
    ASSERT_TRUE(run_length);
    EXPECT_EQ(start + *run_length, samples.size()) << "the run broke at sample " << start + *run_length << " of "
                                                   << samples.size();
}

}  // namespace
}  // namespace shell
