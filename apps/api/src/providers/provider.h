#pragma once
// The interface every speech-to-text backend offers (the cloud providers and the local engine):
// who it is, whether a failure deserves an automatic retry, whether it can take work now, and
// the transcription of a saved recording. Providers are shared by many tasks at once.
#include "api_error.h"
#include "jobs/neighbours.h"
#include "jobs/records.h"
#include "providers/records.h"
#include "runtime/task.h"

#include <memory>
#include <vector>

namespace providers {

// Four one-byte facts; the job worker uses only `provider`, to find the job's backend.
struct ProviderStatus {
    ExecutionLocation execution_location = ExecutionLocation::cloud;
    bool configured = false;  // it has what it needs to be asked at all
    bool available = false;   // it is known to work right now
    ProviderId provider = ProviderId::local;

    bool operator==(const ProviderStatus&) const = default;
};

class TranscriptionProvider {
public:
    virtual ~TranscriptionProvider() = default;

    virtual ProviderStatus status() const = 0;
    // Who serves the job, without what status() may have to read (a cloud key, for one): safe on
    // an executor, where status() of a cloud provider is not.
    virtual ProviderId provider_id() const = 0;
    // Whether a failed attempt with `error` is tried again automatically.
    virtual bool retry_automatically(const api::ApiError& error) const = 0;
    // False while the backend cannot take a new request; asked only before a retry.
    virtual bool ready() const = 0;
    virtual void clear_caches() = 0;
    // The transcript of the saved audio. The caller may abandon the task at any wait (the work
    // time-out cancels it through its cancellation slot); that abandons the provider's work.
    virtual rt::Task<api::Result<Transcript>> transcribe(jobs::OpenedAudio audio, jobs::TranscriptionOptions options) = 0;
};

using ProviderHandle = std::shared_ptr<TranscriptionProvider>;
// The runtime's registry, in order; the first one whose status names a job's provider serves it.
using ProviderList = std::vector<ProviderHandle>;

}  // namespace providers
