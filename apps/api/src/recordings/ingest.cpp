#include "recordings/ingest.h"

#include "api_error_http.h"
#include "limits/storage.h"
#include "platform/files.h"
#include "recordings/body_control.h"
#include "recordings/disk.h"
#include "recordings/folders.h"
#include "runtime/runtime.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <utility>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recordings::ingest {
namespace {

namespace files = platform::files;

constexpr std::size_t copy_buffer_bytes = 65'536;
constexpr std::size_t writes_in_flight = 4;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

api::ApiError refusal(api::ErrorCode code, std::string_view message, bool retryable) {
    return api::ApiError::make(code, std::string(message), retryable);
}

base::IoResult<void> flush_and_close(files::File& file) {
    if (auto synced = files::fsync(file); !synced) return synced;
    return file.close();
}

// Every byte at `offset`, repeating short writes; a write that takes nothing is an I/O error.
base::IoResult<void> write_all_at(const files::File& file, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(std::error_code(errno, std::generic_category()));
        if (n == 0) return base::fail(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// One copy buffer on its way to the disk at its own offset, posted straight to the blocking
// pool so that the next buffers fill meanwhile and the disk never waits for the executor.
class WriteInFlight {
public:
    WriteInFlight(std::shared_ptr<files::File> file, std::string bytes, std::uint64_t offset)
        : state_(std::make_shared<State>()) {
        asio::post(rt::blocking_pool(), Write{state_, std::move(file), std::move(bytes), offset});
    }

    rt::Task<api::Result<void>> finished() {
        co_await state_->done.notified();
        co_return std::move(state_->result);
    }

private:
    struct State {
        rt::Notify done;
        api::Result<void> result;
    };

    // Reports exactly once: after writing, or as a failure when the pool drops it unrun.
    struct Write {
        std::shared_ptr<State> state;
        std::shared_ptr<files::File> file;
        std::string bytes;
        std::uint64_t offset = 0;

        Write(std::shared_ptr<State> s, std::shared_ptr<files::File> f, std::string b, std::uint64_t at)
            : state(std::move(s)), file(std::move(f)), bytes(std::move(b)), offset(at) {}
        Write(Write&&) noexcept = default;
        Write& operator=(Write&&) = delete;
        ~Write() {
            if (state) report(base::fail(disk::storage_failed(rt::make_error_code(rt::RuntimeError::background_task_failed))));
        }

        void operator()() {
            base::IoResult<void> written = base::fail(rt::make_error_code(rt::RuntimeError::background_task_failed));
            try {
                written = write_all_at(*file, bytes, offset);
            } catch (...) {
            }
            report(written ? api::Result<void>{} : api::Result<void>(base::fail(disk::storage_failed(written.error()))));
        }

        void report(api::Result<void> result) {
            auto reporting = std::move(state);
            reporting->result = std::move(result);
            reporting->done.notify_one();
        }
    };

    std::shared_ptr<State> state_;
};

// Writes what arrives into "audio" through 64 KiB copy buffers, a few of them on their way to
// the disk at once (each at its own offset), so memory stays bounded whatever the length. The
// bytes are counted against the declared length before any of them is written.
struct AudioCopy {
    std::shared_ptr<files::File> file;
    std::uint64_t declared = 0;
    std::uint64_t accepted = 0;
    std::string buffer;
    std::uint64_t buffer_offset = 0;
    std::deque<WriteInFlight> writing;

    rt::Task<api::Result<void>> wait_for_oldest() {
        auto written = co_await writing.front().finished();
        writing.pop_front();
        co_return written;
    }

    rt::Task<api::Result<void>> wait_for_all() {
        while (!writing.empty()) {
            auto written = co_await wait_for_oldest();
            if (!written) co_return written;
        }
        co_return api::Result<void>{};
    }

    // Hands the buffer to the disk, first waiting for room among the writes in flight.
    rt::Task<api::Result<void>> write_buffer() {
        if (buffer.empty()) co_return api::Result<void>{};
        if (writing.size() >= writes_in_flight) {
            auto written = co_await wait_for_oldest();
            if (!written) co_return written;
        }
        const std::uint64_t at = buffer_offset;
        buffer_offset += buffer.size();
        writing.emplace_back(file, std::exchange(buffer, std::string()), at);
        buffer.reserve(copy_buffer_bytes);
        co_return api::Result<void>{};
    }
};

}  // namespace

std::uint64_t reservation_bytes(std::uint64_t length) { return saturating_add(saturating_add(length, length / 128), 16'384); }

rt::Task<api::Result<Recording>> store_upload(store::RecordingStore& store, RecordingMetadata metadata,
                                              ::http::Body audio) {
    if (auto valid = folders::validate_metadata(metadata, store.max_upload_bytes); !valid)
        co_return base::fail(std::move(valid.error()));

    // Declared in the order of taking; released in the reverse order when the task ends.
    auto maintenance = store.maintenance.try_shared();
    if (!maintenance) co_return base::fail(api::rate_limited(maintenance_message));
    auto server_slot = store.server_upload_slots().try_acquire();
    if (!server_slot) co_return base::fail(api::rate_limited(server_slots_message));
    auto device_slot = store.device_upload_slots->try_acquire();
    if (!device_slot) co_return base::fail(api::rate_limited(device_slots_message));
    rt::AsyncMutex::Guard ingest_guard = co_await store.ingest_lock.lock();

    const auto final_dir = folders::recording_dir(store.recordings_dir, metadata.id);
    auto taken = co_await folders::entry_exists(final_dir);
    if (!taken) co_return base::fail(std::move(taken.error()));
    if (*taken) co_return base::fail(refusal(api::ErrorCode::idempotency_conflict, exists_message, false));

    const auto uploading = folders::uploading_path(store.recordings_dir, metadata.id);
    auto reservation =
        co_await limits::storage::reserve(store.ledger, store.data_dir, uploading, reservation_bytes(metadata.byte_length));
    if (!reservation) co_return base::fail(std::move(reservation.error()));
    folders::StagingFolder staging(uploading);

    // Whatever an earlier attempt or a paused resumable session left under this name goes.
    auto prepare = [uploading]() -> base::IoResult<void> {
        if (auto removed = files::remove_tree(uploading); !removed) return removed;
        return files::mkdirs(uploading);
    };
    auto prepared = co_await rt::blocking_io(std::move(prepare));
    if (!prepared) co_return base::fail(disk::storage_failed(prepared.error()));

    const auto record_path = uploading / "recording.json";
    Recording record{metadata, StorageLocation::self_hosted_server, Uploading{0}};
    auto started = co_await disk::write_json_atomic(record_path, record);
    if (!started) co_return base::fail(std::move(started.error()));
    auto open = [audio_path = uploading / "audio"]() -> base::IoResult<std::shared_ptr<files::File>> {
        auto file = files::open_write(audio_path);
        if (!file) return base::fail(file.error());
        return std::make_shared<files::File>(std::move(*file));
    };
    auto opened = co_await rt::blocking_io(std::move(open));
    if (!opened) co_return base::fail(disk::storage_failed(opened.error()));
    ingest_guard.unlock();

    // The copy: every read may wait the idle time for data, counted from its start.
    auto control = std::make_shared<body_control::ReadControl>();
    rt::Executor executor = co_await asio::this_coro::executor;
    auto clock = store.clock;
    if (!clock) clock = ::http::steady_clock(executor);
    control->arm_idle(std::move(clock), store.upload_idle());
    ::http::Body reader = body_control::controlled(std::move(audio), control);

    AudioCopy copy{std::move(*opened), metadata.byte_length, 0, {}, 0, {}};
    copy.buffer.reserve(copy_buffer_bytes);
    for (;;) {
        ::http::Frame frame = co_await reader.next();
        if (auto* error = std::get_if<::http::BodyError>(&frame)) {
            if (error->kind == ::http::BodyError::Kind::timed_out)
                co_return base::fail(refusal(api::ErrorCode::provider_timeout, stalled_message, true));
            co_return base::fail(refusal(api::ErrorCode::interrupted, interrupted_message, true));
        }
        if (std::holds_alternative<::http::End>(frame)) break;
        auto* data = std::get_if<::http::Data>(&frame);
        if (data == nullptr || data->bytes.empty()) continue;
        if (copy.buffer.empty() && data->bytes.size() == copy_buffer_bytes &&
            copy_buffer_bytes <= copy.declared - copy.accepted) {
            // A whole buffer's worth as it came: handed to the disk without another copy.
            copy.accepted += copy_buffer_bytes;
            copy.buffer = std::move(data->bytes);
            auto written = co_await copy.write_buffer();
            if (!written) co_return base::fail(std::move(written.error()));
            continue;
        }
        std::string_view bytes = data->bytes;
        while (!bytes.empty()) {
            const auto piece = bytes.substr(0, copy_buffer_bytes - copy.buffer.size());
            bytes.remove_prefix(piece.size());
            if (piece.size() > copy.declared - copy.accepted)
                co_return base::fail(refusal(api::ErrorCode::invalid_request, too_long_message, false));
            copy.accepted += piece.size();
            copy.buffer.append(piece);
            if (copy.buffer.size() == copy_buffer_bytes) {
                auto written = co_await copy.write_buffer();
                if (!written) co_return base::fail(std::move(written.error()));
            }
        }
    }
    reader = ::http::Body();
    auto written = co_await copy.write_buffer();
    if (written) written = co_await copy.wait_for_all();
    if (!written) co_return base::fail(std::move(written.error()));
    auto finish = [file = std::move(copy.file)]() { return flush_and_close(*file); };
    auto flushed = co_await rt::blocking_io(std::move(finish));
    if (!flushed) co_return base::fail(disk::storage_failed(flushed.error()));
    if (copy.accepted != copy.declared)
        co_return base::fail(refusal(api::ErrorCode::interrupted, incomplete_message, true));

    auto indexed = co_await folders::write_extents(uploading, copy.accepted);
    if (!indexed) co_return base::fail(std::move(indexed.error()));
    record.audio = Saved{};
    auto saved = co_await disk::write_json_atomic(record_path, record);
    if (!saved) co_return base::fail(std::move(saved.error()));
    auto moved = co_await disk::rename(uploading, final_dir);
    if (!moved) co_return base::fail(std::move(moved.error()));
    staging.dismiss();
    auto durable = co_await folders::sync_folder(store.recordings_dir);
    if (!durable) co_return base::fail(std::move(durable.error()));
    co_return record;
}

}  // namespace recordings::ingest
