#pragma once
// The records of the overlay panel: its report that it showed a dictation's state (the `shown`
// argument of overlay_action) and one recovery outcome of State/panel-recovery.json.
#include "json_records/descriptor.h"

#include <cstdint>
#include <string>

namespace shell::panel {

struct PanelShown {
    std::string session_id;
    std::string state;
    double received_ms = 0;  // wall clock, ms since the Unix epoch
    double painted_ms = 0;
    std::string via;
    bool operator==(const PanelShown&) const = default;
};

struct RecoveryOutcome {
    bool accepted = false;
    std::uint64_t at_ms = 0;
    std::string reason;
    bool operator==(const RecoveryOutcome&) const = default;
};

}  // namespace shell::panel

// A newer page may report more than this shell reads.
template <>
inline constexpr auto json_records::record_fields<shell::panel::PanelShown> =
    json_records::record<shell::panel::PanelShown>(
        "PanelShown", json_records::field("session_id", &shell::panel::PanelShown::session_id),
        json_records::field("state", &shell::panel::PanelShown::state),
        json_records::field("received_ms", &shell::panel::PanelShown::received_ms),
        json_records::field("painted_ms", &shell::panel::PanelShown::painted_ms),
        json_records::field("via", &shell::panel::PanelShown::via))
        .lenient();

template <>
inline constexpr auto json_records::record_fields<shell::panel::RecoveryOutcome> =
    json_records::record<shell::panel::RecoveryOutcome>(
        "RecoveryOutcome", json_records::field("accepted", &shell::panel::RecoveryOutcome::accepted),
        json_records::field("at_ms", &shell::panel::RecoveryOutcome::at_ms),
        json_records::field("reason", &shell::panel::RecoveryOutcome::reason));
