// The local text worker: its formatter's reply schema, and one run from start to end against
// the real worker and stubs that misbehave. After every run the key file and the worker's
// process group are gone, also after a run abandoned mid-reply.
#include "cleanup/local_text/runtime.h"
#include "cleanup/local_text/state.h"
#include "http/test_client.h"
#include "local_stt/managed.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "scratch_dir.h"
#include "text/formatter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using api::ErrorCode;
using cleanup::local_text::runtime::WorkerRun;
using std::chrono::milliseconds;

std::string chat(const std::string& user) {
    return nlohmann::json{{"messages", {{{"role", "system"}, {"content", "Answer yes."}}, {{"role", "user"}, {"content", user}}}},
                          {"json_schema", cleanup::local_text::runtime::output_schema(user)}}
        .dump();
}

TEST(TextFormatter, answers_exactly_the_schema_it_is_given) {
    EXPECT_EQ(text_worker::answer(chat(R"({"editable_spans":[" one","two "]})")), R"({"spans":[" One.","Two. "]})");
    EXPECT_EQ(text_worker::answer(chat(R"({"spans":[]})")), R"({"spans":[]})");
    EXPECT_EQ(text_worker::answer(chat("Selected Text:\nmake this nice\n\nInstruction: translate it")),
              R"({"text":"Make this nice."})");
    EXPECT_EQ(text_worker::answer(chat("plain words")), R"({"text":"Plain words."})");
    // A user text whose spans do not match the schema's count is not answered.
    auto request = nlohmann::json::parse(chat(R"({"spans":["a"]})"));
    request["json_schema"]["properties"]["spans"]["minItems"] = 2;
    EXPECT_FALSE(text_worker::answer(request.dump()));
}

TEST(TextReplySchema, follows_the_spans_of_the_user_text) {
    using cleanup::local_text::runtime::output_schema;
    const std::string spans3 =
        R"({"additionalProperties":false,"properties":{"spans":{"items":{"type":"string"},"maxItems":3,"minItems":3,"type":"array"}},"required":["spans"],"type":"object"})";
    const std::string text =
        R"({"additionalProperties":false,"properties":{"text":{"minLength":1,"type":"string"}},"required":["text"],"type":"object"})";
    struct Case {
        std::string user;
        std::string schema;
    };
    const Case cases[] = {
        {R"({"editable_spans":["a","b","c"]})", spans3},
        {R"({"spans":["a","b","c"]})", spans3},
        {R"({"spans":[]})",
         R"({"additionalProperties":false,"properties":{"spans":{"items":{"type":"string"},"maxItems":0,"minItems":0,"type":"array"}},"required":["spans"],"type":"object"})"},
        {"plain prose", text},
        {R"({"editable_spans":"a"})", text},
        {R"({"editable_spans":"a","spans":["x"]})", text},
        {R"(["a"])", text},
    };
    for (const auto& c : cases) EXPECT_EQ(output_schema(c.user).dump(), c.schema) << c.user;
}

TEST(TextReplySchema, offload_lines_are_read) {
    struct Case {
        std::string line;
        int layers;
    };
    const Case cases[] = {
        {"load_tensors: offloaded 29/29 layers to GPU\n", 29},
        {"load_tensors: offloaded 0/1 layers to GPU", 0},
        {"offloaded 7/9 layers to GPU offloaded 3/9", 7},
        {"offloaded x/9 layers to GPU", -1},
        {"offloaded 12/12 layers to CPU", -1},
        {"offloaded 99999999999/1 layers to GPU", -1},
    };
    for (const auto& c : cases) {
        std::atomic<int> layers{-1};
        cleanup::local_text::runtime::read_offload_line(c.line, layers);
        EXPECT_EQ(layers.load(), c.layers) << c.line;
    }
}

class WorkerRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        models_ = scratch_.path() / "Models" / "text";
        fs::create_directories(models_);
        fs::copy_file(TEXT_MODEL, models_ / "sorvane-formatter-en.gguf");
    }
    void TearDown() override { runtime_.stop(); }

    // A build folder holding the real worker (copied, so its processes are told apart).
    fs::path worker_folder(const std::string& name) {
        const fs::path dir = scratch_.path() / "runtime" / name;
        fs::create_directories(dir);
        fs::copy_file(TEXT_WORKER, dir / "sorvane-text-worker", fs::copy_options::overwrite_existing);
        return dir;
    }
    fs::path stub_folder(const std::string& name, const std::string& script, const std::string& mode = "") {
        const fs::path dir = scratch_.path() / "runtime" / name;
        fs::create_directories(dir);
        fs::create_symlink(fs::path(TEXT_STUB_DIR) / script, dir / "sorvane-text-worker");
        std::ofstream(dir / "mode") << mode;
        return dir;
    }

    WorkerRun run_in(const fs::path& worker_dir, std::string user, bool gpu = false) {
        WorkerRun run;
        run.worker_dir = worker_dir;
        run.model_dir = models_;
        run.entry = cleanup::local_text::find_entry("sorvane-formatter-en");
        run.system_text = "Format the spans.";
        run.user_text = std::move(user);
        run.use_gpu = gpu;
        return run;
    }
    api::Result<std::string> go(WorkerRun run) { return rt::block_on(runtime_, cleanup::local_text::runtime::run_worker(std::move(run))); }

    // No key file is left, and no process runs from the scratch folder.
    void expect_nothing_left() {
        for (const auto& entry : fs::directory_iterator(models_))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".tamble-text-key-")) << entry.path();
        bool found = true;
        for (int i = 0; i < 100 && found; ++i) {
            found = false;
            for (const auto& proc : fs::directory_iterator("/proc")) {
                std::error_code ec;
                const auto exe = fs::read_symlink(proc.path() / "exe", ec);
                const std::string cmdline = [&] {
                    std::ifstream in(proc.path() / "cmdline");
                    return std::string(std::istreambuf_iterator<char>(in), {});
                }();
                if ((!ec && exe.string().starts_with(scratch_.path().string())) ||
                    cmdline.find(scratch_.path().string()) != std::string::npos)
                    found = true;
            }
            if (found) std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_FALSE(found) << "a worker process outlived its run";
    }

    platform::testing::ScratchDir scratch_{"sorvane-local-text"};
    rt::Runtime runtime_{2};
    fs::path models_;
};

TEST_F(WorkerRunTest, the_cpu_worker_answers_the_spans_and_is_ended) {
    auto reply = go(run_in(worker_folder("cpu"), R"({"editable_spans":["hello there"," i agree"]})"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, R"({"spans":["Hello there."," I agree."]})");
    expect_nothing_left();
}

TEST_F(WorkerRunTest, a_gpu_run_on_a_worker_without_a_gpu_is_refused) {
    const auto dir = worker_folder("vulkan");
    std::ofstream(dir / "libggml-vulkan.so") << "";
    auto reply = go(run_in(dir, "words", true));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ErrorCode::provider_unavailable);
    EXPECT_EQ(reply.error().message, "The local text runtime did not use the requested processor.");
    EXPECT_TRUE(reply.error().retryable);
    expect_nothing_left();
}

