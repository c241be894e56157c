#include "shell/relay/status_relay.h"

#include "desktop_settings/state.h"
#include "jobs/runtime.h"
#include "json_records/records.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/sync.h"
#include "runtime/time.h"
#include "shell/app.h"
#include "shell/capture/recorder.h"
#include "shell/shortcut/session.h"
#include "shell/state.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace shell::relay {
namespace {

using CaptureAnswer = base::Expected<recorder::CaptureStatus, std::string>;

// The one recorder request in flight and the answer it left, shared with the request on the pool.
struct RecorderAsk {
    std::mutex mutex;
    bool asking = false;
    std::optional<CaptureAnswer> answer;
    rt::Notify answered;
};

rt::Task<void> request_recorder_status(std::shared_ptr<RecorderAsk> ask, std::function<CaptureAnswer()> source) {
    std::optional<CaptureAnswer> answer;
    try {
        auto run = [source = std::move(source)] { return source(); };
        answer.emplace(co_await rt::blocking(std::move(run)));
    } catch (...) {
        answer.emplace(base::fail(std::string(recorder::unavailable_message)));
    }
    {
        std::lock_guard lock(ask->mutex);
        ask->answer = std::move(answer);
        ask->asking = false;
    }
    ask->answered.notify_waiters();
}

bool ask_out(RecorderAsk& ask) {
    std::lock_guard lock(ask.mutex);
    return ask.asking || ask.answer.has_value();
}

std::optional<CaptureAnswer> take_answer(RecorderAsk& ask) {
    std::lock_guard lock(ask.mutex);
    return std::exchange(ask.answer, std::nullopt);
}

// Starts a request unless one is out or its answer waits, then waits for an answer no longer
// than the bound. An answer that comes later is taken by the next cycle.
rt::Task<std::optional<CaptureAnswer>> capture_answer(App& app, std::shared_ptr<RecorderAsk> ask,
                                                      const StatusSources& sources) {
    bool start = false;
    {
        std::lock_guard lock(ask->mutex);
        if (!ask->asking && !ask->answer) ask->asking = start = true;
    }
    if (start) rt::spawn(app.executor, request_recorder_status(ask, sources.capture_status), "recorder status request");
    auto wake = ask->answered.notified();
    if (auto ready = take_answer(*ask)) co_return ready;
    (void)co_await rt::with_timeout(sources.recorder_bound, std::move(wake));
    co_return take_answer(*ask);
}

// Main thread: the panel goes to the pointer's monitor when the pointer has left the panel's. A
// hidden panel stays where it is: showing it places it anyway, and asking the display server
// where the pointer, the panel and the monitors are costs round trips ten times a second.
void follow_pointer(App& app, platform::shell::Application& loop) {
    auto* overlay = loop.find_window("overlay");
    if (!overlay || !overlay->is_visible() || !app.hooks.place_panel) return;
    if (pointer_left_panel_monitor(loop.pointer(), overlay->outer_rect(), loop.monitors())) app.hooks.place_panel(app);
}

// What the relay sent last: an idle recorder's unchanged status and an unchanged model state are
// not sent every time. Each is sent again after as many unchanged cycles as a model state takes to
// repeat (about 5 s), for a page that was loaded since.
struct RelayMemory {
    unsigned cycle = 0;
    std::optional<std::string> capture;
    unsigned capture_cycles = 0;
    std::optional<std::string> model;
    unsigned model_rounds = 0;
};

rt::Task<void> status_cycle_steps(App& app, Shell& shell, std::shared_ptr<RecorderAsk> ask, const StatusSources& sources,
                                  RelayMemory& memory) {
    if (sources.capture_status) {
        // A recorder at rest answers at once, unless an earlier request is still out: its answer
        // goes first.
        std::optional<CaptureAnswer> answer;
        if (sources.capture_at_rest && !ask_out(*ask))
            if (auto resting = sources.capture_at_rest()) answer.emplace(std::move(*resting));
        if (!answer) answer = co_await capture_answer(app, ask, sources);
        if (answer && *answer) {
            auto payload = recorder::to_vec(**answer);
            memory.capture_cycles = payload == memory.capture ? memory.capture_cycles + 1 : 0;
            const bool repeat = memory.capture_cycles % (model_state_cycles * model_state_repeat) == 0;
            if ((*answer)->active || repeat) post_emit(app, "main", "tamble-capture-status", payload);
            memory.capture = std::move(payload);
        }
    }

    if (sources.job_record) {
        const auto snapshot = shell.session_snapshot.get();
        const auto job_id = snapshot ? awaited_job(*snapshot) : std::nullopt;
        if (job_id) {
            auto record = co_await sources.job_record(*job_id);
            if (record) post_emit(app, "main", "tamble-job-status", std::move(*record));
        }
    }

    const auto preferences = shell.preferences.get();
    if (preferences.visibility != "off" && app.hooks.place_panel) {
        if (auto* loop = app.shell) loop->post([&app, loop] { follow_pointer(app, *loop); });
    }

    memory.cycle = (memory.cycle + 1) % model_state_cycles;
    if (memory.cycle == 0 && sources.model_state) {
        auto payload = co_await sources.model_state();
        if (payload) {
            memory.model_rounds = payload == memory.model ? memory.model_rounds + 1 : 0;
            if (memory.model_rounds % model_state_repeat == 0) post_emit(app, "overlay", "tamble-model", *payload);
            memory.model = std::move(payload);
        }
    }
}

bool rect_holds(const platform::shell::Rect& rect, platform::shell::Point point) {
    return point.x >= rect.x && point.y >= rect.y && point.x < rect.x + rect.width && point.y < rect.y + rect.height;
}

const platform::shell::Monitor* monitor_holding(const std::vector<platform::shell::Monitor>& monitors,
                                                platform::shell::Point point) {
    for (const auto& monitor : monitors)
        if (rect_holds(monitor.geometry, point)) return &monitor;
    return nullptr;
}

rt::Task<std::optional<std::string>> load_job_record(base::Uuid id) {
    auto runtime = co_await jobs::runtime::shared();
    if (!runtime) co_return std::nullopt;
    auto job = co_await (*runtime)->jobs->load_job(id);
    if (!job) co_return std::nullopt;
    co_return json_records::to_compact(*job);
}

rt::Task<std::optional<std::string>> load_model_state() {
    auto state = co_await desktop_settings::shared_state();
    if (!state || !(*state)->engine) co_return std::nullopt;
    const auto settings = desktop_settings::current(**state);
    const auto& engine = *(*state)->engine;
    co_return "{\"worker\":" + json_records::to_compact(engine.worker_state()) +
        ",\"weights\":" + json_records::to_compact(engine.install_state(settings.transcription.selection.model)) + "}";
}

}  // namespace

