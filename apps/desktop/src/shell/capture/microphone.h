#pragma once
// The microphone choice: the capture sources present, the user's choice in `microphone.json` in
// the capture store's folder, and the source a recording opens. A source is known by its
// description alone; the saved choice is that text, looked up again every time it is used, and
// nothing is cached: every listing, save and recording start reads the file again. The recorder
// thread runs these; the tray's listing may call `list_inputs` on the blocking pool.
#include "base/result.h"
#include "json_records/descriptor.h"
#include "platform/audio.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::microphone {

inline constexpr std::string_view selection_file = "microphone.json";
inline constexpr std::string_view selection_pending_file = "microphone.json.pending";

inline constexpr const char* list_failed_message = "Cannot list microphones. Check system input permissions.";
inline constexpr const char* resolve_list_failed_message = "Cannot list microphones.";
inline constexpr const char* unreadable_selection_message = "Cannot read the saved microphone preference.";
inline constexpr const char* invalid_selection_message = "Saved microphone preference is invalid. Select an input again.";
inline constexpr const char* disconnected_message =
    "The selected microphone is disconnected or renamed. Reconnect it or choose an input in Settings.";
inline constexpr const char* duplicate_name_message =
    "Multiple microphones have this name. Give them distinct names in system settings, or select System default.";
inline constexpr const char* no_default_message =
    "No default microphone is available. Select an input in Settings and check system microphone permissions.";
inline constexpr const char* save_failed_message = "Cannot save microphone preference.";

// The saved choice. No device means the system's default input; `prefer_built_in` is kept and
// carried over but has no effect here.
struct Selection {
    std::optional<std::string> device_id;
    bool prefer_built_in = false;
    bool operator==(const Selection&) const = default;
};

struct MicrophoneDevice {
    std::string id;     // the description
    std::string label;  // the same text
    bool operator==(const MicrophoneDevice&) const = default;
};

// The listing, and the answer of the microphone commands.
struct MicrophoneList {
    std::vector<MicrophoneDevice> devices;       // server order, each description once
    std::optional<std::string> selected_id;      // as saved, present or not
    std::optional<bool> prefer_built_in;         // never known here: always none
    bool operator==(const MicrophoneList&) const = default;
};

// The source a recording opens, and whether the built-in microphone replaces a headset's (never here).
struct SavedInput {
    platform::audio::Source source;
    bool built_in_for_bluetooth = false;
};

template <class T>
using MicrophoneResult = base::Expected<T, std::string>;

// The choice in `folder`; a missing file is the default choice.
MicrophoneResult<Selection> read_selection(const std::filesystem::path& folder);
// No device: the server's default source. A description: the one source carrying it exactly.
MicrophoneResult<platform::audio::Source> resolve_input(platform::audio::AudioSystem& audio,
                                                        const std::optional<std::string>& device_id);
MicrophoneResult<MicrophoneList> list_inputs(const std::filesystem::path& folder, platform::audio::AudioSystem& audio);
// Checks a named device, saves the choice keeping the old `prefer_built_in`, and answers a fresh
// listing. Nothing is written when the device does not resolve.
MicrophoneResult<MicrophoneList> save_selection(const std::filesystem::path& folder, platform::audio::AudioSystem& audio,
                                                const std::optional<std::string>& device_id);
// The source of the saved choice, for a recording start.
MicrophoneResult<SavedInput> open_saved(const std::filesystem::path& folder, platform::audio::AudioSystem& audio);

}  // namespace shell::microphone

template <>
inline constexpr auto json_records::record_fields<shell::microphone::Selection> =
    json_records::record<shell::microphone::Selection>(
        "Selection", json_records::field("device_id", &shell::microphone::Selection::device_id),
        json_records::defaulted("prefer_built_in", &shell::microphone::Selection::prefer_built_in))
        .lenient();

template <>
inline constexpr auto json_records::record_fields<shell::microphone::MicrophoneDevice> =
    json_records::record<shell::microphone::MicrophoneDevice>(
        "MicrophoneDevice", json_records::field("id", &shell::microphone::MicrophoneDevice::id),
        json_records::field("label", &shell::microphone::MicrophoneDevice::label));

template <>
inline constexpr auto json_records::record_fields<shell::microphone::MicrophoneList> =
    json_records::record<shell::microphone::MicrophoneList>(
        "MicrophoneList", json_records::field("devices", &shell::microphone::MicrophoneList::devices),
        json_records::field("selected_id", &shell::microphone::MicrophoneList::selected_id),
        json_records::field("prefer_built_in", &shell::microphone::MicrophoneList::prefer_built_in));
