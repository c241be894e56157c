// Provider keys sealed through the session's real keyring (scripts/test-services starts a session
// bus with gnome-keyring), checked against a local HTTPS server; and a keyring that stops.
#include "desktop_settings/cloud_check.h"
#include "desktop_settings/state.h"
#include "fake_https_server.h"
#include "providers/cloud/credentials.h"
#include "providers/cloud/provider.h"
#include "recordings/records.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace credentials = providers::cloud::credentials;
using fake_https::Reply;
using limits::setting::MapEnvironment;
using providers::ProviderId;

constexpr const char* child_variable = "SORVANE_KEYRING_CHILD";
constexpr const char* folder_variable = "SORVANE_CRED_FOLDER";
constexpr const char* base_variable = "SORVANE_CRED_BASE_URL";
constexpr const char* ca_variable = "SORVANE_CRED_CA_FILE";
constexpr std::string_view child_key = "sk-sealed-in-a-child";

bool write_key_file(const fs::path& folder, std::string_view provider, std::string_view key) {
    auto blob = platform::protected_store::protect(key);
    if (!blob) return false;
    fs::create_directories(folder);
    std::ofstream out(folder / (std::string(provider) + ".cred"), std::ios::binary);
    out << credentials::file_magic << *blob;
    return static_cast<bool>(out);
}

// One transcription request by an openai backend over the store of `folder`, against the address
// and CA the parent gave; true when it answers that a key is needed.
bool transcription_asks_for_a_key(const fs::path& folder) {
    const char* base = std::getenv(base_variable);
    const char* ca = std::getenv(ca_variable);
    if (base == nullptr || ca == nullptr) return false;
    const MapEnvironment no_keys;
    auto store = std::make_shared<const credentials::CredentialStore>(folder, no_keys);
    auto provider = std::make_shared<providers::cloud::CloudProvider>(
        ProviderId::openai, store, providers::cloud::endpoints::Connection{base, std::string(ca)});
    const fs::path recording = folder.parent_path() / "recording";
    fs::create_directories(recording);
    const std::string bytes = "ID3 a saved recording";
    std::ofstream(recording / "audio", std::ios::binary) << bytes;
    auto audio = std::make_shared<recordings::OpenedAudio>();
    audio->metadata.id = base::Uuid::random_v4();
    audio->metadata.mime_type = "audio/mpeg";
    audio->metadata.byte_length = bytes.size();
    audio->metadata.capture_state = recordings::CaptureState::complete;
    audio->audio_path = recording / "audio";
    jobs::TranscriptionOptions options;
    options.selection = {ProviderId::openai, "whisper-1"};
    options.input_language = providers::InputLanguage::en;
    rt::Runtime runtime(2);
    auto result = rt::block_on(runtime, provider->transcribe(audio, options));
    return !result && result.error().code == api::ErrorCode::provider_unavailable &&
           result.error().message == "Configure a valid server-side provider API key." && !provider->status().configured;
}

// When a test below starts this binary again, the new process does only what it is told and reports
// by its exit status (libsecret keeps its bus connection for the life of a process).
[[maybe_unused]] const bool child_ran = [] {
    const char* task = std::getenv(child_variable);
    if (task == nullptr) return false;
    const fs::path folder = std::getenv(folder_variable);
    const MapEnvironment no_keys;
    const credentials::CredentialStore store(folder, no_keys);
    bool passed = false;
    if (std::string_view(task) == "seal") {
        // The keyring may still be coming up on its bus.
        for (int attempt = 0; attempt < 150 && !passed; ++attempt) {
            passed = write_key_file(folder, "openai", child_key);
            if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        passed = passed && credentials::status(store, ProviderId::openai) == credentials::CredentialSource::protected_store &&
                 store.api_key(ProviderId::openai) == child_key;
    } else if (std::string_view(task) == "stopped") {
        passed = credentials::status(store, ProviderId::openai) == credentials::CredentialSource::unreadable &&
                 !store.api_key(ProviderId::openai) &&
                 credentials::read_cred_file(folder, ProviderId::openai, platform::system_keyring()).state ==
                     credentials::FileState::unreadable;
        passed = passed && transcription_asks_for_a_key(folder);
    }
    std::_Exit(passed ? 0 : 3);
}();

std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& setting : settings)
            if (text.substr(0, setting.find('=') + 1) == setting.substr(0, setting.find('=') + 1)) replaced = true;
        if (!replaced) env.emplace_back(text);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

// A started program; killed and reaped when the handle goes.
struct Started {
    pid_t pid = -1;
    ~Started() { stop(); }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
};

