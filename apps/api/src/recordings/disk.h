#pragma once
// Durable file storage shared by every store of the local API: the one storage failure, file
// steps that run on the blocking pool, the atomic record write and the whole-file read.
// Every operation takes its paths by value, so the caller's paths are free once the call starts.
#include "api_error.h"
#include "base/uuid.h"
#include "json_records/records.h"
#include "runtime/runtime.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace platform::files {
class File;
struct DirEntry;
}

namespace recordings::disk {

inline constexpr std::string_view storage_failed_message =
    "Storage operation failed; check free space and data-directory permissions. Retained audio is not removed.";

namespace detail {
api::ApiError storage_failure();
}

// Every failed file step, record encoding or decoding and blocking task becomes this one error:
// code storage_failed, the message above, retryable, no delay. The cause is dropped unlogged.
api::ApiError storage_failed(std::error_code cause);
// A blocking task that ended on an exception or was abandoned before it finished.
api::ApiError storage_failed(std::exception_ptr failed_task);
// An error of a record's JSON encoder or decoder, of whatever type the codec uses.
template <class JsonError>
    requires(!std::is_convertible_v<JsonError, std::error_code> &&
             !std::is_same_v<std::remove_cvref_t<JsonError>, std::exception_ptr>)
api::ApiError storage_failed(JsonError) {
    return detail::storage_failure();
}

// A file open for writing whose writes and flushes run on the blocking pool. One operation at a
// time; the descriptor is released when the last pending step and the object are gone, so an
// abandoned write never writes through a reused descriptor.
class AsyncFile {
public:
    AsyncFile() = default;
    explicit AsyncFile(std::shared_ptr<platform::files::File> file) : file_(std::move(file)) {}

    bool is_open() const { return file_ != nullptr; }
    // Every byte, or the storage failure with part of them written.
    rt::Task<api::Result<void>> write_all(std::string bytes);
    // fsync: the written bytes are on the disk.
    rt::Task<api::Result<void>> sync_all();
    // Releases the handle; reports a failing close when no step of it is pending any more.
    rt::Task<api::Result<void>> close();

private:
    std::shared_ptr<platform::files::File> file_;
};

// The folder and its missing ancestors (new ones 0700). Present already is success.
rt::Task<api::Result<void>> create_dir_all(std::filesystem::path dir);
// Opened write-only, created 0600 or emptied; the parent folder must exist.
rt::Task<api::Result<AsyncFile>> open_file(std::filesystem::path path);
// Moves `from` onto `to` in one step, replacing it; both in one file system.
rt::Task<api::Result<void>> rename(std::filesystem::path from, std::filesystem::path to);
// Whether the file is there (links followed); other failures are the storage failure.
rt::Task<api::Result<bool>> exists(std::filesystem::path path);
// The whole file, read to its end in one blocking task. A missing file is the storage failure.
rt::Task<api::Result<std::string>> read_file(std::filesystem::path path);

// Appends the record's encoding to the buffer; false when encoding failed.
using Encoder = std::function<bool(std::string& out)>;

// Stores what `encode` produces at `target` so that the target holds, even after a crash,
// either its previous content or the complete new one. Steps, in order: encode, a fresh
// temporary file beside the target (temporary_path, created exclusively with 0600), write, fsync,
// close, rename onto the target, fsync of the folder. A failure before the rename leaves the
// target unchanged and removes the temporary file again, so a full disk is never filled further
// by retries; an encoder failure touches no file. Only a crash leaves a temporary file, for the
// owning store's sweep_temporary_files. A failure of the folder fsync is reported although the
// new content is in place, since its durability is then unknown. The encoder runs on the calling
// executor, the file steps as one blocking task (one hop to the pool), so an abandoned call leaves
// the target unchanged or completely replaced, and no temporary file.
//
// g++ 12 destroys a capturing lambda twice when it is written inside a co_await expression:
// name the encoder first (`Encoder encode = [&]...; co_await write_atomic(path, std::move(encode));`).
rt::Task<api::Result<void>> write_atomic(std::filesystem::path target, Encoder encode);
rt::Task<api::Result<void>> write_bytes_atomic(std::filesystem::path target, std::string bytes);

// The file steps of write_atomic on the calling thread, for callers already on the blocking pool
// (or off every executor): the bytes replace `target` durably, and a failure leaves no temporary
// file.
base::IoResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes);
// fsync_dir, where a file system that cannot flush a folder (EINVAL, ENOTSUP) has nothing more to
// make durable.
base::IoResult<void> flush_folder(const std::filesystem::path& dir);

// Stores one record as its compact JSON text, atomically (write_atomic). Any record type the
// codec describes, a bare UUID or a bare unsigned number.
template <class T>
rt::Task<api::Result<void>> write_json_atomic(std::filesystem::path target, const T& record) {
    Encoder encode = [&record](std::string& out) {
        json_records::write_compact(record, out);
        return true;
    };
    co_return co_await write_atomic(std::move(target), std::move(encode));
}

// Reads back a record that write_json_atomic stored: the whole file as one JSON document of T.
// Absence, an unreadable file and a document that does not fit T are all the storage failure.
template <class T>
rt::Task<api::Result<T>> read_json(std::filesystem::path path) {
    auto bytes = co_await read_file(std::move(path));
    if (!bytes) co_return base::fail(std::move(bytes.error()));
    auto record = json_records::read_bytes<T>(*bytes);
    if (!record) co_return base::fail(storage_failed(record.error()));
    co_return std::move(*record);
}

// `<stem>.<id>.tmp` beside `target`: the extension (after the last dot of the name, unless that
// dot is the first character) is replaced; a name without one gets the suffix appended.
std::filesystem::path temporary_path(const std::filesystem::path& target, const base::Uuid& id);
// Whether a file name has the form temporary_path gives: ends in `.<uuid>.tmp`.
bool is_temporary_name(std::string_view name);

// Removes, from `dir` only, the leftover temporary files of interrupted writes that were last
// modified before `started`; a write that began after the sweep keeps its file, and so does one
// of this process still under way. A missing folder has nothing to sweep. Gives how many files
// went. Each store sweeps the folders it writes records into when it opens.
rt::Task<api::Result<std::size_t>> sweep_temporary_files(
    std::filesystem::path dir, std::chrono::system_clock::time_point started = std::chrono::system_clock::now());
// The same on the calling thread.
base::IoResult<std::size_t> sweep_temporaries(const std::filesystem::path& dir,
                                              std::chrono::system_clock::time_point started);
// The same over a listing of `dir` the caller made already (one listing for several passes).
base::IoResult<std::size_t> sweep_listed_temporaries(const std::filesystem::path& dir,
                                                     const std::vector<platform::files::DirEntry>& entries,
                                                     std::chrono::system_clock::time_point started);

// Moves an unusable record file aside as `<name>.corrupt` beside it, or `<name>.<uuid>.corrupt`
// when that name is taken, so an earlier copy is never replaced and nothing is deleted. Gives the
// new path; an error when the file could not be moved (gone already, no access). Blocking.
base::IoResult<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& file);

// Whether a failed read is the moment's and not the file's (descriptors or memory ran out, a
// signal came): such a file is tried again later, never set aside.
bool passing_failure(std::error_code error);

}  // namespace recordings::disk
