#include "shell/capture_access.h"

#include "platform/files.h"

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
    base::Expected<std::optional<CommittedRecording>, std::string> load_recording(const base::Uuid&) override {
        return std::optional<CommittedRecording>();
    }

private:
    std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<CaptureAccess> capture_without_recorder(std::filesystem::path folder) {
    return std::make_shared<WithoutRecorder>(std::move(folder));
}

std::filesystem::path recording_dir(const std::filesystem::path& store, const base::Uuid& id) {
    return store / id.to_string();
}

base::Expected<std::filesystem::path, std::string> open_native_store(const std::filesystem::path& folder) {
    if (!platform::files::mkdirs(folder)) return base::fail(std::string(recording_storage_failed_message));
    return folder;
}

}  // namespace shell
