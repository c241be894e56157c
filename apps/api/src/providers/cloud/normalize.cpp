#include "providers/cloud/normalize.h"

#include "base/uuid.h"
#include "dictation_audio/resampler.h"
#include "dictation_audio/wav.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace providers::cloud::normalize {
namespace {

namespace files = platform::files;
using dictation_audio::WavLayout;

std::string io_text(std::string_view what, const std::error_code& error) {
    return std::string(what) + ": " + error.message();
}

// The saved WAV file, open, with the place of its samples.
struct OpenedWav {
    files::File file;
    WavLayout layout;
};

using Inspected = base::Expected<std::optional<OpenedWav>, std::string>;

Inspected inspect(const std::filesystem::path& source, std::uint64_t expected_length) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return base::fail(io_text("open saved audio", base::last_os_error()));
    files::File file(fd);
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) return base::fail(io_text("stat saved audio", base::last_os_error()));
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || length > max_pcm_bytes || length != expected_length) return std::optional<OpenedWav>{};
    auto layout = dictation_audio::walk_wav_file(file.fd(), length);
    if (!layout) {
        if (layout.error().is_io()) return base::fail(io_text("read WAV header", layout.error().io));
        return std::optional<OpenedWav>{};
    }
    return std::optional<OpenedWav>(OpenedWav{std::move(file), *layout});
}

// The resampler gives floor(frames * 16000 / rate) samples.
std::uint64_t output_length(const WavLayout& layout) {
    const std::uint64_t frames = layout.data_size / (2u * layout.channels);
    // frames < 2^27 (the file is at most 256 MiB), so the product fits.
    return 2 * (frames * dictation_audio::target_rate / layout.sample_rate);
}

base::Expected<void, std::string> read_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t have = 0;
    while (have < into.size()) {
        const ssize_t got = ::pread(fd, into.data() + have, into.size() - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::fail(io_text("read saved audio", base::last_os_error()));
        if (got == 0) return base::fail(std::string("read saved audio: unexpected end of file"));
        have += static_cast<std::size_t>(got);
    }
    return {};
}

base::Expected<std::uint64_t, std::string> convert(const OpenedWav& wav, const files::File& out, std::uint64_t limit) {
    auto resampler = dictation_audio::Resampler::create(wav.layout.sample_rate, wav.layout.channels);
    if (!resampler) return base::fail(std::string(resampler.error()));
    const std::size_t block_bytes = static_cast<std::size_t>(wav.layout.channels) * 8'192;
    std::vector<std::uint8_t> bytes(block_bytes);
    std::vector<std::int16_t> samples;
    std::vector<std::int16_t> resampled;
    std::uint64_t count = 0;
    for (std::uint64_t done = 0; done < wav.layout.data_size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, wav.layout.data_size - done));
        if (auto read = read_exact(wav.file.fd(), wav.layout.data_offset + done, std::span(bytes).first(n)); !read)
            return base::fail(std::move(read.error()));
        samples.resize(n / 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        resampled.clear();
        if (auto pushed = resampler->push(samples, resampled); !pushed) return base::fail(std::string(pushed.error()));
        if (auto written = write_pcm(out, resampled, count, limit); !written) return base::fail(std::move(written.error()));
        done += n;
    }
    resampled.clear();
    if (auto finished = resampler->finish(resampled); !finished) return base::fail(std::string(finished.error()));
    if (auto written = write_pcm(out, resampled, count, limit); !written) return base::fail(std::move(written.error()));
    return count;
}

// Writes the copy at `path`; on any failure the file is removed again.
PrepareResult write_copy(const OpenedWav& wav, const std::filesystem::path& path, std::uint64_t limit,
                         limits::storage::StorageReservation room) {
    auto out = files::create_exclusive(path);
    if (!out) return base::fail(io_text("create prepared audio", out.error()));
    auto written = convert(wav, *out, limit);
    if (written) {
        if (auto closed = out->close(); !closed) written = base::fail(io_text("close prepared audio", closed.error()));
    }
    if (!written) {
        *out = files::File();
        ::unlink(path.c_str());
        return base::fail(std::move(written.error()));
    }
    return std::optional<PreparedPcm>(std::in_place, path, *written, std::move(room));
}

bool is_final_folder_name(std::string_view name) {
    auto id = base::uuid_from_text(name);
    return id && id->to_string() == name;
}

}  // namespace

PreparedPcm::PreparedPcm(PreparedPcm&& other) noexcept
    : path_(std::exchange(other.path_, {})), byte_length_(other.byte_length_), room_(std::move(other.room_)) {}

