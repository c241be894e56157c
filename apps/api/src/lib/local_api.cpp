#include "lib/local_api.h"

#include "cleanup/custom.h"
#include "cleanup/local_text/state.h"
#include "cleanup/modes/processing.h"
#include "cleanup/modes/routes.h"
#include "cleanup/routes.h"
#include "desktop_settings/routes.h"
#include "jobs/routes.h"
#include "jobs/runtime_routes.h"
#include "language/routes.h"
#include "local_stt/preview.h"
#include "local_stt/setup_routes.h"
#include "recordings/http.h"
#include "runtime/spawn.h"
#include "vocabulary/learning.h"
#include "vocabulary/storage.h"

#include <utility>

namespace lib {

http::Router local_api_router(rt::Executor executor, jobs::runtime::Getter getter, RouterServices services) {
    const desktop_settings::SettingsRouterState settings_state{.providers = jobs::runtime::provider_registry(getter)};
    ModuleRouters modules;
    modules.jobs = jobs::router(jobs::runtime::job_routes_access(getter));
    modules.recordings = recordings::http::router(executor, jobs::runtime::recording_routes_access(getter),
                                                  {services.env, services.clock});
    modules.settings = desktop_settings::router(settings_state);
    modules.settings.merge(local_stt::setup::router(settings_state));
    modules.preview = local_stt::preview::router();
    modules.language_presets = language::router();
    modules.vocabulary = vocabulary::storage::router(vocabulary::storage::shared());
    modules.learning = vocabulary::learning::router(vocabulary::learning::shared(), vocabulary::storage::shared());
    // Mode runs go through the processing pipeline (a no-op when a caller configured its own first).
    cleanup::modes::routes::OpeningOptions modes;
    modes.pipeline = cleanup::modes::processing::run_pipeline();
    modes.neighbours.prewarm = [executor](const providers::ModelSelection& selection) {
        auto warm = [](providers::ModelSelection model) -> rt::Task<void> {
            auto client = co_await cleanup::modes::processing::shared_client();
            if (client) (*client)->prewarm(std::move(model));
        };
        rt::spawn(executor, warm(selection), "text model prewarm");
    };
    cleanup::modes::routes::configure(std::move(modes));
    modules.cleanup = cleanup::router();
    modules.modes = cleanup::modes::routes::router();
    modules.custom_models = cleanup::custom::router();
    modules.local_text = cleanup::local_text::router();
    if (!services.providers) services.providers = jobs::runtime::provider_status(std::move(getter));
    return api_router(executor, std::move(modules), std::move(services));
}

}  // namespace lib
