#include "shell/system.h"

#include "json_records/records.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "shell/atomic_file.h"
#include "shell/capture/recorder.h"
#include "shell/commands.h"
#include "shell/data_root.h"
#include "shell/packaged_runtime.h"
#include "shell/startup_log.h"
#include "shell/state.h"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

namespace shell::system {
namespace {

constexpr std::string_view system_file = "system.json";
constexpr std::string_view task_file = "launch-at-login.xml";

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The arguments as the task definition shows them: the root between double quotes.
std::string arguments_text(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        if (i == 2) out += '"' + args[i] + '"';
        else out += args[i];
    }
    return out;
}

// One code point from UTF-8; an invalid sequence is one byte read as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = lead < 0x80 ? 0 : lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2
                                     : lead >= 0xF0 && lead <= 0xF4 ? 3 : 4;
    if (extra == 0) return text[i++] & 0x7F;
    if (extra == 4 || i + extra >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t point = lead & (extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07);
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        point = (point << 6) | (next & 0x3F);
    }
    if ((extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return point;
}

void put_unit(std::string& out, std::uint16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

std::shared_ptr<Shell> shell_of(App& app) { return app.state.try_get<Shell>(); }

// Runs blocking work from a command's task; a pool that lost the work answers `lost`.
template <class F>
rt::Task<base::Expected<std::invoke_result_t<F&>, std::string>> off_loop(F work, std::string_view lost) {
    try {
        auto value = co_await rt::blocking(std::move(work));
        co_return value;
    } catch (...) {
        co_return base::fail(std::string(lost));
    }
}

rt::Task<base::Expected<void, std::string>> toggle_one(App& app, bool Settings::*which) {
    auto work = [&app, which]() -> base::Expected<void, std::string> {
        const auto shell = shell_of(app);
        if (!shell) return base::fail(std::string(save_failed_message));
        auto settings = shell->system.get();
        settings.*which = !(settings.*which);
        return save(app, settings);
    };
    auto done = co_await off_loop(std::move(work), save_failed_message);
    if (!done) co_return base::fail(std::move(done.error()));
    co_return *done;
}

rt::Task<CommandResult> system_settings_get(App& app, CommandCall, commands::Arguments) {
    auto work = [&app]() -> CommandResult {
        const auto shell = shell_of(app);
        const auto services = services_of(app);
        // The entry is read before the slot is taken: the main loop reads the slot too, and never
        // waits on a lock held across disk work.
        const bool present = launch_at_login_present(*services);
        const Settings settings = shell->system.with([present](Settings& current) {
            current.launch_at_login = present;
            return current;
        });
        return json_records::to_compact(settings);
    };
    auto answer = co_await off_loop(std::move(work), cannot_read_message);
    if (!answer) co_return base::fail(std::move(answer.error()));
    co_return std::move(*answer);
}

rt::Task<CommandResult> system_settings_save(App& app, CommandCall, commands::Arguments args) {
    if (const auto changed = args.find<std::string>("changed")) {
        if (*changed != "sounds" && *changed != "duck_audio" && *changed != "launch_at_login")
            co_return base::fail(std::string(unknown_setting_message));
    }
    auto work = [&app, settings = args.get<Settings>("settings")]() -> base::Expected<void, std::string> {
        return save(app, settings);
    };
    auto done = co_await off_loop(std::move(work), save_failed_message);
    if (!done) co_return base::fail(std::move(done.error()));
    if (!*done) co_return base::fail(std::move(done->error()));
    co_return std::string("null");
}

}  // namespace

std::shared_ptr<Services> machine_services() {
    auto services = std::make_shared<Services>();
    services->autostart = platform::autostart::xdg_autostart();
    services->program_file = []() -> base::Expected<std::filesystem::path, std::string> {
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || exe.empty()) return base::fail(std::string(application_path_unavailable));
        return exe;
    };
    services->default_root = []() -> std::optional<std::filesystem::path> {
        auto root = user_data_directory();
        if (!root) return std::nullopt;
        return *root;
    };
    return services;
}

void install_services(App& app, std::shared_ptr<Services> services) { app.state.manage(std::move(services)); }

std::shared_ptr<Services> services_of(App& app) {
    if (auto registered = app.state.try_get<Services>()) return registered;
    install_services(app, machine_services());
    return app.state.try_get<Services>();
}

base::Expected<Settings, std::string> load_settings(const std::filesystem::path& root) {
    auto bytes = platform::files::read_file(root / "State" / system_file);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return Settings{};
        return base::fail(std::string(cannot_read_message));
    }
    auto settings = json_records::read_bytes<Settings>(*bytes);
    if (!settings) return base::fail(std::string(invalid_message));
    return *settings;
}

