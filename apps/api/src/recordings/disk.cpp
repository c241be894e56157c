#include "recordings/disk.h"

#include "platform/files.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace recordings::disk {
namespace {

namespace files = platform::files;

tl::unexpected<api::ApiError> failure(std::error_code cause) { return base::fail(storage_failed(cause)); }

// Any throw out of an encoder, whatever it carries, counts as an encoding failure.
struct EncoderFailed {};

// Filesystems that cannot flush a folder answer EINVAL; for them the folder step does nothing,
// as it does on platforms without one.
bool folder_flush_unsupported(const std::error_code& error) {
    return error.category() == std::generic_category() && (error.value() == EINVAL || error.value() == ENOTSUP);
}

// The names of this process's temporary files whose write is still under way, so that a sweep
// of a folder other writers share never takes a file from under its writer.
struct LiveTemporaries {
    std::mutex mutex;
    std::set<std::string> names;
};

LiveTemporaries& live_temporaries() {
    static auto* live = new LiveTemporaries();  // never destroyed: writers may outlive static teardown
    return *live;
}

bool is_live(const std::string& name) {
    auto& live = live_temporaries();
    std::lock_guard lock(live.mutex);
    return live.names.contains(name);
}

// Marks a temporary file as being written from before its creation until it is renamed or removed.
class LiveTemporary {
public:
    explicit LiveTemporary(std::string name) : name_(std::move(name)) {
        auto& live = live_temporaries();
        std::lock_guard lock(live.mutex);
        live.names.insert(name_);
    }
    ~LiveTemporary() {
        auto& live = live_temporaries();
        std::lock_guard lock(live.mutex);
        live.names.erase(name_);
    }
    LiveTemporary(const LiveTemporary&) = delete;
    LiveTemporary& operator=(const LiveTemporary&) = delete;

private:
    std::string name_;
};

}  // namespace

namespace detail {
api::ApiError storage_failure() {
    return api::ApiError::make(api::ErrorCode::storage_failed, std::string(storage_failed_message), true);
}
}  // namespace detail

// The causes are parameters by value: they are released as the conversion returns.
api::ApiError storage_failed(std::error_code) { return detail::storage_failure(); }

api::ApiError storage_failed(std::exception_ptr) { return detail::storage_failure(); }

rt::Task<api::Result<void>> AsyncFile::write_all(std::string bytes) {
    auto file = file_;
    if (!file) co_return failure(std::make_error_code(std::errc::bad_file_descriptor));
    auto work = [file, bytes = std::move(bytes)]() -> base::IoResult<void> { return files::write_all(*file, bytes); };
    auto written = co_await rt::blocking_io(std::move(work));
    if (!written) co_return failure(written.error());
    co_return api::Result<void>{};
}

rt::Task<api::Result<void>> AsyncFile::sync_all() {
    auto file = file_;
    if (!file) co_return failure(std::make_error_code(std::errc::bad_file_descriptor));
    auto work = [file]() -> base::IoResult<void> { return files::fsync(*file); };
    auto synced = co_await rt::blocking_io(std::move(work));
    if (!synced) co_return failure(synced.error());
    co_return api::Result<void>{};
}

rt::Task<api::Result<void>> AsyncFile::close() {
    auto file = std::move(file_);
    // A step still pending elsewhere keeps the descriptor until it ends; only the last holder closes.
    if (!file || file.use_count() > 1) co_return api::Result<void>{};
    auto work = [file = std::move(file)]() -> base::IoResult<void> { return file->close(); };
    auto closed = co_await rt::blocking_io(std::move(work));
    if (!closed) co_return failure(closed.error());
    co_return api::Result<void>{};
}

rt::Task<api::Result<void>> create_dir_all(std::filesystem::path dir) {
    auto work = [dir = std::move(dir)]() -> base::IoResult<void> { return files::mkdirs(dir); };
    auto made = co_await rt::blocking_io(std::move(work));
    if (!made) co_return failure(made.error());
    co_return api::Result<void>{};
}

rt::Task<api::Result<AsyncFile>> open_file(std::filesystem::path path) {
    auto work = [path = std::move(path)]() -> base::IoResult<std::shared_ptr<files::File>> {
        auto file = files::open_write(path);
        if (!file) return base::fail(file.error());
        return std::make_shared<files::File>(std::move(*file));
    };
    auto opened = co_await rt::blocking_io(std::move(work));
    if (!opened) co_return failure(opened.error());
    co_return AsyncFile(std::move(*opened));
}

rt::Task<api::Result<void>> rename(std::filesystem::path from, std::filesystem::path to) {
    auto work = [from = std::move(from), to = std::move(to)]() -> base::IoResult<void> {
        return files::rename(from, to);
    };
    auto moved = co_await rt::blocking_io(std::move(work));
    if (!moved) co_return failure(moved.error());
    co_return api::Result<void>{};
}

rt::Task<api::Result<bool>> exists(std::filesystem::path path) {
    auto work = [path = std::move(path)]() { return files::exists(path); };
    auto found = co_await rt::blocking_io(std::move(work));
    if (!found) co_return failure(found.error());
    co_return *found;
}

