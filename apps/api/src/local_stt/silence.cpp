#include "local_stt/silence.h"

#include "local_stt/errors.h"
#include "latency/trace.h"
#include "platform/files.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace local_stt::silence {
namespace {

constexpr double rms_threshold = 32.0;

std::int16_t sample_at(std::string_view pcm, std::size_t index) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * index]) | (static_cast<std::uint8_t>(pcm[2 * index + 1]) << 8));
}

void load_frame(std::string_view bytes, std::int16_t* frame) {
    for (std::size_t i = 0; i < 256; ++i) frame[i] = sample_at(bytes, i);
}

struct PreparationTable {
    std::mutex mutex;
    std::unordered_map<base::Uuid, jobs::AudioPreparation> entries;
};

PreparationTable& table() {
    static PreparationTable t;
    return t;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto d = std::chrono::steady_clock::now() - since;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<std::uint64_t>(s.count()) * 1000 +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count()) / 1'000'000;
}

bool read_full(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, into, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool is_periodic(std::span<const std::int16_t> frame) {
    double v[128];
    double mean = 0.0;
    for (std::size_t i = 0; i < 128; ++i) {
        v[i] = 2 * i < frame.size() ? frame[2 * i] : 0.0;
        mean += v[i];
    }
    mean /= 128.0;
    for (std::size_t lag = 20; lag <= 100; lag += 4) {
        double c = 0, a = 0, b = 0;
        for (std::size_t i = lag; i < 128; ++i) {
            const double x = v[i] - mean, y = v[i - lag] - mean;
            c += x * y;
            a += x * x;
            b += y * y;
        }
        if (a > 1 && b > 1 && c > 0.9 * std::sqrt(a * b)) return true;
    }
    return false;
}

void SilenceScanner::push_frame(std::span<const std::int16_t> x) {
    double energy = 0.0;
    bool all_zero = true;
    for (auto s : x) {
        energy += double(s) * s;
        all_zero = all_zero && s == 0;
    }
    const double p = detector_.score(x);
    const bool quiet = all_zero || (energy <= rms_threshold * rms_threshold * 256 && std::isfinite(p) && p < 0.2 && !is_periodic(x));
    if (quiet) {
        if (!in_run_) {
            in_run_ = true;
            run_start_ = position_;
        }
    } else if (in_run_) {
        in_run_ = false;
        if (position_ - run_start_ >= shortest_cut_run) ranges_.emplace_back(run_start_ + kept_margin, position_ - kept_margin);
    }
    position_ += frame_bytes;
}

std::vector<Range> SilenceScanner::finish() {
    if (in_run_ && position_ - run_start_ >= shortest_cut_run) ranges_.emplace_back(run_start_ + kept_margin, position_ - kept_margin);
    in_run_ = false;
    return std::move(ranges_);
}

std::vector<Range> removable_ranges(std::string_view pcm) {
    if (pcm.size() % 2 != 0) return {};
    SilenceScanner scanner;
    std::int16_t frame[256];
    for (std::size_t at = 0; at + frame_bytes <= pcm.size(); at += frame_bytes) {
        load_frame(pcm.substr(at, frame_bytes), frame);
        scanner.push_frame(frame);
    }
    return scanner.finish();
}

std::string trim_silence(const base::Uuid& recording_id, std::string_view pcm) {
    const auto started = std::chrono::steady_clock::now();
    const auto ranges = removable_ranges(pcm);
    std::string out;
    out.reserve(pcm.size());
    std::uint64_t at = 0;
    for (const auto& [from, to] : ranges) {
        out.append(pcm.substr(at, from - at));
        at = to;
    }
    out.append(pcm.substr(at));
    record_preparation(recording_id, pcm.size(), out.size(), elapsed_ms(started));
    return out;
}

void record_preparation(const base::Uuid& recording_id, std::uint64_t input, std::uint64_t output, std::uint64_t elapsed) {
    jobs::AudioPreparation figures{input, output, input / 32, output / 32, input >= output ? (input - output) / 32 : 0, elapsed};
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        // Figures nobody took are dropped all at once rather than piling up.
        if (t.entries.size() >= preparation_table_size && !t.entries.count(recording_id)) t.entries.clear();
        t.entries[recording_id] = figures;
    }
    latency::record_number_detail(recording_id, "silence_input_bytes", figures.input_bytes);
    latency::record_number_detail(recording_id, "silence_output_bytes", figures.output_bytes);
    latency::record_number_detail(recording_id, "silence_input_ms", figures.input_ms);
    latency::record_number_detail(recording_id, "silence_output_ms", figures.output_ms);
    latency::record_number_detail(recording_id, "silence_removed_ms", figures.removed_ms);
    latency::record_number_detail(recording_id, "silence_prepare_ms", figures.preparation_ms);
}

