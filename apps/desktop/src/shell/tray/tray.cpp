#include "shell/tray/tray.h"

#include "cleanup/modes/store.h"
#include "desktop_settings/save.h"
#include "desktop_settings/state.h"
#include "jobs/runtime.h"
#include "lib/data_changes.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "shell/commands_window.h"
#include "shell/credentials/credentials.h"
#include "shell/delivery/targets.h"
#include "shell/handlers.h"
#include "shell/modes/modes.h"
#include "shell/preferences/commands.h"
#include "shell/system.h"
#include "shell/shortcut/session.h"
#include "shell/tray/tray_mark.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <mutex>

namespace shell::tray {
namespace {

std::shared_ptr<Neighbours> tray_state_neighbours_of(App& app) {
    if (auto registered = app.state.try_get<Neighbours>()) return registered;
    auto defaults = std::make_shared<Neighbours>(default_neighbours());
    app.state.manage(defaults);
    return app.state.try_get<Neighbours>();
}

// Said once per process: the program runs on without an icon.
void tray_state_say_no_tray_once(std::string_view why) {
    static std::once_flag said;
    std::call_once(said, [why] { std::cerr << "velloran-sorvane: " << why << '\n'; });
}

void tray_state_on_icon_event(App& app, const std::shared_ptr<rt::Notify>& refresh, const platform::tray::IconEvent& event) {
    using platform::tray::Button;
    using platform::tray::ButtonState;
    using platform::tray::EventKind;
    if (event.kind == EventKind::menu_item) {
        // A row of the host-drawn menu: the same command as the row of the menu window.
        if (const auto command = parse_command(event.item)) run_command(app, *command);
        return;
    }
    if (event.kind == EventKind::menu_opening) {
        if (const auto tray = app.state.try_get<Tray>()) tray->relist_requested.store(true);
        refresh->notify_one();
        return;
    }
    if (event.kind != EventKind::click) return;
    if (event.button == Button::left && event.state == ButtonState::up) {
        show_main_window(app);
    } else if (event.button == Button::right && event.state == ButtonState::down) {
        // A right press always goes through the refresh, which shows the menu.
        record_anchor(app, event.x, event.y);
        refresh->notify_one();
    }
}

std::uint64_t tray_state_unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Runs `work` on the blocking pool and waits at most `bound` for it; none when it did not answer
// in time or threw. The work goes on after a timeout and its answer is dropped.
template <class R>
rt::Task<std::optional<R>> tray_state_within_bound(std::chrono::milliseconds bound, std::function<R()> work) {
    struct Slot {
        std::mutex mutex;
        std::optional<R> value;
        rt::Notify done;
    };
    auto slot = std::make_shared<Slot>();
    auto executor = co_await asio::this_coro::executor;
    auto hold = std::make_shared<rt::detail::OutsideWorkHold>(rt::hold_outside_work(executor));
    auto run = [slot, work = std::move(work), hold]() mutable {
        try {
            auto value = work();
            std::lock_guard lock(slot->mutex);
            slot->value.emplace(std::move(value));
        } catch (...) {
        }
        slot->done.notify_one();
        hold->release();
    };
    asio::post(rt::blocking_pool(), std::move(run));
    auto finished = slot->done.notified();
    (void)co_await rt::with_timeout(bound, std::move(finished));
    std::lock_guard lock(slot->mutex);
    co_return slot->value;
}

rt::Task<base::Expected<TrayChoices, std::string>> tray_state_default_read_choices(App&) {
    auto state = co_await desktop_settings::shared_state();
    if (!state) co_return base::fail(std::string(model_setup_unavailable_message));
    auto build = [state = *state] {
        const auto status = desktop_settings::setup_status(*state, [](providers::ProviderId) { return false; });
        return build_choices(status, language::validated_catalog());
    };
    co_return co_await rt::blocking(std::move(build));
}

rt::Task<bool> tray_state_default_interface_is_rtl(App&) {
    auto state = co_await desktop_settings::shared_state();
    if (!state) co_return false;
    co_return desktop_settings::current(**state).ui_language == providers::TextLanguage::he;
}

rt::Task<base::Expected<void, std::string>> tray_state_default_change_settings(
    App&, std::function<base::Expected<void, std::string>(desktop_settings::Settings&)> change) {
    auto state = co_await desktop_settings::shared_state();
    if (!state) co_return base::fail(std::string(model_setup_unavailable_message));
    auto settings = desktop_settings::current(**state);
    if (auto changed = change(settings); !changed) co_return base::fail(std::move(changed.error()));
    auto saved = co_await desktop_settings::save_settings_file(*state, std::move(settings));
    if (!saved) co_return base::fail(std::move(saved.error().message));
    co_return base::Expected<void, std::string>{};
}

rt::Task<base::Expected<std::vector<jobs::Job>, std::string>> tray_state_default_list_jobs(App&) {
    auto runtime = co_await jobs::runtime::shared();
    if (!runtime) co_return base::fail(std::move(runtime.error().message));
    auto listed = co_await jobs::disk::list_job_files((*runtime)->jobs->jobs_dir());
    if (!listed) co_return base::fail(std::move(listed.error().message));
    co_return std::move(*listed);
}

rt::Task<base::Expected<std::vector<TrayModeChoice>, std::string>> tray_state_default_read_modes(App& app) {
    auto store = co_await modes::store_of(app);
    if (!store) co_return base::fail(std::move(store.error().message));
    auto settings = co_await cleanup::modes::store::shared_settings(**store);
    if (!settings) co_return base::fail(std::move(settings.error().message));
    const auto neighbours = tray_state_neighbours_of(app);
    std::vector<bool> ready;
    if (neighbours->mode_readiness) ready = co_await neighbours->mode_readiness(settings->profiles);
    co_return mode_choices(*settings, ready);
}

// The panel's switch is the preferences'; sounds, ducking and start at login are the system settings'.
rt::Task<base::Expected<void, std::string>> tray_state_default_toggle(App& app, Toggle which) {
    switch (which) {
        case Toggle::sounds: co_return co_await system::toggle_sounds(app);
        case Toggle::duck: co_return co_await system::toggle_duck_audio(app);
        case Toggle::startup: co_return co_await system::toggle_launch_at_login(app);
        case Toggle::overlay: break;
    }
    co_return co_await preferences::toggle_panel_visibility(app);
}

}  // namespace

std::string_view tooltip_for(TrayIconState state) {
    switch (state) {
        case TrayIconState::idle: return product_tooltip;
        case TrayIconState::recording: return "Velloran Sorvane \xE2\x80\x94 recording";
        case TrayIconState::transcribing: return "Velloran Sorvane \xE2\x80\x94 transcribing";
        case TrayIconState::failed: return "Velloran Sorvane \xE2\x80\x94 the last dictation failed";
    }
    return product_tooltip;
}

TrayIconState icon_state_for(TrayStatus status) {
    switch (status) {
        case TrayStatus::starting:
        case TrayStatus::ready: return TrayIconState::idle;
        case TrayStatus::opening:
        case TrayStatus::recording: return TrayIconState::recording;
        case TrayStatus::transcribing: return TrayIconState::transcribing;
        case TrayStatus::failed: return TrayIconState::failed;
    }
    return TrayIconState::idle;
}

Neighbours default_neighbours() {
    Neighbours n;
    n.recorder_status = [](App&) -> base::Expected<RecorderFacts, std::string> { return RecorderFacts{}; };
    n.list_microphones = [](App&) -> base::Expected<MicrophoneListing, std::string> {
        return base::fail(std::string(microphone_list_unavailable_message));
    };
    n.select_microphone = [](App&, std::optional<std::string>) -> base::Expected<void, std::string> {
        return base::fail(std::string(microphone_list_unavailable_message));
    };
    n.read_choices = tray_state_default_read_choices;
    n.interface_is_rtl = tray_state_default_interface_is_rtl;
    n.change_settings = tray_state_default_change_settings;
    n.list_jobs = tray_state_default_list_jobs;
    n.read_modes = tray_state_default_read_modes;
    n.mode_readiness = [](std::vector<cleanup::modes::ModeProfile> profiles) {
        return cleanup::modes::profile_readiness(std::move(profiles));
    };
    n.choose_mode = choose_active_mode;
    n.toggle = tray_state_default_toggle;
    n.set_key = credentials::set_key_from_tray;
    n.clear_key = credentials::clear_key_from_tray;
    n.open_folder = open_folder_in_file_manager;
    return n;
}

void install_tray_hooks(App& app, Neighbours neighbours) {
    app.state.manage(std::make_shared<Neighbours>(std::move(neighbours)));
    app.hooks.install_tray = [](App& app) { return install(app); };
    // Called under the snapshot's lock: it only wakes the status task.
    const auto services = shortcut_services(app);
    services->after_snapshot = [before = services->after_snapshot](App& app, const std::string& snapshot) {
        if (before) before(app, snapshot);
        notify_status_changed(app);
    };
}

void install_tray_hooks(App& app, IconInstaller install_icon) {
    auto neighbours = default_neighbours();
    neighbours.install_icon = std::move(install_icon);
    install_tray_hooks(app, std::move(neighbours));
}

base::Expected<bool, std::string> install(App& app) {
    if (!app.shell) return false;
    const auto neighbours = tray_state_neighbours_of(app);
    if (!neighbours->install_icon) {
        tray_state_say_no_tray_once(platform::tray::no_host_message);
        return false;
    }
    const std::uint32_t size = icon_size(app);
    const auto image = tray_mark::render(size, static_cast<tray_mark::VisualState>(TrayIconState::idle));
    auto tray = std::make_shared<Tray>();
    tray->neighbours = neighbours;
    auto handler = [&app, refresh = tray->refresh_requested](const platform::tray::IconEvent& event) {
        tray_state_on_icon_event(app, refresh, event);
    };
    auto icon = neighbours->install_icon(*app.shell, product_tooltip, image, std::move(handler));
    if (!icon) {
        // No tray host, or one that refused the icon: the program runs on without a tray.
        tray_state_say_no_tray_once(icon.error());
        return false;
    }
    tray->icon = std::move(*icon);
    tray->icon_state.set(IconState{TrayIconState::idle, size});
    app.state.manage(tray);
    rt::spawn(app.executor, refresh_loop(app, tray), "tray refresh");
    rt::spawn(app.executor, status_update_task(app, tray), "tray status");
    tray->refresh_requested->notify_one();
    return true;
}

std::vector<TrayModeChoice> mode_choices(const cleanup::modes::ModeSettings& settings, const std::vector<bool>& ready) {
    std::vector<TrayModeChoice> choices;
    choices.reserve(settings.profiles.size());
    for (std::size_t i = 0; i < settings.profiles.size(); ++i) {
        const auto& profile = settings.profiles[i];
        choices.push_back({profile.id, profile.name, profile.shortcut.value_or(std::string()),
                           profile.id == settings.active, i >= ready.size() || ready[i]});
    }
    return choices;
}

rt::Task<base::Expected<void, std::string>> choose_active_mode(App& app, std::string mode_id) {
    auto store = co_await modes::store_of(app);
    if (!store) co_return base::fail(std::move(store.error().message));
    auto settings = co_await cleanup::modes::store::shared_settings(**store);
    if (!settings) co_return base::fail(std::move(settings.error().message));
    if (settings->active == mode_id) co_return base::Expected<void, std::string>{};
    // The revision read above goes with the save: a save from another window in between is refused.
    settings->active = std::move(mode_id);
    auto saved = co_await cleanup::modes::store::save_settings(**store, std::move(*settings));
    if (!saved) co_return base::fail(std::move(saved.error().message));
    lib::notify_data_changed();
    co_return base::Expected<void, std::string>{};
}

std::vector<platform::tray::MenuEntry> host_menu_entries(const std::vector<TrayRow>& rows) {
    using Entry = platform::tray::MenuEntry;
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) {
        Entry entry;
        entry.label = join_nonempty(row.label, row.detail);
        entry.enabled = row.enabled;
        switch (row.kind) {
            case RowKind::divider: entry = Entry{Entry::Kind::separator}; break;
            case RowKind::heading:
                entry.label = row.label;
                entry.enabled = false;
                break;
            case RowKind::check:
            case RowKind::toggle_switch:
                entry.kind = Entry::Kind::check;
                entry.id = row.id;
                entry.checked = row.checked;
                break;
            case RowKind::submenu:
                entry.kind = Entry::Kind::submenu;
                entry.children = host_menu_entries(row.rows);
                break;
            case RowKind::action:
            case RowKind::status:
                entry.id = row.id;
                // A note says something; there is nothing to choose.
                if (row.id.empty()) entry.enabled = false;
                break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void publish_host_menu(App& app, const TrayMenuState& state) {
    if (!app.shell) return;
    app.shell->post([&app, entries = host_menu_entries(build_menu_model(state))] {
        if (const auto tray = app.state.try_get<Tray>(); tray && tray->icon) (void)tray->icon->set_menu(entries);
    });
}

SessionStatus session_status_from(const SessionFacts& facts) {
    if (!facts.shell) return {};
    if (!facts.snapshot) return {facts.active ? TrayStatus::recording : TrayStatus::starting, false};
    const auto snapshot = nlohmann::json::parse(*facts.snapshot, nullptr, false);
    const bool is_object = snapshot.is_object();
    const auto value_of = [&](const char* key) {
        return is_object && snapshot.contains(key) ? snapshot.at(key) : nlohmann::json();
    };
    const auto state = value_of("state");
    const auto session_id = value_of("session_id");
    const auto audio_saved = value_of("audio_saved");
    SessionStatus out;
    out.audio_saved = audio_saved.is_boolean() && audio_saved.get<bool>();
    if (!state.is_string()) {
        out.status = facts.active ? TrayStatus::recording : facts.pending ? TrayStatus::opening : TrayStatus::ready;
        return out;
    }
    const auto word = state.get<std::string>();
    if (facts.active || word == "capturing") out.status = TrayStatus::recording;
    else if (word == "requesting" || facts.pending) out.status = TrayStatus::opening;
    else if (word == "error") {
        const bool acknowledged = facts.acknowledged_session && session_id.is_string() &&
                                  session_id.get<std::string>() == *facts.acknowledged_session;
        out.status = acknowledged ? TrayStatus::ready : TrayStatus::failed;
    } else if (word == "transcribing") {
        const bool pasted = session_id.is_string() && facts.paste_sent && facts.paste_sent(session_id.get<std::string>());
        out.status = pasted ? TrayStatus::ready : TrayStatus::transcribing;
    } else if (word == "saving" || word == "queued") out.status = TrayStatus::transcribing;
    else out.status = TrayStatus::ready;
    return out;
}

rt::Task<RecorderFacts> recorder_facts(App& app) {
    const auto neighbours = tray_state_neighbours_of(app);
    if (!neighbours->recorder_status) co_return RecorderFacts{};
    std::function<base::Expected<RecorderFacts, std::string>()> ask = [neighbours, &app] {
        return neighbours->recorder_status(app);
    };
    auto answer = co_await tray_state_within_bound(neighbours->recorder_bound, std::move(ask));
    // No answer in time, or an error: as if the recorder were not active.
    if (!answer || !*answer) co_return RecorderFacts{};
    co_return **answer;
}

SessionFacts session_facts(App& app, const RecorderFacts& recorder) {
    SessionFacts facts;
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return facts;
    facts.shell = true;
    facts.active = recorder.active;
    facts.pending = shell->pending_session_id.get().has_value();
    facts.snapshot = shell->session_snapshot.get();
    facts.acknowledged_session = shell->panel_hidden_session.get();
    if (const auto delivery = app.state.try_get<delivery::DeliveryState>())
        facts.paste_sent = [delivery](std::string_view id) { return delivery->targets.paste_sent(id); };
    return facts;
}

rt::Task<SessionStatus> session_status(App& app) {
    const auto recorder = co_await recorder_facts(app);
    co_return session_status_from(session_facts(app, recorder));
}

bool session_is_active(const std::optional<std::string>& snapshot) {
    if (!snapshot) return false;
    const auto parsed = nlohmann::json::parse(*snapshot, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("state") || !parsed.at("state").is_string()) return false;
    const auto& state = parsed.at("state").get_ref<const std::string&>();
    return state == "capturing" || state == "requesting";
}

std::uint32_t icon_size(App& app) {
    std::optional<double> scale;
    if (app.shell) {
        if (const auto primary = app.shell->primary_monitor()) scale = primary->scale;
    }
    return icon_size_for(scale);
}

void apply_icon_state(App& app, TrayIconState state) {
    const auto tray = app.state.try_get<Tray>();
    if (!tray) return;
    const std::uint32_t size = icon_size(app);
    const bool changed = tray->icon_state.with([&](IconState& stored) {
        if (stored.state == state && stored.size_px == size) return false;
        stored = IconState{state, size};
        return true;
    });
    if (!changed || !tray->icon) return;
    // Failures are not retried: the stored state already holds the new values.
    (void)tray->icon->set_image(tray_mark::render(size, static_cast<tray_mark::VisualState>(state)));
    (void)tray->icon->set_tooltip(tooltip_for(state));
}

void notify_status_changed(App& app) {
    if (const auto tray = app.state.try_get<Tray>()) tray->status_changed->notify_one();
}

void set_recording(App& app, bool recording) {
    const auto tray = app.state.try_get<Tray>();
    if (!tray) return;
    tray->recording_since_ms.with([recording](std::optional<std::uint64_t>& since) {
        if (!recording) since.reset();
        else if (!since) since = tray_state_unix_now_ms();
    });
    tray->status_changed->notify_one();
}

void show_transient_tooltip(App& app, std::string text) {
    const auto tray = app.state.try_get<Tray>();
    if (!tray || !app.shell) return;
    app.shell->post([&app, text = std::move(text)] {
        if (const auto tray = app.state.try_get<Tray>(); tray && tray->icon) (void)tray->icon->set_tooltip(text);
    });
    auto restore = [](App& app, std::chrono::milliseconds after) -> rt::Task<void> {
        co_await rt::sleep_for(after);
        const auto status = co_await session_status(app);
        const auto state = icon_state_for(status.status);
        if (!app.shell) co_return;
        app.shell->post([&app, state] {
            if (const auto tray = app.state.try_get<Tray>(); tray && tray->icon)
                (void)tray->icon->set_tooltip(tooltip_for(state));
        });
    };
    rt::spawn(app.executor, restore(app, tray->neighbours ? tray->neighbours->transient_tooltip
                                                           : std::chrono::milliseconds(3000)),
              "tray tooltip");
}

void show_message_dialog(App& app, std::string title, std::string message) {
    if (!app.shell || !app.show_dialog) return;
    app.shell->post([&app, title = std::move(title), message = std::move(message)] {
        if (app.show_dialog) app.show_dialog(title, message);
    });
}

void hide_menu(App& app) {
    if (const auto tray = app.state.try_get<Tray>()) tray->menu_visible.store(false);
    if (!app.shell) return;
    if (auto* window = app.shell->find_window("tray-menu")) window->hide();
}

}  // namespace shell::tray
