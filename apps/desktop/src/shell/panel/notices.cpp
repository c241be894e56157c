// Notices on the panel's pill: "tamble-notice" to the page, the panel placed and shown in front,
// and for a notice with a hold time a runtime timer that hands the panel back to its own rule,
// unless a newer notice took it over meanwhile.
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "shell/panel/panel.h"
#include "shell/panel/panel_state.h"
#include "shell/panel/placement.h"
#include "shell/panel/topmost.h"

#include <nlohmann/json.hpp>

namespace shell::panel {
namespace {

rt::Task<void> notice_timer(std::chrono::milliseconds delay, std::function<void()> done) {
    co_await rt::sleep_for(delay);
    done();
}

void start_timer(App& app, PanelState& state, std::chrono::milliseconds delay, std::function<void()> done) {
    if (state.services.after) state.services.after(delay, std::move(done));
    else rt::spawn(app.executor, notice_timer(delay, std::move(done)), "notice expiry");
}

void expire_notice(App& app, std::uint64_t generation) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell || shell->notice_sequence.load() != generation) return;  // a newer notice owns the panel
    shell->notice_until.set(std::nullopt);
    const bool wanted = panel_wanted(*shell);
    on_main(app, [&app, wanted] {
        if (auto* panel = app.shell->find_window("overlay")) restore_topmost_now(app, *panel, wanted);
    });
}

std::string notice_payload(const std::optional<std::string>& session_id, const std::string& title,
                           const std::string& text, std::uint64_t ms, const std::optional<std::string>& tone) {
    nlohmann::json payload = {{"detail", text},
                              {"ms", ms},
                              {"session_id", session_id ? nlohmann::json(*session_id) : nlohmann::json()},
                              {"text", title},
                              {"tone", tone ? nlohmann::json(*tone) : nlohmann::json()}};
    return payload.dump();
}

}  // namespace

void show_notice(App& app, std::optional<std::string> session_id, std::string title, std::string text,
                 std::uint64_t ms, std::optional<std::string> tone) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    if (session_id) {
        const auto snapshot = shell->session_snapshot.get();
        if (!snapshot) return;
        const auto parsed = nlohmann::json::parse(*snapshot, nullptr, false);
        const auto found = parsed.is_object() ? parsed.find("session_id") : parsed.end();
        if (!parsed.is_object() || found == parsed.end() || !found->is_string() ||
            found->get<std::string>() != *session_id)
            return;
    }
    auto preferences = shell->preferences.get();
    if (shell->probe || preferences.visibility == "off") return;
    auto payload = notice_payload(session_id, title, text, ms, tone);
    on_main(app, [&app, shell, ms, payload = std::move(payload), preferences = std::move(preferences)] {
        auto* panel = app.shell->find_window("overlay");
        if (!panel) return;
        const std::uint64_t generation = shell->notice_sequence.fetch_add(1) + 1;
        if (ms != 0) shell->notice_until.set(Clock::now() + std::chrono::milliseconds(ms));
        panel->emit("tamble-notice", payload);
        if (!panel->is_visible()) place_panel_now(app, *panel, preferences);
        restore_topmost_now(app, *panel, true);
        if (ms != 0)
            start_timer(app, *panel_state(app), std::chrono::milliseconds(ms),
                        [&app, generation] { expire_notice(app, generation); });
    });
}

}  // namespace shell::panel
