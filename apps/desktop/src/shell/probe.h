#pragma once
// The probe run (`--probe DIR`): a self-check of the installation against the given data root. A
// script injected into the main page drives the page, the local API and the desktop commands and
// hands its checks to probe_result, which writes probe.json and ends the program. A run that has
// not ended by itself in time ends with exit code 2. Both waits are timers of the runtime.
//
// The replay run, which would drive one whole dictation, can never be selected at start-up, so
// only the probe script exists and the replay commands refuse.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "runtime/time.h"
#include "shell/app.h"

namespace shell {

inline constexpr std::string_view replay_probe_disabled_message = "Replay probe disabled.";
inline constexpr int probe_timeout_exit_code = 2;

struct ProbeTimers {
    rt::Duration before_injection = std::chrono::seconds(2);  // the page loads meanwhile
    rt::Duration run_limit = std::chrono::milliseconds(40000);
    // The runtime's timer unless a test gives its own clock.
    std::function<rt::Task<void>(rt::Duration)> sleep;
};

// The probe script, an async function body for the main page.
std::string_view probe_script();
// What the main page evaluates: the replay duration's page global, then the script.
std::string probe_injection(std::uint64_t replay_duration_ms = 0);

// Waits, shows the main window without the focus and injects the script into it (no main window:
// nothing is injected), waits the run's limit and then ends the program with exit code 2.
rt::Task<void> probe_run(App& app, ProbeTimers timers);

// Fills the setup step's start_probe hook: the probe run, started on the runtime.
void install_probe_hooks(SubsystemHooks& hooks, ProbeTimers timers = {});

// dictation_probe_command and dictation_probe_receipt: the caller's guard, then a refusal.
void register_probe_commands(CommandTable& table);

}  // namespace shell
