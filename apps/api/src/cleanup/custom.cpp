#include "cleanup/custom.h"

#include "api_error_http.h"
#include "cleanup/provider.h"
#include "desktop_settings/paths.h"
#include "http/json_body.h"
#include "http_client/client.h"
#include "jobs/neighbours.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "platform/files.h"
#include "providers/cloud/endpoints.h"
#include "recordings/disk.h"
#include "runtime/once_cell.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace custom_models {

bool is_safe_id(providers::ProviderId provider, std::string_view id) {
    const bool openrouter = provider == providers::ProviderId::openrouter;
    if (id.empty() || id.size() > 128) return false;
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(id.front()) && !(openrouter && id.front() == '~')) return false;
    for (const char c : id) {
        if (alnum(c) || c == '.' || c == '_' || c == ':' || c == '-') continue;
        if (openrouter && (c == '~' || c == '/')) continue;
        return false;
    }
    if (id.find("..") != std::string_view::npos) return false;
    if (openrouter) {
        if (id.find('/') == std::string_view::npos) return false;
        if (id.front() == '/' || id.back() == '/' || id.find("//") != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace custom_models

namespace cleanup::custom {
namespace {

namespace fs = std::filesystem;
using api::ApiError;
using api::ErrorCode;
using ModelList = std::vector<CustomModel>;

constexpr std::string_view custom_log_target = "cleanup::custom";

ApiError rule(std::string_view message) { return ApiError::make(ErrorCode::invalid_request, std::string(message), false); }

http::Response refuse(ErrorCode code, std::string_view message, bool retryable) {
    return api::to_http_response(ApiError::make(code, std::string(message), retryable));
}

// The list the file holds, or an empty one: a file whose content is no valid list is moved aside
// first, so the next save does not overwrite it unseen.
ModelList read_store_file(const fs::path& path) {
    auto bytes = platform::files::read_file(path);
    if (!bytes) return {};
    std::string why;
    auto envelope = json_records::read_bytes<json_records::Envelope<ModelList>>(*bytes);
    if (envelope) {
        if (auto valid = validate_models(envelope->data); valid) return std::move(envelope->data);
        why = "a rule is broken";
    } else {
        why = "not a version-one list";
    }
    if (recordings::disk::set_aside_corrupt(path)) {
        std::string message = "Set aside unusable custom text-model file ";
        message += path.filename().string();
        message += " as .corrupt (" + why + "); custom models start empty.";
        jobs::log_to_stderr(jobs::LogLevel::warning, custom_log_target, message);
    }
    return {};
}

struct HostFetch {
    bool ok = false;
    std::vector<ModelHost> hosts;
};

rt::Task<HostFetch> fetch_hosts(const CustomModelStore& store, const std::string& model) {
    http_client::ClientOptions options;
    options.total_limit = store.host_limit;
    options.keepalive = std::chrono::seconds(0);
    options.ca_file = store.ca_file;
    if (!providers::cloud::endpoints::usable_base(store.openrouter_base)) co_return HostFetch{};
    auto client = http_client::Client::create(std::move(options));
    if (!client) co_return HostFetch{};
    http_client::Request request;
    request.method = "GET";
    request.url = store.openrouter_base + "/models/" + model + "/endpoints";
    request.body_limit = 8 * 1024 * 1024;
    auto outcome = co_await client->perform(std::move(request));
    if (!outcome || outcome->status < 200 || outcome->status > 299 || outcome->body_too_large) co_return HostFetch{};
    auto value = nlohmann::json::parse(outcome->body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) co_return HostFetch{};
    const auto data = value.find("data");
    if (data == value.end() || !data->is_object()) co_return HostFetch{};
    const auto endpoints = data->find("endpoints");
    if (endpoints == data->end() || !endpoints->is_array()) co_return HostFetch{};
    HostFetch fetched{true, {}};
    for (const auto& element : *endpoints) {
        if (fetched.hosts.size() == max_listed_hosts) break;
        if (auto host = read_endpoint(element)) fetched.hosts.push_back(std::move(*host));
    }
    co_return fetched;
}

}  // namespace

bool is_host_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 64 || tag.find("..") != std::string_view::npos) return false;
    return std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_';
    });
}

