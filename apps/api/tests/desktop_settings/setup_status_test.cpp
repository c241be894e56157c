#include "desktop_settings/setup_status.h"

#include "desktop_settings/routes.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "local_stt/engine.h"
#include "local_stt/managed.h"
#include "settings_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace settings_test;
using desktop_settings::CredentialSource;
using providers::ProviderId;

constexpr std::string_view pocketsphinx_sha = "88acb6ca508ef48efb783b29111c771da609c0dce83e7b98bf051c6f24cbd9c8";

fs::path golden(std::string_view name) { return fs::path(SETTINGS_GOLDEN_DIR) / name; }

// What the golden documents hold of a setup answer: everything but the computer's hardware, each
// model as its id, install state, selection and whether it is loaded (the catalogue's own texts
// are the catalogue tests' concern), and a ready worker without its start time and restart count.
nlohmann::ordered_json under_test(const nlohmann::ordered_json& status) {
    nlohmann::ordered_json out;
    for (const char* key : {"mode", "first_run", "settings"}) out[key] = status.at(key);
    auto runtime = status.at("runtime");
    runtime.erase("hardware");
    runtime.at("worker").erase("started_at_ms");
    runtime.at("worker").erase("restarts");
    out["runtime"] = std::move(runtime);
    out["models"] = nlohmann::ordered_json::array();
    for (const auto& model : status.at("models")) {
        nlohmann::ordered_json entry;
        for (const char* key : {"id", "weights", "selected", "loaded"}) entry[key] = model.at(key);
        out["models"].push_back(std::move(entry));
    }
    out["cloud"] = status.at("cloud");
    return out;
}

// The top two levels one member to a line, anything deeper on the line of its member.
std::string golden_text(const nlohmann::ordered_json& value, int depth = 0) {
    if (depth >= 2 || !value.is_structured() || value.empty()) return value.dump();
    const std::string inner(static_cast<std::size_t>(depth) + 1, ' ');
    std::string out = value.is_object() ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        out += first ? "" : ",\n";
        first = false;
        out += inner + (value.is_object() ? nlohmann::ordered_json(it.key()).dump() + ": " : "") + golden_text(*it, depth + 1);
    }
    return out + "\n" + std::string(static_cast<std::size_t>(depth), ' ') + (value.is_object() ? "}" : "]");
}

// Compares what the answer's document holds of the test's concern with a golden file; key order
// counts. With SORVANE_WRITE_GOLDEN set the file is written from the answer instead.
void expect_golden(const std::string& body, std::string_view name) {
    const auto answer = under_test(nlohmann::ordered_json::parse(body).at("data"));
    if (std::getenv("SORVANE_WRITE_GOLDEN")) {
        put_file(golden(name), golden_text(answer) + "\n");
        return;
    }
    const auto expected = nlohmann::ordered_json::parse(file_content(golden(name)));
    EXPECT_EQ(golden_text(answer), golden_text(expected)) << "differs from " << name;
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// A registered backend that only reports its status.
class Backend final : public providers::TranscriptionProvider {
public:
    Backend(ProviderId id, bool verified) : id_(id), verified_(verified) {}
    providers::ProviderStatus status() const override {
        return {providers::ExecutionLocation::cloud, true, verified_, id_};
    }
    ProviderId provider_id() const override { return id_; }
    bool retry_automatically(const api::ApiError&) const override { return false; }
    bool ready() const override { return true; }
    void clear_caches() override {}
    rt::Task<api::Result<providers::Transcript>> transcribe(jobs::OpenedAudio, jobs::TranscriptionOptions) override {
        co_return base::fail(api::ApiError::make(api::ErrorCode::not_implemented, "unused", false));
    }

private:
    ProviderId id_;
    bool verified_;
};

class SetupStatus : public SettingsTest {
protected:
    // The state over the managed speech engine the program runs, its supervisor on this test's
    // runtime, the runtime folder the build lays out beside the program and a converter file.
    void use_packaged_installation() {
        env_.set("TAMBLE_RUNTIME_DIR", PACKAGED_RUNTIME_DIR);
        put_file(scratch_.path() / "ffmpeg", "");
        env_.set("TAMBLE_LOCAL_STT_FFMPEG", (scratch_.path() / "ffmpeg").string());
        auto services = this->services();
        services.load_engine = [executor = runtime_.executor()](const desktop_settings::EngineConfig& config,
                                                                const std::vector<desktop_settings::catalog::ManagedModelEntry>& models)
            -> api::Result<std::shared_ptr<desktop_settings::SpeechEngine>> {
            auto manager = local_stt::managed::Manager::load(local_stt::manager_config(config), models, executor);
            if (!manager) return base::fail(std::move(manager.error()));
            return local_stt::speech_engine(*manager);
        };
        auto built = rt::block_on(runtime_, desktop_settings::init_state(paths(), std::move(services)));
        ASSERT_TRUE(built) << built.error().message;
        state_ = *built;
    }

    // Waits until the engine's supervisor has brought the worker to `expected` (a state's tag).
    void wait_for_worker(std::string_view expected) {
        const std::string tag = R"({"state":")" + std::string(expected) + "\"";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string now = json_records::to_compact(state()->engine->worker_state());
        while (now.rfind(tag, 0) != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = json_records::to_compact(state()->engine->worker_state());
        }
        ASSERT_EQ(now.rfind(tag, 0), 0u) << now;
    }

    nlohmann::json setup(const http::TestClient& api) {
        const auto answer = api.get("/api/v1/setup");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return nlohmann::json::parse(answer.body).at("data");
    }

    static const nlohmann::json& model(const nlohmann::json& status, std::string_view id) {
        for (const auto& entry : status.at("models"))
            if (entry.at("id") == id) return entry;
        static const nlohmann::json none;
        return none;
    }

    static const nlohmann::json& cloud(const nlohmann::json& status, std::string_view provider) {
        for (const auto& entry : status.at("cloud"))
            if (entry.at("provider") == provider) return entry;
        static const nlohmann::json none;
        return none;
    }
};

