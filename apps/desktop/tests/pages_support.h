#pragma once
// A small page table for tests, compressed the way the build does it.
#include "shell/embedded_pages.h"

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <vector>

namespace shell::testing {

class TestPages {
public:
    // Paths must be given in ascending order.
    void add(std::string path, std::string bytes) {
        paths_.push_back(std::move(path));
        std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
        std::size_t size = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
        out.resize(size);
        compressed_.push_back(std::move(out));
        files_.push_back({paths_.back(), compressed_.back(), bytes.size()});
    }
    pages::Table table() const { return {files_, hashes_}; }
    std::vector<std::string_view> hashes_;

private:
    std::deque<std::string> paths_;
    std::deque<std::string> compressed_;
    std::vector<pages::EmbeddedFile> files_;
};

}  // namespace shell::testing
