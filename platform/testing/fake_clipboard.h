#pragma once
// An in-memory clipboard for unit tests: the test plays the other programs (a foreign copy, a
// reader, a clipboard manager, a busy or missing owner thread) and reads what the code did.
#include "platform/clipboard.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

class FakeClipboard final : public clipboard::Clipboard {
public:
    // What the clipboard holds now, and whether this program owns it.
    struct State {
        std::vector<clipboard::Entry> entries;
        bool ours = false;
        bool private_form = false;
        std::uint32_t sequence = 1;
    };

    base::Expected<clipboard::Snapshot, clipboard::SnapshotFailure> snapshot() override {
        std::lock_guard lock(mutex_);
        if (error_) return base::fail(clipboard::SnapshotFailure::unavailable);
        if (snapshot_failure_) return base::fail(*snapshot_failure_);
        if (state_.ours) return clipboard::Snapshot{state_.entries};
        return clipboard::assemble_snapshot(state_.entries);
    }
    base::Expected<clipboard::Written, clipboard::Error> write_text(std::string_view text, bool private_form) override {
        std::lock_guard lock(mutex_);
        if (error_) return base::fail(*error_);
        if (refuse_writes_) return base::fail(clipboard::Error::failed);
        take(clipboard::text_entries(text, private_form), private_form);
        dictation_ = std::string(text);
        writes_.emplace_back(text, private_form);
        return clipboard::Written{state_.sequence};
    }
    base::Expected<std::string, clipboard::TextReadFailure> read_text() override {
        std::lock_guard lock(mutex_);
        ++text_reads_;
        if (error_ || text_unanswered_) return base::fail(clipboard::TextReadFailure::busy);
        return clipboard::text_of_entries(state_.entries);
    }
    base::Expected<std::uint32_t, clipboard::Error> sequence() override {
        std::lock_guard lock(mutex_);
        if (error_) return base::fail(*error_);
        return state_.sequence;
    }
    base::Expected<bool, clipboard::Error> owned() override {
        std::lock_guard lock(mutex_);
        if (error_) return base::fail(*error_);
        return state_.ours;
    }
    bool tracks_readers() override {
        std::lock_guard lock(mutex_);
        return tracks_readers_;
    }
    void track(std::vector<std::uint32_t> refused_pids) override {
        std::lock_guard lock(mutex_);
        refused_ = std::move(refused_pids);
    }
    void arm() override {
        std::function<void()> then;
        {
            std::lock_guard lock(mutex_);
            armed_ = true;
            then = on_arm_;
        }
        if (then) then();
    }
    std::vector<clipboard::Read> reads() override {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    clipboard::Restored restore(const clipboard::Snapshot& snapshot, std::uint32_t expected_sequence) override {
        std::lock_guard lock(mutex_);
        ++restores_;
        if (error_) return {clipboard::RestoreStatus::unavailable, 0};
        if (expected_sequence == 0 || expected_sequence != state_.sequence || !state_.ours)
            return {clipboard::RestoreStatus::newer_copy_kept, state_.sequence};
        if (restore_fails_) return {clipboard::RestoreStatus::failed, state_.sequence};
        if (snapshot.empty()) {
            state_ = State{{}, false, false, bump(state_.sequence)};
        } else {
            take(snapshot.entries, clipboard::marks_private(snapshot.entries));
        }
        dictation_.reset();
        return {clipboard::RestoreStatus::restored, state_.sequence};
    }
    bool history_enabled() override {
        std::lock_guard lock(mutex_);
        return manager_pid_ != 0;
    }
    bool history_contains(std::string_view text) override {
        std::lock_guard lock(mutex_);
        if (manager_pid_ == 0 || dictation_ != text) return false;
        return std::any_of(reads_.begin(), reads_.end(),
                           [&](const clipboard::Read& read) { return read.pid == manager_pid_ && !read.refused; });
    }
    clipboard::HandOver hand_over() override {
        std::lock_guard lock(mutex_);
        if (!state_.ours || state_.private_form) return clipboard::HandOver::nothing_to_save;
        if (manager_pid_ == 0) return clipboard::HandOver::no_manager;
        handed_over_ = state_.entries;
        return clipboard::HandOver::saved;
    }

    // --- the test's side ---

    // Another program copies `entries`: the sequence moves on and this program no longer owns it.
    void foreign_copy(std::vector<clipboard::Entry> entries) {
        std::lock_guard lock(mutex_);
        state_ = State{std::move(entries), false, false, bump(state_.sequence)};
        reads_.clear();
        armed_ = false;
        dictation_.reset();
    }
    void foreign_text(std::string_view text) {
        std::vector<clipboard::Entry> entries;
        entries.push_back({"UTF8_STRING", "UTF8_STRING", 8, clipboard::SecretBytes(text)});
        foreign_copy(std::move(entries));
    }
    // A process reads a text form of our contents, as the server would report it.
    void read_by(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        if (!state_.ours) return;
        const bool manager = pid != 0 && pid == manager_pid_;
        const bool refused = !manager && std::find(refused_.begin(), refused_.end(), pid) != refused_.end();
        reads_.push_back({pid, armed_, refused, manager});
    }
    void set_tracks_readers(bool tracks) {
        std::lock_guard lock(mutex_);
        tracks_readers_ = tracks;
    }
    void set_error(std::optional<clipboard::Error> error) {
        std::lock_guard lock(mutex_);
        error_ = error;
    }
    // The owner of the contents stops answering: text reads are busy.
    void set_text_unanswered(bool unanswered) {
        std::lock_guard lock(mutex_);
        text_unanswered_ = unanswered;
    }
    int text_reads() const {
        std::lock_guard lock(mutex_);
        return text_reads_;
    }
    void fail_snapshots(std::optional<clipboard::SnapshotFailure> failure) {
        std::lock_guard lock(mutex_);
        snapshot_failure_ = failure;
    }
    void refuse_writes(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_writes_ = refuse;
    }
    void fail_restores(bool fail) {
        std::lock_guard lock(mutex_);
        restore_fails_ = fail;
    }
    // Runs `then` (which may play the other programs) each time the code arms the read log.
    void on_arm(std::function<void()> then) {
        std::lock_guard lock(mutex_);
        on_arm_ = std::move(then);
    }
    // A clipboard manager runs as `pid` (0: none).
    void set_manager(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        manager_pid_ = pid;
    }
    State state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // The text of the contents' first form, or nothing when empty.
    std::optional<std::string> text() const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : state_.entries)
            if (clipboard::is_text_target(entry.target)) return std::string(entry.data.view());
        return std::nullopt;
    }
    std::vector<std::pair<std::string, bool>> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int restores() const {
        std::lock_guard lock(mutex_);
        return restores_;
    }
    std::optional<std::vector<clipboard::Entry>> handed_over() const {
        std::lock_guard lock(mutex_);
        return handed_over_;
    }
    std::vector<std::uint32_t> refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

private:
    static std::uint32_t bump(std::uint32_t sequence) { return sequence + 1 == 0 ? 1 : sequence + 1; }
    void take(std::vector<clipboard::Entry> entries, bool private_form) {
        state_ = State{std::move(entries), true, private_form, bump(state_.sequence)};
        reads_.clear();
        armed_ = false;
    }

    mutable std::mutex mutex_;
    State state_;
    std::vector<clipboard::Read> reads_;
    std::vector<std::uint32_t> refused_;
    bool armed_ = false;
    bool tracks_readers_ = true;
    std::optional<std::string> dictation_;
    std::optional<clipboard::Error> error_;
    std::optional<clipboard::SnapshotFailure> snapshot_failure_;
    bool refuse_writes_ = false;
    bool restore_fails_ = false;
    bool text_unanswered_ = false;
    int text_reads_ = 0;
    std::uint32_t manager_pid_ = 0;
    std::function<void()> on_arm_;
    std::optional<std::vector<clipboard::Entry>> handed_over_;
    std::vector<std::pair<std::string, bool>> writes_;
    int restores_ = 0;
};

}  // namespace platform::testing