api::Result<void> validate_models(const std::vector<CustomModel>& models) {
    if (models.size() > max_models) return base::fail(rule("At most 50 custom text models are supported."));
    for (std::size_t i = 0; i < models.size(); ++i) {
        const CustomModel& m = models[i];
        if (m.provider == ProviderId::local)
            return base::fail(rule("Local text models are downloaded in Text processing, not added by ID."));
        if (!custom_models::is_safe_id(m.provider, m.model)) {
            if (m.provider == ProviderId::openrouter)
                return base::fail(
                    rule("Enter the OpenRouter model ID as publisher/model, for example mistralai/mistral-medium-3-5."));
            return base::fail(rule(
                "Enter the model ID exactly as the provider's API names it, using letters, digits, '.', '_', ':' and '-'."));
        }
        if (provider::is_builtin_text_model(ModelSelection{m.provider, m.model}))
            return base::fail(rule("That model is already in Velloran Sorvane's list."));
        for (std::size_t j = 0; j < i; ++j)
            if (models[j].provider == m.provider && models[j].model == m.model)
                return base::fail(rule("That custom model is already added."));
        if (!m.only_hosts.empty() && !m.ignore_hosts.empty())
            return base::fail(rule("Choose the hosts to use or the hosts to avoid, not both."));
        if (m.provider != ProviderId::openrouter && (!m.only_hosts.empty() || !m.ignore_hosts.empty()))
            return base::fail(rule("Only OpenRouter models are served by several hosts."));
        const bool tags_ok = std::all_of(m.only_hosts.begin(), m.only_hosts.end(), is_host_tag) &&
                             std::all_of(m.ignore_hosts.begin(), m.ignore_hosts.end(), is_host_tag);
        if (m.only_hosts.size() + m.ignore_hosts.size() > max_hosts || !tags_ok)
            return base::fail(rule("Choose at most 20 hosts, named as OpenRouter's endpoint list spells them."));
    }
    return {};
}

std::optional<ModelHost> read_endpoint(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto tag = value.find("tag");
    if (tag == value.end() || !tag->is_string() || !is_host_tag(tag->get_ref<const std::string&>())) return std::nullopt;
    ModelHost host;
    host.tag = tag->get<std::string>();
    const auto name = value.find("provider_name");
    host.name = name != value.end() && name->is_string() ? name->get<std::string>() : host.tag;
    const auto uptime = value.find("uptime_last_30m");
    if (uptime != value.end() && uptime->is_number()) host.uptime = uptime->get<double>();
    const auto quantization = value.find("quantization");
    if (quantization != value.end() && quantization->is_string() && *quantization != "unknown")
        host.quantization = quantization->get<std::string>();
    return host;
}

StoreHandle open_store(std::optional<fs::path> path, std::string openrouter_base, std::optional<std::string> ca_file) {
    auto store = std::make_shared<CustomModelStore>();
    store->openrouter_base = std::move(openrouter_base);
    store->ca_file = std::move(ca_file);
    if (path) store->models = read_store_file(*path);
    store->path = std::move(path);
    return store;
}

rt::Task<StoreHandle> shared_store() {
    // Never destroyed: what it holds waits with executors that are gone at exit.
    static auto* cell = new rt::OnceCell<CustomModelStore>();
    auto init = []() -> rt::Task<base::Expected<StoreHandle, int>> {
        auto open = [] {
            const auto endpoints = providers::cloud::endpoints::read();
            std::optional<fs::path> path;
            if (auto paths = desktop_settings::resolve_paths()) path = paths->state_dir / store_file_name;
            return open_store(std::move(path), endpoints.openrouter, endpoints.tls_ca_file);
        };
        co_return co_await rt::blocking(std::move(open));
    };
    auto store = co_await cell->get_or_try_init(std::move(init));
    co_return *store;
}

