#pragma once
// SHA-256 and hexadecimal text, as the stores and the upload checks write them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);
// One-shot SHA-256 of a byte buffer as 64 lowercase hexadecimal characters.
std::string sha256_bytes(std::span<const std::uint8_t> bytes);
std::string sha256_bytes(std::string_view bytes);

std::string to_hex(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 for data that arrives in pieces (uploads, audio files).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    // A second computation that continues from the same bytes.
    Sha256Stream(const Sha256Stream& other);
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Sha256 finish();

private:
    void* context_;
};

}  // namespace base
