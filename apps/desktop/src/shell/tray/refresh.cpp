#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "shell/tray/tray.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace shell::tray {
namespace {

std::shared_ptr<Neighbours> tray_refresh_neighbours_of(App& app) {
    if (const auto tray = app.state.try_get<Tray>(); tray && tray->neighbours) return tray->neighbours;
    if (auto registered = app.state.try_get<Neighbours>()) return registered;
    return std::make_shared<Neighbours>(default_neighbours());
}

bool tray_refresh_is_quitting(App& app) {
    const auto shell = app.state.try_get<Shell>();
    return shell && shell->quitting.load();
}

std::optional<std::string> tray_refresh_text_field(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return std::nullopt;
    return object.at(key).get<std::string>();
}

rt::Task<void> tray_refresh_list_microphones_into(App& app, const std::shared_ptr<Neighbours>& neighbours, TrayMenuState& next) {
    next.microphones.clear();
    next.microphone_notice.reset();
    if (!neighbours->list_microphones) {
        next.microphone_notice = std::string(microphone_list_unavailable_message);
        co_return;
    }
    auto list = [neighbours, &app]() -> std::optional<base::Expected<MicrophoneListing, std::string>> {
        try {
            return neighbours->list_microphones(app);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto listed = co_await rt::blocking(std::move(list));
    if (!listed) next.microphone_notice = std::string(microphone_list_unavailable_message);
    else if (!*listed) next.microphone_notice = std::move(listed->error());
    else next.microphones = microphone_choices((*listed)->devices, (*listed)->selected_id);
}

}  // namespace

std::optional<LastDictation> latest_dictation(const std::vector<jobs::Job>& jobs) {
    for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
        const auto* succeeded = std::get_if<jobs::Succeeded>(&job->status);
        if (!succeeded) continue;
        auto texts = dictation_texts(succeeded->result.transcript.raw_text, job->request.options.vocabulary);
        if (!texts) continue;
        LastDictation last;
        // The dictation session is known by its recording's id.
        last.session_id = job->request.recording_id.to_string();
        last.spoken_text = std::move(texts->first);
        last.text = std::move(texts->second);
        last.at_ms = job->updated_at_ms;
        last.job_id = job->id.to_string();
        return last;
    }
    return std::nullopt;
}

rt::Task<TrayMenuState> refresh(App& app, std::optional<TrayMenuState> previous, bool menu_requested) {
    const auto neighbours = tray_refresh_neighbours_of(app);
    const auto tray = app.state.try_get<Tray>();
    const auto shell = app.state.try_get<Shell>();
    const TrayMenuState prev = previous.value_or(TrayMenuState{});
    TrayMenuState next;

    const auto snapshot_text = shell ? shell->session_snapshot.get() : std::nullopt;
    const auto snapshot = snapshot_text ? nlohmann::json::parse(*snapshot_text, nullptr, false) : nlohmann::json();
    const std::string state = tray_refresh_text_field(snapshot, "state").value_or("idle");

    const auto recorder = co_await recorder_facts(app);
    next.recording = recorder.active || state == "capturing" || state == "requesting";
    next.microphone_busy = recorder.active;

    // Listings are read again only when the menu opens or nothing is known yet, so an idle pass
    // reads no file.
    const bool list_again = menu_requested || (prev.microphones.empty() && !prev.microphone_notice);
    if (!recorder.active && list_again) {
        co_await tray_refresh_list_microphones_into(app, neighbours, next);
    } else {
        next.microphones = prev.microphones;
        next.microphone_notice = prev.microphone_notice;
    }

    if ((menu_requested || !previous) && neighbours->read_modes) {
        auto modes = co_await neighbours->read_modes(app);
        next.modes = modes ? std::move(*modes) : std::vector<TrayModeChoice>{};
    } else {
        next.modes = prev.modes;
    }

    if (menu_requested || prev.engines.empty()) {
        if (neighbours->read_choices) {
            auto choices = co_await neighbours->read_choices(app);
            if (choices) {
                next.languages = std::move(choices->languages);
                next.language_note = std::move(choices->language_note);
                next.engines = std::move(choices->engines);
                next.api_keys = std::move(choices->api_keys);
                next.rtl = neighbours->interface_is_rtl ? co_await neighbours->interface_is_rtl(app) : false;
            }
        }
    } else {
        next.languages = prev.languages;
        next.language_note = prev.language_note;
        next.engines = prev.engines;
        next.api_keys = prev.api_keys;
        next.rtl = prev.rtl;
    }

    next.can_cancel = next.recording || state == "transcribing" || state == "saving" || state == "queued";
    next.start_stop_enabled = snapshot_text.has_value();
    if (shell) {
        const auto preferences = shell->preferences.get();
        next.panel_enabled = preferences.visibility != "off";
        next.recording_shortcut = preferences.recording;
        next.cancel_shortcut = preferences.cancel;
        const auto system = shell->system.get();
        next.sounds = system.sounds;
        next.duck = system.duck_audio;
        next.start_with_windows = system.launch_at_login;
    }

    next.last_dictation = prev.last_dictation;
    const auto job_id = tray_refresh_text_field(snapshot, "job_id");
    const auto session_id = tray_refresh_text_field(snapshot, "session_id");
    const bool new_success = state == "success" && job_id && session_id &&
                             (!prev.last_dictation || prev.last_dictation->job_id != *job_id ||
                              prev.last_dictation->session_id != *session_id);
    bool list_jobs = tray && !tray->refresh_primed.load();
    if (tray && new_success) {
        // One listing per reported success: a job that yields no text is not listed for again.
        const auto seen = std::pair{*job_id, *session_id};
        list_jobs = list_jobs || tray->listed_success.with([&](std::optional<std::pair<std::string, std::string>>& last) {
            if (last == seen) return false;
            last = seen;
            return true;
        });
    }
    if (list_jobs && neighbours->list_jobs) {
        auto jobs = co_await neighbours->list_jobs(app);
        if (jobs) {
            tray->refresh_primed.store(true);
            if (auto found = latest_dictation(*jobs)) next.last_dictation = std::move(found);
        }
    }

    const auto status = session_status_from(session_facts(app, recorder));
    next.status = status.status;
    next.audio_saved = status.audio_saved;
    if (tray) next.recording_since_ms = tray->recording_since_ms.get();
    co_return next;
}

rt::Task<void> refresh_loop(App& app, std::shared_ptr<Tray> tray) {
    const auto period = tray->neighbours ? tray->neighbours->refresh_period : std::chrono::milliseconds(2000);
    for (;;) {
        auto wake = tray->refresh_requested->notified();
        const auto woke = co_await rt::with_timeout(period, std::move(wake));
        // A quit pauses the refresh; an abandoned one lets it go on.
        if (tray_refresh_is_quitting(app)) continue;
        const bool requested = woke.has_value() && tray->menu_requested.exchange(false);
        const bool relist = tray->relist_requested.exchange(false);
        try {
            auto previous = tray->last_menu_state.get();
            auto next = co_await refresh(app, previous, requested || relist);
            if (!previous || *previous != next) {
                tray->last_menu_state.set(next);
                publish_host_menu(app, next);
            }
            if (requested) show_menu(app, next);
        } catch (const std::exception& failure) {
            std::cerr << "velloran-sorvane: tray refresh failed: " << failure.what() << '\n';
        }
        tray->status_changed->notify_one();
    }
}

rt::Task<void> status_update_task(App& app, std::shared_ptr<Tray> tray) {
    for (;;) {
        co_await tray->status_changed->notified();
        if (tray_refresh_is_quitting(app)) continue;
        const auto status = co_await session_status(app);
        const auto state = icon_state_for(status.status);
        if (app.shell) app.shell->post([&app, state] { apply_icon_state(app, state); });
    }
}

rt::Task<void> select_mode(App& app, std::string mode_id) {
    const auto neighbours = tray_refresh_neighbours_of(app);
    if (!neighbours->choose_mode) co_return;
    auto chosen = co_await neighbours->choose_mode(app, mode_id);
    if (!chosen) {
        show_message_dialog(app, "Mode", std::move(chosen.error()));
        co_return;
    }
    // The menus show the new active mode at once, the host-drawn one included.
    if (const auto tray = app.state.try_get<Tray>()) {
        tray->relist_requested.store(true);
        tray->refresh_requested->notify_one();
    }
    if (!app.shell) co_return;
    app.shell->post([&app] {
        if (auto* main = app.shell ? app.shell->find_window("main") : nullptr) main->emit("tamble-modes-changed", "null");
    });
}

rt::Task<void> select_microphone_task(App& app, std::optional<std::string> device_id) {
    const auto neighbours = tray_refresh_neighbours_of(app);
    if (!neighbours->select_microphone) co_return;
    auto select = [neighbours, &app, device_id]() -> std::optional<base::Expected<void, std::string>> {
        try {
            return neighbours->select_microphone(app, device_id);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto selected = co_await rt::blocking(std::move(select));
    if (!selected) std::cerr << "velloran-sorvane: the tray's microphone choice failed\n";
    else if (!*selected) show_message_dialog(app, "Microphone", std::move(selected->error()));
}

rt::Task<void> save_model_task(App& app, providers::ModelSelection selection) {
    const auto neighbours = tray_refresh_neighbours_of(app);
    if (!neighbours->change_settings) co_return;
    auto change = [selection](desktop_settings::Settings& settings) -> base::Expected<void, std::string> {
        settings.transcription.selection = selection;
        return {};
    };
    auto saved = co_await neighbours->change_settings(app, std::move(change));
    if (!saved) show_message_dialog(app, "Settings", std::move(saved.error()));
}

rt::Task<void> save_language_task(App& app, std::string preset_id) {
    const auto neighbours = tray_refresh_neighbours_of(app);
    if (!neighbours->change_settings) co_return;
    auto change = [preset_id](desktop_settings::Settings& settings) -> base::Expected<void, std::string> {
        for (const auto& preset : language::validated_catalog().presets) {
            if (word_of(preset.id) != preset_id) continue;
            settings.transcription.input_language = preset.input_language;
            settings.transcription.output_language = preset.output_language;
            return {};
        }
        return base::fail(std::string(unknown_preset_message));
    };
    auto saved = co_await neighbours->change_settings(app, std::move(change));
    if (!saved) show_message_dialog(app, "Settings", std::move(saved.error()));
}

}  // namespace shell::tray
