#pragma once
// The audio converter as a child process: explicit arguments, the child environment, no input,
// no error output, standard output read under a byte cap and a time limit. The process group is
// killed when the call ends in any way, abandonment included.
#include "api_error.h"
#include "platform/process.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace local_stt::process {

// What every child of the local engines sees: the temporary-folder variables of this process
// that are set (TMPDIR, TEMP, TMP), and nothing else — no PATH, no keys, no TAMBLE_ variables,
// no display or session bus.
std::vector<std::string> child_environment();

// The speech worker's command: run in the models folder with the bare model file name, standard
// input for the identity, standard error for its start-up lines, the child environment.
platform::process::Command worker_command(std::filesystem::path executable, std::filesystem::path models_dir,
                                          std::string model_file, std::string language, unsigned threads, bool cpu);

// Reads a child's pipe to its end, a line at a time (with its line feed); a line longer than `cap`
// bytes comes as pieces of `cap` bytes. `line` answers false to stop reading.
rt::Task<void> read_lines(platform::files::File pipe, std::size_t cap, std::function<bool(std::string_view)> line);

rt::Task<api::Result<std::string>> run_converter(std::filesystem::path program, std::vector<std::string> arguments,
                                                 std::chrono::seconds limit, std::uint64_t byte_limit);

}  // namespace local_stt::process
