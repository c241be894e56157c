#pragma once
// The setup guide's progress (`State/onboarding.json`) and the guide's accessibility step, which
// only another operating system offers.
#include "json_records/descriptor.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace shell {
class CommandTable;
}

namespace shell::onboarding {

inline constexpr std::uint32_t current_version = 1;
inline constexpr std::string_view save_failed_message =
    "Could not record setup progress. The guide will open again next time.";
inline constexpr std::string_view accessibility_elsewhere_message = "Accessibility setup is available on macOS.";

struct State {
    std::uint32_t completed_version = 0;
    bool operator==(const State&) const = default;
};

// The recorded version; 0 when the file is absent, unreadable or not a valid record. Blocking.
std::uint32_t recorded_version(const std::filesystem::path& root);

// The progress answer: {"completed_version":…,"current_version":1}.
std::string progress_json(std::uint32_t completed);

// onboarding_get, onboarding_save, accessibility_status and accessibility_open.
void register_onboarding_commands(CommandTable& table);

}  // namespace shell::onboarding

template <>
inline constexpr auto json_records::record_fields<shell::onboarding::State> = json_records::record<shell::onboarding::State>(
    "State", json_records::defaulted("completed_version", &shell::onboarding::State::completed_version));
