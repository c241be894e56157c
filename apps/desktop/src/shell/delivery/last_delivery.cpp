#include "shell/delivery/last_delivery.h"

#include "shell/atomic_file.h"

namespace shell::delivery {

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point stop, std::chrono::steady_clock::time_point now) {
    if (now <= stop) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - stop).count());
}

std::string encode_last_delivery(const LastDelivery& record) {
    // An object of nlohmann::json keeps its keys sorted by byte, which is the stored order.
    nlohmann::json out = nlohmann::json::object();
    out["copied"] = record.copied;
    out["message"] = record.message;
    out["pasted"] = record.pasted;
    if (record.timing) {
        out["stages"] = record.timing->stages;
        out["stop_to_delivery_ms"] = record.timing->stop_to_delivery_ms;
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::IoResult<void> write_last_delivery(const std::filesystem::path& root, const LastDelivery& record) {
    // A fresh data root may not have its State folder yet; a folder that cannot be made fails the write.
    std::error_code ignored;
    std::filesystem::create_directories(root / "State", ignored);
    return write_file_atomic(root / "State" / "last-delivery.json", encode_last_delivery(record));
}

}  // namespace shell::delivery
