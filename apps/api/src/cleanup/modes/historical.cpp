#include "cleanup/modes/historical.h"

#include "base/time.h"
#include "cleanup/modes/diagnostics.h"
#include "cleanup/modes/processing.h"
#include "json_records/value_tree.h"
#include "runtime/time.h"
#include "vocabulary/learning.h"

#include <utility>

namespace cleanup::modes::historical {

nlohmann::json execution_identity(const std::vector<custom::CustomModel>& models) {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& model : models) listed.push_back(json_records::to_value(model));
    nlohmann::json identity = nlohmann::json::object();
    identity["custom_models"] = std::move(listed);
    identity["prompt_version"] = static_cast<std::uint64_t>(current_prompt_version);
    return identity;
}

nlohmann::json execution_identity(const custom::CustomModelStore& store) {
    // The copy is taken under the store's shared lock; the value is built after it is released.
    return execution_identity(custom::load_models(store));
}

rt::Task<nlohmann::json> execution_identity() {
    auto store = co_await custom::shared_store();
    co_return execution_identity(*store);
}

bool same_identity(const nlohmann::json& stored, const nlohmann::json& current) {
    if (stored.type() != current.type()) return false;
    switch (stored.type()) {
        case nlohmann::json::value_t::array: {
            if (stored.size() != current.size()) return false;
            for (std::size_t i = 0; i < stored.size(); ++i)
                if (!same_identity(stored[i], current[i])) return false;
            return true;
        }
        case nlohmann::json::value_t::object: {
            if (stored.size() != current.size()) return false;
            for (auto it = stored.begin(); it != stored.end(); ++it) {
                const auto other = current.find(it.key());
                if (other == current.end() || !same_identity(it.value(), *other)) return false;
            }
            return true;
        }
        default:
            return stored == current;
    }
}

std::chrono::milliseconds cleanup_deadline(const ModeProfile& profile, provider::LatencyTable& latency) {
    return processing::planned_run_budget(profile, latency);
}

ProcessingAttempt historical_attempt(const ModeProfile& profile, std::string raw_text, Glossary glossary,
                                     std::uint64_t now_ms) {
    ProcessingAttempt attempt;
    attempt.id = base::Uuid::random_v4();
    attempt.job_id = base::Uuid{};
    attempt.created_at_ms = now_ms;
    attempt.profile = profile;
    attempt.request.operation_id = base::Uuid::random_v4();
    attempt.request.profile_id = profile.id;
    attempt.request.profile_revision = profile.revision;
    attempt.input_text = raw_text;
    attempt.raw_text = std::move(raw_text);
    attempt.prompt_version = current_prompt_version;
    attempt.state = AttemptPending{};
    attempt.glossary = std::move(glossary);
    return attempt;
}

rt::Task<api::Result<std::string>> run_cleanup(std::shared_ptr<store::ModeStore> store, ModeProfile profile,
                                               std::string raw_text, vocabulary::Vocabulary vocabulary) {
    const store::ModelCheck& check =
        store->neighbours.check_model ? store->neighbours.check_model : store::ModelCheck(store::identifier_model_check);
    if (auto valid = store::validate_profile(profile, check); !valid) co_return base::fail(std::move(valid.error()));
    if (profile.kind == ModeKind::command)
        co_return base::fail(api::ApiError::make(api::ErrorCode::invalid_request, std::string(command_mode_message), false));

    // Learned mishearings count; the declined list does not. No file is an empty document.
    std::vector<Mishearing> mishearings;
    if (store->learning.file) {
        auto learned = co_await vocabulary::learning::read_learning(store->learning.file);
        if (!learned)
            co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed,
                                                     std::string(learning_unavailable_message), true));
        mishearings = std::move(learned->mishearings);
    }
    Glossary glossary = vocabulary::collect_unique_strings(vocabulary.hints, mishearings);
    ProcessingAttempt attempt = historical_attempt(profile, std::move(raw_text), std::move(glossary), base::unix_now_ms());

    const auto deadline = cleanup_deadline(profile, *provider::shared_latency_table());
    store::RunInput input{store, std::move(attempt), std::move(vocabulary), base::Uuid::random_v4(),
                          std::make_shared<diagnostics::Cell>()};
    auto pipeline = store->pipeline;
    auto stopped = api::ApiError::make(api::ErrorCode::provider_failed, std::string(store::stopped_message), true);
    if (!pipeline) co_return base::fail(std::move(stopped));
    std::optional<base::Expected<api::Result<std::string>, rt::TimedOut>> timed;
    try {
        timed = co_await rt::with_timeout(deadline, pipeline(std::move(input)));
    } catch (...) {
        co_return base::fail(std::move(stopped));
    }
    if (!*timed)
        co_return base::fail(api::ApiError::make(api::ErrorCode::provider_timeout, std::string(timed_out_message), true));
    co_return std::move(**timed);
}

}  // namespace cleanup::modes::historical
