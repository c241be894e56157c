#include "shell/preferences/writer.h"

#include "json_records/records.h"
#include "runtime/runtime.h"
#include "shell/atomic_file.h"

#include <asio/post.hpp>

namespace shell::preferences {

PreferencesWriter::PreferencesWriter(WriteFile write_file, RunLater run_later)
    : write_file_(std::move(write_file)), run_later_(std::move(run_later)) {
    if (!write_file_) write_file_ = [](const std::filesystem::path& target, std::string_view bytes) {
        return write_file_atomic(target, bytes);
    };
    if (!run_later_) run_later_ = [](std::function<void()> work) { asio::post(rt::blocking_pool(), std::move(work)); };
}

PreferencesWriter::~PreferencesWriter() { settle(); }

base::Expected<Preferences, std::string> PreferencesWriter::replace(
    const std::filesystem::path& file, const std::function<base::Expected<Preferences, std::string>()>& change,
    const std::function<Preferences(Preferences written)>& store) {
    // Held until the record is in memory: a write of the latest record waits for it, and then
    // writes the record stored here.
    std::lock_guard serial(serial_);
    auto record = change();
    if (!record) return record;
    if (!write_file_(file, json_records::to_compact(*record))) return base::fail(std::string(not_saved_message));
    return store(std::move(*record));
}

void PreferencesWriter::write_latest(std::filesystem::path file, std::function<std::optional<Preferences>()> latest) {
    {
        std::lock_guard lock(mutex_);
        latest_file_ = std::move(file);
        latest_ = std::move(latest);
        if (running_) {
            again_ = true;
            return;
        }
        running_ = true;
        again_ = false;
    }
    run_later_([this] { run_latest(); });
}

void PreferencesWriter::run_latest() {
    for (;;) {
        std::filesystem::path file;
        std::function<std::optional<Preferences>()> latest;
        {
            std::lock_guard lock(mutex_);
            again_ = false;
            file = latest_file_;
            latest = latest_;
        }
        {
            // The record is taken under the serial lock, so the last write holds the last record.
            std::lock_guard serial(serial_);
            if (const auto record = latest()) (void)write_file_(file, json_records::to_compact(*record));
        }
        std::lock_guard lock(mutex_);
        if (!again_) {
            running_ = false;
            idle_.notify_all();
            return;
        }
    }
}

void PreferencesWriter::settle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
}

}  // namespace shell::preferences
