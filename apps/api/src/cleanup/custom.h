#pragma once
// The user's custom text models: a cloud provider's model id with two reasoning levels and, for
// OpenRouter, the hosts that may (or must not) serve it. One store per process holds the list
// that `text-models.json` in the state folder keeps; the routes read and replace it and list an
// OpenRouter model's hosts (fetched without a credential, cached ten minutes).
//
// A file that cannot be read as a valid list opens as an empty list; it is first moved aside as
// `text-models.json.corrupt` (logged once), so the next save never overwrites it unseen.
#include "api_error.h"
#include "http/router.h"
#include "json_records/descriptor.h"
#include "providers/records.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::custom {

using providers::ModelSelection;
using providers::ProviderId;

enum class Reasoning : std::uint8_t { provider_default, off, minimal, low, medium, high };

struct CustomModel {
    ProviderId provider = ProviderId::openrouter;
    std::string model;
    Reasoning fast = Reasoning::provider_default;
    Reasoning balanced = Reasoning::provider_default;
    std::vector<std::string> only_hosts;
    std::vector<std::string> ignore_hosts;

    bool operator==(const CustomModel&) const = default;
};

// A custom model's levels as the model listings publish them.
struct ReasoningPair {
    Reasoning fast = Reasoning::provider_default;
    Reasoning balanced = Reasoning::provider_default;

    bool operator==(const ReasoningPair&) const = default;
};

// One host of an OpenRouter model, as its endpoint list names it.
struct ModelHost {
    std::string tag;
    std::string name;
    std::optional<double> uptime;
    std::optional<std::string> quantization;

    bool operator==(const ModelHost&) const = default;
};

struct HostQuery {
    std::string model;
};

inline constexpr std::size_t max_models = 50;
inline constexpr std::size_t max_hosts = 20;
inline constexpr std::size_t max_listed_hosts = 64;
inline constexpr std::chrono::seconds host_cache_age{599};
inline constexpr std::chrono::seconds host_fetch_limit{10};
inline constexpr std::string_view store_file_name = "text-models.json";

inline constexpr std::string_view bad_list_message = "Expected a version-one list of custom text models.";
inline constexpr std::string_view no_path_message = "Custom text models need a writable Velloran Sorvane data directory.";
inline constexpr std::string_view bad_host_query_message = "Name the model whose hosts to list.";
inline constexpr std::string_view not_openrouter_message = "Hosts are listed for OpenRouter model IDs.";
inline constexpr std::string_view hosts_unavailable_message =
    "OpenRouter's host list could not be read. The model still works with automatic routing.";

// The host-tag rule: 1 to 64 bytes of ASCII letters, digits, "-", ".", "/", "_", without "..".
bool is_host_tag(std::string_view tag);

// The first rule the list breaks (invalid_request with the rule's sentence), in list order.
api::Result<void> validate_models(const std::vector<CustomModel>& models);

// One element of OpenRouter's endpoint list as a host; nothing when its tag is unusable.
std::optional<ModelHost> read_endpoint(const nlohmann::json& value);

struct CustomModelStore {
    std::string openrouter_base;              // ends in /api/v1
    std::optional<std::string> ca_file;       // trusted instead of the system's certificates
    std::optional<std::filesystem::path> path;  // text-models.json; none: saves are refused
    std::chrono::milliseconds host_limit = host_fetch_limit;  // the whole host-list exchange

    mutable std::shared_mutex models_lock;    // only for a copy or the swap of a save
    std::vector<CustomModel> models;

    rt::AsyncMutex save_lock;  // held across a save's file steps

    struct CachedHosts {
        std::chrono::steady_clock::time_point fetched;
        std::vector<ModelHost> hosts;
    };
    mutable std::mutex host_cache_lock;
    std::map<std::string, CachedHosts> host_cache;
};

using StoreHandle = std::shared_ptr<CustomModelStore>;

// Blocking: reads and checks the file (see above) and builds the store.
StoreHandle open_store(std::optional<std::filesystem::path> path, std::string openrouter_base,
                       std::optional<std::string> ca_file = std::nullopt);

// The process-wide store, opened once on the blocking pool on first use: text-models.json in the
// local API's state folder (none when the folders cannot be resolved), the OpenRouter address and
// the trust setting of the environment.
rt::Task<StoreHandle> shared_store();

std::vector<CustomModel> load_models(const CustomModelStore& store);
std::optional<CustomModel> find_model(const CustomModelStore& store, const ModelSelection& selection);

// The mode store's rule for a mode's text model: whatever check_text_model accepts, and any other
// well-formed cloud model id; otherwise check_text_model's error.
api::Result<void> check_mode_model(const CustomModelStore& store, const ModelSelection& selection);

// GET and PUT /api/v1/modes/custom-models, POST /api/v1/modes/custom-models/hosts. With no store
// given, each request uses shared_store().
http::RouteTable router(StoreHandle store = nullptr);

// The handlers, for tests and for callers that hold a store.
rt::Task<http::Response> list_models(StoreHandle store, http::Request request);
rt::Task<http::Response> save_models(StoreHandle store, http::Request request);
rt::Task<http::Response> list_hosts(StoreHandle store, http::Request request);

}  // namespace cleanup::custom

namespace custom_models {

// A well-formed model id of `provider`: 1 to 128 bytes; first an ASCII letter or digit (or "~"
// for OpenRouter); then letters, digits, ".", "_", ":", "-" (and "~", "/" for OpenRouter); no
// ".."; an OpenRouter id has at least one "/" and no empty part between slashes.
bool is_safe_id(providers::ProviderId provider, std::string_view id);

}  // namespace custom_models

namespace json_records {

template <>
inline constexpr auto enum_words<cleanup::custom::Reasoning> =
    words("Reasoning", {"provider_default", "off", "minimal", "low", "medium", "high"});

template <>
inline constexpr auto record_fields<cleanup::custom::CustomModel> = record<cleanup::custom::CustomModel>(
    "CustomModel", field("provider", &cleanup::custom::CustomModel::provider),
    field("model", &cleanup::custom::CustomModel::model), field("fast", &cleanup::custom::CustomModel::fast),
    field("balanced", &cleanup::custom::CustomModel::balanced),
    defaulted("only_hosts", &cleanup::custom::CustomModel::only_hosts),
    defaulted("ignore_hosts", &cleanup::custom::CustomModel::ignore_hosts));

template <>
inline constexpr auto record_fields<cleanup::custom::ReasoningPair> = record<cleanup::custom::ReasoningPair>(
    "ReasoningPair", field("fast", &cleanup::custom::ReasoningPair::fast),
    field("balanced", &cleanup::custom::ReasoningPair::balanced));

template <>
inline constexpr auto record_fields<cleanup::custom::ModelHost> = record<cleanup::custom::ModelHost>(
    "ModelHost", field("tag", &cleanup::custom::ModelHost::tag), field("name", &cleanup::custom::ModelHost::name),
    field("uptime", &cleanup::custom::ModelHost::uptime),
    field("quantization", &cleanup::custom::ModelHost::quantization));

template <>
inline constexpr auto record_fields<cleanup::custom::HostQuery> =
    record<cleanup::custom::HostQuery>("HostQuery", field("model", &cleanup::custom::HostQuery::model));

}  // namespace json_records
