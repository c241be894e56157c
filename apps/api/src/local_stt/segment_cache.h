#pragma once
// Recognised window texts, remembered so that the final transcription of a recording reuses what
// its previews recognised. Keys bind the text to the recording, the worker, the model file, the
// request options and the exact audio.
#include "base/digest.h"
#include "base/uuid.h"
#include "jobs/records.h"
#include "local_stt/settings.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace local_stt::segment_cache {

// Changes whenever the windowing or the voice-activity detector changes.
inline constexpr std::string_view version_tag = "tamble-live-sorvane-vad-1-context-512-768-window-14-v3";

using Key = base::Sha256;
using Instant = std::chrono::steady_clock::time_point;

// SHA-256 of the compact JSON array [tag, id, url, model, model path, size, mtime, options with
// cleanup off] followed by the audio bytes.
Key cache_key(const base::Uuid& recording_id, const Config& config, const jobs::TranscriptionOptions& options,
              std::string_view audio);

inline constexpr std::chrono::seconds max_age{600};
inline constexpr std::size_t max_texts = 128;
inline constexpr std::size_t max_recordings = 16;

class RecognitionCache {
public:
    std::optional<std::string> lookup(const Key& key, Instant now = std::chrono::steady_clock::now()) const;
    void insert(const base::Uuid& recording_id, const Key& key, std::string text, Instant now = std::chrono::steady_clock::now());
    void touch_recording(const base::Uuid& recording_id, Instant now = std::chrono::steady_clock::now());
    // Whether the recording was inserted or touched less than 600 s ago; changes nothing.
    bool recently_previewed(const base::Uuid& recording_id, Instant now = std::chrono::steady_clock::now()) const;
    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string text;
        Key key;
        Instant created;
    };
    std::deque<Entry> entries_;  // oldest first
    std::unordered_map<base::Uuid, Instant> recordings_;
};

}  // namespace local_stt::segment_cache
