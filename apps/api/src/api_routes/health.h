#pragma once
// The two status routes: GET /api/v1/health (is the API alive) and GET /api/v1/providers (which
// transcription providers it can use now). Both answer bare JSON objects, not envelopes.
#include "api_error.h"
#include "http/router.h"
#include "limits/setting.h"
#include "providers/records.h"
#include "runtime/task.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api_routes {

using providers::ProviderId;

std::string_view to_text(ProviderId id);

// What a provider says of itself.
struct ProviderReport {
    ProviderId id = ProviderId::local;
    bool runs_on_this_machine = false;
    bool configured = false;
    bool available = false;
};

// The managed local speech worker as the providers answer shows it.
struct ManagedWorkerView {
    std::optional<std::string> ready_model;         // the model of the ready worker, if one is
    std::shared_ptr<const nlohmann::json> runtime;  // the worker's state record as a value tree
};

// Where the providers route gets its facts; the runtime state and the speech worker manager
// provide them.
class ProviderStatusSource {
public:
    virtual ~ProviderStatusSource() = default;
    // The registry's providers in registry order, or the error of opening the runtime state.
    virtual rt::Task<api::Result<std::vector<ProviderReport>>> reports() = 0;
    // The process-wide worker manager; nothing when it could not be created.
    virtual std::optional<ManagedWorkerView> managed_worker() = 0;
};

// Stands in until the provider registry exists: every call fails with not_implemented.
std::shared_ptr<ProviderStatusSource> unavailable_provider_status();

// {"service":"kasbon-tamble-api","status":"ok","version":"0.1.0"}; touches nothing.
rt::Task<http::Response> health(http::Request request);

// The entries of the providers answer, in the order of `reports`. `env` supplies
// TAMBLE_LOCAL_STT_URL and TAMBLE_LOCAL_STT_MODEL, which shape the local entry.
nlohmann::json provider_entries(const std::vector<ProviderReport>& reports,
                                const std::optional<ManagedWorkerView>& manager,
                                const limits::setting::Environment& env);

// The two routes, for the router's assembly. `env` is read on every providers request and must
// outlive the routes.
http::RouteTable status_routes(std::shared_ptr<ProviderStatusSource> providers,
                               const limits::setting::Environment& env);

}  // namespace api_routes