base::Expected<Settings, std::string> load(const std::filesystem::path& root, Services& services) {
    const auto path = root / "State" / system_file;
    Settings settings;
    // A file whose entry cannot be looked at reads as the defaults.
    if (platform::files::lstat(path)) {
        auto read = load_settings(root);
        if (!read && read.error() == invalid_message) {
            // A damaged file must not stop every start: it goes aside, kept for whoever looks.
            const auto aside = root / "State" / (std::string(system_file) + ".corrupt");
            if (!platform::files::rename(path, aside)) return base::fail(std::string(cannot_read_message));
            (void)platform::files::fsync_dir(root / "State");
            append_startup_log(root, "system settings invalid; moved aside as system.json.corrupt, defaults in force");
        } else if (!read) {
            return base::fail(std::move(read.error()));
        } else {
            settings = *read;
        }
    }
    settings.launch_at_login = launch_at_login_present(services);
    if (settings.launch_at_login && !services.autostart->present(platform::autostart::entry_name)) {
        // Only an older version's entry: the default root moves it to the current one.
        const auto default_root = services.default_root ? services.default_root() : std::nullopt;
        if (default_root && *default_root == root) {
            (void)apply_launch_at_login(true, root, services);
            settings.launch_at_login = launch_at_login_present(services);
        }
    }
    return settings;
}

std::vector<std::string> login_arguments(const std::filesystem::path& root,
                                         const std::optional<std::filesystem::path>& default_root) {
    if (default_root && *default_root == root) return {"--autostart"};
    return {"--autostart", "--user-root", root.string()};
}

bool launch_at_login_present(Services& services) {
    return services.autostart->present(platform::autostart::entry_name) ||
           services.autostart->present(platform::autostart::legacy_entry_name);
}

base::Expected<void, std::string> apply_launch_at_login(bool enable, const std::filesystem::path& root,
                                                        Services& services) {
    auto& entries = *services.autostart;
    if (!enable) {
        const auto removed = entries.remove(platform::autostart::entry_name);
        (void)entries.remove(platform::autostart::legacy_entry_name);
        if ((!removed && entries.present(platform::autostart::entry_name)) ||
            entries.present(platform::autostart::legacy_entry_name))
            return base::fail(std::string(launch_update_failed_message));
        return {};
    }

    if (!services.program_file) return base::fail(std::string(application_path_unavailable));
    auto program = services.program_file();
    if (!program) return base::fail(std::move(program.error()));
    const auto default_root = services.default_root ? services.default_root() : std::nullopt;
    const auto args = login_arguments(root, default_root);

    const auto state = root / "State";
    if (!platform::files::mkdirs(state)) return base::fail(std::string(launch_update_failed_message));
    // The task definition is written while the entry is put in place, and removed afterwards.
    const auto principal = env_text("USERDOMAIN") + "\\" + env_text("USERNAME");
    const auto definition = utf16le_with_bom(task_definition(principal, program->string(), arguments_text(args)));
    if (!write_file_atomic(state / task_file, definition)) return base::fail(std::string(launch_update_failed_message));
    const auto installed = entries.install(platform::autostart::entry_name, {*program, args});
    std::error_code ignored;
    std::filesystem::remove(state / task_file, ignored);
    if (!installed) return base::fail(std::string(launch_update_failed_message));
    (void)entries.remove(platform::autostart::legacy_entry_name);
    return {};
}

