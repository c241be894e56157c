#pragma once
// The setup status document the main page polls to know whether dictation can start: the settings,
// the local speech runtime on this computer, every local model with its install state, and the
// cloud providers' keys. Built anew for every request from the settings state; never fails. It
// reads file attributes and keys, so callers on an executor run it on the blocking pool.
#include "desktop_settings/catalog.h"
#include "desktop_settings/credentials.h"
#include "desktop_settings/engine.h"
#include "desktop_settings/hardware.h"
#include "desktop_settings/records.h"
#include "desktop_settings/state.h"
#include "json_records/descriptor.h"
#include "providers/records.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_settings {

// Whether the job runtime's transcription provider of this id reports its current key verified.
using KeyVerified = std::function<bool(providers::ProviderId)>;

enum class SetupMode : std::uint8_t { desktop, self_hosted };

struct RuntimeStatus {
    HardwareInfo hardware;
    ExecutionStatus execution;
    WorkerState worker;
    std::optional<std::string> problem;
    bool packaged = false;
    bool worker_executable_present = false;
    bool vulkan_library_present = false;
    bool ffmpeg_present = false;
    bool external_server = false;
    std::optional<std::string> models_dir;  // self-hosted only

    bool operator==(const RuntimeStatus&) const = default;
};

struct LocalModelStatus {
    std::optional<catalog::ModelEvidence> smoke_tests;
    std::optional<catalog::CatalogModel> metadata;
    std::optional<std::string> compatibility_issue;
    std::string id;
    std::string display_name;
    std::string file_name;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string source_url;
    std::string source_name;
    std::string license;
    std::string notes;
    std::vector<providers::InputLanguage> input_languages;
    WeightsState weights;
    bool selected = false;
    bool loaded = false;

    bool operator==(const LocalModelStatus&) const = default;
};

struct CloudProviderStatus {
    providers::ProviderId provider = providers::ProviderId::openai;
    std::vector<std::string> models;
    CredentialSource credential = CredentialSource::absent;
    std::optional<CloudCheck> check;
    bool verified = false;
    bool selected = false;

    bool operator==(const CloudProviderStatus&) const = default;
};

struct SetupStatus {
    SetupMode mode = SetupMode::desktop;
    bool first_run = true;
    Settings settings;
    RuntimeStatus runtime;
    std::vector<LocalModelStatus> models;
    std::vector<CloudProviderStatus> cloud;  // openai, gemini, grok, openrouter

    bool operator==(const SetupStatus&) const = default;
};

// The worker executable and the Vulkan library looked for in the runtime folder. The GPU build
// sits in the folder itself, the CPU build in `cpu_build_folder` inside it (as a CPU-only
// installation has it); the worker counts as present in either.
inline constexpr std::string_view worker_executable_name = "sorvane-speech-worker";
inline constexpr std::string_view vulkan_library_name = "libggml-vulkan.so";
inline constexpr std::string_view cpu_build_folder = "cpu";

SetupStatus setup_status(const SettingsState& state, const KeyVerified& key_verified);

// The kept check of `provider` when it was made with exactly `key`.
std::optional<CloudCheck> recorded_check(const SettingsState& state, providers::ProviderId provider,
                                         std::string_view key);

// Text of a path with bytes that are not UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace desktop_settings

namespace json_records {

template <>
inline constexpr auto enum_words<desktop_settings::SetupMode> = words("SetupMode", {"desktop", "self_hosted"});

template <>
inline constexpr auto record_fields<desktop_settings::RuntimeStatus> = record<desktop_settings::RuntimeStatus>(
    "RuntimeStatus", field("hardware", &desktop_settings::RuntimeStatus::hardware),
    field("execution", &desktop_settings::RuntimeStatus::execution),
    field("worker", &desktop_settings::RuntimeStatus::worker),
    field("problem", &desktop_settings::RuntimeStatus::problem),
    field("packaged", &desktop_settings::RuntimeStatus::packaged),
    field("worker_executable_present", &desktop_settings::RuntimeStatus::worker_executable_present),
    field("vulkan_library_present", &desktop_settings::RuntimeStatus::vulkan_library_present),
    field("ffmpeg_present", &desktop_settings::RuntimeStatus::ffmpeg_present),
    field("external_server", &desktop_settings::RuntimeStatus::external_server),
    field("models_dir", &desktop_settings::RuntimeStatus::models_dir));

template <>
inline constexpr auto record_fields<desktop_settings::LocalModelStatus> = record<desktop_settings::LocalModelStatus>(
    "LocalModelStatus", field("smoke_tests", &desktop_settings::LocalModelStatus::smoke_tests),
    field("metadata", &desktop_settings::LocalModelStatus::metadata),
    field("compatibility_issue", &desktop_settings::LocalModelStatus::compatibility_issue),
    field("id", &desktop_settings::LocalModelStatus::id),
    field("display_name", &desktop_settings::LocalModelStatus::display_name),
    field("file_name", &desktop_settings::LocalModelStatus::file_name),
    field("bytes", &desktop_settings::LocalModelStatus::bytes),
    field("sha256", &desktop_settings::LocalModelStatus::sha256),
    field("source_url", &desktop_settings::LocalModelStatus::source_url),
    field("source_name", &desktop_settings::LocalModelStatus::source_name),
    field("license", &desktop_settings::LocalModelStatus::license),
    field("notes", &desktop_settings::LocalModelStatus::notes),
    field("input_languages", &desktop_settings::LocalModelStatus::input_languages),
    field("weights", &desktop_settings::LocalModelStatus::weights),
    field("selected", &desktop_settings::LocalModelStatus::selected),
    field("loaded", &desktop_settings::LocalModelStatus::loaded));

template <>
inline constexpr auto record_fields<desktop_settings::CloudProviderStatus> = record<desktop_settings::CloudProviderStatus>(
    "CloudProviderStatus", field("provider", &desktop_settings::CloudProviderStatus::provider),
    field("models", &desktop_settings::CloudProviderStatus::models),
    field("credential", &desktop_settings::CloudProviderStatus::credential),
    field("check", &desktop_settings::CloudProviderStatus::check),
    field("verified", &desktop_settings::CloudProviderStatus::verified),
    field("selected", &desktop_settings::CloudProviderStatus::selected));

template <>
inline constexpr auto record_fields<desktop_settings::SetupStatus> = record<desktop_settings::SetupStatus>(
    "SetupStatus", field("mode", &desktop_settings::SetupStatus::mode),
    field("first_run", &desktop_settings::SetupStatus::first_run),
    field("settings", &desktop_settings::SetupStatus::settings),
    field("runtime", &desktop_settings::SetupStatus::runtime),
    field("models", &desktop_settings::SetupStatus::models), field("cloud", &desktop_settings::SetupStatus::cloud));

}  // namespace json_records
