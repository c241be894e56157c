#include "cleanup/local_text/runtime.h"

#include "api_error_http.h"
#include "base/uuid.h"
#include "http_client/client.h"
#include "local_stt/process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <thread>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cleanup::local_text {

const std::array<CatalogEntry, 3> CATALOG = {{
    {"qwen3-4b-instruct-2507-q4", "Qwen3 4B Instruct 2507 (Q4_K_M)", "qwen3-4b-instruct-q4.gguf",
     "https://huggingface.co/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
     "unsloth/Qwen3-4B-Instruct-2507-GGUF", "0000000000000000000000000000000000000000000000000000000000000000", "Apache-2.0",
     "Published by Alibaba (China). Smaller and faster of the two. 8192-token shared input/output context; results remain "
     "separate from raw dictation.",
     2'497'280'448},
    {"mistral-7b-instruct-v0-3-q4", "Mistral 7B Instruct v0.3 (Q4_K_M)", "mistral-7b-instruct-v0.3-q4.gguf",
     "https://huggingface.co/bartowski/Mistral-7B-Instruct-v0.3-GGUF/resolve/main/Mistral-7B-Instruct-v0.3-Q4_K_M.gguf",
     "bartowski/Mistral-7B-Instruct-v0.3-GGUF", "0000000000000000000000000000000000000000000000000000000000000000",
     "Apache-2.0",
     "Published by Mistral AI (France). Larger download and slower on CPU. 8192-token shared input/output context; "
     "results remain separate from raw dictation.",
     4'372'812'000},
    {"sorvane-formatter-en", "Sorvane Formatter (English)", "sorvane-formatter-en.gguf", "bundled", "Velloran Sorvane",
     "791018a5558ac32005920e68cf598861fa9ef91aa082169f0f2675d7cfee06fa", "MIT",
     "Bundled with Velloran Sorvane. Fixes letter case and punctuation only; never changes a word. Results remain "
     "separate from raw dictation.",
     65'536},
}};

const CatalogEntry* find_entry(std::string_view id) {
    for (const auto& entry : CATALOG)
        if (entry.id == id) return &entry;
    return nullptr;
}

}  // namespace cleanup::local_text

namespace cleanup::local_text::runtime {
namespace {

namespace fs = std::filesystem;
using api::ApiError;
using api::ErrorCode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t log_line_cap = 64 * 1024;
constexpr std::string_view context_message =
    "Local text request failed. The model's combined context is 8192 tokens; shorten the processing input or select another text model.";
constexpr std::string_view invalid_output_message =
    "The local text model returned incomplete or invalid output. The original transcript is retained.";

ApiError unavailable(std::string_view message) { return api::provider_unavailable(message); }

// Ends the worker however the run ends: the process group killed and reaped, the key file gone.
struct RunGuard {
    std::optional<fs::path> key_file;
    std::optional<platform::process::Child> child;

    RunGuard() = default;
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    ~RunGuard() { finish(); }

    void finish() {
        if (child) {
            child->kill_group();
            (void)child->wait_for(5s);
            child.reset();
        }
        if (key_file) {
            std::error_code ignored;
            fs::remove(*key_file, ignored);
            key_file.reset();
        }
    }
};

// A free port on 127.0.0.1, found by binding port 0 and closing the listener again.
api::Result<std::uint16_t> free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(unavailable("No local text-worker port is available."));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return base::fail(unavailable("No local text-worker port is available."));
    }
    socklen_t size = sizeof address;
    const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    if (!named || ntohs(address.sin_port) == 0) return base::fail(unavailable("Local worker port unavailable."));
    return ntohs(address.sin_port);
}

// Blocking: the key file created new (0600), written whole and flushed.
api::Result<void> write_key_file(const fs::path& path, const std::string& key) {
    auto file = platform::files::create_exclusive(path);
    if (!file) return base::fail(unavailable("Local worker credential storage is unavailable."));
    if (!platform::files::write_all(*file, key)) return base::fail(unavailable("Local worker credential could not be written."));
    if (!platform::files::fsync(*file)) return base::fail(unavailable("Local worker credential could not be committed."));
    return {};
}

unsigned thread_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : std::min(n, 8u);
}

// Reads the worker's stderr line by line (each line capped, never logged) for the offload report.
rt::Task<void> check_gpu_offload(platform::files::File pipe, std::shared_ptr<std::atomic<int>> layers) {
    co_await local_stt::process::read_lines(std::move(pipe), log_line_cap, [layers](std::string_view line) {
        read_offload_line(line, *layers);
        return true;
    });
}

enum class Probe { unlisted, listed };

rt::Task<Probe> probe_models(std::uint16_t port, const std::string& key, const std::string& alias) {
    http_client::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    request.headers.push_back("authorization: Bearer " + key);
    request.connect_limit = 2s;
    request.total_limit = 2s;
    request.body_limit = 64 * 1024;
    auto answer = co_await http_client::perform(std::move(request));
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body_too_large) co_return Probe::unlisted;
    const auto value = nlohmann::json::parse(answer->body, nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value.contains("data") || !value["data"].is_array())
        co_return Probe::unlisted;
    for (const auto& model : value["data"])
        if (model.is_object() && model.contains("id") && model["id"] == alias) co_return Probe::listed;
    co_return Probe::unlisted;
}

