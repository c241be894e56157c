#include "recordings/job_audio.h"

#include "recordings/folders.h"
#include "recordings/records.h"

#include <utility>

namespace recordings::job_audio {
namespace {

class StoreAudio final : public jobs::RecordingAudio {
public:
    explicit StoreAudio(std::shared_ptr<store::RecordingStore> store) : store_(std::move(store)) {}

    rt::Task<api::Result<jobs::OpenedAudio>> open_audio(base::Uuid recording_id) override {
        auto opened = co_await folders::open_audio(*store_, recording_id);
        if (!opened) co_return base::fail(std::move(opened.error()));
        co_return std::make_shared<const OpenedAudio>(std::move(*opened));
    }

private:
    std::shared_ptr<store::RecordingStore> store_;
};

}  // namespace

std::shared_ptr<jobs::RecordingAudio> of_store(std::shared_ptr<store::RecordingStore> store) {
    return std::make_shared<StoreAudio>(std::move(store));
}

}  // namespace recordings::job_audio
