#pragma once
// A request body streamed to the network in pieces, of a size known before the first byte is sent.
// The HTTP client reads it on its transfer thread until `size` bytes have been handed over; a read
// that fails, or that would hand over more or fewer bytes than promised, ends the transfer.
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace http_client {

struct BodySource {
    std::uint64_t size = 0;
    // Fills the front of `into` and answers how many bytes it wrote (0 only once `size` bytes were
    // handed over), or the error sentence that ends the transfer.
    std::function<base::Expected<std::size_t, std::string>(std::span<std::byte> into)> read;
};

}  // namespace http_client
