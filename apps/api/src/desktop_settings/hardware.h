#pragma once
// This computer as the setup screens describe it: processor threads and physical memory.
#include "json_records/descriptor.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_settings {

struct HardwareInfo {
    std::string architecture = "x86_64";
    std::uint64_t cpu_threads = 1;                   // 1 when the system cannot tell
    std::optional<std::uint64_t> total_ram_bytes;      // none when the memory query fails
    std::optional<std::uint64_t> available_ram_bytes;  // the same
    bool parakeet_cpu_supported = false;               // no Parakeet worker in this build

    bool operator==(const HardwareInfo&) const = default;
};

using HardwareProbe = std::function<HardwareInfo()>;

// The threads this process may run on (its CPU affinity) and MemTotal and MemAvailable of
// /proc/meminfo.
HardwareInfo probe_hardware();

// The two memory figures of a /proc/meminfo text, in bytes; each none when absent or unreadable.
void read_meminfo(std::string_view text, HardwareInfo& into);

}  // namespace desktop_settings

namespace json_records {

template <>
inline constexpr auto record_fields<desktop_settings::HardwareInfo> = record<desktop_settings::HardwareInfo>(
    "HardwareInfo", field("architecture", &desktop_settings::HardwareInfo::architecture),
    field("cpu_threads", &desktop_settings::HardwareInfo::cpu_threads),
    field("total_ram_bytes", &desktop_settings::HardwareInfo::total_ram_bytes),
    field("available_ram_bytes", &desktop_settings::HardwareInfo::available_ram_bytes),
    field("parakeet_cpu_supported", &desktop_settings::HardwareInfo::parakeet_cpu_supported));

}  // namespace json_records
