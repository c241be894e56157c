#include "shell/tray/menu_window.h"

#include "json_records/records.h"
#include "shell/handlers.h"
#include "shell/tray/tray.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace shell::tray {

std::int32_t saturate_pixels(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

std::optional<MenuAnchor> anchor_at(double x, double y, const std::optional<platform::shell::Monitor>& monitor) {
    if (!monitor) return std::nullopt;
    const auto& area = monitor->work_area;
    MenuAnchor anchor;
    anchor.x = saturate_pixels(x);
    anchor.y = saturate_pixels(y);
    anchor.scale = monitor->scale > 0 && std::isfinite(monitor->scale) ? monitor->scale : 1.0;
    anchor.left = area.x;
    anchor.top = area.y;
    anchor.right = saturate_pixels(static_cast<double>(area.x) + area.width);
    anchor.bottom = saturate_pixels(static_cast<double>(area.y) + area.height);
    return anchor;
}

bool valid_menu_size(double width, double height) {
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
}

MenuPlacement place_menu(const MenuAnchor& anchor, double width, double height) {
    const std::int32_t w = std::max<std::int32_t>(1, saturate_pixels(width * anchor.scale));
    const std::int32_t h = std::max<std::int32_t>(1, saturate_pixels(height * anchor.scale));
    // 64-bit sums: an anchor near the range's end cannot overflow.
    const std::int64_t ax = anchor.x, ay = anchor.y;
    std::int64_t x = ax + w <= anchor.right ? ax : ax - w;
    std::int64_t y = ay + h <= anchor.bottom ? ay : ay - h;
    x = std::clamp<std::int64_t>(x, anchor.left, std::max<std::int64_t>(std::int64_t{anchor.right} - w, anchor.left));
    y = std::clamp<std::int64_t>(y, anchor.top, std::max<std::int64_t>(std::int64_t{anchor.bottom} - h, anchor.top));
    return MenuPlacement{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), w, h};
}

std::uint32_t icon_size_for(std::optional<double> scale) {
    if (!scale || !std::isfinite(*scale)) return 16;
    const double size = std::clamp(std::round(*scale * 16.0), 16.0, 64.0);
    return static_cast<std::uint32_t>(size);
}

void record_anchor(App& app, double x, double y) {
    const auto tray = app.state.try_get<Tray>();
    if (!tray) return;
    std::optional<platform::shell::Monitor> monitor;
    if (app.shell) {
        monitor = app.shell->monitor_at(platform::shell::Point{saturate_pixels(x), saturate_pixels(y)});
        if (!monitor) monitor = app.shell->primary_monitor();
    }
    tray->menu_anchor.set(anchor_at(x, y, monitor));
    tray->menu_requested.store(true);
}

nlohmann::json menu_payload(App& app, const TrayMenuState& state) {
    nlohmann::json payload;
    double scale = 1.0, max_width = 65535, max_height = 65535;
    if (const auto tray = app.state.try_get<Tray>()) {
        if (const auto anchor = tray->menu_anchor.get()) {
            scale = anchor->scale;
            max_width = (static_cast<double>(anchor->right) - anchor->left) / scale;
            max_height = (static_cast<double>(anchor->bottom) - anchor->top) / scale;
        }
    }
    nlohmann::json theme = nullptr;
    bool reduced_motion = false;
    if (const auto shell = app.state.try_get<Shell>()) {
        if (const auto current = shell->theme.get()) theme = nlohmann::json::parse(json_records::to_compact(*current));
        reduced_motion = shell->preferences.get().reduced_motion;
    }
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : build_menu_model(state)) rows.push_back(encode_row(row));
    payload["rows"] = std::move(rows);
    payload["scale"] = scale;
    payload["max_width"] = max_width;
    payload["max_height"] = max_height;
    payload["theme"] = std::move(theme);
    payload["direction"] = state.rtl ? "rtl" : "ltr";
    payload["platform"] = "linux";
    payload["reduced_motion"] = reduced_motion;
    return payload;
}

void show_menu(App& app, const TrayMenuState& state) {
    std::string payload = menu_payload(app, state).dump();
    if (!app.shell) return;
    app.shell->post([&app, payload = std::move(payload)]() mutable {
        const auto tray = app.state.try_get<Tray>();
        auto* window = app.shell ? app.shell->find_window("tray-menu") : nullptr;
        if (!tray || !window) {
            show_main_window(app);
            return;
        }
        tray->pending_menu.set(payload);
        tray->menu_visible.store(true);
        window->emit("tamble-tray-menu", payload);
    });
}

}  // namespace shell::tray
