#include "desktop_settings/setup_status.h"

#include "language/catalog.h"
#include "platform/files.h"

#include <array>

namespace desktop_settings {
namespace {

struct CloudProvider {
    providers::ProviderId id;
    std::vector<std::string> models;
};

const std::array<CloudProvider, 4>& cloud_providers() {
    static const std::array<CloudProvider, 4> providers = {{
        {providers::ProviderId::openai, {"gpt-transcribe", "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "whisper-1"}},
        {providers::ProviderId::gemini, {"gemini-3.8-flash"}},
        {providers::ProviderId::grok, {"grok-voice-transcribe-2.0"}},
        {providers::ProviderId::openrouter, {}},
    }};
    return providers;
}

// A regular file itself, not a folder and not reached through a link.
bool is_plain_file(const std::filesystem::path& path) {
    auto status = platform::files::lstat(path);
    return status && status->type == platform::files::FileType::regular;
}

LocalModelStatus model_status(const catalog::ManagedModelEntry& entry, const SpeechEngine& engine,
                              const std::optional<std::string>& selected, const std::optional<std::string>& ready) {
    LocalModelStatus model;
    model.smoke_tests = catalog::evidence_for(catalog::smoke_evidence(), entry.id, entry.sha256);
    if (const auto* manifest = catalog::find_model(entry.id)) {
        model.metadata = *manifest;
        model.compatibility_issue = catalog::compatibility_issue(*manifest);
        model.input_languages = manifest->input_languages;
    } else {
        model.input_languages = language::local_model_input_languages(entry.id);
    }
    model.id = entry.id;
    model.display_name = entry.display_name;
    model.file_name = entry.file_name;
    model.bytes = entry.bytes;
    model.sha256 = entry.sha256;
    model.source_url = entry.source_url;
    model.source_name = entry.source_name;
    model.license = entry.license;
    model.notes = entry.notes;
    model.weights = engine.install_state(entry.id);
    model.selected = selected == entry.id;
    model.loaded = ready == entry.id;
    return model;
}

CloudProviderStatus cloud_status(const SettingsState& state, const CloudProvider& provider, const Settings& settings,
                                 const KeyVerified& key_verified) {
    CloudProviderStatus cloud;
    cloud.provider = provider.id;
    cloud.models = provider.models;
    if (auto found = state.credentials->lookup(provider.id)) {
        cloud.credential = found->source;
        cloud.check = recorded_check(state, provider.id, found->key);
    } else if (auto again = state.credentials->lookup(provider.id)) {
        // A key stored between the two looks counts, though no check of it is shown yet.
        cloud.credential = again->source;
    } else {
        cloud.credential = state.credentials->protected_file(provider.id) == CredentialSource::unreadable
                               ? CredentialSource::unreadable
                               : CredentialSource::absent;
    }
    cloud.verified = key_verified && key_verified(provider.id);
    cloud.selected = settings.transcription.selection.provider == provider.id;
    return cloud;
}

RuntimeStatus runtime_status(const SettingsState& state) {
    RuntimeStatus runtime;
    runtime.hardware = state.hardware ? state.hardware() : HardwareInfo{};
    runtime.worker = state.engine->worker_state();
    runtime.execution = state.engine->execution();
    runtime.problem = state.engine->problem();
    const auto& paths = state.paths;
    runtime.packaged = !paths.self_hosted;
    if (paths.runtime_dir) {
        runtime.worker_executable_present = is_plain_file(*paths.runtime_dir / worker_executable_name) ||
                                            is_plain_file(*paths.runtime_dir / cpu_build_folder / worker_executable_name);
        runtime.vulkan_library_present = is_plain_file(*paths.runtime_dir / vulkan_library_name);
    }
    runtime.ffmpeg_present = paths.ffmpeg && is_plain_file(*paths.ffmpeg);
    if (paths.self_hosted) {
        runtime.external_server = state.env && state.env->get("TAMBLE_LOCAL_STT_URL").has_value();
        runtime.models_dir = lossy_text(paths.models_dir.native());
    }
    return runtime;
}

// Bytes of the valid UTF-8 sequence at the start of `bytes`, or 0 with `invalid` set to the length
// of the longest prefix that could have begun one (at least 1).
std::size_t utf8_sequence(std::string_view bytes, std::size_t& invalid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    invalid = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return 0;
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
        invalid = i + 1;
    }
    return length;
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t invalid = 1;
        const std::size_t valid = utf8_sequence(bytes, invalid);
        if (valid > 0) {
            out.append(bytes.substr(0, valid));
            bytes.remove_prefix(valid);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(std::min(invalid, bytes.size()));
        }
    }
    return out;
}

std::optional<CloudCheck> recorded_check(const SettingsState& state, providers::ProviderId provider,
                                         std::string_view key) {
    return state.cloud_checks.recorded(provider, key);
}

SetupStatus setup_status(const SettingsState& state, const KeyVerified& key_verified) {
    SetupStatus status;
    status.settings = current(state);

    std::optional<std::string> selected_local;
    if (status.settings.transcription.selection.provider == providers::ProviderId::local)
        selected_local = status.settings.transcription.selection.model;
    // The worker state first: a worker that becomes ready between the two reads then shows as
    // starting with its model loaded, never as ready with no model loaded.
    status.runtime = runtime_status(state);
    const auto ready = state.engine->ready_model();
    for (const auto& entry : catalog::managed_models())
        status.models.push_back(model_status(entry, *state.engine, selected_local, ready));

    for (const auto& provider : cloud_providers())
        status.cloud.push_back(cloud_status(state, provider, status.settings, key_verified));

    status.first_run = is_first_run(state);
    status.mode = state.paths.self_hosted ? SetupMode::self_hosted : SetupMode::desktop;
    return status;
}

}  // namespace desktop_settings
