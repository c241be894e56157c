#include "shell/window_place/window_place.h"

#include "json_records/records.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "shell/app.h"
#include "shell/capture/atomic_json.h"
#include "shell/preferences/colour.h"
#include "shell/state.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace shell::window_place {
namespace {

// The remembered placement: the file's path (none until restore ran) and the memory, under the
// placement lock; the save generation beside it.
struct PlaceState {
    explicit PlaceState(SaveServices given) : services(std::move(given)) {
        if (!services.sleep) services.sleep = [](std::chrono::steady_clock::duration delay) { return rt::sleep_for(delay); };
        if (!services.write)
            services.write = [](const std::filesystem::path& path, const Memory& memory) {
                return storage::write_json_atomic(path, memory);
            };
    }

    SaveServices services;
    std::mutex mutex;  // the placement lock: path and memory
    std::optional<std::filesystem::path> path;
    Memory memory;
    std::atomic<std::uint64_t> generation{0};
};

std::mutex place_state_mutex;

std::shared_ptr<PlaceState> place_state(App& app) {
    std::lock_guard lock(place_state_mutex);
    if (auto state = app.state.try_get<PlaceState>()) return state;
    app.state.manage(std::make_shared<PlaceState>(SaveServices{}));
    return app.state.try_get<PlaceState>();
}

// Only the last change of a burst writes: a task whose generation moved on during its wait ends.
// The memory is copied under the lock and written outside it, on the blocking pool.
rt::Task<void> save_task(std::shared_ptr<PlaceState> state, std::uint64_t generation) {
    bool wrote = false;
    try {
        co_await state->services.sleep(save_delay);
        std::optional<std::pair<std::filesystem::path, Memory>> copy;
        if (state->generation.load() == generation) {
            std::lock_guard lock(state->mutex);
            if (state->path) copy.emplace(*state->path, state->memory);
        }
        if (copy) {
            auto write = [write = state->services.write, copy = std::move(*copy)] {
                return write(copy.first, copy.second);
            };
            (void)co_await rt::blocking(std::move(write));
            wrote = true;
        }
    } catch (...) {
        // A save that could not run is like a failed write: the next change tries again.
    }
    if (state->services.ended) state->services.ended(wrote);
}

void schedule_save(App& app, const std::shared_ptr<PlaceState>& state) {
    const std::uint64_t generation = state->generation.fetch_add(1) + 1;
    rt::spawn(app.executor, save_task(state, generation), "window placement save");
}

std::int64_t scaled_minimum(std::uint32_t logical, double scale) {
    const double physical = std::round(static_cast<double>(logical) * scale);
    return static_cast<std::int64_t>(std::clamp(physical, 0.0, 4294967295.0));
}

int to_logical(std::int64_t physical, double scale) {
    const double logical = std::round(static_cast<double>(physical) / scale);
    return static_cast<int>(std::clamp(logical, static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

}  // namespace

std::optional<Memory> load_memory(const std::filesystem::path& path) {
    auto bytes = platform::files::read_file(path);
    if (!bytes) return std::nullopt;
    auto memory = json_records::read_bytes<Memory>(*bytes);
    if (!memory) return std::nullopt;
    return std::move(*memory);
}

std::optional<Fitted> fit_frame(const Frame& saved, const std::vector<platform::shell::Monitor>& monitors,
                                std::uint32_t minimum_width, std::uint32_t minimum_height) {
    const std::int64_t x = saved.x, y = saved.y, w = saved.width, h = saved.height;
    const std::int64_t needed_width = std::min<std::int64_t>(w, visible_width);
    const std::int64_t strip = std::min<std::int64_t>(h, title_strip);
    const platform::shell::Monitor* best = nullptr;
    std::int64_t best_score = -1;
    for (const auto& monitor : monitors) {
        const auto& area = monitor.work_area;
        const std::int64_t ax = area.x, ay = area.y;
        const std::int64_t aw = std::max(0, area.width), ah = std::max(0, area.height);
        const std::int64_t overlap = std::max<std::int64_t>(0, std::min(x + w, ax + aw) - std::max(x, ax));
        const std::int64_t strip_inside = std::max<std::int64_t>(0, std::min(y + strip, ay + ah) - std::max(y, ay));
        if (overlap < needed_width || strip_inside < strip) continue;
        const std::int64_t score = overlap * strip_inside;
        if (score >= best_score) best = &monitor, best_score = score;
    }
    if (!best) return std::nullopt;

    // A monitor without a usable scale counts as an unscaled one.
    const double scale = std::isfinite(best->scale) && best->scale > 0 ? best->scale : 1.0;
    const auto& area = best->work_area;
    const std::int64_t ax = area.x, ay = area.y;
    const std::int64_t aw = std::max(0, area.width), ah = std::max(0, area.height);
    const std::int64_t width = std::min(aw, std::max(w, scaled_minimum(minimum_width, scale)));
    const std::int64_t height = std::min(ah, std::max(h, scaled_minimum(minimum_height, scale)));
    const std::int64_t left = std::clamp(x, ax, std::max(ax, ax + aw - width));
    const std::int64_t top = std::clamp(y, ay, std::max(ay, ay + ah - height));
    return Fitted{Frame{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(width),
                        static_cast<std::uint32_t>(height)},
                  scale};
}

void install_window_place(App& app, SaveServices services) {
    {
        std::lock_guard lock(place_state_mutex);
        if (!app.state.try_get<PlaceState>()) app.state.manage(std::make_shared<PlaceState>(std::move(services)));
    }
    app.hooks.restore_main_placement = [](App& app, platform::shell::WindowOptions& options) {
        const auto shell = app.state.try_get<Shell>();
        if (shell) restore(app, options, shell->root);
    };
    app.hooks.remember_main_placement = [](App& app, platform::shell::Window& main) { remember(app, main); };
}

void restore(App& app, platform::shell::WindowOptions& options, const std::filesystem::path& root) {
    const auto state = place_state(app);
    auto path = root / "State" / "window.json";
    // The one read before the window exists; the setup step waits for it as for the saved jobs.
    Memory memory = load_memory(path).value_or(Memory{});
    const auto monitors = app.shell ? app.shell->monitors() : std::vector<platform::shell::Monitor>{};

    options.min_size = platform::shell::Size{static_cast<int>(min_width), static_cast<int>(min_height)};
    options.position.reset();
    options.size = {default_width, default_height};
    if (memory.frame) {
        if (const auto fitted = fit_frame(*memory.frame, monitors)) {
            const auto& frame = fitted->frame;
            options.position = platform::shell::Point{to_logical(frame.x, fitted->scale), to_logical(frame.y, fitted->scale)};
            options.size = {to_logical(frame.width, fitted->scale), to_logical(frame.height, fitted->scale)};
        }
    }
    if (memory.background) {
        if (const auto colour = preferences::parse_hex_colour(*memory.background))
            options.background = platform::shell::Color{colour->red, colour->green, colour->blue, 255};
    }

    std::lock_guard lock(state->mutex);
    state->path = std::move(path);
    state->memory = std::move(memory);
}

void remember(App& app, platform::shell::Window& main) {
    const auto state = app.state.try_get<PlaceState>();
    if (!state || main.is_minimized()) return;
    const bool maximized = main.is_maximized();
    std::optional<Frame> frame;
    if (!maximized) {
        const auto outer = main.outer_rect();
        const auto inner = main.inner_size();
        if (!outer || !inner || inner->width < 0 || inner->height < 0) return;
        frame = Frame{outer->x, outer->y, static_cast<std::uint32_t>(inner->width), static_cast<std::uint32_t>(inner->height)};
    }
    {
        std::lock_guard lock(state->mutex);
        if (!state->path) return;
        state->memory.maximized = maximized;
        if (frame) state->memory.frame = frame;
    }
    schedule_save(app, state);
}

void set_background(App& app, std::string_view colour) {
    const auto parsed = preferences::parse_hex_colour(colour);
    if (!parsed) return;
    if (auto* loop = app.shell) {
        const platform::shell::Color painted{parsed->red, parsed->green, parsed->blue, 255};
        loop->post([loop, painted] {
            if (auto* main = loop->find_window("main")) (void)main->set_background(painted);
        });
    }
    const auto state = app.state.try_get<PlaceState>();
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        if (!state->path || state->memory.background == colour) return;
        state->memory.background = std::string(colour);
    }
    schedule_save(app, state);
}

}  // namespace shell::window_place
