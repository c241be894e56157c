#pragma once
// The blocking step of a delivery: the text goes on the clipboard, the checks decide whether it may
// be pasted into the window the dictation was meant for, the paste keystroke is sent, the target's
// read of the text is awaited, and what the clipboard held before is put back. Every path ends in
// an outcome or one error sentence; a foreign window's behaviour never crashes it. Never on the
// GTK main thread or an executor: it waits, boundedly, on keys, focus and reads.
#include "base/result.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/target_window.h"
#include "shell/commands_results.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::delivery {

using commands::DeliveryOutcome;
using platform::target::Target;

// The questions a paste asks about the dictation, answered by the delivery task from the shell's
// state. All are called on the delivering thread.
struct PasteChecks {
    std::function<bool()> still_deliverable;
    std::function<bool()> newer_dictation_elsewhere;
    std::function<bool()> another_session_active;
    std::function<void()> release_keys_notice;
    // When the dictation replaces a selection: it is still the one captured at the start.
    std::function<bool()> selection_unchanged;
    std::function<void(std::string_view stage)> mark;
};

// What a paste works with: the clipboard owner, the window layer (its clock runs every wait), the
// accessibility bus (absent: no focused-element check can pass, and no paste observer), and this
// program's own process id.
struct PasteEnvironment {
    platform::clipboard::Clipboard& clipboard;
    platform::target::TargetWindows& windows;
    platform::accessibility::Accessibility* accessibility = nullptr;
    std::uint32_t own_pid = 0;
};

struct PasteRequest {
    std::optional<Target> target;
    std::string text;
    bool preserve_clipboard = false;
    bool private_clipboard = false;
};

// The error sentences: nothing was pasted.
inline constexpr std::string_view clipboard_busy_message = "Clipboard is busy. Copy the saved transcript from history.";
inline constexpr std::string_view discarded_message = "The dictation was discarded before its text was inserted.";
inline constexpr std::string_view copy_failed_message = "Clipboard copy failed. The transcript is saved in history.";

// The outcome sentences.
inline constexpr std::string_view own_window_message =
    "Copied to clipboard. Start with the global shortcut in another app for automatic paste.";
inline constexpr std::string_view copy_only_message = "Copied to clipboard. Paste it where you need it.";
inline constexpr std::string_view discarded_after_copy_message =
    "Copied to clipboard. The dictation was discarded, so it was not pasted.";
inline constexpr std::string_view target_closed_message =
    "Copied to clipboard. The application you dictated into has closed, so automatic paste was skipped.";
inline constexpr std::string_view keys_held_message = "Copied to clipboard. Release shortcut keys and paste manually.";
inline constexpr std::string_view clipboard_changed_message =
    "Clipboard changed after transcription. Automatic paste was skipped; your transcript is saved in history.";
inline constexpr std::string_view selection_changed_message =
    "Copied to clipboard. The selected text or focus changed, so replacement was skipped.";
inline constexpr std::string_view newer_dictation_message =
    "Copied to clipboard. A newer dictation started in another window, so this one was not pasted into its own.";
inline constexpr std::string_view focus_refused_message =
    "Copied to clipboard. The window manager would not return focus to the application you dictated into; paste "
    "it where you need it.";
inline constexpr std::string_view not_prepared_message =
    "Clipboard changed or could not be prepared. Automatic paste was skipped; your transcript is saved in history.";
inline constexpr std::string_view changed_before_paste_message =
    "Input, clipboard or focus changed before paste. Your transcript is saved in history.";
inline constexpr std::string_view focus_changed_before_paste_message =
    "Input or focus changed before paste. The transcript is saved in history.";
inline constexpr std::string_view paste_sent_message = "Copied; paste sent to the active application.";
inline constexpr std::string_view paste_blocked_message =
    "Copied to clipboard. This application blocked automatic paste; paste manually.";
inline constexpr std::string_view restored_empty_message =
    "Previous clipboard restored after paste; it was previously empty.";
inline constexpr std::string_view restored_private_message =
    "Previous clipboard restored after paste. Dictation was marked to exclude clipboard managers and sync; it "
    "remains in Velloran Sorvane history.";
inline constexpr std::string_view restored_in_history_message =
    "Previous clipboard restored after paste. Dictation is also in clipboard managers.";
inline constexpr std::string_view restored_no_history_message =
    "Previous clipboard restored after paste. Clipboard managers are unavailable; dictation remains in Velloran "
    "Sorvane history.";
inline constexpr std::string_view restored_unconfirmed_message =
    "Previous clipboard restored after paste. Clipboard managers did not confirm saving dictation; it remains in "
    "Velloran Sorvane history.";
inline constexpr std::string_view restore_failed_message =
    "Clipboard restoration failed after paste. The transcript remains in Velloran Sorvane history.";

inline constexpr std::string_view preservation_note = " Previous clipboard contents could not be preserved.";
inline constexpr std::string_view unverified_note =
    " Clipboard restoration could not be verified; dictation remains on the clipboard.";
inline constexpr std::string_view newer_copy_note = " A newer clipboard copy was kept.";

inline constexpr std::string_view release_keys_title = "Release keys";
inline constexpr std::string_view release_keys_detail = "Release the shortcut keys to insert the text.";

// The message, with the preservation note when the earlier clipboard could not be kept.
std::string with_preservation_note(std::string_view message, bool preservation_failed);

// No Shift, Ctrl, Alt or Super key is down.
bool modifiers_released(platform::target::TargetWindows& windows);

// The target window still exists with its process, is in front, holds the X input focus, and its
// focused element (when the application has an accessible) is not a password field; then the
// window tests again, since the focus may have moved meanwhile. Never this program's window.
// `seen`, when given, receives what the bus said of the focused element (left alone without a bus).
bool confirm_target_focus(const PasteEnvironment& env, const Target& target,
                          platform::accessibility::Focus* seen = nullptr);

// The remembered window is still in front and still the remembered process's, which is not this
// program: the context worker asks before it reads the selection.
bool window_is_foreground_of(platform::target::TargetWindows& windows, platform::target::WindowId window,
                             std::uint32_t process_id);

// Processes that read a dictation before its target did, kept across deliveries (at most 16,
// oldest dropped): their later reads are refused while the same process instance runs.
struct EarlyReader {
    std::uint32_t process_id = 0;
    std::uint64_t created = 0;
    bool operator==(const EarlyReader&) const = default;
};
inline constexpr std::size_t early_readers_limit = 16;
// Keeps, in order, the entries whose process still runs with the same start.
void retain_live_processes(std::vector<EarlyReader>& readers,
                           const std::function<std::optional<std::uint64_t>(std::uint32_t)>& process_start);
// The process-wide list; `reset_early_readers` is for tests.
void remember_early_reader(const EarlyReader& reader);
std::vector<EarlyReader> early_readers();
void reset_early_readers();

// The tray's copy: the plain form, under the clipboard lock. "Clipboard is busy. Try again in a
// moment." when the owner thread does not take it, else the copy-failed sentence.
base::Expected<void, std::string> clipboard_worker(platform::clipboard::Clipboard& clipboard, std::string_view text);

// One delivery, serialised with every other: the text on the clipboard, the checks, the paste, the
// wait for the target's read and the restore. An error sentence when nothing was pasted and the
// clipboard was not taken (busy, discarded, refused write); otherwise an outcome with copied true.
base::Expected<DeliveryOutcome, std::string> paste_into_target(const PasteEnvironment& env,
                                                               const PasteRequest& request,
                                                               const PasteChecks& checks);

}  // namespace shell::delivery
