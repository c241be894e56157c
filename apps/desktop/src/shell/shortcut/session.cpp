#include "shell/shortcut/session.h"

#include "shell/shortcut/shortcut_text.h"
#include "platform/keyboard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace shell {
namespace {

std::mutex session_services_mutex;

nlohmann::json session_parse(const std::optional<std::string>& text) {
    if (!text) return nlohmann::json();
    auto value = nlohmann::json::parse(*text, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

std::optional<std::string> session_text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

latency::TraceTable& session_trace(const ShortcutServices& services) {
    return services.trace ? *services.trace : latency::trace_table();
}

std::string session_command_payload(std::string_view action, std::string_view epoch, std::string_view session_id) {
    nlohmann::json payload = {
        {"action", action},
        {"command_id", base::Uuid::random_v4().to_string()},
        {"epoch", epoch},
        {"kind", "command"},
        {"session_id", session_id},
        {"version", 1},
    };
    return payload.dump();
}

void session_notice(App& app, ShortcutServices&, std::string_view text, std::string_view detail) {
    show_notice(app, {std::nullopt, std::string(text), std::string(detail), shortcut_notice_hold_ms, std::nullopt});
}

void session_emit_hotkey(App& app, std::string_view chord, bool pressed) {
    nlohmann::json payload = {{"chord", chord}, {"pressed", pressed}};
    post_emit(app, "main", "tamble-hotkey", payload.dump());
}

void start_path(App& app, const std::shared_ptr<Shell>& shell, ShortcutServices& services,
                const std::optional<std::string>& snapshot_text, std::optional<std::string> mode) {
    if (shell->pending_session_id.get()) return;  // a start is on its way
    const auto snapshot = session_parse(snapshot_text);
    if (snapshot_text && session_is_busy(*snapshot_text)) return;
    auto gate = shell->maintenance.try_lock();
    if (!gate) {
        session_notice(app, services, "Busy", change_busy_notice_detail);
        return;
    }
    if (shell->history_reloading.load()) {
        session_notice(app, services, "Busy", reloading_notice_detail);
        return;
    }
    if (!snapshot_text) {
        session_notice(app, services, "Starting", starting_notice_detail);
        return;
    }
    const auto epoch = session_text_member(snapshot, "epoch");
    if (!epoch) return;

    const auto attempt = base::Uuid::random_v4();
    const auto session_id = attempt.to_string();
    auto& trace = session_trace(services);
    const auto now = services.now();
    const auto pressed_at = shell->shortcut_pressed_at.with([](auto& value) { return std::exchange(value, std::nullopt); });
    if (pressed_at && now - *pressed_at < std::chrono::seconds(2))
        trace.mark_start_at(attempt, "shortcut_pressed", *pressed_at);
    else
        trace.mark_at(attempt, "start_requested", now);
    shell->pending_mode.set(mode ? std::optional(std::pair(session_id, *mode)) : std::nullopt);
    if (services.remember_target) services.remember_target(app, session_id);
    shell->started_session.set(SessionPair{*epoch, session_id});
    shell->pending_session_id.set(session_id);
    trace.mark_at(attempt, "start_dispatched", services.now());

    // The gate stays held until the event is out; a start whose event never left forgets itself,
    // or every later start would wait for a page report that cannot come.
    auto held = std::make_shared<rt::AsyncMutex::Guard>(std::move(*gate));
    std::weak_ptr<Shell> weak = shell;
    post_emit(
        app, "main", "tamble-command", session_command_payload("start", *epoch, session_id),
        [weak, session_id, held] {
            if (auto owner = weak.lock()) {
                owner->pending_session_id.with([&](auto& id) {
                    if (id == session_id) id.reset();
                });
                owner->started_session.with([&](auto& started) {
                    if (started && started->second == session_id) started.reset();
                });
                owner->pending_mode.with([&](auto& chosen) {
                    if (chosen && chosen->first == session_id) chosen.reset();
                });
            }
            held->unlock();
        });
}

void command_path(App& app, const std::shared_ptr<Shell>& shell, ShortcutServices& services,
                  const std::optional<std::string>& snapshot_text, const std::string& action,
                  const std::optional<SessionPair>& expected) {
    if (!snapshot_text) return;
    const auto snapshot = session_parse(snapshot_text);
    auto session_id = shell->pending_session_id.get();
    if (!session_id) session_id = session_text_member(snapshot, "session_id");
    const auto epoch = session_text_member(snapshot, "epoch");
    const auto matched = match_session(expected, epoch, session_id);
    if (!matched) return;
    if (action == "stop") {
        if (const auto attempt = base::uuid_from_text(matched->second)) {
            const auto now = services.now();
            session_trace(services).mark_at(*attempt, "stop_accepted", now);
            shell->recent_stops.record(*attempt, now);
        }
    }
    post_emit(app, "main", "tamble-command", session_command_payload(action, matched->first, matched->second));
    shell->pending_session_id.with([&](auto& id) {
        if (id == matched->second) id.reset();
    });
}

}  // namespace

std::shared_ptr<ShortcutServices> shortcut_services(App& app) {
    std::lock_guard lock(session_services_mutex);
    if (auto services = app.state.try_get<ShortcutServices>()) return services;
    auto services = std::make_shared<ShortcutServices>();
    app.state.manage(services);
    return app.state.try_get<ShortcutServices>();
}

void post_emit(App& app, std::string label, std::string event, std::string payload, std::function<void()> failed) {
    if (!app.shell) {
        if (failed) failed();
        return;
    }
    auto* loop = app.shell;
    loop->post([loop, label = std::move(label), event = std::move(event), payload = std::move(payload),
                failed = std::move(failed)] {
        auto* window = loop->find_window(label);
        if (!window) {
            if (failed) failed();
            return;
        }
        // What `failed` holds (a start's gate) goes with this work, after the emit.
        window->emit(event, payload);
    });
}

void show_notice(App& app, const NoticeRequest& notice) {
    const auto services = shortcut_services(app);
    if (services->show_notice) {
        services->show_notice(app, notice);
        return;
    }
    // Probe runs show no notices.
    if (const auto shell = app.state.try_get<Shell>(); !shell || shell->probe) return;
    nlohmann::json payload = {{"detail", notice.detail},
                              {"ms", notice.hold_ms},
                              {"session_id", notice.session_id ? nlohmann::json(*notice.session_id) : nlohmann::json()},
                              {"text", notice.text},
                              {"tone", notice.tone ? nlohmann::json(*notice.tone) : nlohmann::json()}};
    post_emit(app, "overlay", "tamble-notice", payload.dump());
}

bool session_is_busy(std::string_view snapshot_json) {
    const auto state = session_text_member(session_parse(std::string(snapshot_json)), "state");
    return state == "capturing" || state == "requesting";
}

std::optional<SessionPair> match_session(const std::optional<SessionPair>& expected,
                                         const std::optional<std::string>& epoch,
                                         const std::optional<std::string>& session_id) {
    if (!epoch || !session_id) return std::nullopt;
    if (expected && (expected->first != *epoch || expected->second != *session_id)) return std::nullopt;
    return SessionPair{*epoch, *session_id};
}

void handle_recording_shortcut(App& app, std::string action, std::optional<SessionPair> expected,
                               std::optional<std::string> mode) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell || shell->quitting.load()) return;
    const auto services = shortcut_services(app);
    const auto snapshot = shell->session_snapshot.get();
    if (action == "start")
        start_path(app, shell, *services, snapshot, std::move(mode));
    else
        command_path(app, shell, *services, snapshot, action, expected);
}

