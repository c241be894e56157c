#pragma once
// Helpers of the cloud provider tests: a temporary folder that goes with the test, file writers,
// audio made by ffmpeg, and draining a request body as the HTTP client would.
#include "../../limits/storage_support.h"
#include "http_client/body_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace cloud_test {

namespace fs = std::filesystem;

// A temporary folder that goes with the test, and whole-file writes and reads.
using storage_test::TempDir;

inline void write_bytes(const fs::path& file, std::string_view bytes) { storage_test::write_text(file, std::string(bytes)); }
inline std::string read_bytes(const fs::path& file) { return storage_test::read_text(file); }

// Runs ffmpeg with `arguments` (test-made paths only); true when it succeeded.
inline bool ffmpeg(const std::string& arguments) {
    const std::string command = "ffmpeg -nostdin -v error -y " + arguments;
    return std::system(command.c_str()) == 0;
}

// A tone of `seconds` as ffmpeg writes it with `codec_arguments` into `file`.
inline bool ffmpeg_tone(const fs::path& file, double seconds, const std::string& codec_arguments) {
    return ffmpeg("-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) + "' " +
                  codec_arguments + " '" + file.string() + "'");
}

struct Drained {
    std::string bytes;
    std::string error;  // empty when the body ended cleanly
};

// Reads a body in pieces of `piece` bytes until it says it ended, as a transfer would.
inline Drained drain(const http_client::BodySource& body, std::size_t piece = 16'384) {
    Drained out;
    std::string buffer(piece, '\0');
    for (;;) {
        auto got = body.read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
        if (!got) {
            out.error = got.error();
            return out;
        }
        if (*got == 0) return out;
        out.bytes.append(buffer.data(), *got);
    }
}

}  // namespace cloud_test
