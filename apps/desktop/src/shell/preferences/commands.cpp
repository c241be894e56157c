#include "shell/preferences/commands.h"

#include "json_records/records.h"
#include "runtime/runtime.h"
#include "shell/capture_access.h"
#include "shell/commands.h"
#include "shell/delivery/delivery.h"
#include "shell/panel/surface.h"
#include "shell/shortcut/mode_shortcuts.h"
#include "shell/shortcut/session.h"
#include "shell/shortcut/shortcut_text.h"
#include "shell/startup_log.h"
#include "shell/window_place/window_place.h"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

namespace shell::preferences {
namespace {

using platform::shortcuts::Hotkey;

base::Expected<bool, std::string> prefs_capture_active(App& app, const PreferenceServices& services) {
    if (services.capture_active) return services.capture_active(app);
    const auto shell = app.state.try_get<Shell>();
    if (!shell || !shell->capture) return base::fail(std::string(recorder_unavailable_message));
    auto status = shell->capture->request_status();
    if (!status) return base::fail(std::move(status.error()));
    return status->active;
}

// The overlay panel's outer position, asked on the main loop from a pool thread; none without a
// panel, a loop or an answer.
rt::Task<std::optional<std::pair<std::int32_t, std::int32_t>>> prefs_panel_position(App& app) {
    using Position = std::optional<std::pair<std::int32_t, std::int32_t>>;
    if (!app.shell) co_return Position{};
    auto ask = [&app]() -> Position {
        auto promise = std::make_shared<std::promise<Position>>();
        auto answer = promise->get_future();
        // Only the posted work holds the promise: dropped unrun, it breaks it and the wait ends.
        app.shell->post([&app, promise = std::move(promise)] {
            Position position;
            if (auto* panel = app.shell->find_window("overlay"))
                if (const auto outer = panel->outer_rect()) position = std::pair{outer->x, outer->y};
            promise->set_value(position);
        });
        try {
            return answer.get();
        } catch (...) {
            return Position{};
        }
    };
    co_return co_await rt::blocking(std::move(ask));
}

// The grabs of a shortcut pair: the hotkeys of the texts that have a main key.
base::Expected<std::vector<Hotkey>, std::string> prefs_grabs(const std::string& recording, const std::string& cancel) {
    std::vector<Hotkey> grabs;
    for (const auto* text : {&recording, &cancel}) {
        auto binding = shortcut_binding(*text);
        if (!binding) return base::fail(std::move(binding.error()));
        if (const auto* hotkey = std::get_if<Hotkey>(&*binding)) grabs.push_back(*hotkey);
    }
    return grabs;
}

bool prefs_holds(const std::vector<Hotkey>& set, const Hotkey& hotkey) {
    return std::find(set.begin(), set.end(), hotkey) != set.end();
}

// The record in memory while the shell lives.
std::function<std::optional<Preferences>()> prefs_latest(const std::shared_ptr<Shell>& shell) {
    std::weak_ptr<Shell> weak = shell;
    return [weak]() -> std::optional<Preferences> {
        if (auto owner = weak.lock()) return owner->preferences.get();
        return std::nullopt;
    };
}

// Inside the writer's replace, once `record` reached the file: it becomes the stored record before
// any other write of the file can start. A panel move since `moves_before` stored a newer position
// in memory, and its own write may have run before ours: the record takes that position and is
// written again, so file and memory end with both changes.
Preferences prefs_store(const std::shared_ptr<Shell>& shell, PreferencesState& state, Preferences record,
                        std::uint64_t moves_before) {
    const auto file = preferences_path(shell->root);
    shell->preferences.with([&](Preferences& stored) {
        const bool moved = state.moves.load() != moves_before;
        if (moved) record.position = stored.position;
        stored = record;
        if (moved) state.writer.write_latest(file, prefs_latest(shell));
    });
    return record;
}

void prefs_announce(App& app, const Preferences& record) {
    if (app.hooks.place_panel) app.hooks.place_panel(app);
    post_emit(app, "overlay", "tamble-preferences", json_records::to_compact(record));
}

CommandResult preferences_get(App& app, const CommandCall&, const commands::Arguments&) {
    const auto shell = app.state.try_get<Shell>();
    return json_records::to_compact(shell->preferences.get());
}

rt::Task<CommandResult> preferences_save(App& app, CommandCall, commands::Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto state = preferences_state(app);
    Preferences record = args.get<Preferences>("preferences");
    if (auto valid = record.validate(); !valid) co_return base::fail(std::move(valid.error()));
    auto permit = shell->maintenance.try_lock();
    if (!permit) co_return base::fail(std::string(maintenance_busy_message));

    const ShortcutPreferences wanted{record.recording, record.cancel, record.toggle};
    if (auto overlap = mode_shortcuts::check_modifier_only_overlap(shell->mode_shortcuts.get(), wanted); !overlap)
        co_return base::fail(std::move(overlap.error()));

    const std::uint64_t moves_before = state->moves.load();
    const Preferences old = shell->preferences.get();
    const bool shortcuts_changed = record.recording != old.recording || record.cancel != old.cancel;
    if (shortcuts_changed) {
        auto ask = [&app, services = state->services] { return prefs_capture_active(app, services); };
        auto active = co_await rt::blocking(std::move(ask));
        if (!active) co_return base::fail(std::move(active.error()));
        const auto snapshot = shell->session_snapshot.get();
        if (*active || shell->pending_session_id.get() || (snapshot && session_is_busy(*snapshot)))
            co_return base::fail(std::string(finish_recording_message));
    }

    if (!record.position) record.position = old.position;
    if (!record.position) record.position = co_await prefs_panel_position(app);

    auto new_set = prefs_grabs(record.recording, record.cancel);
    if (!new_set) co_return base::fail(std::move(new_set.error()));
    auto old_set = prefs_grabs(old.recording, old.cancel);
    if (!old_set) co_return base::fail(std::move(old_set.error()));
    if (any_shortcut_registered(*new_set, shell->mode_shortcuts)) co_return base::fail(std::string(mode_shortcut_message));

    // Grabs and the file on the pool: an X round trip and the disk never hold an executor.
    auto apply = [&app, shell, state, record, moves_before, file = preferences_path(shell->root), new_set = *new_set,
                  old_set = *old_set]() -> base::Expected<Preferences, std::string> {
        std::vector<Hotkey> added;
        std::vector<Hotkey> dropped;
        for (const auto& hotkey : new_set)
            if (!prefs_holds(old_set, hotkey) && !prefs_holds(added, hotkey)) added.push_back(hotkey);
        for (const auto& hotkey : old_set)
            if (!prefs_holds(new_set, hotkey) && !prefs_holds(dropped, hotkey)) dropped.push_back(hotkey);
        platform::shortcuts::GlobalShortcuts* facility = nullptr;
        if (!added.empty() || !dropped.empty()) {
            if (!state->services.shortcuts) return base::fail(std::string(shortcut_in_use_message));
            auto opened = state->services.shortcuts(app);
            if (!opened) return base::fail(std::move(opened.error()));
            facility = *opened;
        }
        std::vector<Hotkey> registered;
        const auto undo = [&] {
            for (const auto& hotkey : registered) facility->unregister_hotkey(hotkey);
        };
        for (const auto& hotkey : added) {
            if (!facility->register_hotkey(hotkey)) {
                undo();
                return base::fail(std::string(shortcut_in_use_message));
            }
            registered.push_back(hotkey);
        }
        const auto written = [&]() -> base::Expected<Preferences, std::string> { return record; };
        const auto store = [&](Preferences saved) { return prefs_store(shell, *state, std::move(saved), moves_before); };
        auto stored = state->writer.replace(file, written, store);
        if (!stored) {
            undo();
            return stored;
        }
        for (const auto& hotkey : dropped) facility->unregister_hotkey(hotkey);
        return stored;
    };
    auto applied = co_await rt::blocking(std::move(apply));
    if (!applied) co_return base::fail(std::move(applied.error()));

    if (shortcuts_changed && state->services.set_hook_shortcuts) state->services.set_hook_shortcuts(app, *applied);
    prefs_announce(app, *applied);
    co_return std::string("null");
}

CommandResult preferences_theme(App& app, const CommandCall&, const commands::Arguments& args) {
    const auto shell = app.state.try_get<Shell>();
    const auto& theme = args.get<OverlayTheme>("theme");
    if (theme.kind != "light" && theme.kind != "dark") return base::fail(std::string(invalid_theme_message));
    for (const auto* colour : {&theme.bg, &theme.border, &theme.text, &theme.text_muted, &theme.accent,
                               &theme.accent_text, &theme.surface, &theme.danger}) {
        if (!is_theme_colour(*colour)) return base::fail(std::string(invalid_theme_colour_message));
    }
    if (theme.window && !is_theme_colour(*theme.window)) return base::fail(std::string(invalid_theme_colour_message));
    if (theme.window) window_place::set_background(app, *theme.window);
    post_emit(app, "overlay", "tamble-theme", json_records::to_compact(theme));
    shell->theme.set(theme);
    panel::schedule_refresh(app);
    return std::string("null");
}

}  // namespace

std::shared_ptr<PreferencesState> preferences_state(App& app) {
    if (auto state = app.state.try_get<PreferencesState>()) return state;
    app.state.manage(std::make_shared<PreferencesState>());
    return app.state.try_get<PreferencesState>();
}

bool any_shortcut_registered(const std::vector<Hotkey>& candidates, Locked<std::vector<ModeBinding>>& registry) {
    for (const auto& candidate : candidates) {
        const bool found = registry.with([&](const std::vector<ModeBinding>& bindings) {
            return std::any_of(bindings.begin(), bindings.end(), [&](const ModeBinding& binding) {
                return binding.hotkey.modifiers == candidate.modifiers && binding.hotkey.keysym == candidate.keysym;
            });
        });
        if (found) return true;
    }
    return false;
}

rt::Task<base::Expected<void, std::string>> toggle_panel_visibility(App& app) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) co_return base::fail(std::string(not_saved_message));
    const auto state = preferences_state(app);
    // The record is read, switched, written and stored under the writer's lock, so a save or a move
    // in between is neither lost nor put back.
    auto toggle = [shell, state, file = preferences_path(shell->root)] {
        std::uint64_t moves_before = 0;
        const auto switched = [&]() -> base::Expected<Preferences, std::string> {
            moves_before = state->moves.load();
            Preferences record = shell->preferences.get();
            record.visibility = record.visibility == "off" ? "recording" : "off";
            if (auto valid = record.validate(); !valid) return base::fail(std::move(valid.error()));
            return record;
        };
        const auto store = [&](Preferences written) { return prefs_store(shell, *state, std::move(written), moves_before); };
        return state->writer.replace(file, switched, store);
    };
    auto toggled = co_await rt::blocking(std::move(toggle));
    if (!toggled) co_return base::fail(std::move(toggled.error()));
    prefs_announce(app, *toggled);
    co_return base::Expected<void, std::string>{};
}

