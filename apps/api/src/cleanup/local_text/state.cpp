#include "cleanup/local_text/state.h"

#include "api_error_http.h"
#include "desktop_settings/paths.h"
#include "desktop_settings/state.h"
#include "http/json_body.h"
#include "json_records/value_tree.h"
#include "local_stt/engine.h"
#include "local_stt/managed.h"
#include "runtime/once_cell.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <nlohmann/json.hpp>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cleanup::local_text {
namespace {

namespace fs = std::filesystem;
using api::ApiError;
using api::ErrorCode;
using local_stt::managed::ExecutionPreference;

ApiError unavailable(std::string_view message) { return api::provider_unavailable(message); }

}  // namespace

std::vector<local_stt::managed::ModelArtifact> manager_catalogue() {
    std::vector<local_stt::managed::ModelArtifact> out;
    for (const auto& e : CATALOG)
        out.push_back({std::string(e.id), std::string(e.display_name), std::string(e.file_name), std::string(e.source_url),
                       std::string(e.source_name), std::string(e.sha256), std::string(e.license), std::string(e.notes),
                       "auto", e.bytes});
    return out;
}

namespace {

// Key files a run that ended with the process left behind.
void remove_stale_keys(const fs::path& models_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(key_file_prefix)) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

struct Opened {
    api::Result<StateHandle> state = base::fail(ApiError{});
};

http::Response status_answer(const LocalTextState& state) {
    return http::value_response(nlohmann::json{{"api_version", "1"}, {"data", local_models_status(state)}});
}

rt::Task<api::Result<std::string>> run_on(const StateHandle& state, const CatalogEntry& entry, bool gpu,
                                          const std::string& system, const std::string& user) {
    auto dir = backend_dir(*state, gpu);
    if (!dir) {
        co_return base::fail(unavailable(gpu ? "The local text GPU runtime is not installed."
                                             : "The local text CPU runtime is not installed. Repair the Linux package."));
    }
    runtime::WorkerRun run;
    run.worker_dir = *dir;
    run.model_dir = state->manager->config().models_dir;
    run.entry = &entry;
    run.system_text = system;
    run.user_text = user;
    run.use_gpu = gpu;
    co_return co_await state->run(std::move(run));
}

}  // namespace

api::Result<StateHandle> open_state(std::optional<fs::path> runtime_dir, fs::path models_dir, fs::path state_dir,
                                    std::optional<rt::Executor> executor) {
    local_stt::managed::ManagerConfig config;
    config.models_dir = models_dir;
    config.state_dir = std::move(state_dir);
    config.runtime_dir = runtime_dir;
    auto manager = local_stt::managed::Manager::load(std::move(config), manager_catalogue(), executor);
    if (!manager) return base::fail(std::move(manager.error()));
    remove_stale_keys(models_dir);
    auto state = std::make_shared<LocalTextState>();
    state->runtime_dir = std::move(runtime_dir);
    state->manager = std::move(*manager);
    if (executor) rt::spawn(*executor, local_stt::install_bundled_models(state->manager), "bundled text model");
    return state;
}

rt::Task<api::Result<StateHandle>> shared_runtime() {
    // Never destroyed: what it holds waits with executors that are gone at exit.
    static auto* cell = new rt::OnceCell<Opened>();
    auto init = []() -> rt::Task<base::Expected<Opened, int>> {
        auto executor = co_await asio::this_coro::executor;
        auto open = [executor]() -> Opened {
            auto paths = desktop_settings::resolve_paths();
            if (!paths) return Opened{base::fail(std::move(paths.error()))};
            std::optional<fs::path> runtime_dir;
            if (paths->runtime_dir) runtime_dir = paths->runtime_dir->parent_path() / "text";
            return Opened{open_state(std::move(runtime_dir), paths->models_dir / "text", paths->state_dir / "text-models",
                                     executor)};
        };
        co_return co_await rt::blocking(std::move(open));
    };
    auto opened = co_await cell->get_or_try_init(std::move(init));
    co_return (*opened)->state;
}

std::optional<fs::path> backend_dir(const LocalTextState& state, bool gpu) {
    if (!state.runtime_dir) return std::nullopt;
    const fs::path dir = *state.runtime_dir / (gpu ? "vulkan" : "cpu");
    std::error_code ec;
    if (!fs::is_regular_file(dir / std::string(worker_program), ec)) return std::nullopt;
    const bool vulkan = fs::exists(dir / std::string(vulkan_library), ec);
    if (vulkan != gpu) return std::nullopt;
    return dir;
}

bool is_installed(const LocalTextState& state, std::string_view id) {
    return state.manager->installed_weights(id).has_value() && (backend_dir(state, false) || backend_dir(state, true));
}

