#include "local_stt/segment_cache.h"

#include "json_records/records.h"

#include <sys/stat.h>

#include <algorithm>

namespace local_stt::segment_cache {

Key cache_key(const base::Uuid& recording_id, const Config& config, const jobs::TranscriptionOptions& options,
              std::string_view audio) {
    std::string array = "[";
    auto text = [&array](std::string_view s) {
        json_records::write_compact(std::string(s), array);
        array += ',';
    };
    text(version_tag);
    text(recording_id.to_string());
    text(config.url);
    text(config.model);
    text(config.model_path.string());
    struct stat st{};
    if (::stat(config.model_path.c_str(), &st) == 0) {
        array += std::to_string(st.st_size) + ",";
        const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
        array += st.st_mtim.tv_sec < 0 ? std::string("null") : std::to_string(ns);
        array += ',';
    } else {
        array += "null,null,";
    }
    jobs::TranscriptionOptions keyed = options;
    keyed.cleanup = cleanup::PolicyOff{};
    json_records::write_compact(keyed, array);
    array += ']';
    base::Sha256Stream hash;
    hash.update(array);
    hash.update(audio);
    return hash.finish();
}

std::optional<std::string> RecognitionCache::lookup(const Key& key, Instant now) const {
    for (const auto& e : entries_)
        if (e.key == key && now - e.created < max_age) return e.text;
    return std::nullopt;
}

void RecognitionCache::touch_recording(const base::Uuid& recording_id, Instant now) {
    std::erase_if(recordings_, [now](const auto& r) { return now - r.second >= max_age; });
    if (recordings_.size() >= max_recordings) recordings_.clear();
    recordings_[recording_id] = now;
}

void RecognitionCache::insert(const base::Uuid& recording_id, const Key& key, std::string text, Instant now) {
    touch_recording(recording_id, now);
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key || now - e.created >= max_age; });
    while (entries_.size() >= max_texts) entries_.pop_front();
    entries_.push_back(Entry{std::move(text), key, now});
}

bool RecognitionCache::recently_previewed(const base::Uuid& recording_id, Instant now) const {
    auto found = recordings_.find(recording_id);
    return found != recordings_.end() && now - found->second < max_age;
}

void RecognitionCache::clear() {
    entries_.clear();
    recordings_.clear();
}

}  // namespace local_stt::segment_cache
