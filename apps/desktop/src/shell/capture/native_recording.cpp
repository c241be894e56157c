#include "shell/capture/native_recording.h"

#include "json_records/value_tree.h"
#include "shell/capture/store.h"

#include <optional>
#include <utility>

namespace shell::transcription {

base::Expected<recordings::RecordingMetadata, std::string> metadata_of(const storage::Recording& record) {
    try {
        nlohmann::json value = json_records::to_value(record);
        value.erase("chunk_count");
        value.erase("sample_rate");
        value.erase("channels");
        auto metadata = json_records::read_value<recordings::RecordingMetadata>(std::move(value));
        if (!metadata) return base::fail(std::string(invalid_recording_metadata_message));
        return std::move(*metadata);
    } catch (...) {
        return base::fail(std::string(invalid_recording_metadata_message));
    }
}

base::Expected<recordings::native_import::NativeRecording, std::string> load_native_recording(
    const recorder::RecorderHandle& recorder, const base::Uuid& id, bool preview) {
    storage::Recording record;
    std::optional<storage::PreparedAudio> prepared;
    if (preview) {
        auto snapshot = recorder::request_preview_snapshot(recorder, id);
        if (!snapshot) return base::fail(std::move(snapshot.error()));
        record = std::move(snapshot->first);
        prepared = std::move(snapshot->second);
    } else {
        auto found = recorder::request_recording(recorder, id);
        if (!found) return base::fail(std::move(found.error()));
        if (!*found) return base::fail(std::string(recording_not_found_message));
        record = std::move(**found);
        if (record.capture_state == storage::capture_state_capturing)
            return base::fail(std::string(stop_before_transcription_message));
    }
    if (!prepared) prepared = storage::prepared_audio(recorder.store, id, record);
    if (!prepared && preview) return base::fail(std::string(preview_not_ready_message));

    auto metadata = metadata_of(record);
    if (!metadata) return base::fail(std::move(metadata.error()));
    recordings::native_import::NativeRecording native;
    native.metadata = std::move(*metadata);
    native.source = storage::recording_dir(recorder.store, id) / "audio.wav";
    if (prepared) native.prepared = recordings::native_import::NativePrepared{prepared->path, prepared->bytes};
    return native;
}

}  // namespace shell::transcription

namespace shell {

base::Expected<storage::Recording, std::string> recording_from_metadata(const recordings::RecordingMetadata& metadata) {
    try {
        nlohmann::json value = json_records::to_value(metadata);
        value["chunk_count"] = 1;
        auto record = json_records::read_value<storage::Recording>(std::move(value));
        if (!record) return base::fail(std::string(invalid_retained_metadata_message));
        return std::move(*record);
    } catch (...) {
        return base::fail(std::string(invalid_retained_metadata_message));
    }
}

}  // namespace shell