PreparedPcm& PreparedPcm::operator=(PreparedPcm&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        byte_length_ = other.byte_length_;
        room_ = std::move(other.room_);
    }
    return *this;
}

PreparedPcm::~PreparedPcm() { remove(); }

void PreparedPcm::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    room_ = {};  // the room goes after the file
}

bool is_prepared_name(std::string_view name) {
    constexpr std::string_view prefix = ".cloud-";
    constexpr std::string_view suffix = ".pcm";
    if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view id = name.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::filesystem::path prepared_path_beside(const std::filesystem::path& source) {
    return source.parent_path() / (".cloud-" + base::Uuid::random_v4().to_string() + ".pcm");
}

base::Expected<void, std::string> write_pcm(const files::File& out, std::span<const std::int16_t> block,
                                            std::uint64_t& count, std::uint64_t limit) {
    const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(block.size());
    const std::uint64_t cap = std::min(limit, max_pcm_bytes);
    if (count > cap || bytes > cap - count) return base::fail(std::string(too_large_message));
    count += bytes;
    std::string piece;
    for (std::size_t at = 0; at < block.size(); at += write_piece_samples) {
        const std::size_t n = std::min(write_piece_samples, block.size() - at);
        piece.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::uint16_t>(block[at + i]);
            piece[2 * i] = static_cast<char>(v & 0xFF);
            piece[2 * i + 1] = static_cast<char>(v >> 8);
        }
        if (auto written = files::write_all(out, piece); !written)
            return base::fail(io_text("write prepared audio", written.error()));
    }
    return {};
}

PrepareResult prepare_pcm(const std::filesystem::path& source, std::uint64_t expected_length) {
    auto wav = inspect(source, expected_length);
    if (!wav) return base::fail(std::move(wav.error()));
    if (!*wav) return std::optional<PreparedPcm>{};
    return write_copy(**wav, prepared_path_beside(source), max_pcm_bytes, {});
}

rt::Task<std::optional<PreparedPcm>> prepare_reserved(std::shared_ptr<limits::storage::StorageLedger> ledger,
                                                      std::filesystem::path source, std::uint64_t expected_length) {
    auto look = [source, expected_length]() { return inspect(source, expected_length); };
    Inspected wav = base::fail(std::string());
    try {
        wav = co_await rt::blocking(std::move(look));
    } catch (...) {
        co_return std::nullopt;
    }
    if (!wav || !*wav) co_return std::nullopt;
    const std::uint64_t length = output_length((*wav)->layout);
    if (length == 0 || length > max_pcm_bytes) co_return std::nullopt;

    const std::filesystem::path path = prepared_path_beside(source);
    auto room = co_await limits::storage::reserve(ledger, ledger->data_dir(), path, length);
    if (!room) co_return std::nullopt;

    auto write = [opened = std::move(**wav), path, length, room = std::move(*room)]() mutable {
        return write_copy(opened, path, length, std::move(room));
    };
    try {
        PrepareResult copy = co_await rt::blocking(std::move(write));
        if (!copy || !*copy) co_return std::nullopt;
        co_return std::move(**copy);
    } catch (...) {
        co_return std::nullopt;
    }
}

base::IoResult<std::size_t> sweep_prepared_copies(const std::filesystem::path& recordings_dir,
                                                  std::chrono::system_clock::time_point started) {
    auto folders = files::list_dir(recordings_dir);
    if (!folders) {
        if (folders.error() == std::errc::no_such_file_or_directory) return std::size_t{0};
        return base::fail(folders.error());
    }
    std::size_t removed = 0;
    for (const auto& folder : *folders) {
        if (folder.type != files::FileType::directory || !is_final_folder_name(folder.name)) continue;
        const auto dir = recordings_dir / folder.name;
        auto entries = files::list_dir(dir);
        if (!entries) continue;  // gone meanwhile, or unreadable: nothing of ours to take from it
        for (const auto& entry : *entries) {
            if (entry.type != files::FileType::regular || !is_prepared_name(entry.name)) continue;
            const auto path = dir / entry.name;
            auto status = files::lstat(path);
            if (!status || status->type != files::FileType::regular || status->modified >= started) continue;
            if (::unlink(path.c_str()) == 0) ++removed;
        }
    }
    return removed;
}

rt::Task<base::IoResult<std::size_t>> sweep_prepared_copies_async(std::filesystem::path recordings_dir,
                                                                  std::chrono::system_clock::time_point started) {
    auto sweep = [dir = std::move(recordings_dir), started]() { return sweep_prepared_copies(dir, started); };
    co_return co_await rt::blocking_io(std::move(sweep));
}

}  // namespace providers::cloud::normalize