rt::Task<void> relay_job_status(App& app, rt::BroadcastRing<jobs::disk::JobSnapshot>::Receiver changes) {
    for (;;) {
        auto next = co_await changes.recv();
        if (next) {
            if (*next) post_emit(app, "main", "tamble-job-status", json_records::to_compact(**next));
            continue;
        }
        if (next.error().lagged()) continue;
        co_return;
    }
}

rt::Task<void> relay_status_events(App& app, StatusSources sources) {
    if (!sources.sleep) sources.sleep = [](std::chrono::steady_clock::duration delay) { return rt::sleep_for(delay); };
    auto ask = std::make_shared<RecorderAsk>();
    RelayMemory memory;
    for (;;) {
        co_await sources.sleep(status_cycle);
        // While a quit is under way the pages hear nothing; an abandoned quit clears the mark and
        // the next cycle goes on.
        const auto shell = app.state.try_get<Shell>();
        if (!shell || shell->quitting.load()) continue;
        try {
            co_await status_cycle_steps(app, *shell, ask, sources, memory);
        } catch (...) {
            // One failed cycle is dropped like a failed emit; the next one tries again.
        }
    }
}

std::optional<base::Uuid> awaited_job(const std::string& snapshot_json) {
    const auto snapshot = nlohmann::json::parse(snapshot_json, nullptr, false);
    if (!snapshot.is_object()) return std::nullopt;
    const auto state = snapshot.find("state");
    const auto job_id = snapshot.find("job_id");
    if (state == snapshot.end() || !state->is_string() || job_id == snapshot.end() || !job_id->is_string())
        return std::nullopt;
    const auto& text = state->get_ref<const std::string&>();
    if (text != "queued" && text != "transcribing") return std::nullopt;
    return base::uuid_from_text(job_id->get_ref<const std::string&>());
}

bool pointer_left_panel_monitor(std::optional<platform::shell::Point> pointer, std::optional<platform::shell::Rect> panel,
                                const std::vector<platform::shell::Monitor>& monitors) {
    if (!pointer || !panel || rect_holds(*panel, *pointer)) return false;
    const auto* pointer_monitor = monitor_holding(monitors, *pointer);
    if (!pointer_monitor) return false;
    const platform::shell::Point centre{panel->x + panel->width / 2, panel->y + panel->height / 2};
    const auto* panel_monitor = monitor_holding(monitors, centre);
    return !panel_monitor || panel_monitor->geometry != pointer_monitor->geometry;
}

StatusSources program_status_sources(App& app) {
    StatusSources sources;
    if (const auto shell = app.state.try_get<Shell>()) {
        sources.capture_status = [recorder = shell->recorder] { return recorder::request_status(recorder); };
        sources.capture_at_rest = [recorder = shell->recorder] { return recorder::resting_status(recorder); };
    }
    sources.job_record = load_job_record;
    sources.model_state = load_model_state;
    return sources;
}

void install_status_relay(App& app) {
    app.hooks.relay_job_status = [](App& app) -> base::Expected<void, std::string> {
        // The setup step has opened the local API before it gets here, so this finds it at once.
        auto runtime = rt::block_on(app.executor, jobs::runtime::shared());
        if (!runtime) return base::fail(std::move(runtime.error().message));
        rt::spawn(app.executor, relay_job_status(app, (*runtime)->jobs->subscribe()), "job-status relay");
        return {};
    };
    app.hooks.relay_status_events = [](App& app) {
        rt::spawn(app.executor, relay_status_events(app, program_status_sources(app)), "status relay");
    };
}

}  // namespace shell::relay
