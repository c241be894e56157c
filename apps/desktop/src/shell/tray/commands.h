#pragma once
// The ids of the tray menu's rows as commands: a single word, or a prefix, a colon and a value.
// Only the ids the menu model issues parse; anything else is no command.
#include "providers/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell::tray {

enum class Toggle : std::uint8_t { overlay, sounds, duck, startup };

struct TrayCommand {
    enum class Kind : std::uint8_t {
        dictate,
        cancel,
        copy,
        show_last,
        restore_panel,
        open,
        data_folder,
        quit,
        microphone,
        language,
        engine,
        key_set,
        key_clear,
        settings_section,
        toggle,
        mode,
    };
    Kind kind = Kind::open;
    bool copy_spoken = false;              // copy: the text as spoken ("copy-raw")
    std::optional<std::string> device_id;  // microphone: none for the system default
    std::string value;                     // language, key provider, section, mode id, engine model
    providers::ProviderId provider = providers::ProviderId::openai;  // engine
    Toggle toggle = Toggle::overlay;
    bool operator==(const TrayCommand&) const = default;
};

std::optional<TrayCommand> parse_command(std::string_view id);

}  // namespace shell::tray
