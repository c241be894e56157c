#pragma once
// The one writer of the preferences file. Writes run one at a time, so two of them never race
// for the file: the commands write their candidate record and wait for the answer, while panel
// moves ask for the record in memory to be written and never wait; moves that come while a write
// runs fold into one more write of the latest record.
#include "base/result.h"
#include "shell/preferences/preferences.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace shell::preferences {

class PreferencesWriter {
public:
    using WriteFile = std::function<base::IoResult<void>(const std::filesystem::path&, std::string_view)>;

    // `write_file` replaces a file in one step (default: shell::write_file_atomic).
    explicit PreferencesWriter(WriteFile write_file = {});
    PreferencesWriter(const PreferencesWriter&) = delete;
    PreferencesWriter& operator=(const PreferencesWriter&) = delete;
    ~PreferencesWriter();  // waits for the write under way

    // Blocking: writes `record` after the write under way, if any.
    base::IoResult<void> write(const std::filesystem::path& file, const Preferences& record);

    // Any thread, never waits on the disk: the record `latest` gives when the write starts reaches
    // the file on the blocking pool (none: nothing is written). A failure is dropped; the next
    // request writes again.
    void write_latest(std::filesystem::path file, std::function<std::optional<Preferences>()> latest);

    // Blocking: returns once no latest-record write is asked for or running.
    void settle();

private:
    void run_latest();

    WriteFile write_file_;
    std::mutex serial_;  // held for each write of the file
    std::mutex mutex_;   // guards the members below; never held while writing
    std::condition_variable idle_;
    bool running_ = false;
    bool again_ = false;
    std::filesystem::path latest_file_;
    std::function<std::optional<Preferences>()> latest_;
};

}  // namespace shell::preferences
