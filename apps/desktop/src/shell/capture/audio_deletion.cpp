#include "shell/capture/audio_deletion.h"

namespace shell {

base::Expected<std::size_t, std::string> delete_history_audio(const recorder::RecorderHandle& recorder,
                                                              const std::vector<HistoryAudioEntry>& entries,
                                                              const std::set<base::Uuid>& not_counted) {
    std::size_t counted = 0;
    for (const auto& entry : entries) {
        if (!recorder::request_delete_audio(recorder, entry.recording_id))
            return base::fail(std::string(history_audio_not_removed_message));
        // An empty set holds no id, so every entry counts.
        if (!not_counted.contains(entry.recording_id)) ++counted;
    }
    return counted;
}

}  // namespace shell

namespace shell::storage_controls {

base::Expected<void, std::string> delete_saved_audio(const recorder::RecorderHandle& recorder,
                                                     const std::vector<base::Uuid>& ids) {
    for (const auto& id : ids) {
        auto known = recorder::request_recording(recorder, id);
        if (!known) return base::fail(std::move(known.error()));
        if (!*known) continue;
        if (auto deleted = recorder::request_delete_audio(recorder, id); !deleted)
            return base::fail(std::move(deleted.error()));
    }
    return {};
}

}  // namespace shell::storage_controls
