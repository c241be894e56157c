#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding), as request bodies and provider
// digests carry it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// The encoded length of `n` bytes: 4 * ceil(n / 3). `n` must leave room for the result.
constexpr std::uint64_t base64_length(std::uint64_t n) { return (n / 3 + (n % 3 != 0)) * 4; }

// Appends the encoding of `bytes` to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
// Writes the encoding of `bytes` at `out`, which has room for base64_length(bytes.size())
// characters, and answers the end of what it wrote.
char* write_base64(std::span<const std::uint8_t> bytes, char* out);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Padded text only (a length that is a multiple of 4, "=" only at the end); none otherwise.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
