#pragma once
// The setup guide's progress (`State/onboarding.json`).
#include "json_records/descriptor.h"

#include <cstdint>

namespace shell::onboarding {

struct State {
    std::uint32_t completed_version = 0;
    bool operator==(const State&) const = default;
};

}  // namespace shell::onboarding

template <>
inline constexpr auto json_records::record_fields<shell::onboarding::State> = json_records::record<shell::onboarding::State>(
    "State", json_records::defaulted("completed_version", &shell::onboarding::State::completed_version));
