#include "api_routes/health.h"

#include "api_error_http.h"
#include "http/json_body.h"
#include "http/text.h"
#include "json_records/value_tree.h"

#include <array>

namespace api_routes {
namespace {

struct ProviderFacts {
    std::string_view name;
    std::vector<std::string_view> models;  // unused for the local provider, whose list is computed
};

const ProviderFacts& facts_of(ProviderId id) {
    static const std::array<ProviderFacts, 5> table = {{
        {"OpenAI", {"gpt-transcribe", "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "whisper-1"}},
        {"Gemini", {"gemini-3.8-flash"}},
        {"Grok", {"grok-voice-transcribe-2.0"}},
        {"Local model", {}},
        {"OpenRouter", {}},
    }};
    return table[static_cast<std::size_t>(id)];
}

constexpr std::array<std::string_view, 3> external_local_models = {"whisper-tiny", "whisper-large-v3-turbo",
                                                                   "ivrit-turbo"};

std::optional<std::string> unicode_variable(const limits::setting::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !http::valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string_view status_text(const ProviderReport& report) {
    if (!report.configured) return "not_configured";
    if (report.available) return "available";
    return report.id == ProviderId::local ? "not_ready" : "unverified";
}

class UnavailableProviderStatus final : public ProviderStatusSource {
public:
    rt::Task<api::Result<std::vector<ProviderReport>>> reports() override {
        co_return base::fail(api::ApiError::make(api::ErrorCode::not_implemented,
                                                 "Provider status is not available yet.", false));
    }
    std::optional<ManagedWorkerView> managed_worker() override { return std::nullopt; }
};

rt::Task<http::Response> provider_status(std::shared_ptr<ProviderStatusSource> source,
                                         const limits::setting::Environment& env, http::Request) {
    auto reports = co_await source->reports();
    if (!reports) co_return api::to_http_response(std::move(reports.error()));
    nlohmann::json answer = nlohmann::json::object();
    answer["providers"] = provider_entries(*reports, source->managed_worker(), env);
    co_return http::value_response(answer);
}

}  // namespace

std::string_view to_text(ProviderId id) {
    return json_records::enum_words<ProviderId>.list[static_cast<std::size_t>(id)];
}

std::shared_ptr<ProviderStatusSource> unavailable_provider_status() {
    return std::make_shared<UnavailableProviderStatus>();
}

rt::Task<http::Response> health(http::Request) {
    // The answer never changes: its text is made once from the value tree.
    static const std::string text = json_records::value_to_compact(
        nlohmann::json{{"service", "kasbon-tamble-api"}, {"status", "ok"}, {"version", "0.1.0"}});
    http::Response response;
    response.headers.set("content-type", std::string(http::json_content_type));
    response.body = http::Body::from_bytes(text);
    co_return response;
}

nlohmann::json provider_entries(const std::vector<ProviderReport>& reports,
                                const std::optional<ManagedWorkerView>& manager,
                                const limits::setting::Environment& env) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& report : reports) {
        const auto& facts = facts_of(report.id);
        nlohmann::json entry = nlohmann::json::object();
        entry["available"] = report.available;
        entry["configured"] = report.configured;
        entry["execution_location"] = report.runs_on_this_machine ? "self_hosted_server" : "cloud";
        entry["id"] = std::string(to_text(report.id));
        entry["name"] = std::string(facts.name);
        entry["runtime"] = nullptr;
        nlohmann::json models = nlohmann::json::array();
        if (report.id != ProviderId::local) {
            for (auto model : facts.models) models.push_back(std::string(model));
        } else if (unicode_variable(env, "TAMBLE_LOCAL_STT_URL")) {
            // An external local speech server: only a model name it is known to serve is shown.
            if (auto model = unicode_variable(env, "TAMBLE_LOCAL_STT_MODEL"))
                for (auto known : external_local_models)
                    if (*model == known) models.push_back(*model);
        } else if (manager) {
            if (manager->ready_model) models.push_back(*manager->ready_model);
            if (manager->runtime) entry["runtime"] = *manager->runtime;
        }
        entry["models"] = std::move(models);
        entry["status"] = std::string(status_text(report));
        entries.push_back(std::move(entry));
    }
    return entries;
}

http::RouteTable status_routes(std::shared_ptr<ProviderStatusSource> providers,
                               const limits::setting::Environment& env) {
    http::RouteTable table;
    table.get("/api/v1/health", health);
    table.get("/api/v1/providers", [providers = std::move(providers), &env](http::Request request) {
        return provider_status(providers, env, std::move(request));
    });
    return table;
}

}  // namespace api_routes
