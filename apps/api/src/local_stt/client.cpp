#include "local_stt/client.h"

#include "language/catalog.h"
#include "latency/active.h"
#include "latency/trace.h"
#include "local_stt/engine.h"
#include "local_stt/errors.h"
#include "local_stt/managed.h"
#include "local_stt/prepared.h"
#include "local_stt/inference.h"
#include "local_stt/saved_audio.h"
#include "local_stt/text.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace local_stt {
namespace {

using api::ApiError;
using api::ErrorCode;

constexpr std::chrono::milliseconds slot_turn{50};

// One final transcription's place in the provider slot's queue, shared by the final and the task
// that waits in the queue for it.
struct SlotWait {
    std::optional<base::Expected<rt::Semaphore::Permit, rt::Closed>> outcome;
    rt::Notify done;
};

// Detached, so the final keeps its place across its 50 ms turns. It owns what it writes: a final
// dropped while it waits (its job's deadline passed) leaves this task behind, and the permit it
// later gets goes back to the slot when the task ends, for the next final in the queue.
rt::Task<void> wait_for_slot(rt::Task<base::Expected<rt::Semaphore::Permit, rt::Closed>> acquire,
                             std::shared_ptr<SlotWait> wait) {
    wait->outcome = co_await std::move(acquire);
    wait->done.notify_one();
}

}  // namespace

base::Expected<std::shared_ptr<Client>, std::string_view> Client::validate(std::optional<Config> settings,
                                                                            const limits::setting::Environment& env) {
    if (settings) {
        if (auto valid = local_stt::validate(*settings); !valid) return base::fail(valid.error());
    }
    std::shared_ptr<Client> client(new Client());
    client->mode_ = settings ? ClientMode::external : ClientMode::unconfigured;
    client->settings_ = std::move(settings);
    const ClientLimits limits = client_limits(env);
    client->timeout_ = limits.timeout;
    client->max_audio_bytes_ = limits.max_audio_bytes;
    return client;
}

providers::ProviderList Client::build(const limits::setting::Environment& env, std::optional<rt::Executor> monitor) {
    auto settings = config_from_environment(env);
    std::shared_ptr<Client> built;
    if (auto context = desktop_context(); context && context->manager && !(context->environment_first && settings)) {
        built = managed(context->manager, env);
    } else {
        auto client = validate(std::move(settings), env);
        // A refused configuration leaves the local engine unconfigured; the request check says so.
        if (!client) client = validate(std::nullopt, env);
        built = *client;
    }
    if (monitor) rt::spawn(*monitor, health_monitor(built), "local speech health monitor");
    return {built};
}

std::shared_ptr<Client> Client::managed(std::shared_ptr<managed::Manager> manager, const limits::setting::Environment& env) {
    auto client = *validate(std::nullopt, env);
    client->mode_ = ClientMode::managed;
    client->manager_ = std::move(manager);
    return client;
}

rt::Task<void> Client::health_monitor(std::weak_ptr<Client> weak) {
    for (;;) {
        {
            auto client = weak.lock();
            if (!client) co_return;
            if (auto endpoint = client->endpoint()) {
                const ProbeOutcome outcome = co_await probe_health_bounded(*client, *endpoint);
                client->set_last_healthy_at(outcome == ProbeOutcome::healthy ? std::optional(std::chrono::steady_clock::now())
                                                                              : std::nullopt);
            } else {
                client->set_last_healthy_at(std::nullopt);
            }
        }
        co_await rt::sleep_for(health_interval);
    }
}

std::optional<Config> Client::endpoint() const {
    if (mode_ == ClientMode::external) return settings_;
    if (mode_ != ClientMode::managed) return std::nullopt;
    auto ready = manager_->ready_worker();
    const auto& converter = manager_->config().ffmpeg;
    if (!ready || !converter) return std::nullopt;
    Config config;
    config.url = "http://127.0.0.1:" + std::to_string(ready->port) + "/inference";
    config.model = ready->model;
    config.model_path = ready->model_path;
    config.converter_path = *converter;
    config.identity = WorkerIdentity{ready->capability, ready->instance_id};
    config.timeout = timeout_;
    config.max_audio_bytes = max_audio_bytes_;
    return config;
}

