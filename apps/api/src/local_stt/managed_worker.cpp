// The managed worker: the supervisor that decides when to start and stop, the start task that
// spawns the worker, hands it its identity, checks its start-up and watches it while it runs, the
// stderr reader, and the stop.
#include "desktop_settings/setup_status.h"
#include "lib/private_storage.h"
#include "http_client/client.h"
#include "local_stt/managed.h"
#include "local_stt/process.h"
#include "local_stt/records.h"
#include "local_stt/text.h"
#include "base/time.h"
#include "json_records/records.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_stt::managed {
namespace {

using namespace std::chrono_literals;

struct Observations {
    std::mutex mutex;
    StartupFlags flags;
};

unsigned cpu_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 4;
    const int count = CPU_COUNT(&set);
    if (count <= 0) return 4;
    return static_cast<unsigned>(std::min(count, 16));
}

std::string model_of(const WorkerState& state) {
    return std::visit(
        [](const auto& s) -> std::string {
            if constexpr (requires { s.model; })
                return s.model;
            else
                return {};
        },
        state);
}

bool is_starting_or_ready(const WorkerState& s) {
    return std::holds_alternative<worker::Starting>(s) || std::holds_alternative<worker::Ready>(s);
}

using ChildHandle = std::shared_ptr<platform::process::Child>;

rt::Task<void> kill_and_wait(ChildHandle child, std::optional<std::chrono::milliseconds> limit) {
    auto reap = [child, limit]() -> bool {
        child->kill_group();
        if (limit)
            (void)child->wait_for(*limit);
        else
            (void)child->wait();
        return true;
    };
    try {
        (void)co_await rt::blocking(std::move(reap));
    } catch (...) {
    }
}

bool has_exited(platform::process::Child& child) {
    auto status = child.try_wait();
    // An error while asking counts as still running.
    return status && status->has_value();
}

}  // namespace

// ---- line rules ---------------------------------------------------------------------------------

std::string clean_line(std::string_view raw, const WorkerIdentity& identity) {
    std::string line = desktop_settings::lossy_text(raw.substr(0, 4096));
    line.resize(trim_white_space_end(line).size());
    for (const std::string* secret : {&identity.capability, &identity.instance_id}) {
        if (secret->empty()) continue;
        for (std::size_t at = line.find(*secret); at != std::string::npos; at = line.find(*secret, at + 10))
            line.replace(at, secret->size(), "[redacted]");
    }
    return line;
}

