#include "shell/context/worker.h"

#include "shell/hint_context.h"
#include "vocabulary/unicode.h"

#include <unistd.h>

#include <thread>

namespace shell::context {

// ---- the queue -----------------------------------------------------------------------------

class RequestQueue {
public:
    explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

    bool try_send(ContextRequest& request) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_ || queued_.size() >= capacity_) return false;
            queued_.push_back(std::move(request));
        }
        changed_.notify_one();
        return true;
    }

    std::optional<ContextRequest> receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queued_.empty() || senders_ == 0; });
        if (queued_.empty()) return std::nullopt;
        ContextRequest next = std::move(queued_.front());
        queued_.pop_front();
        return next;
    }

    void sender_added() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void sender_gone() {
        {
            std::lock_guard lock(mutex_);
            --senders_;
        }
        changed_.notify_all();
    }
    void receiver_gone() {
        std::deque<ContextRequest> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped.swap(queued_);
        }
        // Their reply channels close here, outside the lock: the requesters stop waiting at once.
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ContextRequest> queued_;
    std::size_t capacity_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
};

struct Sender::Token {
    explicit Token(std::shared_ptr<RequestQueue> queue) : queue(std::move(queue)) { this->queue->sender_added(); }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
        queue->sender_gone();
        if (!worker.joinable()) return;
        // The worker ends once it has served what is queued (every step bounded). Joining it
        // here keeps it from closing its X connections and its bus while the process exits.
        if (worker.get_id() == std::this_thread::get_id()) worker.detach();
        else worker.join();
    }
    std::shared_ptr<RequestQueue> queue;
    std::thread worker;  // spawn's; none for a queue served by hand
};

bool Sender::try_send(ContextRequest request) const {
    if (!token_) return false;
    return token_->queue->try_send(request);
}

Receiver::~Receiver() {
    if (queue_) queue_->receiver_gone();
}

std::optional<ContextRequest> Receiver::receive() { return queue_->receive(); }

std::pair<Sender, Receiver> request_queue(std::size_t capacity) {
    auto queue = std::make_shared<RequestQueue>(capacity);
    Sender sender;
    sender.token_ = std::make_shared<Sender::Token>(queue);
    return {std::move(sender), Receiver(std::move(queue))};
}

// ---- the worker ----------------------------------------------------------------------------

namespace {

std::uint32_t context_own_pid(const Facilities& facilities) {
    return facilities.own_pid != 0 ? facilities.own_pid : static_cast<std::uint32_t>(::getpid());
}

bool context_needs_target(const ModeProfile& profile) {
    return profile.context.application || profile.context.selected_text ||
           profile.kind == cleanup::modes::ModeKind::command;
}

}  // namespace

bool target_in_front(platform::target::TargetWindows& windows, const CaptureTarget& target, std::uint32_t own_pid) {
    // The process test asks the server for the window, so a window that is gone fails here already.
    const auto owner = windows.window_pid(target.window);
    if (!owner || *owner != target.process_id) return false;
    if (target.process_id == own_pid) return false;
    const auto active = windows.active_window();
    return active && *active == target.window;
}

Worker::Worker(Facilities facilities) : facilities_(std::move(facilities)) {}

bool Worker::in_front(const CaptureTarget& target) {
    return facilities_.windows && target_in_front(*facilities_.windows, target, context_own_pid(facilities_));
}

CaptureAnswer Worker::capture(const CaptureRequest& request, std::optional<SelectionRecord>& prepared) {
    const ModeProfile& profile = request.profile;
    ContextSnapshot snapshot;
    // The clipboard first: a clipboard-only mode needs no target window at all.
    if (profile.context.clipboard) {
        if (!facilities_.clipboard) return base::fail(std::string(clipboard_busy_message));
        auto text = facilities_.clipboard->read_text();
        if (!text) {
            return base::fail(std::string(text.error() == platform::clipboard::TextReadFailure::too_large
                                              ? clipboard_too_large_message
                                              : clipboard_busy_message));
        }
        snapshot.clipboard = std::move(*text);
    }
    if (!context_needs_target(profile)) return snapshot;
    if (!request.target) return base::fail(std::string(no_target_message));
    const CaptureTarget target = *request.target;
    if (!in_front(target)) return base::fail(std::string(focus_before_message));

    if (profile.context.application) {
        if (auto title = facilities_.windows->window_title(target.window))
            snapshot.application = hint_context::cut_utf16_units(*title, title_unit_limit);
    }
    if (profile.context.selected_text && facilities_.accessibility) {
        // Every failed read (no accessible, a password field, not one range, no answer) is silent.
        auto read = facilities_.accessibility->read_selection(static_cast<pid_t>(target.process_id));
        if (read) {
            if (read->text.size() > selection_byte_limit) return base::fail(std::string(selection_too_large_message));
            snapshot.selected_text = read->text;
            prepared = SelectionRecord{request.recording_id, std::move(read->text), std::move(read->element),
                                       read->start, read->end, target};
        }
    }
    if (!in_front(target)) return base::fail(std::string(focus_during_message));
    if (profile.kind == cleanup::modes::ModeKind::command &&
        vocabulary::unicode::trim_white_space(snapshot.selected_text).empty())
        return base::fail(std::string(command_selection_message));
    return snapshot;
}

