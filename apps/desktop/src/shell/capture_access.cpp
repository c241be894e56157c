#include "shell/capture_access.h"

#include "shell/capture/store.h"

namespace shell {
namespace {

class OverRecorder final : public CaptureAccess {
public:
    explicit OverRecorder(recorder::RecorderHandle recorder) : recorder_(std::move(recorder)) {}
    const std::filesystem::path& folder() const override { return recorder_.store.folder; }
    base::Expected<RecorderStatus, std::string> request_status() override {
        auto status = recorder::request_status(recorder_);
        if (!status) return base::fail(std::move(status.error()));
        return RecorderStatus{status->active, status->id};
    }
    // The recorder keeps no page session of its own: a status round trip is the whole answer.
    base::Expected<void, std::string> request_session_state() override {
        auto status = recorder::request_status(recorder_);
        if (!status) return base::fail(std::move(status.error()));
        return {};
    }
    base::Expected<std::optional<storage::Recording>, std::string> load_recording(const base::Uuid& id) override {
        return recorder::request_recording(recorder_, id);
    }

private:
    recorder::RecorderHandle recorder_;
};

}  // namespace

std::shared_ptr<CaptureAccess> capture_over_recorder(recorder::RecorderHandle recorder) {
    return std::make_shared<OverRecorder>(std::move(recorder));
}

std::shared_ptr<CaptureAccess> capture_without_recorder(std::filesystem::path folder) {
    return capture_over_recorder(recorder::RecorderHandle{nullptr, storage::NativeStore{std::move(folder)}});
}

}  // namespace shell
