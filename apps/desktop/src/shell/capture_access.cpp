#include "shell/capture_access.h"

#include "shell/capture/store.h"

namespace shell {
namespace {

class WithoutRecorder final : public CaptureAccess {
public:
    explicit WithoutRecorder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const override { return folder_; }
    base::Expected<RecorderStatus, std::string> request_status() override {
        return base::fail(std::string(recorder_unavailable_message));
    }
    base::Expected<void, std::string> request_session_state() override {
        return base::fail(std::string(recorder_unavailable_message));
    }
    base::Expected<std::optional<storage::Recording>, std::string> load_recording(const base::Uuid&) override {
        return std::optional<storage::Recording>();
    }

private:
    std::filesystem::path folder_;
};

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

std::shared_ptr<CaptureAccess> capture_without_recorder(std::filesystem::path folder) {
    return std::make_shared<WithoutRecorder>(std::move(folder));
}

std::shared_ptr<CaptureAccess> capture_over_recorder(recorder::RecorderHandle recorder) {
    return std::make_shared<OverRecorder>(std::move(recorder));
}

std::filesystem::path recording_dir(const std::filesystem::path& store, const base::Uuid& id) {
    return storage::recording_dir(storage::NativeStore{store}, id);
}

base::Expected<std::filesystem::path, std::string> open_native_store(const std::filesystem::path& folder) {
    auto store = storage::open_native_store(folder);
    if (!store) return base::fail(std::move(store.error()));
    return std::move(store->folder);
}

}  // namespace shell