bool Worker::verify(const VerifySelectionRequest& request) {
    if (!held_ || held_->recording_id != request.recording_id) return false;
    if (!facilities_.accessibility || !in_front(held_->target)) return false;
    auto fresh = facilities_.accessibility->read_selection(static_cast<pid_t>(held_->target.process_id));
    if (!fresh) return false;
    // The same element, the same end points and the same text: the same words selected again
    // elsewhere are not the selection that was captured.
    if (fresh->element != held_->element) return false;
    if (fresh->start != held_->start || fresh->end != held_->end) return false;
    if (fresh->text != held_->text) return false;
    return in_front(held_->target);
}

void Worker::serve(ContextRequest request) {
    if (auto* capture_request = std::get_if<CaptureRequest>(&request)) {
        held_.reset();
        std::optional<SelectionRecord> prepared;
        auto answer = capture(*capture_request, prepared);
        if (!answer) prepared.reset();
        // A requester that gave up takes no record with it.
        if (capture_request->reply.send(std::move(answer)) && prepared) held_ = std::move(prepared);
        return;
    }
    if (auto* verify_request = std::get_if<VerifySelectionRequest>(&request)) {
        const bool same = verify(*verify_request);
        verify_request->reply.send(same);
        return;
    }
    auto& cleanup_request = std::get<CleanupRequest>(request);
    if (!cleanup_request.recording_id || (held_ && held_->recording_id == *cleanup_request.recording_id)) held_.reset();
    cleanup_request.reply.send(Acknowledged{});
}

void run(Receiver receiver, Facilities facilities) {
    Worker worker(std::move(facilities));
    while (auto request = receiver.receive()) worker.serve(std::move(*request));
}

Sender spawn(Facilities facilities) {
    auto [sender, receiver] = request_queue(queue_capacity);
    sender.token_->worker = std::thread([receiver = std::move(receiver), facilities = std::move(facilities)]() mutable {
        run(std::move(receiver), std::move(facilities));
    });
    return sender;
}

// ---- the requesters' side -------------------------------------------------------------------

bool needs_context(const ModeProfile& profile) {
    if (profile.kind == cleanup::modes::ModeKind::regular) return false;
    if (profile.kind == cleanup::modes::ModeKind::command) return true;
    return profile.context.application || profile.context.selected_text || profile.context.clipboard;
}

CaptureAnswer capture(const Sender& sender, const std::string& recording_id, std::optional<CaptureTarget> target,
                      const ModeProfile& profile, const Waits& waits) {
    if (!needs_context(profile)) return ContextSnapshot{};
    auto [reply, answer] = reply_channel<CaptureAnswer>();
    if (!sender.try_send(CaptureRequest{std::move(reply), recording_id, target, profile}))
        return base::fail(std::string(capture_busy_message));
    auto got = answer.wait_for(waits.capture);
    if (!got) return base::fail(std::string(capture_timeout_message));
    return std::move(*got);
}

bool verify_selection(const Sender& sender, const std::string& recording_id, const Waits& waits) {
    auto [reply, answer] = reply_channel<bool>();
    if (!sender.try_send(VerifySelectionRequest{std::move(reply), recording_id})) return false;
    return answer.wait_for(waits.verify).value_or(false);
}

base::Expected<void, std::string> cleanup(const Sender& sender, std::optional<std::string> recording_id,
                                          const Waits& waits) {
    auto [reply, answer] = reply_channel<Acknowledged>();
    if (!sender.try_send(CleanupRequest{std::move(reply), std::move(recording_id)}))
        return base::fail(std::string(cleanup_busy_message));
    if (!answer.wait_for(waits.cleanup)) return base::fail(std::string(cleanup_timeout_message));
    return {};
}

void cleanup_nowait(const Sender& sender, const std::string& recording_id) {
    auto [reply, answer] = reply_channel<Acknowledged>();
    (void)sender.try_send(CleanupRequest{std::move(reply), recording_id});
}

}  // namespace shell::context