std::vector<CustomModel> load_models(const CustomModelStore& store) {
    std::shared_lock lock(store.models_lock);
    return store.models;
}

std::optional<CustomModel> find_model(const CustomModelStore& store, const ModelSelection& selection) {
    std::shared_lock lock(store.models_lock);
    for (const auto& model : store.models)
        if (model.provider == selection.provider && model.model == selection.model) return model;
    return std::nullopt;
}

api::Result<void> check_mode_model(const CustomModelStore& store, const ModelSelection& selection) {
    auto checked = provider::check_text_model(store, selection);
    if (checked) return checked;
    if (selection.provider != ProviderId::local && custom_models::is_safe_id(selection.provider, selection.model)) return {};
    return checked;
}

rt::Task<http::Response> list_models(StoreHandle store, http::Request) {
    if (!store) store = co_await shared_store();
    co_return http::envelope_response(load_models(*store));
}

rt::Task<http::Response> save_models(StoreHandle store, http::Request request) {
    if (!store) store = co_await shared_store();
    auto list = co_await http::read_json_body<ModelList>(request);
    if (!list) co_return refuse(ErrorCode::invalid_request, bad_list_message, false);
    if (auto valid = validate_models(*list); !valid) co_return api::to_http_response(std::move(valid.error()));
    if (!store->path) co_return refuse(ErrorCode::invalid_request, no_path_message, false);
    auto guard = co_await store->save_lock.lock();
    const fs::path path = *store->path;
    if (path.has_parent_path()) {
        if (auto made = co_await recordings::disk::create_dir_all(path.parent_path()); !made)
            co_return api::to_http_response(std::move(made.error()));
    }
    const json_records::Envelope<ModelList> envelope{json_records::ApiVersion::v1, *list};
    if (auto written = co_await recordings::disk::write_json_atomic(path, envelope); !written)
        co_return api::to_http_response(std::move(written.error()));
    {
        std::unique_lock lock(store->models_lock);
        store->models = *list;
    }
    co_return http::envelope_response(std::move(*list));
}

rt::Task<http::Response> list_hosts(StoreHandle store, http::Request request) {
    if (!store) store = co_await shared_store();
    auto query = co_await http::read_json_body<HostQuery>(request);
    if (!query) co_return refuse(ErrorCode::invalid_request, bad_host_query_message, false);
    if (!custom_models::is_safe_id(ProviderId::openrouter, query->model))
        co_return refuse(ErrorCode::invalid_request, not_openrouter_message, false);
    {
        std::lock_guard lock(store->host_cache_lock);
        const auto found = store->host_cache.find(query->model);
        if (found != store->host_cache.end() &&
            std::chrono::steady_clock::now() - found->second.fetched < host_cache_age + std::chrono::seconds(1))
            co_return http::envelope_response(found->second.hosts);
    }
    auto fetched = co_await fetch_hosts(*store, query->model);
    if (!fetched.ok) co_return refuse(ErrorCode::provider_unavailable, hosts_unavailable_message, true);
    {
        std::lock_guard lock(store->host_cache_lock);
        store->host_cache[query->model] = CustomModelStore::CachedHosts{std::chrono::steady_clock::now(), fetched.hosts};
    }
    co_return http::envelope_response(std::move(fetched.hosts));
}

http::RouteTable router(StoreHandle store) {
    http::RouteTable routes;
    routes.get("/api/v1/modes/custom-models",
               [store](http::Request request) { return list_models(store, std::move(request)); });
    routes.put("/api/v1/modes/custom-models",
               [store](http::Request request) { return save_models(store, std::move(request)); });
    routes.post("/api/v1/modes/custom-models/hosts",
                [store](http::Request request) { return list_hosts(store, std::move(request)); });
    return routes;
}

}  // namespace cleanup::custom
