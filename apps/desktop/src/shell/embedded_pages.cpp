#include "shell/embedded_pages.h"

#include "http/text.h"

#include <brotli/decode.h>

#include <algorithm>

namespace shell::pages {
namespace {

const EmbeddedFile* find(const Table& table, std::string_view path) {
    const auto it = std::lower_bound(table.files.begin(), table.files.end(), path,
                                     [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
    if (it == table.files.end() || it->path != path) return nullptr;
    return &*it;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

const EmbeddedFile* lookup(const Table& table, std::string_view request_path) {
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = http::percent_decode(request_path);
    if (path.empty()) path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (const auto* hit = find(table, path)) return hit;
    if (const auto* hit = find(table, path + ".html")) return hit;
    if (const auto* hit = find(table, path + "/index.html")) return hit;
    return find(table, "/index.html");
}

base::Expected<std::string, std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(file.compressed.size(),
                                                reinterpret_cast<const std::uint8_t*>(file.compressed.data()),
                                                &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size)
        return base::fail(std::string("The page could not be unpacked."));
    return out;
}

std::string_view content_type(std::string_view path, std::string_view bytes) {
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp") return "video/mp4";
    if (bytes.substr(0, 4) == "wOFF") return "font/woff";
    if (bytes.substr(0, 4) == "wOF2") return "font/woff2";
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".webp")) return "image/webp";
    if (ends_with(path, ".mp4")) return "video/mp4";
    if (ends_with(path, ".woff")) return "font/woff";
    if (ends_with(path, ".woff2")) return "font/woff2";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".ico")) return "image/x-icon";
    if (ends_with(path, ".json")) return "application/json";
    return "application/octet-stream";
}

}  // namespace shell::pages