std::optional<std::uint16_t> listener_port(std::string_view line) {
    constexpr std::string_view prefix = "tamble: private listener ";
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view number = line.substr(prefix.size());
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty() || number.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void parse_whisper_line(std::string_view line, std::string_view expected_file, StartupFlags& flags) {
    const auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
    if (has("whisper_init_with_params_no_state: use gpu = 0") || has("whisper_init_with_params_no_state: use gpu    = 0"))
        flags.cpu_backend = true;
    if (has("whisper_backend_init_gpu: using Vulkan")) flags.gpu_backend = true;
    if (has("Found 0 Vulkan devices") || has("whisper_backend_init_gpu: no GPU found")) flags.gpu_unavailable = true;
    constexpr std::string_view loading = "loading model from '";
    if (auto at = line.find(loading); at != std::string_view::npos) {
        std::string_view name = line.substr(at + loading.size());
        while (!name.empty() && name.back() == '\'') name.remove_suffix(1);
        if (name == expected_file) flags.expected_model = true;
    }
}

// ---- the tasks ----------------------------------------------------------------------------------

namespace {

void process_line(Manager& manager, Observations& observations, std::string_view raw, const WorkerIdentity& identity,
                  std::string_view expected_file) {
    const std::string line = clean_line(raw, identity);
    if (auto port = listener_port(line)) {
        std::lock_guard lock(observations.mutex);
        observations.flags.listener_seen = true;
        observations.flags.port = *port;
        return;
    }
    std::lock_guard lock(observations.mutex);
    auto& flags = observations.flags;
    parse_whisper_line(line, expected_file, flags);
    if (flags.cpu_backend) manager.push_observation("cpu_backend_observed");
    if (flags.gpu_backend) manager.push_observation("gpu_backend_observed");
    if (flags.gpu_unavailable) manager.push_observation("gpu_unavailable");
    if (flags.expected_model) manager.push_observation("expected_model_observed");
}

rt::Task<void> read_startup_log(platform::files::File pipe, std::shared_ptr<Observations> observations,
                                std::weak_ptr<Manager> weak, WorkerIdentity identity, std::string expected_file) {
    // A line longer than 4,097 bytes continues as the next one.
    co_await local_stt::process::read_lines(std::move(pipe), 4097, [&](std::string_view line) {
        auto manager = weak.lock();
        if (!manager) return false;
        process_line(*manager, *observations, line, identity, expected_file);
        return true;
    });
}

enum class Probe { not_ready, ready, mismatch, unsent };

rt::Task<Probe> probe_startup(std::uint16_t port, const WorkerIdentity& identity) {
    http_client::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.headers.push_back("Authorization: " + bearer_value(identity));
    request.total_limit = 5s;
    request.connect_limit = 2s;
    request.body_limit = 4096;
    request.expected_instance = identity.instance_id;
    auto answer = co_await http_client::perform(std::move(request));
    if (!answer) co_return Probe::unsent;
    auto instance = answer->headers.find("x-tamble-instance");
    if (instance == answer->headers.end() || instance->second != identity.instance_id) co_return Probe::mismatch;
    if (answer->status < 200 || answer->status > 299 || !answer->body_read || answer->body_too_large) co_return Probe::not_ready;
    auto health = json_records::read_bytes<Health>(answer->body);
    if (!health || health->status != "ok" || health->tamble_protocol != 1u || health->warm != true) co_return Probe::not_ready;
    co_return Probe::ready;
}

}  // namespace

struct WorkerTasks {
    static rt::Task<void> start_worker(std::shared_ptr<Manager> m, std::string model, std::uint64_t generation);
    static rt::Task<void> supervise(std::weak_ptr<Manager> weak);
};

rt::Task<void> WorkerTasks::start_worker(std::shared_ptr<Manager> m, std::string model, std::uint64_t generation) {
    auto permit = co_await m->worker_slot_.acquire();
    if (!permit) co_return;
    if (!m->is_current(generation)) co_return;
    const ModelArtifact* found = m->catalogue_entry(model);
    if (!found) co_return;
    const ModelArtifact entry = *found;
    auto choice = m->launch_choice();
    if (!choice) co_return;
    const bool cpu = choice->backend == Backend::cpu;

    const auto model_file = m->weights_path(entry);
    auto installed = m->installed_weights(model);
    if (!installed) {
        m->record_failure(model, "weights_missing", generation);
        co_return;
    }
    auto check = [model_file, bytes = installed->bytes]() -> bool {
        struct stat info {};
        return ::stat(model_file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == bytes;
    };
    bool unchanged = false;
    try {
        unchanged = co_await rt::blocking(std::move(check));
    } catch (...) {
    }
    if (!unchanged) {
        m->record_failure(model, "weights_changed_since_verification", generation);
        co_return;
    }

    const WorkerIdentity identity = WorkerIdentity::generate();

    auto prepare = [dir = m->config_.state_dir / "worker"]() -> bool {
        return lib::ensure_private_directory(dir) && platform::files::remove_tree(dir / "startup.log");
    };
    bool prepared = false;
    try {
        prepared = co_await rt::blocking(std::move(prepare));
    } catch (...) {
    }
    if (!prepared) {
        m->record_failure(model, "worker_diagnostic_storage_unavailable", generation);
        co_return;
    }

    const unsigned threads = cpu ? cpu_threads() : 1;
    auto command = process::worker_command(choice->runtime_dir / std::string(worker_executable), m->config_.models_dir,
                                           entry.file_name, entry.startup_language, threads, cpu);
    {
        std::lock_guard lock(m->state_mutex_);
        m->markers_.clear();
    }
    auto launch = [command, bytes = identity.stdin_bytes()]() -> base::Expected<ChildHandle, int> {
        auto child = platform::process::spawn(command);
        if (!child) return base::fail(1);
        auto handle = std::make_shared<platform::process::Child>(std::move(*child));
        auto in = handle->take_stdin();
        if (!platform::files::write_all(in, bytes)) return base::fail(2);
        return handle;
    };
    base::Expected<ChildHandle, int> launched = base::fail(1);
    try {
        launched = co_await rt::blocking(std::move(launch));
    } catch (...) {
    }
    if (!launched) {
        // A failed write left a child behind: it goes with the handle, waited for without limit.
        m->record_failure(model, launched.error() == 1 ? "worker_start_failed" : "worker_handshake_failed", generation);
        co_return;
    }
    ChildHandle child = std::move(*launched);

    auto observations = std::make_shared<Observations>();
    rt::spawn(co_await asio::this_coro::executor,
              read_startup_log(child->take_stderr(), observations, m, identity, entry.file_name), "speech worker stderr");

    const auto deadline = std::chrono::steady_clock::now() + m->config_.startup_timeout;
    std::optional<std::string> failure;
    for (;;) {
        if (!m->is_current(generation)) {
            failure = "worker_start_canceled";
            break;
        }
        if (has_exited(*child)) {
            failure = "worker_exited_during_startup";
            break;
        }
        StartupFlags flags;
        {
            std::lock_guard lock(observations->mutex);
            flags = observations->flags;
        }
        if (!cpu && flags.gpu_unavailable) {
            failure = "gpu_unavailable";
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            failure = "worker_start_timeout";
            break;
        }
        if (!flags.listener_seen) {
            co_await rt::sleep_for(50ms);
            continue;
        }
        const Probe probe = co_await probe_startup(flags.port, identity);
        if (probe == Probe::mismatch) {
            failure = "worker_identity_mismatch";
            break;
        }
        if (probe == Probe::ready) {
            co_await rt::sleep_for(200ms);
            break;
        }
        co_await rt::sleep_for(250ms);
    }
    std::string device = "CPU";
    if (!failure) {
        std::lock_guard lock(observations->mutex);
        const auto& f = observations->flags;
        if (cpu) {
            if (f.gpu_backend || !f.cpu_backend)
                failure = "cpu_backend_not_used";
            else if (!f.expected_model)
                failure = "loaded_model_mismatch";
        } else {
            if (f.gpu_unavailable)
                failure = "gpu_unavailable";
            else if (!f.gpu_backend)
                failure = "gpu_backend_not_used";
            else if (!f.expected_model)
                failure = "loaded_model_mismatch";
            else
                device = "vulkan GPU";
        }
    }
    if (failure) {
        co_await kill_and_wait(child, std::chrono::milliseconds(5000));
        if (*failure != "worker_start_canceled") m->record_failure(model, *failure, generation);
        co_return;
    }

    if (has_exited(*child)) {
        m->record_failure(model, "worker_exited_during_startup", generation);
        co_return;
    }
    auto stop = std::make_shared<StopSignal>();
    bool registered = false;
    // The stderr reader takes the state lock while it holds the observations' lock, so the port
    // is read before the state lock is taken, never inside it.
    std::uint16_t port = 0;
    {
        std::lock_guard lock(observations->mutex);
        port = observations->flags.port;
    }
    {
        std::lock_guard lock(m->state_mutex_);
        if (m->generation_ == generation) {
            m->stop_handle_ = stop;
            m->ready_identity_ = identity;
            m->ready_pid_ = static_cast<std::uint32_t>(child->pid());
            m->ready_port_ = port;
            m->worker_ = worker::Ready{model, device, cpu ? "cpu" : "vulkan", base::unix_now_ms(), m->restarts_};
            registered = true;
        }
    }
    if (!registered) {
        co_await kill_and_wait(child, std::chrono::milliseconds(5000));
        co_return;
    }
    m->changed_.notify_one();

    // Supervision: the process's own end, or the stop handle. The exit descriptor wakes the loop when
    // the worker ends, so an idle worker costs no wake-ups; without one, the loop looks every 100 ms.
    auto executor = co_await asio::this_coro::executor;
    const int exit_fd = child->exit_descriptor() >= 0 ? ::dup(child->exit_descriptor()) : -1;
    std::optional<asio::posix::stream_descriptor> exited;
    if (exit_fd >= 0) exited.emplace(executor, exit_fd);
    for (;;) {
        if (stop->raised.load()) {
            co_await kill_and_wait(child, std::chrono::milliseconds(5000));
            {
                std::lock_guard lock(m->state_mutex_);
                if (m->stop_handle_ == stop) m->stop_handle_.reset();
            }
            m->changed_.notify_one();
            co_return;
        }
        auto status = child->try_wait();
        if (!status || status->has_value()) {
            m->record_failure(model, "worker_exited", generation);
            co_return;
        }
        auto woken = stop->notify.notified();
        if (exited) {
            using namespace asio::experimental::awaitable_operators;
            std::error_code error;
            auto ended = exited->async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::redirect_error(asio::use_awaitable, error));
            (void)co_await (std::move(woken) || std::move(ended));
            if (error && error != asio::error::operation_aborted) exited.reset();
        } else {
            (void)co_await rt::with_timeout(100ms, std::move(woken));
        }
    }
}

rt::Task<void> Manager::stop_worker() {
    std::optional<std::string> model;
    std::shared_ptr<StopSignal> stop;
    {
        std::lock_guard lock(state_mutex_);
        if (is_starting_or_ready(worker_)) model = model_of(worker_);
        ++generation_;
        ready_identity_.reset();
        stop = std::move(stop_handle_);
        stop_handle_.reset();
    }
    if (model) set_worker_state(worker::Stopping{*model});
    if (stop) stop->raise();
    auto released = co_await wait_worker_released();
    if (released) {
        bool idle = false;
        {
            std::lock_guard lock(state_mutex_);
            if (std::holds_alternative<worker::Starting>(worker_) || std::holds_alternative<worker::Stopping>(worker_)) {
                worker_ = worker::Idle{};
                idle = true;
            }
        }
        if (idle) changed_.notify_one();
    }
}

rt::Task<void> Manager::supervise_once() {
    auto guard = model_lock_.try_supervise();
    if (!guard) co_return;
    WorkerState state;
    std::optional<std::string> selected;
    std::uint32_t restarts = 0;
    {
        std::lock_guard lock(state_mutex_);
        state = worker_;
        selected = selected_;
        restarts = restarts_;
    }
    if (!selected) {
        if (!std::holds_alternative<worker::Idle>(state)) {
            co_await stop_worker();
            set_worker_state(worker::Idle{});
        }
        co_return;
    }
    bool stale_ready = false;
    {
        std::lock_guard lock(state_mutex_);
        stale_ready = std::holds_alternative<worker::Ready>(state) && requested_generation_ != generation_;
    }
    if ((is_starting_or_ready(state) && model_of(state) != *selected) || stale_ready) co_await stop_worker();

    if (auto problem = runtime_problem()) {
        WorkerState missing = worker::MissingRuntime{*problem};
        if (worker_state() != missing) set_worker_state(std::move(missing));
        co_return;
    }
    if (!installed_weights(*selected)) {
        WorkerState missing = worker::MissingWeights{*selected};
        if (worker_state() != missing) set_worker_state(std::move(missing));
        co_return;
    }
    if (std::holds_alternative<worker::Stopping>(state)) co_return;
    if (const auto* failed = std::get_if<worker::Failed>(&state); failed && failed->model == *selected && restarts > 2) co_return;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state_mutex_);
        if (is_starting_or_ready(state) && model_of(state) == *selected && requested_generation_ == generation_) co_return;
        requested_generation_ = generation_;
        generation = generation_;
        worker_ = worker::Starting{*selected, base::unix_now_ms()};
    }
    changed_.notify_one();
    if (executor_) rt::spawn(*executor_, WorkerTasks::start_worker(shared_from_this(), *selected, generation), "speech worker start");
}

rt::Task<void> WorkerTasks::supervise(std::weak_ptr<Manager> weak) {
    for (;;) {
        std::chrono::milliseconds period{};
        {
            auto m = weak.lock();
            if (!m) co_return;
            period = m->timings_.supervisor_period;
            co_await m->supervise_once();
        }
        // The wait holds no strong reference: a manager dropped meanwhile ends the task within a period.
        auto m = weak.lock();
        if (!m) co_return;
        auto woken = m->changed_.notified();
        m.reset();
        try {
            (void)co_await rt::with_timeout(period, std::move(woken));
        } catch (...) {
            co_return;  // the manager went while the task waited
        }
    }
}

void detail::start_supervisor(const std::shared_ptr<Manager>& manager) {
    rt::spawn(*manager->executor(), WorkerTasks::supervise(manager), "speech model supervisor");
}

}  // namespace local_stt::managed
