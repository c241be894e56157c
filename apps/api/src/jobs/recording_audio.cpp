#include "jobs/recording_audio.h"

#include "recordings/folders.h"
#include "recordings/records.h"
#include "recordings/store.h"

#include <utility>

namespace jobs {
namespace {

class StoreAudio final : public RecordingAudio {
public:
    explicit StoreAudio(std::shared_ptr<const recordings::store::RecordingStore> store) : store_(std::move(store)) {}

    rt::Task<api::Result<OpenedAudio>> open_audio(base::Uuid recording_id) override {
        auto opened = co_await recordings::folders::open_audio(*store_, recording_id);
        if (!opened) co_return base::fail(std::move(opened.error()));
        co_return std::make_shared<const recordings::OpenedAudio>(std::move(*opened));
    }

private:
    std::shared_ptr<const recordings::store::RecordingStore> store_;
};

}  // namespace

std::shared_ptr<RecordingAudio> recording_audio(std::shared_ptr<const recordings::store::RecordingStore> store) {
    return std::make_shared<StoreAudio>(std::move(store));
}

}  // namespace jobs
