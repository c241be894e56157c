// Weights verification and import: a file counts as installed only once its size and SHA-256
// match the catalogue and its entry is committed to models.json.
#include "base/time.h"
#include "base/uuid.h"
#include "local_stt/managed.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_stt::managed {

using api::ApiError;
using api::ErrorCode;

base::IoResult<std::pair<std::uint64_t, std::string>> sha256_file(const std::filesystem::path& path) {
    auto file = platform::files::open_read(path);
    if (!file) return base::fail(file.error());
    auto digest = platform::files::sha256_to_end(*file);
    if (!digest) return base::fail(digest.error());
    return std::pair<std::uint64_t, std::string>(digest->bytes, std::move(digest->sha256));
}

namespace {

ApiError invalid(std::string_view message) { return ApiError::make(ErrorCode::invalid_request, std::string(message), false); }

constexpr std::string_view exists_message = "Model weights already exist. Verify or delete the managed copy first.";
constexpr std::string_view mismatch_message = "Imported file size or SHA-256 does not match this model.";
constexpr std::string_view not_persisted_message = "Import verification could not be persisted. Retry Verify.";

bool is_regular_following_links(const std::filesystem::path& path, std::uint64_t* size = nullptr) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (size) *size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// The final name with its last extension replaced by a fresh UUID and ".import".
std::filesystem::path import_path(const std::filesystem::path& final_path) {
    const std::string name = final_path.filename().string();
    const std::string uuid = base::Uuid::random_v4().to_string();
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
    return final_path.parent_path() / (stem + uuid + ".import");
}

}  // namespace

struct WeightTasks {
    static rt::Task<void> run_verification(std::shared_ptr<Manager> m, ModelArtifact entry, ModelGuard guard) {
        co_await m->stop_worker();
        auto released = co_await m->wait_worker_released();
        if (!released) {
            m->set_install_state(entry.id, install::Failed{"worker_stop_timeout", std::nullopt});
            co_return;
        }
        co_await m->verify_weights(entry, "import");
        guard.release();
    }
};

rt::Task<void> Manager::verify_weights(const ModelArtifact& entry_ref, std::string origin) {
    const ModelArtifact entry = entry_ref;
    const auto final_path = weights_path(entry);
    auto hash = [final_path] { return sha256_file(final_path); };
    auto hashed = co_await rt::blocking_io(std::move(hash));
    std::optional<std::string> code;
    if (!hashed)
        code = "weights_unreadable";
    else if (hashed->first != entry.bytes)
        code = "size_mismatch";
    else if (hashed->second != entry.sha256)
        code = "checksum_mismatch";

    auto held = co_await registry_lock_.lock();
    if (code) {
        // A file that could not be read may be fine: only a proven mismatch deletes it.
        if (*code != "weights_unreadable") {
            auto remove = [final_path] { return ::unlink(final_path.c_str()) == 0; };
            try {
                (void)co_await rt::blocking(std::move(remove));
            } catch (...) {
            }
        }
        {
            std::lock_guard lock(state_mutex_);
            registry_.models.erase(entry.id);
        }
        set_install_state(entry.id, install::Failed{*code, std::nullopt});
        co_return;
    }
    InstalledWeights weights{entry.file_name, hashed->first, hashed->second, base::unix_now_ms(), std::move(origin)};
    Registry copy;
    {
        std::lock_guard lock(state_mutex_);
        copy = registry_;
    }
    copy.models[entry.id] = weights;
    copy.version = 1;
    auto made = co_await recordings::disk::create_dir_all(config_.state_dir);
    api::Result<void> written = made;
    if (made) written = co_await recordings::disk::write_bytes_atomic(config_.state_dir / "models.json", json_records::to_compact(copy));
    if (!written) {
        set_install_state(entry.id, install::Failed{"registry_unwritable", std::nullopt});
        co_return;
    }
    {
        std::lock_guard lock(state_mutex_);
        registry_ = std::move(copy);
        install_states_.erase(entry.id);
    }
    changed_.notify_one();
}

rt::Task<api::Result<void>> Manager::start_verification(std::string id) {
    const ModelArtifact* entry = catalogue_entry(id);
    if (!entry) co_return base::fail(invalid(unknown_model_message));
    {
        std::lock_guard lock(state_mutex_);
        if (auto state = install_states_.find(id); state != install_states_.end() &&
                                                  (std::holds_alternative<install::Downloading>(state->second) ||
                                                   std::holds_alternative<install::Verifying>(state->second)))
            co_return api::Result<void>{};
    }
    auto guard = co_await model_lock_.try_exclusive();
    if (!guard) co_return base::fail(busy());
    std::uint64_t size = 0;
    if (is_regular_following_links(weights_path(*entry), &size)) {
        set_install_state(id, install::Verifying{size});
        if (executor_) rt::spawn(*executor_, WeightTasks::run_verification(shared_from_this(), *entry, std::move(*guard)), "weights verification");
        co_return api::Result<void>{};
    }
    set_install_state(id, install::Failed{"weights_file_missing", partial_bytes(*entry)});
    co_return api::Result<void>{};
}

rt::Task<api::Result<void>> Manager::import_weights(std::filesystem::path source, std::string id) {
    const ModelArtifact* found = catalogue_entry(id);
    if (!found) co_return base::fail(invalid(unknown_model_message));
    const ModelArtifact entry = *found;
    auto guard = co_await try_lock_models();
    if (!guard) co_return base::fail(std::move(guard.error()));
    const auto final_path = weights_path(entry);
    if (platform::files::lstat(final_path)) co_return base::fail(invalid(exists_message));
    co_await stop_worker();
    auto released = co_await wait_worker_released();
    if (!released) co_return base::fail(busy());
    auto made = co_await recordings::disk::create_dir_all(config_.models_dir);
    if (!made) co_return base::fail(std::move(made.error()));

    const auto temporary = import_path(final_path);
    // Every outcome from here removes the temporary copy.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{temporary};

    auto copy = [source, temporary]() -> base::IoResult<std::pair<std::uint64_t, std::string>> {
        auto copied = platform::files::copy(source, temporary);
        if (!copied) return base::fail(copied.error());
        return sha256_file(temporary);
    };
    auto hashed = co_await rt::blocking_io(std::move(copy));
    if (!hashed) co_return base::fail(model_storage_failure());
    if (hashed->first != entry.bytes || hashed->second != entry.sha256) co_return base::fail(invalid(mismatch_message));
    auto link = [temporary, final_path] { return platform::files::link(temporary, final_path); };
    auto linked = co_await rt::blocking_io(std::move(link));
    if (!linked) co_return base::fail(model_storage_failure());
    co_await verify_weights(entry, "import");
    if (!installed_weights(id)) co_return base::fail(invalid(not_persisted_message));
    co_return api::Result<void>{};
}

}  // namespace local_stt::managed