// Starts `argv` with `env`; its stdin and stdout are the given descriptors when not -1.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in = -1, int out = -1) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Exit status of a child of this binary given `task`, or -1 when it did not end within `limit`.
int run_child(std::string task, const std::vector<std::string>& settings, std::chrono::seconds limit) {
    std::vector<std::string> all = settings;
    all.push_back(std::string(child_variable) + "=" + task);
    const pid_t pid = spawn({"/proc/self/exe"}, environment_with(all));
    if (pid < 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SessionKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0') {
            const char* promised = std::getenv("SORVANE_TEST_SERVICES");
            if (promised && std::string_view(promised) == "1")
                FAIL() << "SORVANE_TEST_SERVICES promised a session bus, but DBUS_SESSION_BUS_ADDRESS is not set";
            GTEST_SKIP() << "no session bus, so no keyring to test against (scripts/test starts both)";
        }
        std::string error;
        auto made = fake_https::make_certificates(scratch_.path() / "tls", &error);
        ASSERT_TRUE(made) << error;
        certificates_ = *made;
        server_ = fake_https::Server::start(&certificates_);
        ASSERT_TRUE(server_);
        server_->handle("GET", "/v1/models", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
        fs::create_directories(scratch_.path() / "root" / "Data");
        env_.set("TAMBLE_DATA_DIR", (scratch_.path() / "root" / "Data").string());
        env_.set("TAMBLE_DESKTOP_IN_PROCESS", "1");
        env_.set("TAMBLE_TLS_CA_FILE", certificates_.ca_file.string());
        env_.set("TAMBLE_OPENAI_BASE_URL", server_->base_url() + "/v1");
    }

    // The settings state as the program builds it: the credential store over the system keyring.
    desktop_settings::StateHandle state() {
        auto paths = desktop_settings::resolve_paths(env_, {std::nullopt, scratch_.path() / "no-ffmpeg"});
        EXPECT_TRUE(paths);
        desktop_settings::StateServices services;
        services.env = &env_;
        auto built = rt::block_on(runtime_, desktop_settings::init_state(*paths, std::move(services)));
        EXPECT_TRUE(built) << (built ? "" : built.error().message);
        return built ? *built : nullptr;
    }

    platform::testing::ScratchDir scratch_{"sorvane-keyring"};
    fake_https::Certificates certificates_;
    std::unique_ptr<fake_https::Server> server_;
    MapEnvironment env_;
    rt::Runtime runtime_{2};
};

TEST_F(SessionKeyring, a_sealed_key_file_reaches_the_provider_and_never_a_log) {
    const std::string key = "sk-keyring-" + std::to_string(::getpid());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto shared = state();
    ASSERT_TRUE(shared);
    ASSERT_TRUE(write_key_file(shared->credentials_dir, "openai", key)) << "the session keyring needs an unlocked login collection";
    EXPECT_EQ(credentials::status(*shared->credentials, ProviderId::openai), credentials::CredentialSource::protected_store);
    auto outcome = rt::block_on(runtime_, desktop_settings::cloud_check::check_key(shared, ProviderId::openai));
    const std::string logged = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, desktop_settings::CheckOutcome::accepted);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].header("authorization"), "Bearer " + key);
    EXPECT_EQ(logged.find(key), std::string::npos);
    // The file holds the sealed key only.
    std::ifstream file(shared->credentials_dir / "openai.cred", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(key), std::string::npos);
}

TEST_F(SessionKeyring, an_environment_key_wins_over_the_sealed_file) {
    env_.set("OPENAI_API_KEY", " sk-from-the-environment\n");
    auto shared = state();
    ASSERT_TRUE(shared);
    ASSERT_TRUE(write_key_file(shared->credentials_dir, "openai", "sk-in-the-keyring"));
    auto outcome = rt::block_on(runtime_, desktop_settings::cloud_check::check_key(shared, ProviderId::openai));
    EXPECT_EQ(outcome, desktop_settings::CheckOutcome::accepted);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].header("authorization"), "Bearer sk-from-the-environment");
    EXPECT_EQ(credentials::status(*shared->credentials, ProviderId::openai), credentials::CredentialSource::environment);
}

// A bus and keyring of the test's own: a child seals a key through it, the keyring is stopped,
// and a second child finds the file unreadable instead of hanging or reading it some other way,
// and its transcription request asks for a key without sending anything.
TEST_F(SessionKeyring, a_stopped_keyring_makes_the_sealed_file_unreadable) {
    const fs::path own = scratch_.path() / "own-session";
    fs::create_directories(own / "home" / ".local" / "share");
    fs::create_directories(own / "run");
    fs::permissions(own / "run", fs::perms::owner_all);
    const fs::path config = own / "bus.conf";
    {
        // No service folders: nothing is started on demand once the keyring is gone.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << own.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    int address_pipe[2];
    ASSERT_EQ(::pipe2(address_pipe, O_CLOEXEC), 0);
    Started bus;
    bus.pid = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                    environment_with({}), -1, address_pipe[1]);
    ::close(address_pipe[1]);
    ASSERT_GT(bus.pid, 0);
    std::string address;
    char c = 0;
    while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(address_pipe[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";

    const std::vector<std::string> session = {
        "DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + (own / "home").string(),
        "XDG_DATA_HOME=" + (own / "home" / ".local" / "share").string(), "XDG_RUNTIME_DIR=" + (own / "run").string()};
    int password_pipe[2];
    ASSERT_EQ(::pipe2(password_pipe, O_CLOEXEC), 0);
    Started keyring;
    keyring.pid = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                        environment_with(session), password_pipe[0]);
    ::close(password_pipe[0]);
    ASSERT_EQ(::write(password_pipe[1], "\n", 1), 1);
    ::close(password_pipe[1]);
    ASSERT_GT(keyring.pid, 0);

    std::vector<std::string> child = session;
    child.push_back(std::string(folder_variable) + "=" + (own / "credentials").string());
    ASSERT_EQ(run_child("seal", child, std::chrono::seconds(60)), 0) << "sealing through the test's own keyring";

    keyring.stop();
    child.push_back(std::string(base_variable) + "=" + server_->base_url() + "/v1");
    child.push_back(std::string(ca_variable) + "=" + certificates_.ca_file.string());
    EXPECT_EQ(run_child("stopped", child, std::chrono::seconds(30)), 0)
        << "with the keyring stopped the file must read as unreadable, promptly, and a transcription ask for a key";
    EXPECT_EQ(server_->connections(), 0u) << "a request without a readable key sends nothing";
    EXPECT_TRUE(fs::exists(own / "credentials" / "openai.cred")) << "a file that cannot be opened stays on disk";
}

}  // namespace
