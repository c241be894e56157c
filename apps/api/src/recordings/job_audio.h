#pragma once
// The recording store's audio as the job store and its worker reach it.
#include "jobs/neighbours.h"
#include "recordings/store.h"

#include <memory>

namespace recordings::job_audio {

// open_audio of `store` behind the job code's interface; the store stays alive with it.
std::shared_ptr<jobs::RecordingAudio> of_store(std::shared_ptr<store::RecordingStore> store);

}  // namespace recordings::job_audio
