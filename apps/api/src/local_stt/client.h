#pragma once
// The local speech client: the local transcription provider of the registry. It holds the
// endpoint settings, the health and warm-worker bookkeeping, the one provider slot that
// serialises local inference, and the recognition cache previews leave for final transcriptions.
#include "api_error.h"
#include "jobs/records.h"
#include "limits/setting.h"
#include "local_stt/hints.h"
#include "local_stt/segment_cache.h"
#include "local_stt/settings.h"
#include "providers/provider.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace local_stt::managed {
class Manager;
}

namespace local_stt {

enum class ClientMode { unconfigured, external, managed };

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds healthy_for{30};
inline constexpr std::chrono::seconds health_interval{15};
inline constexpr std::chrono::seconds probe_limit{5};

// A copy of the options in which only the hints may differ: scoped_hint_list's.
using RequestOptions = jobs::TranscriptionOptions;

// The preview inference being sent right now: its byte range within the prepared source (none for
// a whole recording), its recording and its recognition key. The final transcription reads it to
// decide whether to let the preview finish instead of ending it.
struct InFlightPreview {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
    base::Uuid recording_id;
    segment_cache::Key key{};
};

class Client final : public providers::TranscriptionProvider, public std::enable_shared_from_this<Client> {
public:
    // The client that `validate` makes of the settings (none: unconfigured), or the refusal.
    static base::Expected<std::shared_ptr<Client>, std::string_view> validate(std::optional<Config> settings,
                                                                               const limits::setting::Environment& env);
    // The registry entry: the external client of the environment's settings when they are valid,
    // else the unconfigured one. With an executor, the health monitor runs on it.
    // With a registered desktop context the client is managed by its model manager, unless the
    // context lets valid environment settings take precedence and there are some.
    static providers::ProviderList build(const limits::setting::Environment& env, std::optional<rt::Executor> monitor);
    // The client whose endpoint is the manager's ready worker.
    static std::shared_ptr<Client> managed(std::shared_ptr<managed::Manager> manager, const limits::setting::Environment& env);

    providers::ProviderStatus status() const override;
    providers::ProviderId provider_id() const override { return providers::ProviderId::local; }
    bool retry_automatically(const api::ApiError& error) const override;
    bool ready() const override;
    void clear_caches() override;
    rt::Task<api::Result<providers::Transcript>> transcribe(jobs::OpenedAudio audio, jobs::TranscriptionOptions options) override;
    // The preview of a recording still being spoken: never waits for the provider slot.
    rt::Task<api::Result<providers::Transcript>> transcribe_preview(jobs::OpenedAudio audio, jobs::TranscriptionOptions options);

    ClientMode mode() const { return mode_; }
    const std::shared_ptr<managed::Manager>& manager() const { return manager_; }
    std::optional<Config> endpoint() const;
    // provider local, then the endpoint, then the checks of check_request.
    api::Result<Config> resolve_request(const jobs::TranscriptionOptions& options) const;
    // Why there is no endpoint, for the user.
    api::ApiError user_message() const;
    RequestOptions request_options(const jobs::TranscriptionOptions& options, const base::Uuid& recording_id,
                                   std::string_view carried) const;

    std::optional<Instant> last_healthy_at() const;
    void set_last_healthy_at(std::optional<Instant> at);
    bool healthy_recently(Instant now = std::chrono::steady_clock::now()) const;
    std::optional<std::string> warm_worker_url() const;
    void set_warm_worker_url(std::optional<std::string> url);
    // A copy of the in-flight preview record; a new record replaces the old one.
    std::optional<InFlightPreview> in_flight_preview() const;
    void set_in_flight_preview(InFlightPreview preview);

    // The recognition cache, under its own lock.
    template <class F>
    auto with_cache(F&& f) {
        std::lock_guard lock(cache_mutex_);
        return f(recognition_cache_);
    }

private:
    Client() = default;
    static rt::Task<void> health_monitor(std::weak_ptr<Client> weak);
    friend void release_in_flight_preview(Client& client);

    ClientMode mode_ = ClientMode::unconfigured;
    std::optional<Config> settings_;
    std::shared_ptr<managed::Manager> manager_;
    std::chrono::seconds timeout_ = default_timeout;
    std::uint64_t max_audio_bytes_ = default_max_audio_bytes;
    mutable std::mutex healthy_mutex_;
    std::optional<Instant> last_healthy_at_;
    mutable std::mutex warm_mutex_;
    std::optional<std::string> warm_worker_url_;
    mutable std::mutex in_flight_mutex_;
    std::optional<InFlightPreview> in_flight_preview_;
    rt::Semaphore provider_slot_{1};
    mutable std::mutex cache_mutex_;
    segment_cache::RecognitionCache recognition_cache_;
};

// Empties the in-flight preview record, whichever preview filled it.
void release_in_flight_preview(Client& client);

}  // namespace local_stt
