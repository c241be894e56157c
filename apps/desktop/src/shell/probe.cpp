#include "shell/probe.h"

#include <utility>

#include "runtime/spawn.h"
#include "shell/commands.h"

namespace shell {
namespace {

// Each check records its key as it runs; an exception records `exception` false and ends the
// checks, and the result is sent in every case.
constexpr std::string_view probe_script_text = R"js(
(async () => {
  const result = {};
  const invoke = (command, args) => window.sorvane.core.invoke(command, args || {});
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const apiJson = async (path) => (await fetch(path)).json();
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  const sha256 = async (bytes) => hex(await crypto.subtle.digest('SHA-256', bytes));
  const refused = async (command, args) => {
    try { await invoke(command, args); return false; } catch (error) { return true; }
  };
  const ownerReady = () => typeof window.tambleDesktopSnapshot === 'function';
  const mounted = () => document.querySelector('#root .shell-body > .page') !== null &&
    document.querySelector('#root nav[aria-label="Sections"], #root [role="navigation"][aria-label="Sections"]') !== null;
  try {
    for (let poll = 0; poll < 100 && !(ownerReady() && mounted()); poll += 1) await pause(100);
    result.owner_ready = ownerReady();
    result.react_mounted = mounted();

    const health = await apiJson('/api/v1/health');
    result.api_health = health !== null && typeof health === 'object' && health.service === 'kasbon-tamble-api';
    const setup = await apiJson('/api/v1/setup');
    result.desktop_setup = setup?.data?.mode === 'desktop';

    const recordings = await invoke('capture_list');
    result.native_storage = Array.isArray(recordings);
    const attempts = await invoke('saved_attempts');
    result.raw_history_restored = Array.isArray(attempts) &&
      attempts.some((attempt) => attempt?.job?.result?.transcript?.raw_text === 'synthetic fixture original');
    result.microphone_disabled = await refused('capture_start', { id: crypto.randomUUID(), language: 'en' });

    if (Array.isArray(recordings) && recordings.length > 0) {
      const recording = recordings[0];
      const nativeAudio = await (await fetch('/native/audio/' + recording.id)).arrayBuffer();
      result.recovered_audio = nativeAudio.byteLength === recording.byte_length &&
        recording.capture_state === 'interrupted';
      const form = new FormData();
      form.append('metadata', JSON.stringify({
        api_version: '1',
        data: {
          id: recording.id,
          created_at_ms: recording.created_at_ms,
          duration_ms: recording.duration_ms,
          byte_length: recording.byte_length,
          mime_type: recording.mime_type,
          input_language: recording.input_language,
          capture_state: recording.capture_state,
        },
      }));
      form.append('audio', new Blob([nativeAudio], { type: recording.mime_type }), 'recording.wav');
      await invoke('capture_import', { id: recording.id });
      result.native_registration = true;
      const upload = await fetch('/api/v1/recordings', { method: 'POST', body: form });
      result.multipart_upload = upload.ok || upload.status === 409;
      const retained = await (await fetch('/api/v1/recordings/' + recording.id + '/audio')).arrayBuffer();
      result.identical_retained_audio = (await sha256(retained)) === (await sha256(nativeAudio));
    }

    const usage = await invoke('storage_status');
    result.storage_usage = usage.data_bytes > 0 && usage.audio_bytes > 0 && usage.data_limit_bytes >= usage.data_bytes;
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    const beforeMs = midnight.getTime();
    const preview = await invoke('storage_preview', { beforeMs, history: true });
    result.storage_date_preview = preview.recordings === 1 && preview.jobs === 1 &&
      preview.before_ms === beforeMs && preview.history === true;
    result.storage_invalid_confirmation = await refused('storage_clear', { previewId: crypto.randomUUID() });
  } catch (error) {
    result.exception = false;
  }
  await invoke('probe_result', { result });
})();
return null;
)js";

rt::Task<void> probe_wait(const ProbeTimers& timers, rt::Duration duration) {
    if (timers.sleep)
        co_await timers.sleep(duration);
    else
        co_await rt::sleep_for(duration);
}

CommandResult refuse_replay_probe(App&, const CommandCall&, const commands::Arguments&) {
    return base::fail(std::string(replay_probe_disabled_message));
}

}  // namespace

std::string_view probe_script() { return probe_script_text; }

std::string probe_injection(std::uint64_t replay_duration_ms) {
    std::string text = "window.tambleReplayDurationMs=";
    text += std::to_string(replay_duration_ms);
    text += ";";
    text += probe_script_text;
    return text;
}

rt::Task<void> probe_run(App& app, ProbeTimers timers) {
    co_await probe_wait(timers, timers.before_injection);
    // Windows belong to the main thread; the script's outcome arrives through probe_result.
    if (app.shell) {
        app.shell->post([&app] {
            auto* main = app.shell ? app.shell->find_window("main") : nullptr;
            if (!main) return;
            // The web view holds the timers of a page that was never on the screen, and the
            // script's waits are page timers; shown without the focus, the page runs them.
            main->show();
            main->evaluate(probe_injection(), [](base::Expected<std::string, std::string>) {});
        });
    }
    co_await probe_wait(timers, timers.run_limit);
    // A run that reported has ended the program already; the first exit request counts.
    if (app.shell) app.shell->quit(probe_timeout_exit_code);
}

void install_probe_hooks(SubsystemHooks& hooks, ProbeTimers timers) {
    hooks.start_probe = [timers = std::move(timers)](App& app) {
        rt::spawn(app.executor, probe_run(app, timers), "probe run");
    };
}

void register_probe_commands(CommandTable& table) {
    commands::add_sync(table, "dictation_probe_command", refuse_replay_probe);
    commands::add_sync(table, "dictation_probe_receipt", refuse_replay_probe);
}

}  // namespace shell
