#pragma once
// The main window's placement. `State/window.json` is read before the window is built and its
// frame fitted to the monitors present now; every move, resize, maximize or theme change replaces
// the remembered placement and is written 600 ms after the last change of a burst.
#include "base/result.h"
#include "json_records/descriptor.h"
#include "platform/shell.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
struct App;
}

namespace shell::window_place {

// The last normal (not maximized) placement: outer left and top edge, inner width and height, in
// physical pixels.
struct Frame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Frame&) const = default;
};

// `State/window.json`. `maximized` only keeps a maximized window from replacing the last normal
// frame: the window never opens maximized. `background` is the theme's colour text.
struct Memory {
    std::optional<Frame> frame;
    bool maximized = false;
    std::optional<std::string> background;
    bool operator==(const Memory&) const = default;
};

inline constexpr std::uint32_t min_width = 760;  // logical pixels
inline constexpr std::uint32_t min_height = 560;
inline constexpr int default_width = 1120;  // logical pixels, where no saved frame fits
inline constexpr int default_height = 800;
// A monitor takes a frame when this much of its width (all of it when narrower) and its whole
// title strip of this height lie in the monitor's work area.
inline constexpr std::uint32_t visible_width = 160;
inline constexpr std::uint32_t title_strip = 32;
inline constexpr std::chrono::milliseconds save_delay{600};

// A saved frame fitted to one monitor: physical pixels, and that monitor's scale.
struct Fitted {
    Frame frame;
    double scale = 1.0;
    bool operator==(const Fitted&) const = default;
};

// The memory in `path`; nothing when the file is missing, unreadable or not a Memory.
std::optional<Memory> load_memory(const std::filesystem::path& path);

// The monitor whose work area shows the frame best (the largest overlap of its width and title
// strip; on equal overlaps the later monitor), the frame grown to the minimum logical size at that
// monitor's scale, shrunk to the work area and moved inside it. Nothing when no monitor shows
// enough of it.
std::optional<Fitted> fit_frame(const Frame& saved, const std::vector<platform::shell::Monitor>& monitors,
                                std::uint32_t minimum_width = min_width, std::uint32_t minimum_height = min_height);

// How the save waits and writes; the runtime's timer and the atomic JSON write when empty.
struct SaveServices {
    std::function<rt::Task<void>(std::chrono::steady_clock::duration)> sleep;
    // Runs on the blocking pool; a failure is dropped and the next change tries again.
    std::function<base::Expected<void, std::string>(const std::filesystem::path&, const Memory&)> write;
    // Told when each scheduled save has ended, whether it wrote (tests follow the saves with it).
    std::function<void(bool wrote)> ended;
};

// Registers the placement state and fills the restore_main_placement and remember_main_placement
// hooks.
void install_window_place(App& app, SaveServices services = {});

// Before the main window is built: its minimum size, its size and position from the saved frame
// (or 1120 x 800 where the window manager puts it) and the saved background colour. From here on
// the placement is remembered in `root`/State/window.json. Main thread.
void restore(App& app, platform::shell::WindowOptions& options, const std::filesystem::path& root);

// Takes the main window's current placement in and schedules a save; nothing while it is
// minimized, before restore ran, or when its frame cannot be read. Main thread.
void remember(App& app, platform::shell::Window& main);

// The theme's window colour: painted behind the main window's page at once and remembered, so the
// next start opens in it. A text that is no colour changes nothing. Any thread.
void set_background(App& app, std::string_view colour);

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
