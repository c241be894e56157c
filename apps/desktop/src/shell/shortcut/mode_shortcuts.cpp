#include "shell/shortcut/mode_shortcuts.h"

#include "shell/shortcut/shortcut_text.h"

#include <algorithm>
#include <optional>

namespace shell::mode_shortcuts {
namespace {

using platform::shortcuts::Hotkey;

// The hotkey of a recording or cancel shortcut; none for a modifier-only one.
base::Expected<std::optional<Hotkey>, std::string> mode_main_hotkey(std::string_view text) {
    if (preferences::is_modifier_only(text)) {
        if (auto parsed = preferences::parse_shortcut(text); !parsed) return base::fail(std::move(parsed.error()));
        return std::optional<Hotkey>{};
    }
    auto hotkey = preferences::plugin_shortcut(text);
    if (!hotkey) return base::fail(std::move(hotkey.error()));
    return std::optional<Hotkey>(*hotkey);
}

// The recorder's answer, or its failure's message.
base::Expected<bool, std::string> mode_recorder_active(App& app) {
    const auto services = shortcut_services(app);
    if (services->capture_active) return services->capture_active(app);
    const auto shell = app.state.try_get<Shell>();
    if (!shell || !shell->capture) return base::fail(std::string(recorder_unavailable_message));
    auto status = shell->capture->request_status();
    if (!status) return base::fail(std::move(status.error()));
    return status->active;
}

bool mode_capture_active(App& app) {
    const auto services = shortcut_services(app);
    if (services->capture_active) return services->capture_active(app);
    const auto shell = app.state.try_get<Shell>();
    if (!shell || !shell->capture) return false;
    auto status = shell->capture->request_status();
    return status && status->active;
}

}  // namespace

base::Expected<std::vector<ModeBinding>, std::string> collect_bindings(const std::vector<ModeShortcutSetting>& modes,
                                                                       const ShortcutPreferences& preferences) {
    auto recording = mode_main_hotkey(preferences.recording);
    if (!recording) return base::fail(std::move(recording.error()));
    auto cancel = mode_main_hotkey(preferences.cancel);
    if (!cancel) return base::fail(std::move(cancel.error()));
    std::vector<ModeBinding> bindings;
    for (const auto& mode : modes) {
        if (!mode.shortcut) continue;
        auto hotkey = mode_main_hotkey(*mode.shortcut);
        if (!hotkey) return base::fail(std::move(hotkey.error()));
        if (!*hotkey) return base::fail(std::string(modifier_only_mode_message));
        const auto& key = **hotkey;
        const bool taken = (*recording && **recording == key) || (*cancel && **cancel == key) ||
                           std::any_of(bindings.begin(), bindings.end(), [&](const ModeBinding& b) { return b.hotkey == key; });
        if (taken) return base::fail(std::string(not_distinct_message));
        bindings.push_back({key, mode.id});
    }
    if (auto overlap = check_modifier_only_overlap(bindings, preferences); !overlap)
        return base::fail(std::move(overlap.error()));
    return bindings;
}

base::Expected<void, std::string> check_modifier_only_overlap(const std::vector<ModeBinding>& bindings,
                                                              const ShortcutPreferences& preferences) {
    for (const auto* text : {&preferences.recording, &preferences.cancel}) {
        if (!preferences::is_modifier_only(*text)) continue;
        auto codes = preferences::parse_shortcut(*text);
        if (!codes) return base::fail(std::move(codes.error()));
        const auto bits = preferences::modifier_bits(*codes);
        for (const auto& binding : bindings)
            if ((binding.hotkey.modifiers & bits) == bits) return base::fail(std::string(overlap_message));
    }
    return {};
}

base::Expected<std::vector<Hotkey>, std::string> register_missing(platform::shortcuts::GlobalShortcuts& facility,
                                                                  const std::vector<ModeBinding>& current,
                                                                  const std::vector<ModeBinding>& wanted) {
    std::vector<Hotkey> registered;
    for (const auto& binding : wanted) {
        const bool held = std::any_of(current.begin(), current.end(),
                                      [&](const ModeBinding& b) { return b.hotkey == binding.hotkey; });
        if (held) continue;
        if (!facility.register_hotkey(binding.hotkey)) {
            for (const auto& hotkey : registered) facility.unregister_hotkey(hotkey);
            return base::fail(std::string(taken_message));
        }
        registered.push_back(binding.hotkey);
    }
    return registered;
}

base::Expected<void, std::string> register_saved(App& app, platform::shortcuts::GlobalShortcuts& facility,
                                                 const std::vector<ModeShortcutSetting>& modes) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return {};
    auto bindings = collect_bindings(modes, shortcut_services(app)->preferences());
    if (!bindings) return base::fail(std::move(bindings.error()));
    if (auto registered = register_missing(facility, {}, *bindings); !registered)
        return base::fail(std::move(registered.error()));
    shell->mode_shortcuts.set(std::move(*bindings));
    return {};
}