TEST_F(WorkerRunTest, a_prompt_beyond_the_context_answers_the_context_sentence) {
    auto reply = go(run_in(worker_folder("cpu"), std::string(20'000, 'a')));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ErrorCode::unsupported_capability);
    EXPECT_NE(reply.error().message.find("8192 tokens"), std::string::npos);
    expect_nothing_left();
}

TEST_F(WorkerRunTest, workers_that_never_get_ready_fail_as_the_protocol_says) {
    struct Case {
        std::string name;
        std::function<fs::path()> folder;
        std::string message;
    };
    const Case cases[] = {
        {"model file missing",
         [&] {
             fs::remove(models_ / "sorvane-formatter-en.gguf");
             return worker_folder("missing");
         },
         "Local text worker exited during model loading."},
        {"exits", [&] { return stub_folder("exits", "exits.sh"); }, "Local text worker exited during model loading."},
        {"loading for ever", [&] { return stub_folder("loading", "stub_worker.py", "loading"); }, "Local text model loading timed out."},
    };
    for (const auto& c : cases) {
        auto run = run_in(c.folder(), "words");
        run.load_deadline = milliseconds(1500);
        auto reply = go(std::move(run));
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().code, ErrorCode::provider_unavailable) << c.name;
        EXPECT_EQ(reply.error().message, c.message) << c.name;
        expect_nothing_left();
    }
}

TEST_F(WorkerRunTest, nothing_is_sent_to_a_listener_that_is_not_the_childs) {
    std::atomic<int> asked{0};
    auto run = run_in(worker_folder("cpu"), "words");
    run.load_deadline = milliseconds(1200);
    run.owner = [&asked](int, std::uint16_t) {
        ++asked;
        return false;
    };
    auto reply = go(std::move(run));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Local text model loading timed out.");
    EXPECT_GE(asked.load(), 2);
    expect_nothing_left();
}

TEST_F(WorkerRunTest, a_cut_short_reply_is_invalid_output) {
    auto reply = go(run_in(stub_folder("length", "stub_worker.py", "length"), R"({"spans":[]})"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ErrorCode::invalid_provider_response);
    EXPECT_EQ(reply.error().message, "The local text model returned incomplete or invalid output. The original transcript is retained.");
    expect_nothing_left();
}

TEST_F(WorkerRunTest, a_reply_that_breaks_off_was_interrupted_and_no_reply_is_a_failed_inference) {
    struct Case {
        std::string mode;
        std::string message;
    };
    const Case cases[] = {
        {"broken", "Local text response was interrupted."},
        {"hangup", "Local text inference failed. Your original transcript is retained."},
    };
    for (const auto& c : cases) {
        auto reply = go(run_in(stub_folder(c.mode, "stub_worker.py", c.mode), R"({"spans":[]})"));
        ASSERT_FALSE(reply) << c.mode;
        EXPECT_EQ(reply.error().code, ErrorCode::provider_unavailable) << c.mode;
        EXPECT_TRUE(reply.error().retryable) << c.mode;
        EXPECT_EQ(reply.error().message, c.message) << c.mode;
        expect_nothing_left();
    }
}

TEST_F(WorkerRunTest, a_run_abandoned_mid_reply_still_ends_its_worker) {
    auto run = run_in(stub_folder("silent", "stub_worker.py", "silent"), "words");
    auto bounded = [run = std::move(run)]() mutable -> rt::Task<bool> {
        auto outcome = co_await rt::with_timeout(milliseconds(2500), cleanup::local_text::runtime::run_worker(std::move(run)));
        co_return !outcome.has_value();
    };
    EXPECT_TRUE(rt::block_on(runtime_, bounded()));
    expect_nothing_left();
}

}  // namespace

// The local road over a real text manager (the formatter imported as installed weights) and a
// recorded stand-in for the worker run.
namespace {

using cleanup::local_text::LocalTextState;
using local_stt::managed::ExecutionPreference;

class LocalRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_dir_ = scratch_.path() / "runtime" / "text";
        auto opened = cleanup::local_text::open_state(runtime_dir_, scratch_.path() / "Models" / "text",
                                                      scratch_.path() / "State" / "text-models", std::nullopt);
        ASSERT_TRUE(opened) << opened.error().message;
        state_ = *opened;
        auto imported = rt::block_on(runtime_, state_->manager->import_weights(TEXT_MODEL, "sorvane-formatter-en"));
        ASSERT_TRUE(imported) << imported.error().message;
        state_->run = [this](WorkerRun run) -> rt::Task<api::Result<std::string>> {
            {
                std::lock_guard lock(mutex_);
                runs_.push_back(run.use_gpu ? "gpu" : "cpu");
            }
            if (run.use_gpu && gpu_error_) co_return base::fail(*gpu_error_);
            if (hold_ms_ > 0) co_await rt::sleep_for(milliseconds(hold_ms_));
            co_return std::string(R"({"text":"Ok."})");
        };
    }
    void TearDown() override {
        state_.reset();
        runtime_.stop();
    }

    void build(const std::string& name, bool vulkan_library) {
        const fs::path dir = runtime_dir_ / name;
        fs::create_directories(dir);
        std::ofstream(dir / "sorvane-text-worker") << "";
        if (vulkan_library) std::ofstream(dir / "libggml-vulkan.so") << "";
    }
    void prefer(ExecutionPreference preference) {
        ASSERT_TRUE(rt::block_on(runtime_, state_->manager->save_preference(preference)));
    }
    api::Result<std::string> ask(std::string model = "sorvane-formatter-en") {
        return rt::block_on(runtime_, cleanup::local_text::local_request(state_, {providers::ProviderId::local, model}, "S", "U"));
    }
    std::vector<std::string> runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::string last() {
        std::lock_guard lock(state_->last_mutex);
        if (!state_->last_execution) return "none";
        return state_->last_execution->backend + (state_->last_execution->fallback ? "+fallback" : "");
    }

    platform::testing::ScratchDir scratch_{"sorvane-local-road"};
    rt::Runtime runtime_{2};
    fs::path runtime_dir_;
    std::shared_ptr<LocalTextState> state_;
    std::mutex mutex_;
    std::vector<std::string> runs_;
    std::optional<api::ApiError> gpu_error_;
    int hold_ms_ = 0;
};

TEST_F(LocalRoadTest, the_processor_follows_the_preference_and_the_builds) {
    struct Case {
        const char* name;
        bool cpu;
        bool cpu_has_vulkan;
        bool gpu;
        ExecutionPreference preference;
        std::optional<api::ErrorCode> gpu_fails;
        std::vector<std::string> runs;
        std::string last;  // or the error message
    };
    const Case cases[] = {
        {"automatic, both", true, false, true, ExecutionPreference::automatic, std::nullopt, {"gpu"}, "vulkan"},
        {"automatic, cpu only", true, false, false, ExecutionPreference::automatic, std::nullopt, {"cpu"}, "cpu+fallback"},
        {"automatic, gpu fails", true, false, true, ExecutionPreference::automatic, ErrorCode::provider_failed, {"gpu", "cpu"},
         "cpu+fallback"},
        {"gpu fails", true, false, true, ExecutionPreference::gpu, ErrorCode::provider_failed, {"gpu"},
         "Cleanup provider request failed"},
        {"cpu with the vulkan library", true, true, false, ExecutionPreference::cpu, std::nullopt, {},
         "The local text CPU runtime is not installed. Repair the Linux package."},
        {"gpu missing", true, false, false, ExecutionPreference::gpu, std::nullopt, {}, "The local text GPU runtime is not installed."},
    };
    for (const auto& c : cases) {
        fs::remove_all(runtime_dir_);
        if (c.cpu) build("cpu", c.cpu_has_vulkan);
        if (c.gpu) build("vulkan", true);
        prefer(c.preference);
        {
            std::lock_guard lock(mutex_);
            runs_.clear();
        }
        {
            std::lock_guard lock(state_->last_mutex);
            state_->last_execution.reset();
        }
        gpu_error_.reset();
        if (c.gpu_fails) gpu_error_ = api::ApiError::make(*c.gpu_fails, "Cleanup provider request failed", true);
        auto reply = ask();
        EXPECT_EQ(runs(), c.runs) << c.name;
        if (reply) {
            EXPECT_EQ(last(), c.last) << c.name;
        } else {
            EXPECT_EQ(reply.error().message, c.last) << c.name;
            EXPECT_EQ(last(), "none") << c.name;
        }
    }
}

TEST_F(LocalRoadTest, a_second_request_while_one_runs_reports_the_device_busy) {
    build("cpu", false);
    prefer(ExecutionPreference::cpu);
    hold_ms_ = 800;
    auto first = std::async(std::launch::async, [&] { return ask(); });
    std::this_thread::sleep_for(milliseconds(200));
    auto second = ask();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::rate_limited);
    EXPECT_EQ(second.error().message, "Device processing is busy; retry from saved audio/text.");
    EXPECT_TRUE(second.error().retryable);
    EXPECT_TRUE(first.get());
}

