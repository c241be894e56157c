#pragma once
// The mode a dictation is started in: capture_start takes the pending mode choice (or the active
// mode), stores the recording's snapshot with the mode store before the recorder runs, and, when
// the mode wants context, starts the context worker's capture in the background. The other
// snapshot steps of the capture commands (removal after a refused start, settling a dropped
// dictation without context, a deletion's discard) go through the same store.
#include "base/result.h"
#include "base/uuid.h"
#include "cleanup/modes/records.h"
#include "runtime/task.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {
struct App;
}

namespace shell::modes {

inline constexpr std::string_view default_mode_unavailable_message = "Default mode unavailable.";

// The mode id a start uses: the pending choice's when it was left for this attempt, else `active`.
std::string chosen_mode_id(const std::optional<std::pair<std::string, std::string>>& pending, const base::Uuid& id,
                           const std::string& active);

// Fills the capture hooks that reach the mode store: attach_mode, remove_captured,
// settle_without_context and discard_captured_context. Called once by the program's setup, after
// the context worker is installed.
void install_mode_capture(App& app);

}  // namespace shell::modes
