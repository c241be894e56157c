#pragma once
// The desktop's system settings (`State/system.json`): start at login, sound cues, quieting other
// applications' audio while recording. Start at login is the session's autostart entry; whether it
// is on is always read back from the entry, never trusted from the file.
#include "base/result.h"
#include "json_records/descriptor.h"
#include "platform/autostart.h"
#include "runtime/task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
struct App;
class CommandTable;
}  // namespace shell

namespace shell::system {

inline constexpr std::string_view cannot_read_message = "Cannot read system settings.";
inline constexpr std::string_view invalid_message = "Invalid system settings.";
inline constexpr std::string_view unknown_setting_message = "Unknown system setting.";
inline constexpr std::string_view launch_update_failed_message = "The system could not update launch at login.";
inline constexpr std::string_view save_failed_message = "Could not save system settings. Previous settings retained.";

struct Settings {
    bool launch_at_login = false;
    bool sounds = false;
    bool duck_audio = false;
    bool operator==(const Settings&) const = default;
};

// What the switches need of the machine. Blocking members run on the blocking pool.
struct Services {
    std::shared_ptr<platform::autostart::Autostart> autostart;
    // The program file the login entry starts; "Application path unavailable." when unknown.
    std::function<base::Expected<std::filesystem::path, std::string>()> program_file;
    // The data root used when none is given; none when it cannot be determined.
    std::function<std::optional<std::filesystem::path>()> default_root;
    // One save at a time: the launch entry, the file and the slot change together.
    std::mutex save_lock;
};

// The machine's own: the session's autostart folder, /proc/self/exe, the user's data folder.
std::shared_ptr<Services> machine_services();
// Registers `services` for the commands, the setup step and the toggles.
void install_services(App& app, std::shared_ptr<Services> services);
// The registered services, else the machine's.
std::shared_ptr<Services> services_of(App& app);

// Reads `State/system.json` alone. A missing file reads as all three off; an unreadable one is
// cannot_read_message, an invalid one invalid_message.
base::Expected<Settings, std::string> load_settings(const std::filesystem::path& root);

// The start-up read: as load_settings, except that an invalid file is moved aside as
// `system.json.corrupt` (logged; the defaults apply), and `launch_at_login` comes from the entries.
// An older version's entry is moved to the current one when the root is the default one. Blocking.
base::Expected<Settings, std::string> load(const std::filesystem::path& root, Services& services);

// The login command for a data root: `--autostart`, with `--user-root <root>` unless the root is
// the default one.
std::vector<std::string> login_arguments(const std::filesystem::path& root,
                                         const std::optional<std::filesystem::path>& default_root);

// Puts the entry in place or takes it away (with the older version's). Blocking.
base::Expected<void, std::string> apply_launch_at_login(bool enable, const std::filesystem::path& root,
                                                        Services& services);
// The current or the older version's entry is in force. Blocking.
bool launch_at_login_present(Services& services);

// Saves and applies new settings (launch entry, file, slot, then the ducking of a running
// capture). Blocking; never on the main loop.
base::Expected<void, std::string> save(App& app, const Settings& settings);

// The tray's switches: the settings in force with one switch turned over, saved.
rt::Task<base::Expected<void, std::string>> toggle_launch_at_login(App& app);
rt::Task<base::Expected<void, std::string>> toggle_duck_audio(App& app);
rt::Task<base::Expected<void, std::string>> toggle_sounds(App& app);

// The task definition `launch-at-login.xml` keeps beside the entry while it is written: UTF-16
// little-endian with a byte-order mark. The texts are escaped here.
std::string xml_escape(std::string_view text);
std::string task_definition(std::string_view principal, std::string_view command, std::string_view arguments);
std::string utf16le_with_bom(std::string_view utf8);

// system_settings_get and system_settings_save.
void register_system_commands(CommandTable& table);

}  // namespace shell::system

template <>
inline constexpr auto json_records::record_fields<shell::system::Settings> = json_records::record<shell::system::Settings>(
    "Settings", json_records::defaulted("launch_at_login", &shell::system::Settings::launch_at_login),
    json_records::defaulted("sounds", &shell::system::Settings::sounds),
    json_records::defaulted("duck_audio", &shell::system::Settings::duck_audio));