void on_shortcut_transition(App& app, bool cancel, bool pressed) {
    const auto services = shortcut_services(app);
    const auto now = services->now();
    const auto shell = app.state.try_get<Shell>();
    if (!shell || shell->shortcut_capture.load()) return;
    if (cancel) {
        if (!pressed) return;
        session_emit_hotkey(app, "cancel", true);
        handle_recording_shortcut(app, "cancel", std::nullopt, std::nullopt);
        return;
    }
    const auto preferences = services->preferences();
    if (pressed) {
        if (shell->recording_shortcut_held.exchange(true)) return;  // auto-repeat
        shell->shortcut_pressed_at.set(now);
        session_emit_hotkey(app, "recording", true);
        std::string action = "start";
        if (preferences.toggle) {
            if (shell->pending_session_id.get()) {
                action = "stop";
            } else if (const auto snapshot = shell->session_snapshot.get(); snapshot && session_is_busy(*snapshot)) {
                action = "stop";
            }
        }
        handle_recording_shortcut(app, std::move(action), std::nullopt, std::nullopt);
        return;
    }
    shell->recording_shortcut_held.store(false);
    session_emit_hotkey(app, "recording", false);
    if (preferences.toggle) return;
    auto started = shell->started_session.with([](auto& value) { return std::exchange(value, std::nullopt); });
    if (!started) return;
    auto work = [&app, recording = preferences.recording, started = std::move(*started)]() mutable {
        input::stop_after_release(app, std::move(recording), std::move(started));
    };
    if (services->spawn_release_worker)
        services->spawn_release_worker(std::move(work));
    else
        std::thread(std::move(work)).detach();
}

namespace input {

void stop_after_release(App& app, std::string recording, SessionPair started) {
    const auto services = shortcut_services(app);
    for (;;) {
        const auto codes = preferences::parse_shortcut(recording);
        if (!codes || codes->empty() || !services->keys_down) break;
        const auto down = services->keys_down();
        const auto is_down = [&](std::uint32_t code) { return std::find(down.begin(), down.end(), code) != down.end(); };
        // The observer names the modifiers; a main key's release is what the grab reported, so
        // only the chord's modifiers are looked at here.
        const bool held = std::any_of(codes->begin(), codes->end(), [&](std::uint32_t code) {
            if (code == preferences::key_win)
                return is_down(platform::keyboard::code_super_left) || is_down(platform::keyboard::code_super_right);
            if (code == preferences::key_shift || code == preferences::key_control || code == preferences::key_alt)
                return is_down(code);
            return false;
        });
        if (!held) break;
        services->release_pause();
    }
    handle_recording_shortcut(app, "stop", std::move(started), std::nullopt);
}

}  // namespace input
}  // namespace shell
