#include "shell/startup.h"

#include "lib/private_storage.h"
#include "platform/files.h"
#include "shell/app_context.h"
#include "shell/atomic_file.h"
#include "shell/packaged_runtime.h"
#include "shell/startup_log.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>

namespace shell {
namespace {

constexpr std::size_t context_stack_bytes = 8'388'608;

// A variable the local API reads cannot be set: nothing sensible can follow.
void set_variable(const char* name, const std::filesystem::path& value) {
    if (::setenv(name, value.c_str(), 1) != 0) {
        std::cerr << "velloran-sorvane: cannot set " << name << '\n';
        std::exit(101);
    }
}

bool is_plain_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The audio converter shipped beside the program when there is one, else the system's.
std::filesystem::path ffmpeg_path(const std::filesystem::path& executable_folder) {
    const auto packaged = executable_folder / "runtime/ffmpeg/ffmpeg";
    if (is_plain_file(packaged)) return packaged;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::filesystem::path dir(std::string(rest.substr(0, colon)));
            if (dir.is_absolute() && is_plain_file(dir / "ffmpeg")) return dir / "ffmpeg";
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
    }
    return packaged;
}

struct ContextJob {
    const pages::Table* pages = nullptr;
    std::optional<AppContext> context;
    bool panicked = false;
};

void* build_context(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    try {
        job->context = make_app_context(*job->pages);
    } catch (...) {
        job->panicked = true;
    }
    return nullptr;
}

}  // namespace

AppContext create_context_on_large_stack(const pages::Table& pages) {
    ContextJob job;
    job.pages = &pages;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        std::cerr << "velloran-sorvane: unable to create thread with 8MiB stack\n";
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context) {
        std::cerr << "velloran-sorvane: the generated context panicked during creation\n";
        std::exit(101);
    }
    return std::move(*job.context);
}

std::uint32_t capped_ms(std::chrono::nanoseconds duration) {
    if (duration.count() < 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanos = (duration - seconds).count();
    const std::uint64_t ms = static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

std::string launch_line(const LaunchFlags& flags, std::uint32_t entry_to_protect_ms, std::uint32_t protect_ms) {
    const auto word = [](bool value) { return value ? "true" : "false"; };
    std::string line = "launch hidden=";
    line += word(flags.hidden);
    line += " autostart=";
    line += word(flags.autostart);
    line += " probe=";
    line += word(flags.probe);
    line += " shell_entry_to_root_protect_ms=" + std::to_string(entry_to_protect_ms);
    line += " root_protect_ms=" + std::to_string(protect_ms);
    return line;
}

base::Expected<SettledStart, std::string> settle_start(const CommandLine& line,
                                                       std::chrono::steady_clock::time_point entry,
                                                       std::optional<std::filesystem::path> executable_folder_override) {
    SettledStart settled;
    std::optional<IdentityCarryOver> carry_over;
    if (line.root) {
        settled.root = *line.root;
    } else {
        auto base = user_data_base();
        if (!base) return base::fail(std::move(base.error()));
        carry_over = migrate_legacy_root(*base, std::chrono::seconds(5));
        settled.root = choose_root(*base);
        settled.default_root = true;
    }

    const auto protect_started = std::chrono::steady_clock::now();
    if (!lib::ensure_private_directory(settled.root)) return base::fail(std::string(cannot_protect_message));
    const auto protected_at = std::chrono::steady_clock::now();
    append_startup_log(settled.root, launch_line(line.flags, capped_ms(protect_started - entry),
                                                 capped_ms(protected_at - protect_started)));
    if (carry_over) append_startup_log(settled.root, "identity carry-over: " + std::string(to_text(*carry_over)));

    settled.data_dir = settled.root / "Data";
    if (!platform::files::mkdirs(settled.data_dir)) return base::fail(std::string(cannot_open_data_message));

    set_variable("TAMBLE_DATA_DIR", settled.data_dir);
    set_variable("TAMBLE_STATE_DIR", settled.root / "State");
    set_variable("TAMBLE_MODELS_DIR", settled.root / "Models");
    set_variable("TAMBLE_VOCABULARY_PATH", settled.data_dir / "vocabulary.json");
    set_variable("TAMBLE_DESKTOP_IN_PROCESS", "1");

    if (executable_folder_override) {
        settled.executable_folder = *executable_folder_override;
    } else {
        auto folder = executable_folder();
        if (!folder) return base::fail(std::move(folder.error()));
        settled.executable_folder = *folder;
    }
    if (auto verified = verify_packaged_runtime(settled.executable_folder); !verified)
        return base::fail(std::move(verified.error()));
    append_startup_log(settled.root, "packaged runtime verified");
    set_variable("TAMBLE_RUNTIME_DIR", settled.executable_folder / "runtime/whisper");
    set_variable("TAMBLE_LOCAL_STT_FFMPEG", ffmpeg_path(settled.executable_folder));
    return settled;
}

int report_start_failure(const std::vector<std::string>& args, std::string_view message, const MessageBox& show) {
    const FailurePlan plan = plan_failure_report(args);
    std::optional<std::filesystem::path> log_root = plan.log_root;
    if (!log_root) {
        if (auto root = user_data_directory()) log_root = *root;
    }
    if (log_root) append_startup_log(*log_root, "failed: " + std::string(message));
    if (plan.probe) {
        if (plan.probe_dir) (void)write_file_atomic(*plan.probe_dir / "probe.json", R"({"startup":false})");
        std::cerr << "velloran-sorvane: " << message << '\n';
        return plan.exit_code;
    }
    if (show) show("Velloran Sorvane", message);
    return plan.exit_code;
}

}  // namespace shell
