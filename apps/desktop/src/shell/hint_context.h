#pragma once
// The desktop's part of hint selection. `State/hint-usage.json` counts, per application, the hint
// terms found in text delivered into it; at capture start the refresh gathers the new
// recording's evidence (the target window's title and application, that application's most used
// terms, the hints named in the targets of corrections) and stores it as the recording's scope
// entry, where the speech request for the recording finds it.
//
// Every update of the usage file is read, change and rewrite under one process-wide mutex, so two
// deliveries finishing together never lose each other's counts. The mutex is only ever held on
// the blocking pool.
#include "base/result.h"
#include "base/uuid.h"
#include "json_records/error.h"
#include "platform/target_window.h"
#include "runtime/task.h"
#include "vocabulary/records.h"
#include "vocabulary/scope.h"
#include "vocabulary/storage.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
struct App;
}

namespace shell::hint_context {

// Both levels ordered by key bytes; a key given twice keeps its last value.
using HintUsage = vocabulary::scope::HintUsage;

// Titles are read as at most this many UTF-16 units.
inline constexpr std::size_t title_units = 511;

base::Expected<HintUsage, json_records::ReadError> read_hint_usage(std::string_view bytes);

// `State/hint-usage.json` below the data root; missing, unreadable or invalid: the empty map.
HintUsage load_hint_usage(const std::filesystem::path& data_root);

// Counts the terms for the application and rewrites the file, under the usage mutex; nothing is
// written without terms. Blocking. The write's error sentence otherwise.
base::Expected<void, std::string> update_usage(const std::filesystem::path& data_root, const std::string& application,
                                               const std::vector<std::string>& terms);

// The first `units` UTF-16 units of a window title (never inside a character), each ill-formed
// byte as U+FFFD. The context capture keeps 1,023 units, the refresh 511.
std::string cut_utf16_units(std::string_view title, std::size_t units);

// The title as the refresh keeps it: cut to its first 511 UTF-16 units (never inside a
// character), none when empty or only white space; otherwise unchanged, blanks included.
std::optional<std::string> cut_title(std::string_view title);

// What the refresh found out about the attempt's target.
struct TargetFacts {
    std::optional<std::string> application;
    std::optional<std::string> title;
};

// The recording's scope entry: the enabled hints named in the targets of enabled corrections (and
// in the given reference texts, first), the application's ranked usage terms, the application's
// name and the title. None when the dictionary has no enabled hint.
std::optional<vocabulary::scope::ScopeEntry> build_entry(const vocabulary::VocabularyDocument& document,
                                                         const std::vector<std::string>& reference_texts,
                                                         const HintUsage& usage, const TargetFacts& facts);

// The refresh task of one recording: reads the dictionary (never writing it), asks the window
// system about the target on the blocking pool, reads the usage file and stores the entry.
rt::Task<void> refresh(vocabulary::storage::VocabularyHandle dictionary,
                       std::shared_ptr<platform::target::TargetWindows> windows,
                       std::optional<platform::target::Target> target, std::filesystem::path data_root,
                       base::Uuid recording_id);

// Starts `refresh` for a new recording with the attempt's pending target; returns at once.
void spawn_refresh(App& app, base::Uuid recording_id);

// Fills the capture hooks' hint refresh. Called once by the program's setup.
void install_hint_context(App& app);

}  // namespace shell::hint_context
