#pragma once
// The command layer: the fixed table of every named command of the three pages (its window, how it
// runs, the states it needs and its payload arguments), admission by window, and the wrapper that
// every body is registered through: registered state, arguments in declared order, then the guard,
// then the body.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/commands_args.h"

namespace shell::commands {

enum class Runs : std::uint8_t {
    wrapper,  // synchronous, on the main thread, with a wrapper of its own
    direct,   // synchronous, on the main thread, the same steps carried out by the table
    task,     // a task of the runtime; the main thread goes on at once
};

// Registered states a command needs besides the calling window and the program.
enum Needs : std::uint8_t {
    needs_nothing = 0,
    needs_shell = 1,     // the `Shell` state
    needs_account = 2,   // the account service's state (with its subsystem)
    needs_portable = 4,  // the portable-transfer state (with its subsystem)
};

struct CommandDef {
    std::string_view name;
    std::string_view label;  // the one window whose page may call it
    Runs runs = Runs::wrapper;
    std::uint8_t needs = needs_nothing;
    std::span<const ArgDef> args;
    // Free-form page input: a payload larger than this is refused before it is read (0: no cap).
    std::size_t payload_limit = 0;
};

inline constexpr std::size_t command_count = 91;

// Every command, in the table's order.
std::span<const CommandDef> catalogue();
// Exact, case-sensitive lookup; nullptr for any other name.
const CommandDef* find_command(std::string_view name);

// The names a window label may invoke: "tray-menu" its four, "overlay" overlay_action, "main" the
// other 86; any other label none. The page is not looked at here.
bool admissible(std::string_view window_label, std::string_view command);

// The answer of a command whose subsystem is not built yet.
std::string not_available_message(std::string_view command);
// A required state that is not registered (the setup step registers `Shell` before any window).
std::string missing_state_message(std::string_view command, std::string_view key);

// Bodies as the wrapper calls them: after the state check, the arguments and the guard.
using SyncBody = std::function<CommandResult(App&, const CommandCall&, const Arguments&)>;
using TaskBody = std::function<rt::Task<CommandResult>(App&, CommandCall, Arguments)>;

// Registers a body under its table entry, wrapped. A name outside the table, a body of the other
// kind, or a name given twice is a program error and aborts.
void add_sync(CommandTable& table, std::string_view name, SyncBody body);
void add_task(CommandTable& table, std::string_view name, TaskBody body);

// The wrapper's steps before a body: the registered states, the arguments, then the guard.
base::Expected<Arguments, std::string> prepare_call(App& app, const CommandDef& def, const CommandCall& call);

// The bodies of this layer: window, data location, folders, shortcut capture and quit readiness,
// with the shell core's initial commands.
void register_commands(App& app);
// Every table entry without a body answers not_available_message; call after every subsystem has
// registered its own.
void register_unavailable_commands(CommandTable& table);

}  // namespace shell::commands
