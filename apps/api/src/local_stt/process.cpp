#include "local_stt/process.h"

#include "local_stt/errors.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace local_stt::process {
namespace {

using api::ApiError;
using api::ErrorCode;

rt::Task<api::Result<std::string>> read_and_wait(std::shared_ptr<platform::process::Child> child, int out_fd, int exit_fd,
                                                 std::uint64_t byte_limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(executor, out_fd);
    asio::posix::stream_descriptor exited(executor, exit_fd);
    std::string bytes;
    std::string chunk(65'536, '\0');
    for (;;) {
        std::error_code error;
        const std::size_t got = co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) break;
        if (error) co_return base::fail(conversion_failed());
        if (bytes.size() + got > byte_limit) co_return base::fail(audio_too_large());
        bytes.append(chunk.data(), got);
    }
    std::error_code wait_error;
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, wait_error));
    auto status = child->try_wait();
    if (!status || !status->has_value() || !(*status)->success()) co_return base::fail(conversion_failed());
    co_return bytes;
}

}  // namespace

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (const char* name : {"TMPDIR", "TEMP", "TMP"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

platform::process::Command worker_command(std::filesystem::path executable, std::filesystem::path models_dir,
                                          std::string model_file, std::string language, unsigned threads, bool cpu) {
    platform::process::Command command;
    command.program = std::move(executable);
    command.args = {"-m", std::move(model_file), "-l", std::move(language), "--host", "127.0.0.1", "--port", "0", "-t",
                    std::to_string(threads)};
    if (cpu) command.args.push_back("--no-gpu");
    command.env = child_environment();
    command.working_dir = std::move(models_dir);
    command.in = platform::process::Stdio::pipe;
    command.err = platform::process::Stdio::pipe;
    return command;
}

rt::Task<api::Result<std::string>> run_converter(std::filesystem::path program, std::vector<std::string> arguments,
                                                 std::chrono::seconds limit, std::uint64_t byte_limit) {
    platform::process::Command command;
    command.program = std::move(program);
    command.args = std::move(arguments);
    command.env = child_environment();
    command.out = platform::process::Stdio::pipe;
    auto start = [command = std::move(command)] { return platform::process::spawn(command); };
    auto spawned = co_await rt::blocking(std::move(start));
    if (!spawned)
        co_return base::fail(ApiError::make(ErrorCode::provider_unavailable, "Local ffmpeg runtime could not start.", true));
    // The handle owns the process group: every way out of this call, abandonment included, kills it.
    auto child = std::make_shared<platform::process::Child>(std::move(*spawned));
    const int out_fd = child->take_stdout().release();
    const int exit_fd = child->exit_descriptor() >= 0 ? ::dup(child->exit_descriptor()) : -1;
    if (out_fd < 0 || exit_fd < 0) {
        if (out_fd >= 0) ::close(out_fd);
        co_return base::fail(conversion_failed());
    }
    auto work = read_and_wait(child, out_fd, exit_fd, byte_limit);
    // A limit too large for the clock means no limit.
    if (limit > std::chrono::hours(24 * 365 * 100)) co_return co_await std::move(work);
    auto bounded = co_await rt::with_timeout(limit, std::move(work));
    if (!bounded) {
        child->kill_group();
        co_return base::fail(timed_out());
    }
    if (!*bounded) child->kill_group();
    co_return std::move(*bounded);
}

rt::Task<void> read_lines(platform::files::File pipe, std::size_t cap, std::function<bool(std::string_view)> line) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(executor, pipe.release());
    std::string pending;
    std::array<char, 8192> buffer{};
    for (;;) {
        std::size_t got = 0;
        try {
            got = co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        } catch (...) {
            break;
        }
        pending.append(buffer.data(), got);
        for (;;) {
            const auto newline = pending.find('\n');
            std::size_t take = 0;
            if (newline != std::string::npos && newline < cap)
                take = newline + 1;
            else if (pending.size() >= cap)
                take = cap;
            else
                break;
            if (!line(std::string_view(pending).substr(0, take))) co_return;
            pending.erase(0, take);
        }
    }
    if (!pending.empty()) line(pending);
}

}  // namespace local_stt::process