api::ApiError Client::user_message() const {
    if (mode_ != ClientMode::managed)
        return ApiError::make(ErrorCode::provider_unavailable,
                              std::string(mode_ == ClientMode::unconfigured ? unconfigured_message : unreachable_message), true);
    return ApiError::make(ErrorCode::provider_unavailable, std::string(managed_unavailable_message(manager_->worker_state())), true);
}

api::Result<Config> Client::resolve_request(const jobs::TranscriptionOptions& options) const {
    if (options.selection.provider != providers::ProviderId::local)
        return base::fail(ApiError::make(ErrorCode::invalid_request, "Select the configured local model alias.", false));
    const bool is_managed = mode_ == ClientMode::managed;
    if (is_managed)
        if (auto capable = language::check_capabilities(options); !capable) return base::fail(std::move(capable.error()));
    auto endpoint = this->endpoint();
    if (!endpoint) return base::fail(user_message());
    if (auto checked = check_request(options, *endpoint, is_managed); !checked) return base::fail(std::move(checked.error()));
    return std::move(*endpoint);
}

RequestOptions Client::request_options(const jobs::TranscriptionOptions& options, const base::Uuid& recording_id,
                                       std::string_view carried) const {
    RequestOptions request = options;
    request.vocabulary.hints = scoped_hint_list(recording_id, options.vocabulary.hints, carried);
    return request;
}

std::optional<Instant> Client::last_healthy_at() const {
    std::lock_guard lock(healthy_mutex_);
    return last_healthy_at_;
}

void Client::set_last_healthy_at(std::optional<Instant> at) {
    std::lock_guard lock(healthy_mutex_);
    last_healthy_at_ = at;
}

bool Client::healthy_recently(Instant now) const {
    auto at = last_healthy_at();
    return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at) < healthy_for;
}

std::optional<std::string> Client::warm_worker_url() const {
    std::lock_guard lock(warm_mutex_);
    return warm_worker_url_;
}

void Client::set_warm_worker_url(std::optional<std::string> url) {
    std::lock_guard lock(warm_mutex_);
    warm_worker_url_ = std::move(url);
}

std::optional<InFlightPreview> Client::in_flight_preview() const {
    std::lock_guard lock(in_flight_mutex_);
    return in_flight_preview_;
}

void Client::set_in_flight_preview(InFlightPreview preview) {
    std::lock_guard lock(in_flight_mutex_);
    in_flight_preview_ = std::move(preview);
}

void release_in_flight_preview(Client& client) {
    std::lock_guard lock(client.in_flight_mutex_);
    client.in_flight_preview_.reset();
}

providers::ProviderStatus Client::status() const {
    const bool configured = mode_ == ClientMode::external || (mode_ == ClientMode::managed && manager_->selected_model());
    return providers::ProviderStatus{providers::ExecutionLocation::self_hosted_server, configured, healthy_recently(),
                                     providers::ProviderId::local};
}

bool Client::retry_automatically(const api::ApiError& e) const {
    if (!e.retryable) return false;
    switch (e.code) {
        case ErrorCode::provider_timeout:
        case ErrorCode::provider_failed: return true;
        case ErrorCode::provider_unavailable:
        case ErrorCode::idempotency_conflict: {
            if (mode_ == ClientMode::managed) {
                const auto state = manager_->worker_state();
                if (const auto* failed = std::get_if<managed::worker::Failed>(&state))
                    return failed->error == "worker_exited" || failed->error == "worker_start_failed" ||
                           failed->error == "worker_start_timeout" || failed->error == "worker_exited_during_startup";
                return std::holds_alternative<managed::worker::Starting>(state) ||
                       std::holds_alternative<managed::worker::Ready>(state) ||
                       std::holds_alternative<managed::worker::Stopping>(state);
            }
            if (mode_ != ClientMode::external) return false;
            auto endpoint = this->endpoint();
            std::error_code ec;
            return endpoint && std::filesystem::is_regular_file(endpoint->model_path, ec) &&
                   std::filesystem::is_regular_file(endpoint->converter_path, ec);
        }
        default: return false;
    }
}

bool Client::ready() const {
    if (mode_ != ClientMode::managed) return true;
    const auto state = manager_->worker_state();
    if (std::holds_alternative<managed::worker::Idle>(state)) return !manager_->selected_model().has_value();
    return !std::holds_alternative<managed::worker::Starting>(state) && !std::holds_alternative<managed::worker::Stopping>(state);
}

