#pragma once
// The context worker: one thread that reads, for a recording started in a mode, the target
// window's title, the text selected in it and the clipboard's text, and keeps the selection it read
// so that the delivery can ask, before its text replaces that selection, whether exactly that
// selection is still there. Requests arrive on a bounded queue (8) and are served one at a time;
// each carries a reply channel of its own, and the requester waits a bounded time (5 s for a
// capture and a confirmed cleanup, 3 s for a verification) on a thread that may block, never the
// GTK main thread or an executor.
//
// The worker holds at most one selection record. Only the worker thread touches it and the
// platform layers it asks; every layer it uses answers in bounded time.
#include "base/result.h"
#include "cleanup/modes/records.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/target_window.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace shell::context {

using cleanup::modes::ContextSnapshot;
using cleanup::modes::ModeProfile;

inline constexpr std::size_t queue_capacity = 8;
// A window title is kept to this many UTF-16 units.
inline constexpr std::size_t title_unit_limit = 1'023;
// A captured selection is at most this many bytes of UTF-8.
inline constexpr std::size_t selection_byte_limit = 65'536;

inline constexpr std::string_view capture_busy_message = "Context capture is busy.";
inline constexpr std::string_view capture_timeout_message =
    "Application context timed out. Try again or use Regular mode.";
inline constexpr std::string_view cleanup_busy_message = "Context cleanup is busy. Try again.";
inline constexpr std::string_view cleanup_timeout_message = "Context cleanup timed out. Try again.";
inline constexpr std::string_view clipboard_busy_message = "Clipboard is busy. Disable clipboard context or try again.";
inline constexpr std::string_view clipboard_too_large_message = "Clipboard context is too large.";
inline constexpr std::string_view no_target_message =
    "Start this context-enabled mode with its global shortcut in the target application.";
inline constexpr std::string_view focus_before_message =
    "Application focus changed before recording. Start again in the target application.";
inline constexpr std::string_view selection_too_large_message = "Select a smaller passage (maximum 64 KiB).";
inline constexpr std::string_view focus_during_message = "Application focus changed during context capture.";
inline constexpr std::string_view command_selection_message =
    "Command mode needs accessible selected text in the target app. Select text and start with the global shortcut.";

// The window the shell recorded for the dictation, and the process that owned it then.
struct CaptureTarget {
    platform::target::WindowId window = 0;
    std::uint32_t process_id = 0;
    bool operator==(const CaptureTarget&) const = default;
};

using CaptureAnswer = base::Expected<ContextSnapshot, std::string>;
struct Acknowledged {
    bool operator==(const Acknowledged&) const = default;
};

// ---- reply channels: one value at most, from the worker to the one requester ----------------

template <class T>
struct ReplyState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_gone = false;   // the worker dropped the request without answering
    bool receiver_gone = false;  // the requester stopped waiting
};

template <class T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { close(); }

    // False when the requester has stopped waiting: the value is dropped. Never blocks.
    bool send(T value) {
        if (!state_) return false;
        bool taken = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_gone && !state_->value) {
                state_->value = std::move(value);
                taken = true;
            }
        }
        state_->changed.notify_all();
        state_.reset();
        return taken;
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->changed.notify_all();
        state_.reset();
    }
    std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
    ReplyReceiver(const ReplyReceiver&) = delete;
    ReplyReceiver& operator=(const ReplyReceiver&) = delete;
    ~ReplyReceiver() { give_up(); }

    // The answer, or none when `wait` passed or the worker dropped the request unanswered. Either
    // way the requester has stopped waiting afterwards: a later answer is refused.
    std::optional<T> wait_for(std::chrono::steady_clock::duration wait) {
        if (!state_) return std::nullopt;
        std::optional<T> answer;
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait_for(lock, wait, [&] { return state_->value.has_value() || state_->sender_gone; });
            answer = std::move(state_->value);
            state_->value.reset();
            state_->receiver_gone = true;
        }
        state_.reset();
        return answer;
    }

private:
    void give_up() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }
    std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
    auto state = std::make_shared<ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// ---- requests ------------------------------------------------------------------------------

struct CaptureRequest {
    ReplySender<CaptureAnswer> reply;
    std::string recording_id;  // the recording's 36-character UUID text
    std::optional<CaptureTarget> target;
    ModeProfile profile;
};
struct VerifySelectionRequest {
    ReplySender<bool> reply;
    std::string recording_id;
};
struct CleanupRequest {
    ReplySender<Acknowledged> reply;
    std::optional<std::string> recording_id;  // none: whatever record is held
};
using ContextRequest = std::variant<CaptureRequest, VerifySelectionRequest, CleanupRequest>;

