#include "shell/preferences/writer.h"

#include "json_records/records.h"
#include "runtime/runtime.h"
#include "shell/atomic_file.h"

#include <asio/post.hpp>

namespace shell::preferences {

PreferencesWriter::PreferencesWriter(WriteFile write_file) : write_file_(std::move(write_file)) {
    if (!write_file_) write_file_ = [](const std::filesystem::path& target, std::string_view bytes) {
        return write_file_atomic(target, bytes);
    };
}

PreferencesWriter::~PreferencesWriter() { settle(); }

base::IoResult<void> PreferencesWriter::write(const std::filesystem::path& file, const Preferences& record) {
    const std::string text = json_records::to_compact(record);
    std::lock_guard serial(serial_);
    return write_file_(file, text);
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
    asio::post(rt::blocking_pool(), [this] { run_latest(); });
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
