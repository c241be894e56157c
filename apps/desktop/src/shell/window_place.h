#pragma once
// The remembered placement of the main window (`State/window.json`).
#include "json_records/descriptor.h"

#include <cstdint>
#include <optional>
#include <string>

namespace shell::window_place {

struct Frame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Frame&) const = default;
};

struct Memory {
    std::optional<Frame> frame;
    bool maximized = false;
    std::optional<std::string> background;
    bool operator==(const Memory&) const = default;
};

}  // namespace shell::window_place

template <>
inline constexpr auto json_records::record_fields<shell::window_place::Frame> =
    json_records::record<shell::window_place::Frame>("Frame", json_records::field("x", &shell::window_place::Frame::x),
                                                     json_records::field("y", &shell::window_place::Frame::y),
                                                     json_records::field("width", &shell::window_place::Frame::width),
                                                     json_records::field("height", &shell::window_place::Frame::height))
        .lenient();

template <>
inline constexpr auto json_records::record_fields<shell::window_place::Memory> =
    json_records::record<shell::window_place::Memory>(
        "Memory", json_records::field("frame", &shell::window_place::Memory::frame),
        json_records::defaulted("maximized", &shell::window_place::Memory::maximized),
        json_records::field("background", &shell::window_place::Memory::background))
        .lenient();
