#include "desktop_settings/hardware.h"

#include "platform/files.h"

#include <sched.h>

#include <charconv>

namespace desktop_settings {
namespace {

// "<name>:   <number> kB" anywhere in the text, as bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view name) {
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (error != std::errc{} || std::string_view(rest, line.data() + line.size() - rest) != " kB") return std::nullopt;
        if (kib > UINT64_MAX / 1024) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

void read_meminfo(std::string_view text, HardwareInfo& into) {
    into.total_ram_bytes = meminfo_bytes(text, "MemTotal");
    into.available_ram_bytes = meminfo_bytes(text, "MemAvailable");
}

HardwareInfo probe_hardware() {
    HardwareInfo info;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        info.cpu_threads = static_cast<std::uint64_t>(CPU_COUNT(&allowed));
    if (auto meminfo = platform::files::read_file("/proc/meminfo")) read_meminfo(*meminfo, info);
    return info;
}

}  // namespace desktop_settings
