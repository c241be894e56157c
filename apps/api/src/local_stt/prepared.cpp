#include "local_stt/prepared.h"

#include "latency/trace.h"
#include "local_stt/errors.h"
#include "local_stt/inference.h"
#include "local_stt/mixed.h"
#include "local_stt/speech.h"
#include "local_stt/text.h"
#include "local_stt/vad.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <span>

namespace local_stt::prepared {
namespace {

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// The append step with the transcript limit counted on the piece as received.
api::Result<void> append_limited(std::string& transcript, std::string_view piece) {
    const std::uint64_t sum = transcript.size() > UINT64_MAX - piece.size() ? UINT64_MAX : transcript.size() + piece.size();
    if (sum >= 1'048'576) return base::fail(malformed_output());
    append_piece(transcript, piece);
    return {};
}

}  // namespace

RunningDigest::RunningDigest() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr) != 1) std::abort();
}
RunningDigest::~RunningDigest() { EVP_MD_CTX_free(ctx(context_)); }
RunningDigest::RunningDigest(const RunningDigest& other) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_MD_CTX_copy_ex(ctx(context_), ctx(other.context_)) != 1) std::abort();
}
RunningDigest& RunningDigest::operator=(const RunningDigest& other) {
    if (this != &other && EVP_MD_CTX_copy_ex(ctx(context_), ctx(other.context_)) != 1) std::abort();
    return *this;
}
void RunningDigest::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size());
}
base::Sha256 RunningDigest::peek() const {
    RunningDigest copy(*this);
    base::Sha256 out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx(copy.context_), out.data(), &length);
    return out;
}

std::optional<PreparedState> PreparedStateCache::lookup(const segment_cache::Key& key, segment_cache::Instant now) {
    std::erase_if(states_, [now](const auto& s) { return now - s.second.updated_at >= segment_cache::max_age; });
    auto found = states_.find(key);
    if (found == states_.end()) return std::nullopt;
    return found->second;
}

void PreparedStateCache::store(const segment_cache::Key& key, PreparedState state) {
    if (!states_.contains(key) && states_.size() >= max_states) states_.clear();
    states_.insert_or_assign(key, std::move(state));
}

PreparedStateCache& state_cache_unlocked() {
    static PreparedStateCache cache;
    return cache;
}
std::mutex& state_cache_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<PreparedFile> PreparedFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return PreparedFile(fd);
}
PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}
PreparedFile::~PreparedFile() {
    if (fd_ >= 0) ::close(fd_);
}
std::optional<std::string> PreparedFile::read_at(std::uint64_t offset, std::uint64_t length) const {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}
std::optional<std::uint64_t> PreparedFile::size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

RequestOptions carried_prompt(const Client& client, const jobs::TranscriptionOptions& options, const base::Uuid& recording_id,
                              std::string_view committed_text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // Split at ASCII and Unicode white space alike: trimming finds each word's end.
    while (i < committed_text.size()) {
        const std::string_view rest = committed_text.substr(i);
        const std::string_view trimmed = trim_white_space(rest);
        if (trimmed.empty()) break;
        const std::size_t start = i + static_cast<std::size_t>(trimmed.data() - rest.data());
        std::size_t end = start;
        while (end < committed_text.size()) {
            const std::string_view from = committed_text.substr(end);
            // One UTF-8 sequence at a time; stop where white space begins.
            std::size_t step = 1;
            const auto lead = static_cast<unsigned char>(from[0]);
            if (lead >= 0xF0) step = 4;
            else if (lead >= 0xE0) step = 3;
            else if (lead >= 0xC0) step = 2;
            step = std::min(step, from.size());
            if (trim_white_space(from.substr(0, step)).empty()) break;
            end += step;
        }
        words.push_back(committed_text.substr(start, end - start));
        i = end;
    }
    std::string carried;
    const std::size_t first = words.size() > carried_words ? words.size() - carried_words : 0;
    for (std::size_t w = first; w < words.size(); ++w) {
        if (!carried.empty()) carried += ' ';
        carried += words[w];
    }
    return client.request_options(options, recording_id, carried);
}

