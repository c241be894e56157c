#pragma once
// The context worker inside the program: started once at setup, its sending end kept in the
// registered `ContextState`; the capture commands, the delivery and storage clearing reach it
// through their hooks. `capture_context_task` is what a dictation started in a mode runs in the
// background after its snapshot was stored with the context pending: it asks the worker and hands
// the outcome to the mode store through `ContextServices::bind_context`.
#include "base/result.h"
#include "base/uuid.h"
#include "runtime/task.h"
#include "shell/context/worker.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {
struct App;
}

namespace shell::context {

struct ContextServices {
    // Completes the recording's pending snapshot, with the captured context or (none) without
    // it; true when the snapshot now holds that context. The first completion of a snapshot wins.
    // Empty: nothing is bound, and the worker forgets the selection it read.
    std::function<rt::Task<base::Expected<bool, std::string>>(App&, base::Uuid recording,
                                                              std::optional<ContextSnapshot> context)>
        bind_context;
};

// bind_context over the process-wide mode store: the pending snapshot completed once, with the
// captured context (as the mode's policy keeps it) or erased.
ContextServices mode_store_context_services();

struct ContextState {
    Sender sender;
    ContextServices services;
    Waits waits;
};

// The registered state, or none before install_context.
std::shared_ptr<ContextState> context_state(App& app);

// The target the delivery register remembered for the recording's session, as the worker takes it.
std::optional<CaptureTarget> capture_target(App& app, const base::Uuid& recording);

// Asks the worker for the recording's context on the blocking pool and binds the outcome: a
// snapshot as the context, a sentence or a time-out as none (the sentence goes no further). Unless
// the context was bound, the worker forgets what it read for the recording.
rt::Task<void> capture_context_task(App& app, ModeProfile profile, std::optional<CaptureTarget> target,
                                    base::Uuid recording);

// capture_start's step once the recording's snapshot is stored with its context pending: starts
// capture_context_task with the session's remembered target; returns at once. Does nothing for a
// mode that needs no context.
void start_context_capture(App& app, base::Uuid recording, ModeProfile profile);

// Starts the worker over `facilities`, registers its state and fills the capture hooks (forget,
// confirmed cleanup) and the delivery's selection check and forget. Called once by the program's
// setup, after the delivery is installed.
void install_context(App& app, Facilities facilities, ContextServices services = {});
// The same over an already started worker (tests).
void install_context(App& app, Sender sender, ContextServices services, Waits waits = {});

}  // namespace shell::context
