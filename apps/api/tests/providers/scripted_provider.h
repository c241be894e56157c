#pragma once
// A transcription provider that answers from a script: each call of `transcribe` takes the next
// step (a transcript, an error, a hang until cancelled, or a thrown fault). It counts its calls
// and notes whether a hanging call was abandoned by its caller.
#include "providers/provider.h"
#include "runtime/time.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <variant>

namespace providers_test {

struct Hang {};   // never answers; only cancellation ends it
struct Throw {};  // a provider fault: the task ends with an exception

using Step = std::variant<providers::Transcript, api::ApiError, Hang, Throw>;

class ScriptedProvider final : public providers::TranscriptionProvider {
public:
    explicit ScriptedProvider(providers::ProviderId id = providers::ProviderId::openai) : id_(id) {}

    void then(Step step) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(step));
    }

    providers::ProviderStatus status() const override {
        return {providers::ExecutionLocation::cloud, true, true, id_};
    }
    providers::ProviderId provider_id() const override { return id_; }
    // As the cloud backends decide: retryable rate limits, time-outs and provider failures.
    bool retry_automatically(const api::ApiError& error) const override {
        return error.retryable && (error.code == api::ErrorCode::rate_limited ||
                                   error.code == api::ErrorCode::provider_timeout ||
                                   error.code == api::ErrorCode::provider_failed);
    }
    bool ready() const override { return ready_.load(); }
    void clear_caches() override {}

    rt::Task<api::Result<providers::Transcript>> transcribe(jobs::OpenedAudio, jobs::TranscriptionOptions options) override {
        ++calls_;
        last_options_ = options;
        if (on_call) on_call();
        Step step = Throw{};
        {
            std::lock_guard lock(mutex_);
            if (!script_.empty()) {
                step = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (auto* transcript = std::get_if<providers::Transcript>(&step)) co_return *transcript;
        if (auto* error = std::get_if<api::ApiError>(&step)) co_return base::fail(*error);
        if (std::holds_alternative<Throw>(step)) throw std::runtime_error("scripted provider fault");
        // Hang: the guard notes the unwinding that cancellation causes.
        struct Abandoned {
            std::atomic<bool>& flag;
            ~Abandoned() { flag = true; }
        } guard{abandoned_};
        hanging_ = true;
        co_await rt::sleep_for(std::chrono::hours(24));
        co_return base::fail(api::ApiError::make(api::ErrorCode::provider_failed, "woke from a hang", false));
    }

    // Runs at the start of every call, before the step is taken.
    std::function<void()> on_call;

    void set_ready(bool ready) { ready_ = ready; }
    int calls() const { return calls_.load(); }
    bool hanging() const { return hanging_.load(); }
    bool abandoned() const { return abandoned_.load(); }
    jobs::TranscriptionOptions last_options() const { return last_options_; }

private:
    providers::ProviderId id_;
    std::mutex mutex_;
    std::deque<Step> script_;
    std::atomic<bool> ready_{true};
    std::atomic<int> calls_{0};
    std::atomic<bool> hanging_{false};
    std::atomic<bool> abandoned_{false};
    jobs::TranscriptionOptions last_options_;
};

}  // namespace providers_test