std::vector<Segment> split_window(std::string_view pcm, std::uint64_t limit) {
    const std::uint64_t len = pcm.size();
    std::optional<std::uint64_t> cut;
    {
        VoiceActivity detector;
        std::uint64_t last = 0;
        int counted = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
        for (std::uint64_t p = 512; p <= len; p += 512) {
            const double probability = detector.score_bytes(std::span<const std::uint8_t>(bytes + p - 512, 512));
            if (probability > 0.1 || !std::isfinite(probability)) last = p;
            if (probability > 0.5) ++counted;
            if (counted > 3) {
                const std::uint64_t c = last + 5'120;
                if (c >= 64'000 && p - last >= 10'240) {
                    cut = c;
                    break;
                }
            }
        }
    }
    if (!cut) {
        std::uint64_t run_start = 0;
        bool in_run = false;
        for (std::uint64_t b = 0; b + 320 <= len; b += 320) {
            if (!all_zero(pcm.substr(b, 320))) {
                in_run = false;
                continue;
            }
            if (!in_run) run_start = b;
            in_run = true;
            if (run_start >= 64'000 && b + 320 - run_start >= 9'600) {
                cut = run_start + 3'200;
                break;
            }
        }
    }
    if (cut && *cut <= limit) return {{0, *cut}, {*cut, len}};
    if (len < limit + 6'400) return {{0, len}};
    std::uint64_t c = limit;
    if (auto found = speech::find_window_cut(pcm, limit); found && *found > 0 && *found <= limit) c = *found;
    return {{0, c}, {c, len}};
}

rt::Task<bool> tail_is_quiet(const PreparedFile& file, std::uint64_t from, std::uint64_t total) {
    if (from == total) co_return true;
    if (from > total) co_return false;
    auto test = [&file, from, total]() noexcept {
        try {
            const std::uint64_t ctx_len = std::min(from, tail_context);
            auto bytes = file.read_at(from - ctx_len, total - from + ctx_len);
            return bytes && speech::is_quiet_tail(*bytes, ctx_len);
        } catch (...) {
            return false;
        }
    };
    const bool quiet = co_await rt::blocking(std::move(test));
    co_return quiet;
}

rt::Task<bool> preview_retained(Client& client, const Config& config, const recordings::OpenedAudio& audio,
                                const jobs::TranscriptionOptions& options) {
    const std::optional<InFlightPreview> preview = client.in_flight_preview();
    if (!preview || !preview->window || preview->recording_id != audio.metadata.id || !audio.prepared) co_return false;
    const base::Uuid id = audio.metadata.id;
    const auto [start, end] = *preview->window;
    const std::uint64_t total = audio.prepared->byte_length;

    const segment_cache::Key state_key = segment_cache::cache_key(id, config, options, "");
    const std::optional<PreparedState> state = with_state_cache([&](auto& cache) { return cache.lookup(state_key); });
    const std::uint64_t committed = state ? state->committed_bytes : 0;
    const RequestOptions request = carried_prompt(client, options, id, state ? std::string_view(state->text) : std::string_view());

    latency::record_number_detail(id, "preview_tail_ms_at_stop", end > total ? 0 : (total - end) / 32);
    if (!(start == committed && start < end && end <= total)) {
        latency::record_text_detail(id, "preview_retention", "window_changed");
        co_return false;
    }

    struct Read {
        std::unique_ptr<PreparedFile> file;
        std::string bytes;
    };
    auto reading = [path = audio.prepared->path, committed, total]() noexcept -> std::optional<Read> {
        try {
            auto file = PreparedFile::open(path);
            if (!file) return std::nullopt;
            auto bytes = file->read_at(committed, std::min(read_window, total - committed));
            if (!bytes) return std::nullopt;
            return Read{std::make_unique<PreparedFile>(std::move(*file)), std::move(*bytes)};
        } catch (...) {
            return std::nullopt;
        }
    };
    std::optional<Read> read = co_await rt::blocking(std::move(reading));
    const std::uint64_t length = end - start;
    if (!read || read->bytes.size() < length) co_return false;

    const std::string_view window = read->bytes;
    const std::string wav = mixed::wav_window(window.substr(0, static_cast<std::size_t>(length)));
    if (segment_cache::cache_key(id, config, request, wav) != preview->key) co_return false;

    auto splitting = [window]() noexcept -> std::vector<Segment> {
        try {
            return split_window(window, segment_limit);
        } catch (...) {
            return {};
        }
    };
    const std::vector<Segment> segments = co_await rt::blocking(std::move(splitting));
    if (!segments.empty() && segments.front().second == length) {
        latency::record_text_detail(id, "preview_retention", "final_window_matches");
        co_return true;
    }
    const bool quiet = co_await tail_is_quiet(*read->file, end, total);
    latency::record_text_detail(id, "preview_retention", quiet ? "quiet_tail" : "tail_not_proven_quiet");
    co_return quiet;
}

rt::Task<api::Result<std::string>> recognize_prepared(Client& client, Config config, jobs::TranscriptionOptions options,
                                                      recordings::OpenedAudio audio, bool live) {
    if (!audio.prepared) std::abort();  // trusted prepared source
    const base::Uuid id = audio.metadata.id;
    const std::uint64_t total = audio.prepared->byte_length;
    if (total == 0 || total % 2 != 0) co_return base::fail(saved_audio_unreadable());

    auto opening = [path = audio.prepared->path, total]() noexcept -> std::unique_ptr<PreparedFile> {
        try {
            auto file = PreparedFile::open(path);
            if (!file) return nullptr;
            const auto size = file->size();
            if (!size || *size < total) return nullptr;
            return std::make_unique<PreparedFile>(std::move(*file));
        } catch (...) {
            return nullptr;
        }
    };
    std::unique_ptr<PreparedFile> opened = co_await rt::blocking(std::move(opening));
    if (!opened) co_return base::fail(saved_audio_unreadable());
    const PreparedFile& file = *opened;
    // Reads on the blocking pool; nothing means a read error or an early end.
    auto read = [&file](std::uint64_t offset, std::uint64_t length) -> rt::Task<std::optional<std::string>> {
        auto work = [&file, offset, length]() noexcept -> std::optional<std::string> {
            try {
                return file.read_at(offset, length);
            } catch (...) {
                return std::nullopt;
            }
        };
        auto bytes = co_await rt::blocking(std::move(work));
        co_return bytes;
    };

    const segment_cache::Key state_key = segment_cache::cache_key(id, config, options, "");
    std::optional<PreparedState> found = with_state_cache([&](auto& cache) { return cache.lookup(state_key); });
    if (found && found->committed_bytes > total) found.reset();

    if (!live && found) {
        auto verify = [&file, committed = found->committed_bytes]() noexcept -> std::optional<base::Sha256> {
            try {
                base::Sha256Stream hash;
                for (std::uint64_t at = 0; at < committed; at += verification_chunk) {
                    auto chunk = file.read_at(at, std::min(verification_chunk, committed - at));
                    if (!chunk) return std::nullopt;
                    hash.update(*chunk);
                }
                return hash.finish();
            } catch (...) {
                return std::nullopt;
            }
        };
        const std::optional<base::Sha256> digest = co_await rt::blocking(std::move(verify));
        if (!digest) co_return base::fail(saved_audio_unreadable());
        if (*digest != found->digest.peek()) found.reset();
    }

    PreparedState state;
    if (found) {
        state = std::move(*found);
    } else {
        state.updated_at = std::chrono::steady_clock::now();
    }
    std::string transcript = state.text;
    std::uint64_t committed = state.committed_bytes;

    if (!live) {
        latency::record_number_detail(id, "prepared_bytes", total);
        latency::record_number_detail(id, "committed_bytes_at_final", committed);
    }

    auto store = [&state_key](const PreparedState& s) { with_state_cache([&](auto& cache) { cache.store(state_key, s); }); };
    bool inferred = false;

    while (committed < total) {
        const RequestOptions request = carried_prompt(client, options, id, state.text);
        const std::uint64_t len = std::min(read_window, total - committed);
        std::optional<std::string> window = co_await read(committed, len);
        if (!window) co_return base::fail(saved_audio_unreadable());

        // A window that cannot hold speech is committed without asking the worker.
        auto commit_skipped = [&] {
            const bool contiguous = state.committed_bytes == committed;
            committed += len;
            // After a window recognised but not committed the state cannot cover these bytes.
            if (!contiguous) return;
            state.committed_bytes = committed;
            state.digest.update(*window);
            state.updated_at = std::chrono::steady_clock::now();
            state.provisional.reset();
            store(state);
        };

        if (all_zero(*window)) {
            latency::mark(id, "digital_silence_skipped");
            commit_skipped();
            continue;
        }
        if (transcript.empty() && speech::holds_no_speech(*window)) {
            latency::mark(id, "no_speech_skipped");
            if (live) co_return transcript;
            commit_skipped();
            continue;
        }
        if (committed > 0 && !trim_white_space(transcript).empty()) {
            const std::uint64_t ctx_len = std::min(committed, tail_context);
            std::optional<std::string> tail = co_await read(committed - ctx_len, ctx_len + len);
            if (!tail) co_return base::fail(saved_audio_unreadable());
            if (speech::is_quiet_tail(*tail, ctx_len)) {
                latency::mark(id, "quiet_tail_skipped");
                commit_skipped();
                continue;
            }
        }

        if (state.provisional && state.committed_bytes == committed && committed < state.provisional->end_bytes &&
            state.provisional->end_bytes <= total) {
            const ProvisionalWindow provisional = *state.provisional;
            std::optional<std::string> text = client.with_cache([&](auto& cache) { return cache.lookup(provisional.key); });
            const std::uint64_t n = provisional.end_bytes - committed;
            if (text && n <= len) {
                const std::string_view head = std::string_view(*window).substr(0, static_cast<std::size_t>(n));
                const segment_cache::Key key = segment_cache::cache_key(id, config, request, mixed::wav_window(head));
                bool reusable = key == provisional.key;
                if (reusable) {
                    const bool quiet = co_await tail_is_quiet(file, provisional.end_bytes, total);
                    reusable = quiet;
                }
                if (reusable) {
                    latency::mark(id, "provisional_window_reused");
                    latency::count_detail(id, "recognition_cache_hits");
                    if (auto appended = append_limited(transcript, *text); !appended) co_return base::fail(std::move(appended.error()));
                    if (live) co_return transcript;
                    state.digest.update(head);
                    committed = provisional.end_bytes;
                    state.committed_bytes = committed;
                    state.text = transcript;
                    state.updated_at = std::chrono::steady_clock::now();
                    state.provisional.reset();
                    store(state);
                    continue;
                }
            }
        }

        const std::vector<Segment> segments = split_window(*window, segment_limit);
        const std::uint64_t end = segments.front().second;
        const bool committable = segments.size() == 2 && end + commit_margin <= len;
        const std::string_view first = std::string_view(*window).substr(0, static_cast<std::size_t>(end));
        std::string wav = mixed::wav_window(first);
        const segment_cache::Key key = segment_cache::cache_key(id, config, request, wav);
        std::optional<std::string> text = client.with_cache([&](auto& cache) { return cache.lookup(key); });
        if (text) {
            latency::mark(id, "recognition_cache_hit");
            latency::count_detail(id, "recognition_cache_hits");
        } else {
            if (live && inferred) co_return transcript;
            auto recognised = co_await infer(std::pair{committed, committed + end}, std::move(wav), client, config, request, id, live);
            if (!recognised) co_return base::fail(std::move(recognised.error()));
            client.with_cache([&](auto& cache) { cache.insert(id, key, *recognised); });
            inferred = true;
            text = std::move(*recognised);
        }
        if (auto appended = append_limited(transcript, *text); !appended) co_return base::fail(std::move(appended.error()));

        if (committable && state.committed_bytes == committed) {
            state.digest.update(first);
            state.committed_bytes = committed + end;
            state.text = transcript;
            state.updated_at = std::chrono::steady_clock::now();
            state.provisional.reset();
            store(state);
        } else if (live && state.committed_bytes == committed) {
            state.provisional = ProvisionalWindow{committed + end, key};
            state.updated_at = std::chrono::steady_clock::now();
            store(state);
        }
        committed += end;
    }
    co_return transcript;
}

}  // namespace local_stt::prepared