TEST_F(SetupStatus, fresh_data_root) {
    use_packaged_installation();
    // The default model is selected and has no weights yet.
    wait_for_worker("missing_weights");
    const auto api = client();
    const auto answer = api.get("/api/v1/setup");
    ASSERT_EQ(answer.status, 200) << answer.body;
    expect_golden(answer.body, "setup_fresh.json");
}

TEST_F(SetupStatus, data_root_with_the_platform_model_installed) {
    const auto& entry = desktop_settings::catalog::managed_models().front();
    ASSERT_EQ(entry.id, "pocketsphinx-en-us");
    const auto bundled = fs::path(PACKAGED_RUNTIME_DIR) / "models" / entry.file_name;
    ASSERT_EQ(fs::file_size(bundled), entry.bytes) << "the packed model is not the catalogue's";
    fs::create_directories(models_dir());
    fs::create_directories(state_dir());
    fs::copy_file(bundled, models_dir() / entry.file_name);
    put_file(state_dir() / "models.json",
             R"({"version":1,"models":{"pocketsphinx-en-us":{"file_name":"pocketsphinx-en-us.tar","bytes":)" +
                 std::to_string(entry.bytes) + R"(,"sha256":")" + entry.sha256 +
                 R"(","verified_at_ms":1760000000000,"origin":"import"}}})");
    use_packaged_installation();
    // The supervisor starts the packaged worker for the selected, installed model.
    wait_for_worker("ready");
    const auto api = client();
    const auto answer = api.get("/api/v1/setup");
    ASSERT_EQ(answer.status, 200) << answer.body;
    expect_golden(answer.body, "setup_installed.json");
}

