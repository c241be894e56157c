#pragma once
// The one writer of the preferences file. Writes run one at a time and the file always ends equal
// to the record in memory. A command's change (a save, the panel switch) is written and stored in
// memory under the writer's lock, so no other write comes between its file write and its store;
// panel moves change memory and ask for the record in memory to be written, never waiting: that
// write reads memory once it holds the lock, so it runs after any change under way and writes what
// memory holds then. Moves that come while a write runs fold into one more write.
#include "base/result.h"
#include "shell/preferences/preferences.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell::preferences {

inline constexpr std::string_view not_saved_message = "Could not save preferences. Previous settings retained.";

class PreferencesWriter {
public:
    using WriteFile = std::function<base::IoResult<void>(const std::filesystem::path&, std::string_view)>;
    // Runs work later on a thread that may wait on the disk.
    using RunLater = std::function<void(std::function<void()>)>;

    // `write_file` replaces a file in one step (default: shell::write_file_atomic); `run_later`
    // runs the writes of the record in memory (default: the blocking pool).
    explicit PreferencesWriter(WriteFile write_file = {}, RunLater run_later = {});
    PreferencesWriter(const PreferencesWriter&) = delete;
    PreferencesWriter& operator=(const PreferencesWriter&) = delete;
    ~PreferencesWriter();  // waits for the write under way

    // Blocking, under the writer's lock: `change` makes the record to write (from the record in
    // memory, which it reads itself), or refuses with a text that is answered as it is. Once the file
    // holds the record, `store` puts it in memory and answers what memory now holds. A failed write
    // answers "Could not save preferences. Previous settings retained." and stores nothing.
    base::Expected<Preferences, std::string> replace(const std::filesystem::path& file,
                                                     const std::function<base::Expected<Preferences, std::string>()>& change,
                                                     const std::function<Preferences(Preferences written)>& store);

    // Any thread, never waits on the disk: the record `latest` gives when the write starts reaches
    // the file (none: nothing is written). A failure is dropped; the next request writes again.
    void write_latest(std::filesystem::path file, std::function<std::optional<Preferences>()> latest);

    // Blocking: returns once no latest-record write is asked for or running.
    void settle();

private:
    void run_latest();

    WriteFile write_file_;
    RunLater run_later_;
    std::mutex serial_;  // held for each write of the file, and a command's store after it
    std::mutex mutex_;   // guards the members below; never held while writing
    std::condition_variable idle_;
    bool running_ = false;
    bool again_ = false;
    std::filesystem::path latest_file_;
    std::function<std::optional<Preferences>()> latest_;
};

}  // namespace shell::preferences
