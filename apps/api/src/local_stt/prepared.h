#pragma once
// Recognition of a recording's prepared PCM window by window, resumable between live previews and
// the final transcription: what previews committed is kept per recording and configuration, with
// a running digest that proves the bytes are still the same when the final run resumes.
#include "api_error.h"
#include "base/digest.h"
#include "base/uuid.h"
#include "jobs/records.h"
#include "local_stt/client.h"
#include "local_stt/segment_cache.h"
#include "local_stt/settings.h"
#include "recordings/records.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_stt::prepared {

inline constexpr std::uint64_t read_window = 908'800;
inline constexpr std::uint64_t segment_limit = 896'000;
inline constexpr std::uint64_t commit_margin = 3'200;
inline constexpr std::uint64_t tail_context = 32'768;
inline constexpr std::size_t carried_words = 48;
inline constexpr std::uint64_t verification_chunk = 65'536;
inline constexpr std::size_t max_states = 16;

using Segment = std::pair<std::uint64_t, std::uint64_t>;

// SHA-256 that can be copied mid-stream, so a stored state keeps hashing where it stopped.
class RunningDigest {
public:
    RunningDigest();
    ~RunningDigest();
    RunningDigest(const RunningDigest& other);
    RunningDigest& operator=(const RunningDigest& other);
    void update(std::string_view bytes);
    // The digest so far; the running state is left as it was.
    base::Sha256 peek() const;

private:
    void* context_;
};

struct ProvisionalWindow {
    std::uint64_t end_bytes = 0;
    segment_cache::Key key{};
};

struct PreparedState {
    std::optional<ProvisionalWindow> provisional;
    std::string text;
    segment_cache::Instant updated_at{};
    std::uint64_t committed_bytes = 0;
    RunningDigest digest;
};

class PreparedStateCache {
public:
    // Expires states 600 s old first.
    std::optional<PreparedState> lookup(const segment_cache::Key& key, segment_cache::Instant now = std::chrono::steady_clock::now());
    void store(const segment_cache::Key& key, PreparedState state);
    void clear() { states_.clear(); }
    std::size_t size() const { return states_.size(); }

private:
    std::map<segment_cache::Key, PreparedState> states_;
};

PreparedStateCache& state_cache_unlocked();
std::mutex& state_cache_mutex();

// The process-wide state cache, under its own lock.
template <class F>
auto with_state_cache(F&& f) {
    std::lock_guard lock(state_cache_mutex());
    return f(state_cache_unlocked());
}

// A prepared PCM file opened for reading; closed when dropped.
class PreparedFile {
public:
    static std::optional<PreparedFile> open(const std::filesystem::path& path);
    PreparedFile(PreparedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PreparedFile& operator=(PreparedFile&& other) noexcept;
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;
    ~PreparedFile();
    // Exactly `length` bytes at `offset`, or nothing on an error or an early end.
    std::optional<std::string> read_at(std::uint64_t offset, std::uint64_t length) const;
    std::optional<std::uint64_t> size() const;

private:
    explicit PreparedFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The window's request options, carrying the last 48 words of the committed transcript.
RequestOptions carried_prompt(const Client& client, const jobs::TranscriptionOptions& options, const base::Uuid& recording_id,
                              std::string_view committed_text);

// One segment (0, len), or two cut at a pause, at digital silence or near `limit`.
std::vector<Segment> split_window(std::string_view pcm, std::uint64_t limit);

// Whether the source holds no speech from `from` to `total`; false on any read failure.
rt::Task<bool> tail_is_quiet(const PreparedFile& file, std::uint64_t from, std::uint64_t total);

// At the stop: whether the running preview (the client's in-flight record) recognises exactly the
// window this recording's final recognition sends next, or ends where only quiet follows, so that
// the final run finds its text in the recognition cache. Records "preview_tail_ms_at_stop" and
// "preview_retention" as it decides; a failed read only means the preview is not kept.
rt::Task<bool> preview_retained(Client& client, const Config& config, const recordings::OpenedAudio& audio,
                                const jobs::TranscriptionOptions& options);

// The transcript of the recording's prepared source (which must be present).
rt::Task<api::Result<std::string>> recognize_prepared(Client& client, Config config, jobs::TranscriptionOptions options,
                                                      recordings::OpenedAudio audio, bool live);

}  // namespace local_stt::prepared
