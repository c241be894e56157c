#pragma once
// One local text request from start to end: a private text worker started for it (its own port,
// key file and alias), proved to be ours and to run on the requested processor, one chat
// completion, and the worker ended again. Nothing survives a run: a dropped task kills the
// worker's process group and removes the key file all the same.
#include "api_error.h"
#include "platform/loopback_owner.h"
#include "runtime/task.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace cleanup::local_text {

struct CatalogEntry {
    std::string_view id;
    std::string_view display_name;
    std::string_view file_name;
    std::string_view source_url;
    std::string_view source_name;
    std::string_view sha256;
    std::string_view license;
    std::string_view notes;
    std::uint64_t bytes = 0;
};

// The two published models (not included in the Linux app: no GGUF runtime here) and the
// bundled formatter that our worker runs, in listing order.
extern const std::array<CatalogEntry, 3> CATALOG;
const CatalogEntry* find_entry(std::string_view id);

inline constexpr std::string_view worker_program = "sorvane-text-worker";
inline constexpr std::string_view vulkan_library = "libggml-vulkan.so";
inline constexpr std::string_view key_file_prefix = ".tamble-text-key-";

}  // namespace cleanup::local_text

namespace cleanup::local_text::runtime {

// The reply schema the worker is told to follow: N spans for a user text whose `editable_spans`
// (else `spans`) is an array of N, otherwise one non-empty text.
nlohmann::json output_schema(std::string_view user_text);

// One stderr line: "… offloaded N/M layers to GPU" stores N.
void read_offload_line(std::string_view line, std::atomic<int>& offloaded_layers);

struct WorkerRun {
    std::filesystem::path worker_dir;  // holds sorvane-text-worker
    std::filesystem::path model_dir;   // the working directory; receives the key file
    const CatalogEntry* entry = nullptr;
    std::string system_text;
    std::string user_text;
    bool use_gpu = false;
    // Fixed by the protocol; shorter in tests.
    std::chrono::milliseconds load_deadline{180'000};
    std::chrono::milliseconds gpu_report_grace{2'000};
    platform::loopback::OwnerCheck owner = platform::loopback::listener_owned_by;
};

rt::Task<api::Result<std::string>> run_worker(WorkerRun run);

}  // namespace cleanup::local_text::runtime
