#pragma once
// The desktop around our windows, set by the test: the windows above each of ours, the window at
// a point, and a screen of one colour per area.
#include "platform/desktop_probe.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::testing {

class FakeDesktopProbe final : public desktop::DesktopProbe {
public:
    base::Expected<std::vector<desktop::StackedWindow>, std::string> windows_above(std::uint64_t window) override {
        std::lock_guard lock(mutex);
        const auto found = above.find(window);
        if (found == above.end()) return base::fail(std::string("The window is not in the stacking list."));
        return found->second;
    }
    std::optional<std::uint64_t> window_at(shell::Point point) override {
        std::lock_guard lock(mutex);
        for (const auto& [area, id] : windows_at)
            if (point.x >= area.x && point.y >= area.y && point.x < area.x + area.width &&
                point.y < area.y + area.height)
                return id;
        return std::nullopt;
    }
    base::Expected<std::vector<shell::Color>, std::string> pixels(shell::Rect area) override {
        std::lock_guard lock(mutex);
        if (!screen) return base::fail(std::string("The screen could not be read."));
        return std::vector<shell::Color>(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height),
                                         *screen);
    }

    std::mutex mutex;
    std::map<std::uint64_t, std::vector<desktop::StackedWindow>> above;
    std::vector<std::pair<shell::Rect, std::uint64_t>> windows_at;
    std::optional<shell::Color> screen = shell::Color{};
};

}  // namespace platform::testing
