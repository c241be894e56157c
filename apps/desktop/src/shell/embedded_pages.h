#pragma once
// The three pages with their scripts and styles, taken into the program at build time as a table
// of brotli-compressed files, and the lookup that serves them at the pages' origin.
#include "base/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace shell::pages {

struct EmbeddedFile {
    std::string_view path;        // "/index.html", "/assets/index-1a2b3c4d.js"
    std::string_view compressed;  // one brotli stream
    std::uint64_t size = 0;       // bytes as built
};

struct Table {
    std::span<const EmbeddedFile> files;          // ascending by path
    std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script file
};

// The pages of this build.
const Table& built_in();

// The entry for a request path: one trailing "/" dropped, percent-decoded, then the path itself,
// the path with ".html", the path with "/index.html", and last "/index.html". Nothing only when
// the table holds no main page.
const EmbeddedFile* lookup(const Table& table, std::string_view request_path);

base::Expected<std::string, std::string> decompress(const EmbeddedFile& file);

// From the bytes' signature where they have one, else from the extension.
std::string_view content_type(std::string_view path, std::string_view bytes);

inline bool is_html(std::string_view path) { return path.size() >= 5 && path.substr(path.size() - 5) == ".html"; }

}  // namespace shell::pages