void remember_panel_position(App& app, int x, int y) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    const auto state = preferences_state(app);
    const auto file = preferences_path(shell->root);
    shell->preferences.with([&](Preferences& stored) {
        if (stored.placement != "remembered") return;
        stored.position = std::pair{x, y};
        state->moves.fetch_add(1);
        // Asked under the lock, so the requests follow the order of the records in memory.
        state->writer.write_latest(file, prefs_latest(shell));
    });
}

void install_preferences(App& app, PreferenceServices services, PreferencesWriter::WriteFile write_file,
                         PreferencesWriter::RunLater run_later) {
    auto state = std::make_shared<PreferencesState>(std::move(write_file), std::move(run_later));
    state->services = std::move(services);
    app.state.manage(state);

    app.hooks.load_preferences = [](const std::filesystem::path& root) {
        return load_preferences(root, [&root](std::string_view line) { append_startup_log(root, line); });
    };

    const auto shell_preferences = [&app]() -> Preferences {
        const auto shell = app.state.try_get<Shell>();
        return shell ? shell->preferences.get() : default_preferences();
    };
    shortcut_services(app)->preferences = [shell_preferences] {
        const auto stored = shell_preferences();
        return ShortcutPreferences{stored.recording, stored.cancel, stored.toggle};
    };
    if (const auto delivery = delivery::delivery_services(app)) {
        delivery->preferences = [shell_preferences] {
            const auto stored = shell_preferences();
            return delivery::DeliveryPreferences{stored.paste_into, stored.preserve_clipboard, stored.private_clipboard};
        };
    }
}

void register_preferences_commands(CommandTable& table) {
    commands::add_sync(table, "preferences_get", preferences_get);
    commands::add_task(table, "preferences_save", preferences_save);
    commands::add_sync(table, "preferences_theme", preferences_theme);
}

}  // namespace shell::preferences