TEST_F(LocalRoadTest, a_model_without_weights_is_refused_and_the_status_says_what_is_there) {
    build("cpu", false);
    auto missing = ask("qwen3-4b-instruct-2507-q4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Download and verify the local text model in Settings \xE2\x86\x92 Models.");
    EXPECT_TRUE(runs().empty());

    EXPECT_TRUE(cleanup::local_text::is_installed(*state_, "sorvane-formatter-en"));
    EXPECT_FALSE(cleanup::local_text::is_installed(*state_, "qwen3-4b-instruct-2507-q4"));
    const auto status = cleanup::local_text::local_models_status(*state_);
    EXPECT_EQ(status["cpu_available"], true);
    EXPECT_EQ(status["gpu_available"], false);
    EXPECT_TRUE(status["last_execution"].is_null());
    EXPECT_EQ(status["models"].size(), 3u);
    EXPECT_EQ(status["models"][0]["id"], "qwen3-4b-instruct-2507-q4");
    EXPECT_EQ(status.dump().find(R"({"cpu_available")"), 0u);
    fs::remove_all(runtime_dir_);
    EXPECT_FALSE(cleanup::local_text::is_installed(*state_, "sorvane-formatter-en"));
}

}  // namespace

namespace {

TEST_F(LocalRoadTest, a_model_change_under_way_refuses_the_request_at_once) {
    build("cpu", false);
    auto held = rt::block_on(runtime_, state_->manager->try_lock_models());
    ASSERT_TRUE(held);
    auto refused = ask();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::idempotency_conflict);
    EXPECT_EQ(refused.error().message,
              "Wait for active inference, downloads or verification to finish before changing models. Cancel a download "
              "first if you want to delete it.");
    EXPECT_TRUE(runs().empty());
}

