#include "shell/panel/recovery.h"

#include "base/time.h"
#include "json_records/records.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "shell/atomic_file.h"
#include "shell/panel/surface.h"
#include "shell/shortcut/session.h"
#include "shell/windows.h"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace shell::panel {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the queued records one after another until none is left.
void drain_records(const std::shared_ptr<PanelState>& state) {
    for (;;) {
        PanelState::PendingRecord next;
        {
            std::lock_guard lock(state->records_mutex);
            if (state->records.empty()) {
                state->writing = false;
                return;
            }
            next = std::move(state->records.front());
            state->records.pop_front();
        }
        write_outcome(next.state_dir, next.outcome);
    }
}

void run_blocking(PanelState& state, std::function<void()> work) {
    if (state.services.run_blocking) state.services.run_blocking(std::move(work));
    else asio::post(rt::blocking_pool(), std::move(work));
}

bool degraded(const PanelHealth& health) { return health.blank_surface || health.recoveries != 0; }

}  // namespace

void record_outcome(App& app, std::string_view reason, bool accepted) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    const auto state = panel_state(app);
    RecoveryOutcome outcome{accepted, state->services.wall_ms ? state->services.wall_ms() : base::unix_now_ms(),
                            std::string(reason)};
    {
        std::lock_guard lock(state->records_mutex);
        state->records.push_back({shell->root / "State", std::move(outcome)});
        if (state->writing) return;
        state->writing = true;
    }
    run_blocking(*state, [state] { drain_records(state); });
}

std::string append_history(std::string_view old_history, const RecoveryOutcome& outcome) {
    auto history = nlohmann::json::parse(old_history, nullptr, false);
    if (history.is_discarded() || !history.is_array()) history = nlohmann::json::array();
    const std::size_t keep = history_limit - 1;
    if (history.size() > keep) history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - keep));
    history.push_back(nlohmann::json::parse(json_records::to_compact(outcome)));
    return history.dump();
}

void write_outcome(const std::filesystem::path& state_dir, const RecoveryOutcome& outcome) {
    (void)platform::files::mkdirs(state_dir);
    (void)write_file_atomic(state_dir / "panel-recovery.json", json_records::to_compact(outcome));
    const auto history_path = state_dir / "panel-diagnostics.json";
    const auto old = read_text(history_path);
    (void)write_file_atomic(history_path, append_history(old ? *old : std::string(), outcome));
}

bool note_seen(PanelHealth& health, Clock::time_point now, bool visible) {
    if (health.last_round_at && now - *health.last_round_at > std::chrono::seconds(5)) {
        health.pending_nonce.reset();
        health.unanswered = {};
        health.blank_surface = false;
    }
    if (health.was_visible && health.pending_nonce && health.last_seen_at && now > *health.last_seen_at)
        health.unanswered += now - *health.last_seen_at;
    const bool changed = health.was_visible != visible;
    health.last_seen_at = now;
    health.was_visible = visible;
    if (!visible) health.pending_nonce.reset();
    return changed;
}

void note_visibility(App& app, bool visible) {
    const auto state = panel_state(app);
    const auto now = state->services.now();
    const bool changed = state->health.with([&](PanelHealth& health) { return note_seen(health, now, visible); });
    if (changed) state->wake.notify_one();
}

void answer_check(App& app, std::uint64_t nonce) {
    if (!app.shell) return;
    const auto state = panel_state(app);
    auto* panel = app.shell->find_window("overlay");
    const Presentation sample = panel ? sample_presentation(app, *panel, nonce) : Presentation::undetermined;
    const auto [before, after] = state->health.with([&](PanelHealth& health) {
        const bool was = degraded(health);
        if (health.pending_nonce == nonce) {
            switch (sample) {
                case Presentation::seen:
                    health.pending_nonce.reset();
                    health.unanswered = {};
                    health.recoveries = 0;
                    health.blank_surface = false;
                    break;
                case Presentation::missing: health.blank_surface = true; break;
                case Presentation::undetermined: health.pending_nonce.reset(); break;
            }
        }
        return std::pair{was, degraded(health)};
    });
    post_emit(app, "overlay", "tamble-panel-checked", nlohmann::json{{"nonce", nonce}}.dump());
    if (before != after)
        record_outcome(app, after ? "presentation_challenge_missing" : "presentation_challenge_recovered", !after);
}

void note_alive(App& app, std::uint64_t nonce) {
    on_main(app, [&app, nonce] { answer_check(app, nonce); });
}

void recreate_overlay(App& app) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell || !app.shell || shell->quitting.load()) return;
    if (app.shell->find_window("overlay")) return;
    reset_surface(app);
    // Its website data folder is there since the setup step built the first panel.
    const auto built = app.shell->create_window(overlay_window_options(app, shell->root));
    if (built) schedule_refresh(app);
    record_outcome(app, "missing_window_recreate", built.has_value());
}

}  // namespace shell::panel
