#include "shell/panel/placement.h"

#include "shell/delivery/targets.h"
#include "shell/panel/panel.h"
#include "shell/panel/panel_state.h"
#include "shell/panel/surface.h"
#include "shell/panel/topmost.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace shell::panel {
namespace {

using platform::shell::Monitor;
using platform::shell::Point;
using platform::shell::Rect;

constexpr double base_width = 112;
constexpr double base_height = 44;
constexpr std::int64_t edge_margin = 24;

// Physical pixels of a logical length, rounded half away from zero, within 0 … 4294967295.
std::int64_t physical(double logical) {
    if (!(logical > 0)) return 0;
    return static_cast<std::int64_t>(std::min(std::round(logical), 4294967295.0));
}

std::int64_t round_saturated(double x) { return round_pixels(x); }

int clamp_int(std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::optional<Monitor> monitor_of(App& app, platform::shell::Window& panel) {
    const auto frame = panel.outer_rect();
    if (!frame) return std::nullopt;
    return app.shell->monitor_at({frame->x + frame->width / 2, frame->y + frame->height / 2});
}

bool contains(const Rect& frame, Point point) {
    return frame.x <= point.x && point.x < frame.x + frame.width && frame.y <= point.y && point.y < frame.y + frame.height;
}

}  // namespace

PanelPlace panel_place(const Monitor& monitor, const preferences::Preferences& preferences, const MonitorAt& monitor_at) {
    const auto& area = monitor.work_area;
    const double scale = preferences.scale;
    const std::int64_t pw = physical(base_width * scale * monitor.scale);
    const std::int64_t ph = physical(base_height * scale * monitor.scale);
    const std::int64_t fw = std::max<std::int64_t>(0, area.width - pw);
    const std::int64_t fh = std::max<std::int64_t>(0, area.height - ph);
    std::int64_t dx = fw / 2;
    std::int64_t top = area.y + fh - edge_margin;
    if (preferences.placement == "top") {
        top = area.y + edge_margin;
    } else if (preferences.placement == "remembered" && preferences.position) {
        const auto [px, py] = *preferences.position;
        if (const auto remembered = monitor_at ? monitor_at({px, py}) : std::nullopt) {
            const auto& r = remembered->work_area;
            const double qw = std::max<std::int64_t>(1, r.width - physical(base_width * scale * remembered->scale));
            const double qh = std::max<std::int64_t>(1, r.height - physical(base_height * scale * remembered->scale));
            const double fx = std::clamp((double(px) - r.x) / qw, 0.0, 1.0);
            const double fy = std::clamp((double(py) - r.y) / qh, 0.0, 1.0);
            dx = round_saturated(fx * double(fw));
            top = area.y + round_saturated(fy * double(fh));
        }
    }
    const std::int64_t left = std::clamp<std::int64_t>(area.x + dx, area.x, area.x + fw);
    top = std::clamp<std::int64_t>(top, area.y, area.y + fh);
    return {{clamp_int(left), clamp_int(top), clamp_int(pw), clamp_int(ph)}};
}

void place_panel_now(App& app, platform::shell::Window& panel, const preferences::Preferences& preferences) {
    if (preferences.visibility == "off") restore_topmost_now(app, panel, false);
    schedule_refresh(app);
    std::optional<Monitor> monitor;
    if (const auto pointer = app.shell->pointer()) monitor = app.shell->monitor_at(*pointer);
    if (!monitor) monitor = monitor_of(app, panel);
    if (!monitor) {
        // Sized on whatever monitor it is on; its place stays.
        const double s = panel.scale();
        panel.set_size(clamp_int(physical(base_width * preferences.scale * s)),
                       clamp_int(physical(base_height * preferences.scale * s)));
        return;
    }
    const auto place = panel_place(*monitor, preferences, [&app](Point p) { return app.shell->monitor_at(p); });
    panel.set_size(place.frame.width, place.frame.height);
    panel.move(place.frame.x, place.frame.y);
}

bool panel_needs_monitor_move(App& app, platform::shell::Window& panel) {
    const auto pointer = app.shell->pointer();
    if (!pointer) return false;
    const auto under_pointer = app.shell->monitor_at(*pointer);
    if (!under_pointer) return false;
    const auto current = monitor_of(app, panel);
    if (!current) return true;
    if (current->geometry.x == under_pointer->geometry.x && current->geometry.y == under_pointer->geometry.y)
        return false;
    const auto frame = panel.outer_rect();
    return !(frame && contains(*frame, *pointer));
}

void place_panel(App& app) {
    on_main(app, [&app] {
        const auto shell = app.state.try_get<Shell>();
        auto* panel = app.shell->find_window("overlay");
        if (shell && panel) place_panel_now(app, *panel, shell->preferences.get());
    });
}

void refresh_panel_placement(App& app) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    auto preferences = shell->preferences.get();
    if (preferences.visibility == "off") return;
    on_main(app, [&app, preferences = std::move(preferences)] {
        auto* panel = app.shell->find_window("overlay");
        if (panel && panel_needs_monitor_move(app, *panel)) place_panel_now(app, *panel, preferences);
    });
}

bool panel_wanted(const Shell& shell, std::string_view snapshot_json) {
    const auto preferences = shell.preferences.get();
    if (shell.probe || preferences.visibility == "off") return false;
    if (const auto until = shell.notice_until.get(); until && *until > Clock::now()) return true;
    const auto snapshot = nlohmann::json::parse(snapshot_json, nullptr, false);
    const auto member = [&](const char* key) {
        if (!snapshot.is_object()) return nlohmann::json();
        const auto found = snapshot.find(key);
        return found == snapshot.end() ? nlohmann::json() : *found;
    };
    const auto state = member("state");
    const auto session_id = member("session_id");
    const bool always = preferences.visibility == "always";
    if (state == "canceled" || state == "success" || state == "idle") return always;
    if (state == "transcribing" && session_id.is_string() && shell.delivery &&
        shell.delivery->targets.paste_sent(session_id.get<std::string>()))
        return always;
    const auto held = shell.panel_hidden_session.get();
    if (!held) return true;
    return *held != session_id.dump();
}

bool panel_wanted(const Shell& shell) {
    const auto snapshot = shell.session_snapshot.get();
    return snapshot && panel_wanted(shell, *snapshot);
}

}  // namespace shell::panel