nlohmann::json local_models_status(const LocalTextState& state) {
    nlohmann::json models = nlohmann::json::array();
    for (const auto& e : CATALOG) {
        models.push_back({{"bytes", e.bytes},
                          {"display_name", e.display_name},
                          {"id", e.id},
                          {"license", e.license},
                          {"notes", e.notes},
                          {"sha256", e.sha256},
                          {"source_url", e.source_url},
                          {"weights", json_records::to_value(state.manager->install_state(e.id))}});
    }
    nlohmann::json last = nullptr;
    {
        std::lock_guard lock(state.last_mutex);
        if (state.last_execution)
            last = {{"backend", state.last_execution->backend},
                    {"fallback", state.last_execution->fallback},
                    {"model", state.last_execution->model}};
    }
    return {{"cpu_available", backend_dir(state, false).has_value()},
            {"gpu_available", backend_dir(state, true).has_value()},
            {"last_execution", last},
            {"models", models},
            {"requested", json_records::to_value(state.manager->preference())},
            {"supported", true}};
}

rt::Task<api::Result<std::string>> local_request(StateHandle state, providers::ModelSelection selection, std::string system,
                                                 std::string user) {
    const CatalogEntry* entry = find_entry(selection.model);
    if (entry == nullptr) co_return base::fail(unavailable("Unknown local text model."));
    // The lock is tried for a while, never waited on without bound: the caller holds a device
    // permit, and a busy device is for the caller to retry from the saved text.
    std::optional<rt::AsyncMutex::Guard> worker;
    const auto give_up = std::chrono::steady_clock::now() + state->lock_patience;
    while (!(worker = state->worker_lock.try_lock())) {
        if (std::chrono::steady_clock::now() >= give_up)
            co_return base::fail(ApiError::make(ErrorCode::rate_limited, std::string(busy_device_message), true));
        co_await rt::sleep_for(std::chrono::milliseconds(10));
    }
    auto hold = co_await state->manager->try_read_models();
    if (!hold) co_return base::fail(local_stt::managed::busy());
    if (!state->manager->installed_weights(entry->id))
        co_return base::fail(unavailable("Download and verify the local text model in Settings \xE2\x86\x92 Models."));
    const ExecutionPreference preference = state->manager->preference();
    bool fell_back = false;
    bool gpu = preference == ExecutionPreference::gpu;
    if (preference == ExecutionPreference::automatic) {
        gpu = backend_dir(*state, true).has_value();
        fell_back = !gpu;
    }
    auto reply = co_await run_on(state, *entry, gpu, system, user);
    if (!reply && gpu && preference == ExecutionPreference::automatic &&
        (reply.error().code == ErrorCode::provider_unavailable || reply.error().code == ErrorCode::provider_failed)) {
        fell_back = true;
        gpu = false;
        reply = co_await run_on(state, *entry, false, system, user);
    }
    if (reply) {
        std::lock_guard lock(state->last_mutex);
        state->last_execution = LastExecution{std::string(entry->id), gpu ? "vulkan" : "cpu", gpu ? false : fell_back};
    }
    co_return reply;
}

rt::Task<std::uint64_t> active_recordings() {
    std::shared_ptr<desktop_settings::SpeechEngine> engine;
    try {
        auto settings = co_await desktop_settings::shared_state();
        if (settings) engine = (*settings)->engine;
    } catch (...) {
    }
    co_return engine ? engine->active_recordings() : 0;
}

http::RouteTable router(RuntimeGetter runtime, RecordingCount recordings) {
    if (!runtime) runtime = shared_runtime;
    if (!recordings) recordings = active_recordings;
    http::RouteTable routes;
    routes.get("/api/v1/modes/local-models", [runtime](http::Request) -> rt::Task<http::Response> {
        auto state = co_await runtime();
        if (!state) co_return api::to_http_response(std::move(state.error()));
        co_return status_answer(**state);
    });
    routes.post("/api/v1/modes/local-models/execution", [runtime](http::Request request) -> rt::Task<http::Response> {
        auto preference = co_await http::read_json_body<ExecutionPreference>(request);
        if (!preference) co_return http::sentence_rejection("Expected a version-one text execution preference.");
        auto state = co_await runtime();
        if (!state) co_return api::to_http_response(std::move(state.error()));
        auto saved = co_await (*state)->manager->save_preference(*preference);
        if (!saved) co_return api::to_http_response(std::move(saved.error()));
        co_return status_answer(**state);
    });
    routes.post("/api/v1/modes/local-models/{id}/{action}", [runtime, recordings](http::Request request) -> rt::Task<http::Response> {
        auto state = co_await runtime();
        if (!state) co_return api::to_http_response(std::move(state.error()));
        const std::string id(request.params.text("id").value_or(""));
        const std::string action(request.params.text("action").value_or(""));
        if (find_entry(id) == nullptr) co_return api::to_http_response(unavailable("Unknown local text model."));
        auto& manager = *(*state)->manager;
        if (action != "download" && action != "cancel") {
            const std::uint64_t recording = co_await recordings();
            if (recording != 0) co_return api::to_http_response(unavailable(finish_recording_message));
        }
        api::Result<void> done;
        if (action == "download")
            done = co_await manager.start_download(id);
        else if (action == "cancel")
            done = manager.cancel_download(id);
        else if (action == "verify")
            done = co_await manager.start_verification(id);
        else if (action == "delete")
            done = co_await manager.delete_model(id);
        else
            co_return http::sentence_rejection("Unknown text-model action.");
        if (!done) co_return api::to_http_response(std::move(done.error()));
        co_return status_answer(**state);
    });
    return routes;
}

}  // namespace cleanup::local_text
