#include "account_sync/fixed_ids.h"

namespace account_sync {

base::Uuid builtin_id(std::uint8_t position) {
    base::Uuid id;
    id.bytes[6] = 0x40;
    // Bytes 8 to 15: 2^63 + position + 1, big-endian.
    const std::uint64_t low = (std::uint64_t{1} << 63) + position + 1;
    for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<std::uint8_t>(low >> (8 * (7 - i)));
    return id;
}

std::optional<std::uint8_t> builtin_id_index(const base::Uuid& id) {
    for (std::uint8_t position = 0; position < setting_key_count; ++position)
        if (builtin_id(position) == id) return position;
    return std::nullopt;
}

}  // namespace account_sync