TEST_F(LocalRoadTest, the_routes_answer_the_status_and_refuse_what_they_do_not_know) {
    build("cpu", false);
    auto state = state_;
    cleanup::local_text::RuntimeGetter getter = [state]() -> rt::Task<api::Result<cleanup::local_text::StateHandle>> {
        co_return state;
    };
    // No recording runs; the count is the test's, not the program's settings on the user's data root.
    cleanup::local_text::RecordingCount none = []() -> rt::Task<std::uint64_t> { co_return 0; };
    http::TestClient client(http::Router::build(cleanup::local_text::router(getter, none), http::static_fallback(), {}),
                            runtime_.executor());
    auto status = client.get("/api/v1/modes/local-models");
    ASSERT_EQ(status.status, 200);
    const auto data = nlohmann::json::parse(status.body)["data"];
    EXPECT_EQ(data["requested"], "automatic");
    EXPECT_EQ(data["supported"], true);
    EXPECT_EQ(data["models"][0].dump().find(R"({"bytes":)"), 0u);

    const auto post = [&](std::string path, std::string body) {
        return client.call(http::Method::post, path, {{"content-type", "application/json"}}, std::move(body));
    };
    auto gpu = post("/api/v1/modes/local-models/execution", R"({"api_version":"1","data":"gpu"})");
    ASSERT_EQ(gpu.status, 200);
    EXPECT_EQ(nlohmann::json::parse(gpu.body)["data"]["requested"], "gpu");
    EXPECT_EQ(nlohmann::json::parse(gpu.body)["data"]["gpu_available"], false);
    auto vulkan = post("/api/v1/modes/local-models/execution", R"({"api_version":"1","data":"vulkan"})");
    EXPECT_EQ(vulkan.status, 400);
    EXPECT_NE(vulkan.body.find("Expected a version-one text execution preference."), std::string::npos);

    auto unknown = post("/api/v1/modes/local-models/llama/download", "");
    EXPECT_EQ(unknown.status, 503);
    EXPECT_NE(unknown.body.find("Unknown local text model."), std::string::npos);
    auto remove = post("/api/v1/modes/local-models/qwen3-4b-instruct-2507-q4/remove", "");
    EXPECT_EQ(remove.status, 400);
    EXPECT_NE(remove.body.find("Unknown text-model action."), std::string::npos);
}

}  // namespace

namespace {

TEST_F(LocalRoadTest, model_files_stay_while_a_recording_runs) {
    build("cpu", false);
    auto state = state_;
    cleanup::local_text::RuntimeGetter getter = [state]() -> rt::Task<api::Result<cleanup::local_text::StateHandle>> {
        co_return state;
    };
    auto recording = std::make_shared<std::atomic<std::uint64_t>>(1);
    cleanup::local_text::RecordingCount count = [recording]() -> rt::Task<std::uint64_t> { co_return recording->load(); };
    http::TestClient client(http::Router::build(cleanup::local_text::router(getter, count), http::static_fallback(), {}),
                            runtime_.executor());
    const auto act = [&](std::string model, std::string action) {
        return client.call(http::Method::post, "/api/v1/modes/local-models/" + model + "/" + action, {}, "");
    };
    const std::string refusal = "Finish recording before changing text model files.";
    for (const char* action : {"verify", "delete", "remove"}) {
        auto refused = act("sorvane-formatter-en", action);
        EXPECT_EQ(refused.status, 503) << action;
        EXPECT_NE(refused.body.find(refusal), std::string::npos) << action;
        EXPECT_NE(refused.body.find(R"("retryable":true)"), std::string::npos) << action;
    }
    EXPECT_TRUE(cleanup::local_text::is_installed(*state_, "sorvane-formatter-en"));
    // Downloads are not model-file changes of the running dictation: they go ahead.
    for (const char* action : {"download", "cancel"})
        EXPECT_EQ(act("qwen3-4b-instruct-2507-q4", action).body.find(refusal), std::string::npos) << action;
    // An unknown model is still named as such first.
    EXPECT_NE(act("llama", "delete").body.find("Unknown local text model."), std::string::npos);

    recording->store(0);
    EXPECT_EQ(act("sorvane-formatter-en", "remove").status, 400);
    EXPECT_EQ(act("sorvane-formatter-en", "delete").status, 200);
    EXPECT_FALSE(cleanup::local_text::is_installed(*state_, "sorvane-formatter-en"));
}

}  // namespace
