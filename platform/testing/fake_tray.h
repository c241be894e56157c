#pragma once
// A tray icon in memory: what the code set, and the test sends clicks and menu choices through
// `handler`.
#include "platform/tray.h"

#include <string>
#include <vector>

namespace platform::testing {

class FakeTrayIcon final : public tray::TrayIcon {
public:
    bool set_image(const tray::Image& image) override {
        images.push_back(image);
        return !refuse;
    }
    bool set_tooltip(std::string_view text) override {
        tooltips.emplace_back(text);
        return !refuse;
    }
    bool set_menu(const std::vector<tray::MenuEntry>& entries) override {
        menus.push_back(entries);
        return !refuse;
    }
    tray::Host host() const override { return tray::Host::status_notifier; }

    std::vector<tray::Image> images;
    std::vector<std::string> tooltips;
    std::vector<std::vector<tray::MenuEntry>> menus;
    bool refuse = false;
    tray::EventHandler handler;  // what install was given
};

}  // namespace platform::testing
