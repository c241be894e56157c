#pragma once
// The record versions the crash test's writer alternates between: distinct content and lengths,
// so that a torn or mixed file matches none of them.
#include <array>
#include <cstddef>
#include <string>

namespace disk_crash {

inline constexpr std::array<std::size_t, 4> version_lengths = {300, 1700, 4096, 900};

inline std::string version(std::size_t k) {
    const std::size_t length = version_lengths[k % version_lengths.size()];
    std::string record = "{\"version\":" + std::to_string(k % version_lengths.size()) + ",\"pad\":\"";
    const char fill = static_cast<char>('a' + k % version_lengths.size());
    record.append(length - record.size() - 2, fill);
    record += "\"}";
    return record;
}

}  // namespace disk_crash
