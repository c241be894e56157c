#pragma once
// The cloud request's own 16 kHz mono copy of a saved WAV file, made in process when the local
// engine left no prepared audio: the WAV rules of dictation_audio find the samples, the resampler
// makes 16 kHz mono, and the result is headerless signed 16-bit little-endian PCM in a temporary
// `.cloud-<uuid>.pcm` beside the saved audio. A file these rules do not take is no error: there is
// simply no copy, and the request sends the saved file as it is.
#include "limits/storage.h"
#include "platform/files.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace providers::cloud::normalize {

// The largest saved WAV file read, and the largest copy written.
inline constexpr std::uint64_t max_pcm_bytes = 268'435'456;
// Samples handed to one write.
inline constexpr std::size_t write_piece_samples = 24'576;
inline constexpr std::string_view too_large_message = "Normalized PCM exceeds supported size.";

// The temporary copy. It owns the file and the storage room reserved for it: when it goes (the
// request that asked for it ended, whatever the outcome, or was abandoned) the file is removed
// and the room released. A failed removal is ignored; the next opening of the runtime sweeps.
class PreparedPcm {
public:
    PreparedPcm(std::filesystem::path path, std::uint64_t byte_length,
                limits::storage::StorageReservation room = {})
        : path_(std::move(path)), byte_length_(byte_length), room_(std::move(room)) {}
    PreparedPcm(PreparedPcm&& other) noexcept;
    PreparedPcm& operator=(PreparedPcm&& other) noexcept;
    PreparedPcm(const PreparedPcm&) = delete;
    PreparedPcm& operator=(const PreparedPcm&) = delete;
    ~PreparedPcm();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t byte_length() const { return byte_length_; }

private:
    void remove();

    std::filesystem::path path_;  // empty once moved from
    std::uint64_t byte_length_ = 0;
    limits::storage::StorageReservation room_;
};

// None: not a WAV file these rules take (or its length differs from the manifest, or it is over
// max_pcm_bytes). An error: opening, reading, creating or writing failed; its text is for logs.
using PrepareResult = base::Expected<std::optional<PreparedPcm>, std::string>;

// Whether a file name is one of the copies: ".cloud-" + lowercase hyphenated UUID + ".pcm".
bool is_prepared_name(std::string_view name);
// A fresh copy's name beside `source`.
std::filesystem::path prepared_path_beside(const std::filesystem::path& source);

// Adds the block's bytes to `count` and writes it little-endian, at most write_piece_samples at a
// time; past max_pcm_bytes (or `limit`, when lower) it writes nothing and fails with
// too_large_message.
base::Expected<void, std::string> write_pcm(const platform::files::File& out, std::span<const std::int16_t> block,
                                            std::uint64_t& count, std::uint64_t limit = max_pcm_bytes);

// Blocking. The whole conversion: the copy, none, or the error. The copy is never left behind on
// an error or on none, and the saved audio is only read.
PrepareResult prepare_pcm(const std::filesystem::path& source, std::uint64_t expected_length);

// What the request runs: the copy's exact size is reserved with the storage ledger (in its data
// directory) before the copy is written, on the blocking pool; a refused reservation, none and
// every failure are all "no copy", so the saved file goes as it is.
rt::Task<std::optional<PreparedPcm>> prepare_reserved(std::shared_ptr<limits::storage::StorageLedger> ledger,
                                                      std::filesystem::path source, std::uint64_t expected_length);

// Removes the copies that an ended process left in the recording folders below `recordings_dir`
// (each final folder, links not followed) when they were last modified before `started`. A
// missing folder has nothing to sweep. Gives how many went. Blocking; run when the runtime opens.
base::IoResult<std::size_t> sweep_prepared_copies(const std::filesystem::path& recordings_dir,
                                                  std::chrono::system_clock::time_point started);
rt::Task<base::IoResult<std::size_t>> sweep_prepared_copies_async(
    std::filesystem::path recordings_dir, std::chrono::system_clock::time_point started = std::chrono::system_clock::now());

}  // namespace providers::cloud::normalize