std::optional<jobs::AudioPreparation> take_preparation(const base::Uuid& recording_id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto found = t.entries.find(recording_id);
    if (found == t.entries.end()) return std::nullopt;
    auto figures = found->second;
    t.entries.erase(found);
    return figures;
}

TrimmedAudio& TrimmedAudio::operator=(TrimmedAudio&& other) noexcept {
    if (this != &other) {
        if (copy_) {
            std::error_code ignored;
            std::filesystem::remove(*copy_, ignored);
        }
        audio_ = std::move(other.audio_);
        copy_ = std::exchange(other.copy_, std::nullopt);
    }
    return *this;
}

TrimmedAudio::~TrimmedAudio() {
    if (copy_) {
        std::error_code ignored;
        std::filesystem::remove(*copy_, ignored);
    }
}

api::Result<TrimmedAudio> trim_prepared_file(const recordings::OpenedAudio& audio) {
    if (!audio.prepared) return base::fail(saved_audio_unreadable());
    const auto started = std::chrono::steady_clock::now();
    const auto& prepared = *audio.prepared;
    auto file = platform::files::open_read(prepared.path);
    if (!file) return base::fail(saved_audio_unreadable());
    const std::uint64_t total = prepared.byte_length;
    auto status = platform::files::lstat(prepared.path);
    if (total == 0 || total % 2 != 0 || !status || status->size != total) return base::fail(saved_audio_unreadable());

    SilenceScanner scanner;
    std::string frame_bytes_buffer(frame_bytes, '\0');
    std::int16_t frame[256];
    for (std::uint64_t i = 0; i < total / frame_bytes; ++i) {
        if (!read_full(file->fd(), frame_bytes_buffer.data(), frame_bytes)) return base::fail(saved_audio_unreadable());
        load_frame(frame_bytes_buffer, frame);
        scanner.push_frame(frame);
    }
    const auto ranges = scanner.finish();
    if (ranges.empty()) {
        record_preparation(audio.metadata.id, total, total, elapsed_ms(started));
        return TrimmedAudio(audio, std::nullopt);
    }
    std::uint64_t removed = 0;
    for (const auto& [from, to] : ranges) removed += to - from;
    const auto copy_path = prepared.path.parent_path() / (".inference-" + base::Uuid::random_v4().to_string() + ".pcm");
    recordings::OpenedAudio trimmed_audio = audio;
    trimmed_audio.prepared = recordings::PreparedAudio{copy_path, total - removed};
    // Owns the copy from here on, so a failure below removes what was written.
    TrimmedAudio trimmed(std::move(trimmed_audio), copy_path);
    auto out = platform::files::create_exclusive(copy_path);
    if (!out) return base::fail(saved_audio_unreadable());
    std::string chunk;
    auto copy_part = [&](std::uint64_t from, std::uint64_t to) {
        if (::lseek(file->fd(), static_cast<off_t>(from), SEEK_SET) < 0) return false;
        while (from < to) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(65'536, to - from));
            chunk.resize(n);
            if (!read_full(file->fd(), chunk.data(), n) || !platform::files::write_all(*out, chunk)) return false;
            from += n;
        }
        return true;
    };
    std::uint64_t at = 0;
    for (const auto& [from, to] : ranges) {
        if (!copy_part(at, from)) return base::fail(saved_audio_unreadable());
        at = to;
    }
    if (!copy_part(at, total)) return base::fail(saved_audio_unreadable());
    record_preparation(audio.metadata.id, total, total - removed, elapsed_ms(started));
    return trimmed;
}

rt::Task<api::Result<TrimmedAudio>> silence_pass(recordings::OpenedAudio audio) {
    auto work = [audio = std::move(audio)]() -> api::Result<TrimmedAudio> { return trim_prepared_file(audio); };
    try {
        co_return co_await rt::blocking(std::move(work));
    } catch (...) {
        co_return base::fail(saved_audio_unreadable());
    }
}

}  // namespace local_stt::silence
