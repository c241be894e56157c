#pragma once
// The packaged runtime beside the executable: `runtime-manifest.json` lists files under runtime/
// and notices/ with their sizes and SHA-256 digests, and every listed file is checked at start-up.
#include "base/result.h"
#include "json_records/descriptor.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view application_path_unavailable = "Application path unavailable.";
inline constexpr std::string_view manifest_unreadable = "Runtime manifest is unreadable.";
inline constexpr std::string_view manifest_invalid = "Runtime manifest is invalid.";
inline constexpr std::string_view invalid_resource_path = "Invalid packaged resource path.";
inline constexpr std::string_view runtime_file_missing = "A packaged runtime file is missing. Repair the installation.";
inline constexpr std::string_view runtime_file_damaged =
    "A packaged runtime file is damaged. Repair the installation; saved data is retained.";

// One entry of the manifest.
struct Resource {
    std::string path;  // relative to the executable's folder, "/" as separator
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    bool operator==(const Resource&) const = default;
};

// The folder of the running executable (links resolved).
base::Expected<std::filesystem::path, std::string> executable_folder();

// A manifest path is under runtime/ or notices/ and every element is a plain name.
bool is_plain_resource_path(std::string_view path);

// Success when there is no manifest or every listed file matches; otherwise the first failure's
// sentence. Reads only.
base::Expected<void, std::string> verify_packaged_runtime(const std::filesystem::path& folder);

}  // namespace shell

template <>
inline constexpr auto json_records::record_fields<shell::Resource> =
    json_records::record<shell::Resource>("Resource", json_records::field("path", &shell::Resource::path),
                                          json_records::field("bytes", &shell::Resource::bytes),
                                          json_records::field("sha256", &shell::Resource::sha256))
        .lenient();
