#pragma once
// The recording store's audio opening, as the job store and its worker use it.
#include "jobs/neighbours.h"

#include <memory>

namespace recordings::store {
struct RecordingStore;
}

namespace jobs {

// recordings::folders::open_audio on `store`, which the result keeps alive.
std::shared_ptr<RecordingAudio> recording_audio(std::shared_ptr<const recordings::store::RecordingStore> store);

}  // namespace jobs
