#pragma once
// A model manager over a scratch data root: a runtime folder holding the real worker or a stub
// script, the packed English model as the one catalogue entry, waits on the worker state.
#include "local_stt/managed.h"
#include "runtime/runtime.h"
#include "json_records/records.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace local_stt::testing {

namespace fs = std::filesystem;

inline fs::path stub(std::string_view name) { return fs::path(STUB_DIR) / name; }

// The packed model's catalogue entry, its size and digest read from the file itself.
inline managed::ModelArtifact english_model() {
    static const auto facts = managed::sha256_file(SPEECH_MODEL);
    managed::ModelArtifact entry;
    entry.id = "pocketsphinx-en-us";
    entry.display_name = "Pocketsphinx English (US)";
    entry.file_name = "pocketsphinx-en-us.tar";
    entry.source_url = "https://deb.debian.org/unused";
    entry.sha256 = facts ? facts->second : std::string(64, '0');
    entry.bytes = facts ? facts->first : 0;
    entry.startup_language = "en";
    return entry;
}

inline void copy_executable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
}

// A CPU runtime in `root`/cpu whose worker is `worker` (the real one or a stub); the real worker
// always sits beside it as real-worker for the stubs that wrap it.
inline void cpu_runtime(const fs::path& root, const fs::path& worker) {
    copy_executable(worker, root / "cpu" / std::string(managed::worker_executable));
    copy_executable(SPEECH_WORKER, root / "cpu" / "real-worker");
    platform::testing::put_file(root / "cpu" / std::string(managed::cpu_backend_library), "cpu backend");
}

inline void gpu_runtime(const fs::path& root, const fs::path& worker) {
    copy_executable(worker, root / std::string(managed::worker_executable));
    copy_executable(SPEECH_WORKER, root / "real-worker");
    platform::testing::put_file(root / std::string(managed::vulkan_backend_library), "vulkan backend");
}

struct ManagedRoot {
    platform::testing::ScratchDir dir{"local-stt-managed"};
    rt::Runtime runtime{2};

    managed::ManagerConfig config(std::chrono::seconds startup = std::chrono::seconds(30)) const {
        managed::ManagerConfig c;
        c.models_dir = dir / "Models";
        c.state_dir = dir / "State";
        c.runtime_dir = dir / "runtime";
        c.ffmpeg = "/usr/bin/ffmpeg";
        c.startup_timeout = startup;
        return c;
    }

    static managed::Timings fast() {
        managed::Timings t;
        t.release_wait = std::chrono::milliseconds(3000);
        t.supervisor_period = std::chrono::milliseconds(100);
        return t;
    }

    std::shared_ptr<managed::Manager> load(managed::ManagerConfig c, std::vector<managed::ModelArtifact> catalogue = {english_model()},
                                           managed::Timings timings = fast()) {
        auto manager = managed::Manager::load(std::move(c), std::move(catalogue), runtime.executor(), timings);
        EXPECT_TRUE(manager) << manager.error().message;
        return manager ? *manager : nullptr;
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }

    // Installs the packed model through the import, as a fresh data root gets it.
    void install(managed::Manager& manager) {
        auto imported = run(manager.import_weights(SPEECH_MODEL, "pocketsphinx-en-us"));
        ASSERT_TRUE(imported) << imported.error().message;
    }
};

// Polls until `done` holds or `limit` passes; the last state either way.
inline managed::WorkerState wait_state(const managed::Manager& manager, const std::function<bool(const managed::WorkerState&)>& done,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto state = manager.worker_state();
    while (!done(state) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = manager.worker_state();
    }
    return state;
}

inline bool is_ready(const managed::WorkerState& s) { return std::holds_alternative<managed::worker::Ready>(s); }

inline std::function<bool(const managed::WorkerState&)> failed_with(std::uint32_t restarts) {
    return [restarts](const managed::WorkerState& s) {
        const auto* f = std::get_if<managed::worker::Failed>(&s);
        return f && f->restarts >= restarts;
    };
}

inline std::string describe(const managed::WorkerState& s) { return json_records::to_compact(s); }

}  // namespace local_stt::testing
