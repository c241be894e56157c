#pragma once
// `State/last-delivery.json`: the outcome of the latest delivery with, when the recording's stop
// instant is known, how long it took from the stop and the dictation's latency stages. Each
// delivery replaces the file whole; the probe reads it back.
#include "base/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace shell::delivery {

struct LastDelivery {
    bool copied = false;
    std::string message;  // the outcome's sentence, or the paste's error sentence
    bool pasted = false;
    struct Timing {
        std::uint64_t stop_to_delivery_ms = 0;
        nlohmann::json stages;  // the latency summary; null without a trace
    };
    std::optional<Timing> timing;  // none: no stop instant was found
};

// Whole milliseconds from `stop` to `now`, rounded down; 0 when `now` is not after `stop`.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point stop, std::chrono::steady_clock::time_point now);

// Compact JSON with the keys in ascending byte order; a message that is not UTF-8 is repaired,
// never refused.
std::string encode_last_delivery(const LastDelivery& record);

// "State/last-delivery.json" under `root`, replaced in one step.
base::IoResult<void> write_last_delivery(const std::filesystem::path& root, const LastDelivery& record);

}  // namespace shell::delivery