bool has_exited(platform::process::Child& child) {
    auto status = child.try_wait();
    return status && status->has_value();
}

api::Result<std::string> read_reply(const http_client::Outcome& outcome) {
    // A reply that broke off after its status arrived was interrupted; before it, nothing answered.
    if (!outcome && !outcome.error().received)
        return base::fail(unavailable("Local text inference failed. Your original transcript is retained."));
    const auto& response = outcome ? *outcome : *outcome.error().received;
    if (response.status < 200 || response.status > 299) {
        const ErrorCode code = response.status >= 400 && response.status < 500 ? ErrorCode::unsupported_capability
                                                                                : ErrorCode::provider_failed;
        return base::fail(ApiError::make(code, std::string(context_message), true));
    }
    const auto invalid = [] {
        return api::Result<std::string>(base::fail(ApiError::make(ErrorCode::invalid_provider_response, std::string(invalid_output_message), true)));
    };
    if (!outcome) return base::fail(unavailable("Local text response was interrupted."));
    if (response.body_too_large || !response.body_read) return invalid();
    const auto value = nlohmann::json::parse(response.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return invalid();
    const auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array() || choices->size() != 1) return invalid();
    const auto& choice = (*choices)[0];
    if (!choice.is_object()) return invalid();
    const auto finish = choice.find("finish_reason");
    if (finish == choice.end() || *finish != "stop") return invalid();
    const auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) return invalid();
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return invalid();
    return content->get<std::string>();
}

}  // namespace

nlohmann::json output_schema(std::string_view user_text) {
    using nlohmann::json;
    const json value = json::parse(user_text, nullptr, false);
    const json* member = nullptr;
    if (!value.is_discarded() && value.is_object()) {
        if (value.contains("editable_spans"))
            member = &value["editable_spans"];
        else if (value.contains("spans"))
            member = &value["spans"];
    }
    if (member != nullptr && member->is_array()) {
        const std::size_t n = member->size();
        return json{{"additionalProperties", false},
                    {"properties", {{"spans", {{"items", {{"type", "string"}}}, {"maxItems", n}, {"minItems", n}, {"type", "array"}}}}},
                    {"required", json::array({"spans"})},
                    {"type", "object"}};
    }
    return json{{"additionalProperties", false},
                {"properties", {{"text", {{"minLength", 1}, {"type", "string"}}}}},
                {"required", json::array({"text"})},
                {"type", "object"}};
}

void read_offload_line(std::string_view line, std::atomic<int>& offloaded_layers) {
    if (line.find("layers to GPU") == std::string_view::npos) return;
    constexpr std::string_view marker = "offloaded ";
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at + marker.size());
    if (const std::size_t again = rest.find(marker); again != std::string_view::npos) rest = rest.substr(0, again);
    const std::string_view number = rest.substr(0, rest.find('/'));
    if (number.empty()) return;
    std::string_view digits = number;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
    std::int32_t value = 0;
    const char* begin = number.front() == '+' ? number.data() + 1 : number.data();
    const auto [ptr, ec] = std::from_chars(begin, number.data() + number.size(), value);
    if (ec == std::errc() && ptr == number.data() + number.size()) offloaded_layers.store(value);
}

