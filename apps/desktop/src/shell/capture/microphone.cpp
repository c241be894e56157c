#include "shell/capture/microphone.h"

#include "json_records/records.h"
#include "platform/files.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace shell::microphone {

namespace {

// A source without a description cannot be chosen, so it is left out everywhere.
bool microphone_nameable(const platform::audio::Source& source) { return !source.description.empty(); }

MicrophoneResult<void> microphone_write_selection(const std::filesystem::path& folder, const Selection& selection) {
    const auto pending = folder / selection_pending_file;
    std::string text;
    try {
        text = json_records::to_compact(selection);
    } catch (...) {
        return base::fail(std::string(save_failed_message));
    }
    auto file = platform::files::open_write(pending);
    if (!file) return base::fail(std::string(save_failed_message));
    if (!platform::files::write_all(*file, text) || !platform::files::fsync(*file) || !file->close())
        return base::fail(std::string(save_failed_message));
    if (!platform::files::rename(pending, folder / selection_file)) return base::fail(std::string(save_failed_message));
    // Until the folder is flushed the rename may not survive a crash: not saved yet.
    if (!platform::files::fsync_dir(folder)) return base::fail(std::string(save_failed_message));
    return {};
}

}  // namespace

MicrophoneResult<Selection> read_selection(const std::filesystem::path& folder) {
    auto bytes = platform::files::read_file(folder / selection_file);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return Selection{};
        return base::fail(std::string(unreadable_selection_message));
    }
    auto selection = json_records::read_bytes<Selection>(*bytes);
    if (!selection) return base::fail(std::string(invalid_selection_message));
    return std::move(*selection);
}

MicrophoneResult<platform::audio::Source> resolve_input(platform::audio::AudioSystem& audio,
                                                        const std::optional<std::string>& device_id) {
    if (!device_id) {
        auto fallback = audio.default_source();
        if (!fallback || !*fallback) return base::fail(std::string(no_default_message));
        return std::move(**fallback);
    }
    auto sources = audio.sources();
    if (!sources) return base::fail(std::string(resolve_list_failed_message));
    const platform::audio::Source* found = nullptr;
    for (const auto& source : *sources) {
        if (!microphone_nameable(source) || source.description != *device_id) continue;
        if (found) return base::fail(std::string(duplicate_name_message));
        found = &source;
    }
    if (!found) return base::fail(std::string(disconnected_message));
    return *found;
}

MicrophoneResult<MicrophoneList> list_inputs(const std::filesystem::path& folder, platform::audio::AudioSystem& audio) {
    auto sources = audio.sources();
    if (!sources) return base::fail(std::string(list_failed_message));
    MicrophoneList list;
    for (const auto& source : *sources) {
        if (!microphone_nameable(source)) continue;
        bool listed = false;
        for (const auto& device : list.devices) listed = listed || device.id == source.description;
        if (!listed) list.devices.push_back(MicrophoneDevice{source.description, source.description});
    }
    auto selection = read_selection(folder);
    if (!selection) return base::fail(std::move(selection.error()));
    list.selected_id = std::move(selection->device_id);
    return list;
}

MicrophoneResult<MicrophoneList> save_selection(const std::filesystem::path& folder, platform::audio::AudioSystem& audio,
                                                const std::optional<std::string>& device_id) {
    // The system default is saved unchecked: a default may appear later.
    if (device_id) {
        auto resolved = resolve_input(audio, device_id);
        if (!resolved) return base::fail(std::move(resolved.error()));
    }
    // A broken file is replaced: only its preference is carried over, when it can be read.
    auto previous = read_selection(folder);
    Selection selection{device_id, previous ? previous->prefer_built_in : false};
    if (auto written = microphone_write_selection(folder, selection); !written) return base::fail(std::move(written.error()));
    return list_inputs(folder, audio);
}

MicrophoneResult<SavedInput> open_saved(const std::filesystem::path& folder, platform::audio::AudioSystem& audio) {
    auto selection = read_selection(folder);
    if (!selection) return base::fail(std::move(selection.error()));
    auto source = resolve_input(audio, selection->device_id);
    if (!source) return base::fail(std::move(source.error()));
    return SavedInput{std::move(*source), false};
}

}  // namespace shell::microphone
