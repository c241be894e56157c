#pragma once
// A shell with the main and overlay windows, the shortcut services on a manual clock and their
// own trace table, and readers of what reached the pages.
#include "app_support.h"
#include "latency/trace.h"
#include "shell/shortcut/session.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace shell::testing {

class ShortcutFixture : public AppFixture {
public:
    ShortcutFixture() {
        for (const char* label : {"main", "overlay"}) fake.create_window({.label = label});
        shell = register_shell();
        services = std::make_shared<ShortcutServices>();
        services->now = [clock = clock] { return clock->now(); };
        services->trace = &trace;
        services->preferences = [this] { return preferences; };
        services->show_notice = [this](App&, const NoticeRequest& notice) { notices.push_back(notice); };
        services->spawn_release_worker = [this](std::function<void()> work) { workers.emplace_back(std::move(work)); };
        app.state.manage(services);
    }
    ~ShortcutFixture() { join_workers(); }

    void join_workers() {
        for (auto& worker : workers)
            if (worker.joinable()) worker.join();
        workers.clear();
    }

    // What the main page received, as parsed payloads, after the main loop ran.
    std::vector<nlohmann::json> events_to(const char* label, std::string_view event) {
        fake.run_posted();
        std::vector<nlohmann::json> out;
        if (auto* window = fake.window(label))
            for (const auto& [name, payload] : window->emitted)
                if (name == event) out.push_back(nlohmann::json::parse(payload));
        return out;
    }
    std::vector<nlohmann::json> commands() { return events_to("main", "tamble-command"); }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& command : commands()) out.push_back(command["action"].get<std::string>());
        return out;
    }

    // The page's report of a session in `state`.
    void report(std::string state, std::optional<std::string> session_id = std::nullopt) {
        nlohmann::json snapshot = {{"kind", "snapshot"}, {"version", 1}, {"epoch", epoch}, {"state", state},
                                   {"revision", ++revision}};
        snapshot["session_id"] = session_id ? nlohmann::json(*session_id) : nlohmann::json();
        shell->session_snapshot.set(snapshot.dump());
    }

    std::vector<std::string> stages(const base::Uuid& attempt) {
        std::vector<std::string> out;
        trace.read(attempt, [&](const latency::LatencyTrace& t) {
            for (const auto& e : t.events) out.emplace_back(e.stage);
        });
        return out;
    }

    std::shared_ptr<latency::ManualTraceClock> clock = std::make_shared<latency::ManualTraceClock>();
    latency::TraceTable trace{clock};
    std::shared_ptr<Shell> shell;
    std::shared_ptr<ShortcutServices> services;
    ShortcutPreferences preferences;
    std::vector<NoticeRequest> notices;
    std::vector<std::thread> workers;
    std::string epoch = "5d0c8f0e-4a57-4c3e-9a39-0b1f6d3c2a11";
    std::uint64_t revision = 0;
};

}  // namespace shell::testing