void Client::clear_caches() {
    with_cache([](auto& cache) { cache.clear(); });
    prepared::with_state_cache([](auto& cache) { cache.clear(); });
}

rt::Task<api::Result<providers::Transcript>> Client::transcribe(jobs::OpenedAudio audio, jobs::TranscriptionOptions options) {
    if (!audio) co_return base::fail(saved_audio_unreadable());
    // Inference never waits for a model change: the model lock is only tried.
    std::optional<managed::ModelGuard> models;
    if (mode_ == ClientMode::managed) {
        auto guard = co_await manager_->try_read_models();
        if (!guard) co_return base::fail(std::move(guard.error()));
        models = std::move(*guard);
    }
    auto endpoint = resolve_request(options);
    if (!endpoint) co_return base::fail(std::move(endpoint.error()));
    const base::Uuid id = audio->metadata.id;
    // Warm only for the ready worker serving this very model and answering healthy of late; the
    // provider cannot tell a cold start apart, so it never says cold.
    latency::WarmState warm = latency::WarmState::unknown;
    if (mode_ == ClientMode::managed)
        if (auto ready = manager_->ready_worker(); ready && ready->model == endpoint->model && healthy_recently())
            warm = latency::WarmState::warm;
    latency::set_warm_state(id, warm);
    latency::mark(id, "final_requested");
    latency::record_text_detail(id, "model", endpoint->model);
    if (mode_ == ClientMode::managed) {
        const auto state = manager_->worker_state();
        if (const auto* ready = std::get_if<managed::worker::Ready>(&state)) latency::record_text_detail(id, "backend", ready->backend);
    }
    // A preview recognising exactly the window this run sends next is let finish: its text lands
    // in the recognition cache. Any other preview is ended on a warm worker.
    const bool retained = co_await prepared::preview_retained(*this, *endpoint, *audio, options);
    if (retained)
        latency::mark(id, "matching_preview_retained");
    else
        co_await finalize(*this, *endpoint);

    // Waits in 50 ms turns, keeping its place in the queue; a preview not kept hears the notice
    // again each turn.
    auto executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<SlotWait>();
    rt::spawn(executor, wait_for_slot(provider_slot_.acquire(), wait), "local provider slot");
    for (;;) {
        auto woken = co_await rt::with_timeout(slot_turn, wait->done.notified());
        if (woken) break;
        if (!retained) co_await finalize(*this, *endpoint);
    }
    if (!wait->outcome || !*wait->outcome) co_return base::fail(local_worker_unreachable());
    rt::Semaphore::Permit permit = std::move(**wait->outcome);
    latency::mark(id, "provider_slot_acquired");

    auto bounded = co_await rt::with_timeout(endpoint->timeout,
                                             transcribe_saved_audio(*this, *endpoint, *audio, std::move(options), false));
    api::Result<providers::Transcript> result = bounded ? std::move(*bounded) : api::Result<providers::Transcript>(base::fail(timed_out()));
    if (!result) {
        set_last_healthy_at(std::nullopt);
        if (mode_ == ClientMode::managed &&
            (result.error().code == ErrorCode::provider_timeout || result.error().code == ErrorCode::provider_failed))
            manager_->note_gpu_inference_failure();
    }
    co_return result;
}

rt::Task<api::Result<providers::Transcript>> Client::transcribe_preview(jobs::OpenedAudio audio, jobs::TranscriptionOptions options) {
    if (!audio) co_return base::fail(saved_audio_unreadable());
    std::optional<managed::ModelGuard> models;
    if (mode_ == ClientMode::managed) {
        auto guard = co_await manager_->try_read_models();
        if (!guard) co_return base::fail(std::move(guard.error()));
        models = std::move(*guard);
    }
    auto endpoint = resolve_request(options);
    if (!endpoint) co_return base::fail(std::move(endpoint.error()));
    auto permit = provider_slot_.try_acquire();
    if (!permit) co_return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(busy_message), true));
    const base::Uuid id = audio->metadata.id;
    with_cache([&](auto& cache) { cache.touch_recording(id); });
    auto bounded = co_await rt::with_timeout(endpoint->timeout,
                                             transcribe_saved_audio(*this, *endpoint, *audio, std::move(options), true));
    if (!bounded) co_return base::fail(timed_out());
    co_return std::move(*bounded);
}

}  // namespace local_stt
