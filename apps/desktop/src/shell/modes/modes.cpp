#include "shell/modes/modes.h"

#include "cleanup/modes/draft_runs.h"
#include "cleanup/modes/store.h"
#include "json_records/records.h"
#include "lib/data_changes.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/capture/hooks.h"
#include "shell/commands.h"
#include "shell/preferences/commands.h"
#include "shell/shortcut/mode_shortcuts.h"
#include "shell/state.h"

namespace shell {

rt::Task<api::Result<cleanup::modes::ModeSettings>> load_mode_settings() {
    auto store = co_await cleanup::modes::routes::state();
    if (!store) co_return base::fail(std::move(store.error()));
    co_return co_await cleanup::modes::store::shared_settings(**store);
}

namespace modes {
namespace {

using cleanup::modes::ModeSettings;

rt::Task<CommandResult> modes_save(App& app, CommandCall, commands::Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto services = mode_services(app);
    ModeSettings settings = args.get<ModeSettings>("settings");
    auto permit = shell->maintenance.try_lock();
    if (!permit) co_return base::fail(std::string(preferences::maintenance_busy_message));

    const auto wanted = shortcut_settings(settings);
    if (auto valid = mode_shortcuts::collect_bindings(wanted, shortcut_services(app)->preferences()); !valid)
        co_return base::fail(std::move(valid.error()));
    auto store = co_await store_of(app);
    if (!store) co_return base::fail(std::move(store.error().message));

    // The recorder's answer, the key grabs and their undoing go to the pool, around the one
    // revision-checked save, which runs on the runtime meanwhile.
    auto executor = app.executor;
    std::optional<ModeSettings> saved;
    auto apply = [&app, &services, &saved, executor, store = *store, settings = std::move(settings),
                  wanted]() -> base::Expected<void, std::string> {
        if (!services->shortcuts) return base::fail(std::string(mode_shortcuts::taken_message));
        auto facility = services->shortcuts(app);
        if (!facility) return base::fail(std::move(facility.error()));
        const auto save = [&]() -> base::Expected<void, std::string> {
            auto written = rt::block_on(executor, cleanup::modes::store::save_settings(*store, settings));
            if (!written) return base::fail(std::move(written.error().message));
            saved = std::move(*written);
            return {};
        };
        return mode_shortcuts::replace(app, **facility, wanted, save);
    };
    auto applied = co_await rt::blocking(std::move(apply));
    if (!applied) co_return base::fail(std::move(applied.error()));
    lib::notify_data_changed();
    co_return json_records::to_compact(*saved);
}

}  // namespace

void install_mode_services(App& app, ModeServices services) {
    app.state.manage(std::make_shared<ModeServices>(std::move(services)));
}

std::shared_ptr<ModeServices> mode_services(App& app) {
    if (auto services = app.state.try_get<ModeServices>()) return services;
    app.state.manage(std::make_shared<ModeServices>());
    return app.state.try_get<ModeServices>();
}

rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> store_of(App& app) {
    if (const auto services = mode_services(app); services && services->store) co_return co_await services->store();
    co_return co_await cleanup::modes::routes::shared_state();
}

void install_draft_hooks(App& app) {
    namespace drafts = cleanup::modes::drafts;
    const auto hooks = capture::shared_hooks(app);
    hooks->release_draft = [](App& a, base::Uuid id) -> rt::Task<void> {
        auto store = co_await store_of(a);
        if (store) co_await drafts::release_draft(*store, id);
    };
    hooks->drop_draft = [](App& a, base::Uuid id) -> rt::Task<void> {
        auto store = co_await store_of(a);
        if (store) co_await drafts::discard_draft(**store, id);
    };
    hooks->offer_live_text = [](App& a, base::Uuid id, std::string text,
                                vocabulary::Vocabulary vocabulary) -> rt::Task<void> {
        auto store = co_await store_of(a);
        if (store) co_await drafts::offer_live_text(**store, id, std::move(text), std::move(vocabulary));
    };
}

std::vector<ModeShortcutSetting> shortcut_settings(const ModeSettings& settings) {
    std::vector<ModeShortcutSetting> out;
    out.reserve(settings.profiles.size());
    for (const auto& profile : settings.profiles) out.push_back({profile.id, profile.shortcut});
    return out;
}

rt::Task<base::Expected<std::vector<ModeShortcutSetting>, std::string>> load_saved_mode_shortcuts() {
    auto settings = co_await load_mode_settings();
    if (!settings) co_return base::fail(std::move(settings.error().message));
    co_return shortcut_settings(*settings);
}

void start_mode_shortcuts(App& app, ModeLoad load, FacilityGetter facility) {
    auto task = [](App& app, ModeLoad load, FacilityGetter facility) -> rt::Task<void> {
        auto modes = co_await load();
        if (!modes) co_return;  // no mode shortcuts this launch, and nothing said
        auto register_them = [&app, modes = std::move(*modes), facility] {
            auto opened = facility(app);
            std::optional<std::string> problem;
            if (!opened) {
                if (!modes.empty()) problem = std::move(opened.error());
            } else if (auto registered = mode_shortcuts::register_saved(app, **opened, modes); !registered) {
                problem = std::move(registered.error());
            }
            if (problem && app.show_dialog) app.show_dialog("Mode shortcuts", *problem);
        };
        if (app.shell)
            app.shell->post(std::move(register_them));
        else
            register_them();
    };
    rt::spawn(app.executor, task(app, std::move(load), std::move(facility)), "mode shortcuts at setup");
}

void register_mode_commands(CommandTable& table) { commands::add_task(table, "modes_save", modes_save); }

}  // namespace modes
}  // namespace shell