base::Expected<void, std::string> save(App& app, const Settings& settings) {
    const auto shell = shell_of(app);
    const auto services = services_of(app);
    if (!shell) return base::fail(std::string(save_failed_message));
    std::lock_guard one_save(services->save_lock);

    const bool previous_launch = shell->system.get().launch_at_login;
    if (auto applied = apply_launch_at_login(settings.launch_at_login, shell->root, *services); !applied)
        return applied;
    const auto state = shell->root / "State";
    (void)platform::files::mkdirs(state);
    if (!write_file_atomic(state / system_file, json_records::to_compact(settings))) {
        (void)apply_launch_at_login(previous_launch, shell->root, *services);
        return base::fail(std::string(save_failed_message));
    }
    shell->system.set(settings);

    // A change of ducking takes effect during a capture that is running now.
    const auto status = recorder::request_status(shell->recorder);
    if (!status) return base::fail(std::string(recorder::unavailable_message));
    if (app.hooks.notify_worker_and_tray) app.hooks.notify_worker_and_tray(app, status->active, false);
    return {};
}

rt::Task<base::Expected<void, std::string>> toggle_launch_at_login(App& app) {
    return toggle_one(app, &Settings::launch_at_login);
}
rt::Task<base::Expected<void, std::string>> toggle_duck_audio(App& app) { return toggle_one(app, &Settings::duck_audio); }
rt::Task<base::Expected<void, std::string>> toggle_sounds(App& app) { return toggle_one(app, &Settings::sounds); }

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::string task_definition(std::string_view principal, std::string_view command, std::string_view arguments) {
    const auto user = xml_escape(principal);
    std::string out;
    const auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line(R"(<?xml version="1.0" encoding="UTF-16"?>)");
    line(R"(<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">)");
    line("  <RegistrationInfo>");
    line("    <Description>Starts Velloran Sorvane at sign-in.</Description>");
    line("  </RegistrationInfo>");
    line("  <Triggers>");
    line("    <LogonTrigger>");
    line("      <Enabled>true</Enabled>");
    line("      <UserId>" + user + "</UserId>");
    line("      <Delay>PT0S</Delay>");
    line("    </LogonTrigger>");
    line("  </Triggers>");
    line("  <Principals>");
    line(R"(    <Principal id="Author">)");
    line("      <UserId>" + user + "</UserId>");
    line("      <LogonType>InteractiveToken</LogonType>");
    line("      <RunLevel>LeastPrivilege</RunLevel>");
    line("    </Principal>");
    line("  </Principals>");
    line("  <Settings>");
    line("    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>");
    line("    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>");
    line("    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>");
    line("    <AllowHardTerminate>false</AllowHardTerminate>");
    line("    <StartWhenAvailable>false</StartWhenAvailable>");
    line("    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>");
    line("    <IdleSettings>");
    line("      <StopOnIdleEnd>false</StopOnIdleEnd>");
    line("      <RestartOnIdle>false</RestartOnIdle>");
    line("    </IdleSettings>");
    line("    <AllowStartOnDemand>true</AllowStartOnDemand>");
    line("    <Enabled>true</Enabled>");
    line("    <Hidden>false</Hidden>");
    line("    <RunOnlyIfIdle>false</RunOnlyIfIdle>");
    line("    <WakeToRun>false</WakeToRun>");
    line("    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>");
    line("    <Priority>7</Priority>");
    line("  </Settings>");
    line(R"(  <Actions Context="Author">)");
    line("    <Exec>");
    line("      <Command>" + xml_escape(command) + "</Command>");
    line("      <Arguments>" + xml_escape(arguments) + "</Arguments>");
    line("    </Exec>");
    line("  </Actions>");
    line("</Task>");
    return out;
}

std::string utf16le_with_bom(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    out.reserve(2 + utf8.size() * 2);
    std::size_t i = 0;
    while (i < utf8.size()) {
        const char32_t point = next_code_point(utf8, i);
        if (point >= 0x10000) {
            const char32_t rest = point - 0x10000;
            put_unit(out, static_cast<std::uint16_t>(0xD800 + (rest >> 10)));
            put_unit(out, static_cast<std::uint16_t>(0xDC00 + (rest & 0x3FF)));
        } else {
            put_unit(out, static_cast<std::uint16_t>(point));
        }
    }
    return out;
}

void register_system_commands(CommandTable& table) {
    commands::add_task(table, "system_settings_get", system_settings_get);
    commands::add_task(table, "system_settings_save", system_settings_save);
}

}  // namespace shell::system