rt::Task<api::Result<std::string>> read_file(std::filesystem::path path) {
    auto work = [path = std::move(path)]() { return files::read_file(path); };
    auto bytes = co_await rt::blocking_io(std::move(work));
    if (!bytes) co_return failure(bytes.error());
    co_return std::move(*bytes);
}

std::filesystem::path temporary_path(const std::filesystem::path& target, const base::Uuid& id) {
    const std::string name = target.filename().string();
    std::string stem = name;
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name != "..") stem = name.substr(0, dot);
    return target.parent_path() / (stem + "." + id.to_string() + ".tmp");
}

bool is_temporary_name(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t uuid_length = 36;
    if (name.size() < 1 + uuid_length + suffix.size() || !name.ends_with(suffix)) return false;
    const std::size_t id_at = name.size() - suffix.size() - uuid_length;
    if (name[id_at - 1] != '.') return false;
    return base::uuid_from_text(name.substr(id_at, uuid_length)).has_value();
}

base::IoResult<void> flush_folder(const std::filesystem::path& dir) {
    auto flushed = files::fsync_dir(dir);
    if (!flushed && folder_flush_unsupported(flushed.error())) return {};
    return flushed;
}

base::IoResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    const auto name = target.filename();
    if (name.empty() || name == "." || name == "..") return base::fail(std::make_error_code(std::errc::invalid_argument));
    const auto temporary = temporary_path(target, base::Uuid::random_v4());
    const LiveTemporary live(temporary.filename().string());
    if (auto placed = files::place_file(temporary, target, bytes); !placed) return placed;
    // The rename is durable only once the folder's entry is on the disk.
    return flush_folder(target.parent_path());
}

rt::Task<api::Result<void>> write_atomic(std::filesystem::path target, Encoder encode) {
    // Encoded on the calling executor, before the one blocking task; a record that cannot be
    // encoded touches no file.
    std::string buffer;
    buffer.reserve(128);
    bool encoded = false;
    try {
        encoded = encode && encode(buffer);
    } catch (...) {
        encoded = false;
    }
    if (!encoded) co_return base::fail(storage_failed(EncoderFailed{}));

    // One hop to the pool for every file step: each hop costs about as much as a fast fsync. A
    // caller that abandons the write leaves the target unchanged or completely replaced.
    auto publish = [buffer = std::move(buffer), target = std::move(target)]() { return replace_file(target, buffer); };
    auto published = co_await rt::blocking_io(std::move(publish));
    if (!published) co_return failure(published.error());
    co_return api::Result<void>{};
}

rt::Task<api::Result<void>> write_bytes_atomic(std::filesystem::path target, std::string bytes) {
    Encoder copy_bytes = [&bytes](std::string& out) {
        out.append(bytes);
        return true;
    };
    co_return co_await write_atomic(std::move(target), std::move(copy_bytes));
}

base::IoResult<std::size_t> sweep_temporaries(const std::filesystem::path& dir,
                                              std::chrono::system_clock::time_point started) {
    auto entries = files::list_dir(dir);
    if (!entries) {
        if (entries.error() == std::errc::no_such_file_or_directory) return std::size_t{0};
        return base::fail(entries.error());
    }
    return sweep_listed_temporaries(dir, *entries, started);
}

base::IoResult<std::size_t> sweep_listed_temporaries(const std::filesystem::path& dir,
                                                     const std::vector<files::DirEntry>& entries,
                                                     std::chrono::system_clock::time_point started) {
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        if (entry.type != files::FileType::regular || !is_temporary_name(entry.name) || is_live(entry.name)) continue;
        const auto path = dir / entry.name;
        auto status = files::lstat(path);
        if (!status) {
            if (status.error() == std::errc::no_such_file_or_directory) continue;  // renamed meanwhile
            return base::fail(status.error());
        }
        if (status->type != files::FileType::regular || status->modified >= started) continue;
        if (auto gone = files::remove_tree(path); !gone) return base::fail(gone.error());
        ++removed;
    }
    return removed;
}

rt::Task<api::Result<std::size_t>> sweep_temporary_files(std::filesystem::path dir,
                                                          std::chrono::system_clock::time_point started) {
    auto sweep = [dir = std::move(dir), started]() { return sweep_temporaries(dir, started); };
    auto swept = co_await rt::blocking_io(std::move(sweep));
    if (!swept) co_return failure(swept.error());
    co_return *swept;
}

base::IoResult<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& file) {
    std::filesystem::path aside = file;
    aside += ".corrupt";
    auto taken = files::exists(aside);
    if (!taken || *taken) {
        aside = file;
        aside += "." + base::Uuid::random_v4().to_string() + ".corrupt";
    }
    if (auto moved = files::rename(file, aside); !moved) return base::fail(moved.error());
    return aside;
}

bool passing_failure(std::error_code error) {
    return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
           error == std::errc::not_enough_memory || error == std::errc::interrupted;
}

}  // namespace recordings::disk