TEST_F(SetupStatus, finds_the_worker_where_the_packaged_layout_puts_it) {
    use_fake_engine();
    struct Case {
        std::string_view name;
        std::function<fs::path(const fs::path&)> lay_out;  // the runtime folder to name
        bool present;
    };
    const Case cases[] = {
        {"the build's packaged runtime", [](const fs::path&) { return fs::path(PACKAGED_RUNTIME_DIR); }, true},
        {"CPU build in cpu",
         [](const fs::path& root) {
             put_file(root / "cpu" / "sorvane-speech-worker", "");
             return root;
         },
         true},
        {"GPU build in the folder itself",
         [](const fs::path& root) {
             put_file(root / "sorvane-speech-worker", "");
             return root;
         },
         true},
        {"a folder by the worker's name",
         [](const fs::path& root) {
             fs::create_directories(root / "cpu" / "sorvane-speech-worker");
             return root;
         },
         false},
        {"only the backend library", [](const fs::path& root) {
             put_file(root / "cpu" / "libggml-cpu-x64.so", "");
             return root;
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto root = scratch_.path() / ("runtime-" + std::to_string(n++));
        fs::create_directories(root / "cpu");
        env_.set("TAMBLE_RUNTIME_DIR", c.lay_out(root).string());
        state_.reset();
        const auto status = setup(client());
        EXPECT_EQ(status.at("runtime").at("worker_executable_present"), c.present) << c.name;
    }
}

TEST_F(SetupStatus, writes_each_record_in_its_key_order) {
    credentials_->keys[ProviderId::openai] = {"sk-stored", CredentialSource::protected_store};
    state()->cloud_checks.record(ProviderId::openai,
                                 {desktop_settings::CheckOutcome::accepted, 1'760'000'000'000, base::sha256("sk-stored")});
    const auto answer = client().get("/api/v1/setup");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto status = nlohmann::ordered_json::parse(answer.body).at("data");
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keys_of(status), (Keys{"mode", "first_run", "settings", "runtime", "models", "cloud"}));
    EXPECT_EQ(keys_of(status.at("runtime")),
              (Keys{"hardware", "execution", "worker", "problem", "packaged", "worker_executable_present",
                    "vulkan_library_present", "ffmpeg_present", "external_server", "models_dir"}));
    EXPECT_EQ(keys_of(status.at("runtime").at("hardware")),
              (Keys{"architecture", "cpu_threads", "total_ram_bytes", "available_ram_bytes", "parakeet_cpu_supported"}));
    EXPECT_EQ(keys_of(status.at("runtime").at("execution")), (Keys{"requested", "cpu_available", "gpu_available", "fallback_reason"}));
    for (const auto& model : status.at("models"))
        EXPECT_EQ(keys_of(model), (Keys{"smoke_tests", "metadata", "compatibility_issue", "id", "display_name", "file_name", "bytes",
                                        "sha256", "source_url", "source_name", "license", "notes", "input_languages", "weights",
                                        "selected", "loaded"}))
            << model.at("id");
    EXPECT_EQ(keys_of(status.at("cloud").at(0)), (Keys{"provider", "models", "credential", "check", "verified", "selected"}));
    EXPECT_EQ(keys_of(status.at("cloud").at(0).at("check")), (Keys{"outcome", "checked_at_ms"}));
}

TEST_F(SetupStatus, registry_entries_whose_file_is_not_there_count_as_not_installed) {
    fs::create_directories(models_dir());
    fs::create_directories(state_dir());
    put_file(models_dir() / "pocketsphinx-en-us.tar", "short");
    put_file(state_dir() / "models.json",
             R"({"version":1,"models":{"pocketsphinx-en-us":{"file_name":"pocketsphinx-en-us.tar","bytes":37007360,"sha256":")" +
                 std::string(pocketsphinx_sha) + R"(","verified_at_ms":1,"origin":"download"},"whisper-tiny":{"file_name":"ggml-tiny.bin","bytes":77691713,"sha256":"x","verified_at_ms":1,"origin":"download"}}})");
    const auto status = setup(client());
    EXPECT_EQ(model(status, "pocketsphinx-en-us").at("weights"), nlohmann::json::parse(R"({"state":"not_installed","resumable_bytes":null})"));
    EXPECT_EQ(model(status, "whisper-tiny").at("weights").at("state"), "not_installed");
}

TEST_F(SetupStatus, reports_a_self_hosted_run) {
    env_.set("TAMBLE_DESKTOP_IN_PROCESS", "0");
    env_.set("TAMBLE_LOCAL_STT_URL", "");
    env_.set("TAMBLE_MODELS_DIR", (scratch_.path() / "m\xff").string());
    const auto status = setup(client());
    EXPECT_EQ(status.at("mode"), "self_hosted");
    const auto& runtime = status.at("runtime");
    EXPECT_EQ(runtime.at("packaged"), false);
    EXPECT_EQ(runtime.at("external_server"), true);
    EXPECT_EQ(runtime.at("models_dir"), (scratch_.path() / "m").string() + "\xEF\xBF\xBD");
}

TEST_F(SetupStatus, whisper_and_parakeet_models_say_why_they_cannot_run_here) {
    const auto status = setup(client());
    ASSERT_EQ(status.at("models").size(), desktop_settings::catalog::managed_models().size());
    for (const auto& entry : status.at("models")) {
        const std::string runtime = entry.at("metadata").at("runtime");
        if (runtime == "pocketsphinx") {
            EXPECT_TRUE(entry.at("compatibility_issue").is_null());
            continue;
        }
        const std::string engine = runtime == "nemo_cpp" ? "Parakeet" : "Whisper";
        EXPECT_EQ(entry.at("compatibility_issue"),
                  engine + " is not included in the Linux app. Choose the Pocketsphinx English model on this computer.")
            << entry.at("id");
        EXPECT_FALSE(entry.at("smoke_tests").is_null()) << entry.at("id");
    }
}