// ---- the bounded queue ---------------------------------------------------------------------

class RequestQueue;
class Sender;
class Receiver;
struct Facilities;

std::pair<Sender, Receiver> request_queue(std::size_t capacity = queue_capacity);

// A sending end; copies share it. When the last copy goes, the worker finishes what is queued and
// ends; for a worker started by spawn, letting go of that copy waits for its thread, so that the
// layers it holds are closed before the program goes on to end. A default one refuses every
// submission.
class Sender {
public:
    Sender() = default;
    // False when the queue is full or its worker has ended; never blocks.
    bool try_send(ContextRequest request) const;
    explicit operator bool() const { return static_cast<bool>(token_); }

private:
    friend std::pair<Sender, Receiver> request_queue(std::size_t capacity);
    friend Sender spawn(Facilities facilities);
    struct Token;
    std::shared_ptr<Token> token_;
};

// The receiving end, the worker's only; dropping it refuses every later submission.
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    // The next request in arrival order, waiting while there is none; none once every sending end
    // is gone and the queue is empty.
    std::optional<ContextRequest> receive();

private:
    friend std::pair<Sender, Receiver> request_queue(std::size_t capacity);
    explicit Receiver(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<RequestQueue> queue_;
};

// ---- the worker ----------------------------------------------------------------------------

// What the worker asks. A missing window layer finds no target in front; a missing accessibility
// bus fails every selection read silently (title and clipboard still come); a missing clipboard
// owner reads as a busy clipboard.
struct Facilities {
    std::shared_ptr<platform::target::TargetWindows> windows;
    std::shared_ptr<platform::accessibility::Accessibility> accessibility;
    std::shared_ptr<platform::clipboard::Clipboard> clipboard;
    std::uint32_t own_pid = 0;  // 0: this process's
};

// The selection a capture read, as the worker keeps it for the verification.
struct SelectionRecord {
    std::string recording_id;
    std::string text;
    platform::accessibility::ElementId element;
    long start = 0;
    long end = 0;
    CaptureTarget target;
};

// The worker's state and its answers; run() drives it on the worker thread, tests call serve().
class Worker {
public:
    explicit Worker(Facilities facilities);
    void serve(ContextRequest request);
    const std::optional<SelectionRecord>& held() const { return held_; }

private:
    CaptureAnswer capture(const CaptureRequest& request, std::optional<SelectionRecord>& prepared);
    bool verify(const VerifySelectionRequest& request);
    bool in_front(const CaptureTarget& target);

    Facilities facilities_;
    std::optional<SelectionRecord> held_;
};

// The thread body: serves requests until every sending end is gone.
void run(Receiver receiver, Facilities facilities);
// Starts the worker thread, detached, and returns the sending end.
Sender spawn(Facilities facilities);

// The focus test of a window and its process: the window belongs to the process, the process is
// not this one, the window exists and the window manager names it active.
bool target_in_front(platform::target::TargetWindows& windows, const CaptureTarget& target, std::uint32_t own_pid);

// ---- the requesters' side (blocking, bounded) -----------------------------------------------

struct Waits {
    std::chrono::steady_clock::duration capture = std::chrono::seconds(5);
    std::chrono::steady_clock::duration verify = std::chrono::seconds(3);
    std::chrono::steady_clock::duration cleanup = std::chrono::seconds(5);
};

// Whether a mode asks the worker at all: not Regular, and a Command mode or some context flag.
bool needs_context(const ModeProfile& profile);

// The context of a recording, or one sentence. A mode that needs none answers three empty texts
// without asking the worker.
CaptureAnswer capture(const Sender& sender, const std::string& recording_id, std::optional<CaptureTarget> target,
                      const ModeProfile& profile, const Waits& waits = {});
// Whether the recording's captured selection is still exactly what the focused target shows; every
// failure is false.
bool verify_selection(const Sender& sender, const std::string& recording_id, const Waits& waits = {});
// Drops what the worker keeps for the recording (none: whatever it keeps) and waits for it.
base::Expected<void, std::string> cleanup(const Sender& sender, std::optional<std::string> recording_id,
                                          const Waits& waits = {});
// The same without waiting; a refused submission is ignored.
void cleanup_nowait(const Sender& sender, const std::string& recording_id);

}  // namespace shell::context
