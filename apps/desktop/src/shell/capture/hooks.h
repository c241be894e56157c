#pragma once
// What the capture commands need of subsystems that are built on top of them: the mode store and
// its early drafts, the context worker, the delivery targets and the hint context. Each
// subsystem fills its part of the one `CaptureHooks` state; while the state is not registered, or
// a member is empty, that step is skipped: the dictation runs in the plain mode, without captured
// context, drafts or a remembered target.
#include "base/result.h"
#include "base/uuid.h"
#include "runtime/task.h"
#include "vocabulary/records.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {
struct App;
}

namespace shell::capture {

using HookResult = base::Expected<void, std::string>;

struct CaptureHooks {
    // capture_start, before the recorder is asked: chooses the recording's mode (taking the pending
    // mode choice), marks "capture_requested" once it is chosen, stores its snapshot and starts the
    // background context capture. An error text fails the start; "storage_full" as it is.
    std::function<rt::Task<HookResult>(App&, base::Uuid id)> attach_mode;
    // A start that failed after attach_mode: removes the snapshot that start stored.
    std::function<rt::Task<void>(App&, base::Uuid id)> remove_captured;
    // Tells the context worker to drop what it keeps for the attempt; not awaited.
    std::function<void(App&, const std::string& attempt)> discard_context;
    // capture_delete: the worker drops what it keeps and acknowledges; its error text fails.
    std::function<rt::Task<HookResult>(App&, const std::string& attempt)> cleanup_context;
    // The recording's early mode draft: discarded, or released to run on the final text.
    std::function<rt::Task<void>(App&, base::Uuid id)> drop_draft;
    std::function<rt::Task<void>(App&, base::Uuid id)> release_draft;
    // A live preview's text offered to the recording's draft; never fails.
    std::function<rt::Task<void>(App&, base::Uuid id, std::string text, vocabulary::Vocabulary vocabulary)>
        offer_live_text;
    // A dictation dropped at its stop: its captured context is settled as none.
    std::function<rt::Task<void>(App&, base::Uuid id)> settle_without_context;
    // capture_delete: seals the processing records of the recording's jobs and removes its
    // snapshot; an error text fails the deletion.
    std::function<rt::Task<HookResult>(App&, base::Uuid id, std::vector<base::Uuid> jobs)> discard_captured_context;
    // Delivery targets: the attempt's target becomes the window in front now (at the stop); whether
    // the page reported the attempt canceled.
    std::function<void(App&, const std::string& attempt)> refresh_delivery_target;
    std::function<bool(App&, const std::string& attempt)> attempt_canceled;
    // The hint-context refresh for a starting recording, in the background.
    std::function<void(App&, base::Uuid id)> spawn_hint_refresh;
};

// The one hooks state of the App, registered by the first subsystem that fills a part of it.
std::shared_ptr<CaptureHooks> shared_hooks(App& app);

}  // namespace shell::capture