TEST_F(SetupStatus, marks_the_selected_and_the_loaded_model) {
    auto& engine = use_fake_engine();
    engine.ready = "pocketsphinx-en-us";
    const auto status = setup(client());
    EXPECT_EQ(model(status, "pocketsphinx-en-us").at("selected"), true);
    EXPECT_EQ(model(status, "pocketsphinx-en-us").at("loaded"), true);
    EXPECT_EQ(model(status, "whisper-tiny").at("selected"), false);
    EXPECT_EQ(model(status, "whisper-tiny").at("loaded"), false);
    for (const auto& entry : status.at("cloud")) EXPECT_EQ(entry.at("selected"), false);
}

TEST_F(SetupStatus, shows_where_each_key_comes_from_and_its_own_check_only) {
    credentials_->keys[ProviderId::openai] = {"sk-stored", CredentialSource::protected_store};
    credentials_->keys[ProviderId::gemini] = {"from-env", CredentialSource::environment};
    credentials_->files[ProviderId::grok] = CredentialSource::unreadable;
    state()->cloud_checks.record(ProviderId::openai,
                                 {desktop_settings::CheckOutcome::accepted, 1'760'000'000'000, base::sha256("sk-stored")});
    state()->cloud_checks.record(ProviderId::gemini,
                                 {desktop_settings::CheckOutcome::rejected, 1'760'000'000'001, base::sha256("old-key")});
    const auto api = client({ProviderId::openai, ProviderId::openrouter});

    auto status = setup(api);
    ASSERT_EQ(status.at("cloud").size(), 4u);
    EXPECT_EQ(status.at("cloud").dump(),
              R"([{"check":{"checked_at_ms":1760000000000,"outcome":"accepted"},"credential":"protected_store","models":["gpt-transcribe","gpt-4o-transcribe","gpt-4o-mini-transcribe","whisper-1"],"provider":"openai","selected":false,"verified":true},)"
              R"({"check":null,"credential":"environment","models":["gemini-3.8-flash"],"provider":"gemini","selected":false,"verified":false},)"
              R"({"check":null,"credential":"unreadable","models":["grok-voice-transcribe-2.0"],"provider":"grok","selected":false,"verified":false},)"
              R"({"check":null,"credential":"absent","models":[],"provider":"openrouter","selected":false,"verified":true}])");

    // Another key hides the old result without deleting it.
    credentials_->keys[ProviderId::openai] = {"sk-new", CredentialSource::protected_store};
    status = setup(api);
    EXPECT_TRUE(cloud(status, "openai").at("check").is_null());
    EXPECT_TRUE(desktop_settings::recorded_check(*state(), ProviderId::openai, "sk-stored").has_value());
    EXPECT_FALSE(desktop_settings::recorded_check(*state(), ProviderId::local, "sk-stored").has_value());
}

TEST_F(SetupStatus, the_key_verified_predicate_asks_the_registered_providers_in_order) {
    const auto verified = desktop_settings::key_verified_from({std::make_shared<Backend>(ProviderId::openai, false),
                                                               std::make_shared<Backend>(ProviderId::openai, true),
                                                               std::make_shared<Backend>(ProviderId::gemini, true)});
    EXPECT_TRUE((*verified)(ProviderId::openai));
    EXPECT_TRUE((*verified)(ProviderId::gemini));
    EXPECT_FALSE((*verified)(ProviderId::grok));
    EXPECT_FALSE((*verified)(ProviderId::openrouter));
}

TEST(LossyText, replaces_what_is_not_utf8) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"/home/u/Models", "/home/u/Models"},
        {"/m/\xd7\xa2\xd7\x91", "/m/\xd7\xa2\xd7\x91"},
        {"a\xffz", "a\xEF\xBF\xBDz"},
        {"a\xe2\x82", "a\xEF\xBF\xBD"},              // a cut three-byte sequence is one replacement
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not text
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // nor overlong forms
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_settings::lossy_text(c.in), c.out);
}

TEST(Hardware, reads_the_memory_figures_of_meminfo) {
    desktop_settings::HardwareInfo info;
    desktop_settings::read_meminfo("MemTotal:       16318268 kB\nMemFree:  1 kB\nMemAvailable:   9000000 kB\n", info);
    EXPECT_EQ(info.total_ram_bytes, 16318268ull * 1024);
    EXPECT_EQ(info.available_ram_bytes, 9000000ull * 1024);

    desktop_settings::read_meminfo("MemTotal: lots\n", info);
    EXPECT_EQ(info.total_ram_bytes, std::nullopt);
    EXPECT_EQ(info.available_ram_bytes, std::nullopt);

    const auto computer = desktop_settings::probe_hardware();
    EXPECT_GE(computer.cpu_threads, 1u);
    EXPECT_TRUE(computer.total_ram_bytes.has_value());
}

}  // namespace
