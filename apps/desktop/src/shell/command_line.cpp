#include "shell/command_line.h"

namespace shell {

base::Expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    std::size_t next = 0;
    if (next < args.size() && args[next] == "--hidden") {
        line.flags.hidden = true;
        ++next;
    }
    if (next < args.size() && args[next] == "--autostart") {
        line.flags.autostart = true;
        ++next;
    }
    const std::size_t rest = args.size() - next;
    if (rest == 0) return line;
    if (rest != 2 || (args[next] != "--user-root" && args[next] != "--probe"))
        return base::fail(std::string(usage_message));
    const std::filesystem::path dir(args[next + 1]);
    if (!dir.is_absolute()) return base::fail(std::string(relative_root_message));
    line.flags.probe = args[next] == "--probe";
    line.root = dir;
    return line;
}

FailurePlan plan_failure_report(const std::vector<std::string>& args) {
    FailurePlan plan;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--user-root") {
            // A relative folder would put the log below whatever directory the program was
            // started in; such a line goes to the default data root instead.
            if (std::filesystem::path(args[i + 1]).is_absolute()) plan.log_root = std::filesystem::path(args[i + 1]);
            break;
        }
    }
    if (!args.empty() && (args[0] == "--probe" || args[0] == "--dictation-probe")) {
        plan.probe = true;
        plan.exit_code = 2;
        // Only an absolute directory gets the file: a relative one would land wherever the
        // program happened to be started.
        if (args.size() > 1 && std::filesystem::path(args[1]).is_absolute()) plan.probe_dir = std::filesystem::path(args[1]);
    }
    return plan;
}

}  // namespace shell