base::Expected<void, std::string> replace(App& app, platform::shortcuts::GlobalShortcuts& facility,
                                          const std::vector<ModeShortcutSetting>& modes,
                                          const std::function<base::Expected<void, std::string>()>& save) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return base::fail(std::string(recorder_unavailable_message));
    auto wanted = collect_bindings(modes, shortcut_services(app)->preferences());
    if (!wanted) return base::fail(std::move(wanted.error()));
    const auto current = shell->mode_shortcuts.get();
    const bool unchanged = wanted->size() == current.size() &&
                           std::all_of(wanted->begin(), wanted->end(), [&](const ModeBinding& b) {
                               return std::find(current.begin(), current.end(), b) != current.end();
                           });
    if (!unchanged) {
        auto active = mode_recorder_active(app);
        if (!active) return base::fail(std::move(active.error()));
        if (*active || shell->pending_session_id.get()) return base::fail(std::string(finish_recording_message));
    }
    auto registered = register_missing(facility, current, *wanted);
    if (!registered) return base::fail(std::move(registered.error()));
    if (auto saved = save ? save() : base::Expected<void, std::string>{}; !saved) {
        for (const auto& hotkey : *registered) facility.unregister_hotkey(hotkey);
        return base::fail(std::move(saved.error()));
    }
    for (const auto& binding : current) {
        const bool kept = std::any_of(wanted->begin(), wanted->end(),
                                      [&](const ModeBinding& b) { return b.hotkey == binding.hotkey; });
        if (!kept) facility.unregister_hotkey(binding.hotkey);
    }
    shell->mode_shortcuts.set(std::move(*wanted));
    return {};
}

base::Expected<void, std::string> register_recording_shortcuts(App& app, platform::shortcuts::GlobalShortcuts& facility) {
    const auto preferences = shortcut_services(app)->preferences();
    std::vector<Hotkey> hotkeys;
    for (const auto* text : {&preferences.recording, &preferences.cancel}) {
        auto hotkey = mode_main_hotkey(*text);
        if (!hotkey) return base::fail(std::move(hotkey.error()));
        if (*hotkey) hotkeys.push_back(**hotkey);
    }
    for (const auto& hotkey : hotkeys) {
        if (facility.register_hotkey(hotkey)) continue;
        if (app.show_dialog) app.show_dialog(recording_taken_caption, recording_taken_message);
    }
    return {};
}

void on_global_shortcut(App& app, const Hotkey& hotkey, bool pressed) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    const auto services = shortcut_services(app);
    std::optional<std::string> mode;
    shell->mode_shortcuts.with([&](const std::vector<ModeBinding>& bindings) {
        for (const auto& binding : bindings)
            if (binding.hotkey == hotkey) {
                mode = binding.mode_id;
                return;
            }
    });
    if (!mode) {
        const auto cancel = preferences::plugin_shortcut(services->preferences().cancel);
        on_shortcut_transition(app, cancel && *cancel == hotkey, pressed);
        return;
    }
    if (!pressed) {
        services->held_mode_shortcuts.with([&](auto& held) { std::erase(held, hotkey); });
        return;
    }
    if (shell->shortcut_capture.load()) return;
    const bool repeat = services->held_mode_shortcuts.with([&](auto& held) {
        if (std::find(held.begin(), held.end(), hotkey) != held.end()) return true;
        held.push_back(hotkey);
        return false;
    });
    if (repeat) return;
    if (mode_capture_active(app) || shell->pending_session_id.get()) {
        handle_recording_shortcut(app, "stop", std::nullopt, std::nullopt);
        return;
    }
    handle_recording_shortcut(app, "start", std::nullopt, std::move(mode));
}

}  // namespace shell::mode_shortcuts