rt::Task<api::Result<std::string>> run_worker(WorkerRun run) {
    auto port = free_port();
    if (!port) co_return base::fail(std::move(port.error()));

    RunGuard guard;
    const std::string key = base::Uuid::random_v4().to_string();
    const fs::path key_path = run.model_dir / (std::string(key_file_prefix) + base::Uuid::random_v4().to_string());
    auto write = [key_path, key] { return write_key_file(key_path, key); };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) {
        if (written.error().message != "Local worker credential storage is unavailable.") guard.key_file = key_path;
        co_return base::fail(std::move(written.error()));
    }
    guard.key_file = key_path;

    const std::string alias = "tamble-" + base::Uuid::random_v4().to_string();
    platform::process::Command command;
    command.program = run.worker_dir / std::string(worker_program);
    command.args = {"--host", "127.0.0.1", "--port", std::to_string(*port), "-m", std::string(run.entry->file_name),
                    "-c", "8192", "-t", std::to_string(thread_count()), "-ngl", run.use_gpu ? "999" : "0",
                    "-lv", "4", "--parallel", "1", "--no-webui", "--alias", alias,
                    "--api-key-file", key_path.filename().string()};
    command.env = local_stt::process::child_environment();
    command.working_dir = run.model_dir;
    command.err = platform::process::Stdio::pipe;
    auto start = [command] { return platform::process::spawn(command); };
    auto child = co_await rt::blocking(std::move(start));
    if (!child) co_return base::fail(unavailable("The local text runtime could not start."));
    guard.child.emplace(std::move(*child));
    const int pid = guard.child->pid();

    auto layers = std::make_shared<std::atomic<int>>(-1);
    auto err = guard.child->take_stderr();
    if (!err.is_open()) co_return base::fail(unavailable("Local worker output is unavailable."));
    rt::spawn(co_await asio::this_coro::executor, check_gpu_offload(std::move(err), layers), "text worker log");

    const auto deadline = Clock::now() + run.load_deadline;
    std::optional<Clock::time_point> mismatch_seen;
    for (;;) {
        if (has_exited(*guard.child)) co_return base::fail(unavailable("Local text worker exited during model loading."));
        if (Clock::now() >= deadline) co_return base::fail(unavailable("Local text model loading timed out."));
        // Nothing is sent, the key included, until the listener is a socket of our own child.
        auto check = [owner = run.owner, pid, p = *port] { return owner(pid, p); };
        const bool ours = co_await rt::blocking(std::move(check));
        if (ours && co_await probe_models(*port, key, alias) == Probe::listed) {
            const int n = layers->load();
            if ((n > 0) == run.use_gpu) break;
            if (!mismatch_seen) mismatch_seen = Clock::now();
            if (n != -1 || Clock::now() - *mismatch_seen >= run.gpu_report_grace)
                co_return base::fail(unavailable("The local text runtime did not use the requested processor."));
        }
        co_await rt::sleep_for(250ms);
    }

    nlohmann::json body{{"json_schema", output_schema(run.user_text)},
                        {"max_tokens", 4096},
                        {"messages", nlohmann::json::array({{{"content", run.system_text}, {"role", "system"}},
                                                            {{"content", run.user_text}, {"role", "user"}}})},
                        {"model", alias},
                        {"response_format", {{"type", "json_object"}}},
                        {"temperature", 0}};
    http_client::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(*port) + "/v1/chat/completions";
    request.headers.push_back("authorization: Bearer " + key);
    request.headers.push_back("content-type: application/json");
    request.body = http_client::text_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    request.connect_limit = 2s;
    request.total_limit = 600s;
    request.body_limit = 1'000'000;
    auto outcome = co_await http_client::perform(std::move(request));
    auto reply = read_reply(outcome);

    auto end = [&guard] {
        guard.finish();
        return true;
    };
    co_await rt::blocking(std::move(end));
    co_return reply;
}

}  // namespace cleanup::local_text::runtime
