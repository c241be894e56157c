#pragma once
// The desktop's system settings (`State/system.json`): start at login, sound cues, quieting other
// applications' audio while recording.
#include "base/result.h"
#include "json_records/descriptor.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace shell::system {

inline constexpr std::string_view cannot_read_message = "Cannot read system settings.";
inline constexpr std::string_view invalid_message = "Invalid system settings.";

struct Settings {
    bool launch_at_login = false;
    bool sounds = false;
    bool duck_audio = false;
    bool operator==(const Settings&) const = default;
};

// A missing file reads as all three off.
base::Expected<Settings, std::string> load_settings(const std::filesystem::path& root);

}  // namespace shell::system

template <>
inline constexpr auto json_records::record_fields<shell::system::Settings> = json_records::record<shell::system::Settings>(
    "Settings", json_records::defaulted("launch_at_login", &shell::system::Settings::launch_at_login),
    json_records::defaulted("sounds", &shell::system::Settings::sounds),
    json_records::defaulted("duck_audio", &shell::system::Settings::duck_audio));
