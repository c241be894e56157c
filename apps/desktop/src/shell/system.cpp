#include "shell/system.h"

#include "json_records/records.h"
#include "platform/files.h"

#include <cerrno>

namespace shell::system {

base::Expected<Settings, std::string> load_settings(const std::filesystem::path& root) {
    auto bytes = platform::files::read_file(root / "State" / "system.json");
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return Settings{};
        return base::fail(std::string(cannot_read_message));
    }
    auto settings = json_records::read_bytes<Settings>(*bytes);
    if (!settings) return base::fail(std::string(invalid_message));
    return *settings;
}

}  // namespace shell::system
