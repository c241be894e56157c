// The local text worker: serves chat completions to the text-model client on a loopback port.
//
//   sorvane-text-worker --host 127.0.0.1 --port P -m MODEL -c CTX -t THREADS -ngl LAYERS -lv 4
//                       --parallel 1 --no-webui --alias ALIAS --api-key-file FILE
//
// The key comes from FILE (read once, never printed); every request must carry it as its bearer
// value. The listener is bound before the model loads, and every request is answered 503 until
// it has. The log says how many of the model's layers went to the GPU: this build has no GPU
// backend, so always none. A model file that is missing or not ours ends the worker at once.
#include "common/command_line.h"
#include "formatter.h"
#include "speech/http.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using speech_worker::Connection;
using speech_worker::Reply;
using speech_worker::Request;
using speech_worker::Secrets;
using worker_common::log_line;

struct Options {
    std::string host = "127.0.0.1";
    long port = -1;
    std::string model;
    long context = 8192;
    long layers = 0;
    std::string alias;
    std::string key_file;
};

bool parse_options(int argc, char** argv, Options& o) {
    const bool read = worker_common::CommandLine()
                          .text("--host", o.host)
                          .number("--port", o.port)
                          .text("-m", o.model)
                          .number("-c", o.context)
                          .number("-ngl", o.layers)
                          .unused("-t")
                          .unused("-lv")
                          .unused("--parallel")
                          .unused_flag("--no-webui")
                          .text("--alias", o.alias)
                          .text("--api-key-file", o.key_file)
                          .parse(argc, argv);
    return read && o.host == "127.0.0.1" && o.port >= 0 && o.port <= 65535 && !o.model.empty() && !o.alias.empty() &&
           !o.key_file.empty() && o.context > 0;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

struct Worker {
    Options options;
    Secrets secrets;
    std::atomic<bool> loaded{false};
    std::mutex slot;  // --parallel 1: one completion at a time
};

Reply error_reply(int status, std::string_view message) {
    return Reply{status, nlohmann::json{{"error", {{"code", status}, {"message", message}}}}.dump()};
}

Reply models(const Worker& w) {
    return Reply{200, nlohmann::json{{"object", "list"},
                                     {"data", nlohmann::json::array({{{"id", w.options.alias}, {"object", "model"}, {"owned_by", "sorvane"}}})}}
                          .dump()};
}

Reply completion(Worker& w, const Request& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("messages") || !body["messages"].is_array())
        return error_reply(400, "expected a chat completion request");
    std::size_t prompt = 0;
    for (const auto& message : body["messages"])
        if (message.is_object() && message.contains("content") && message["content"].is_string())
            prompt += text_worker::token_count(message["content"].get_ref<const std::string&>());
    const long max_tokens = body.value("max_tokens", 0L);
    if (static_cast<long>(prompt) + max_tokens > w.options.context)
        return error_reply(400, "the request exceeds the available context size");
    std::lock_guard one(w.slot);
    auto content = text_worker::answer(request.body);
    if (!content) return error_reply(400, "the formatter cannot answer this request");
    const std::size_t produced = text_worker::token_count(*content);
    nlohmann::json reply{{"object", "chat.completion"},
                         {"model", w.options.alias},
                         {"choices", nlohmann::json::array({{{"index", 0},
                                                             {"finish_reason", "stop"},
                                                             {"message", {{"role", "assistant"}, {"content", *content}}}}})},
                         {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", produced}, {"total_tokens", prompt + produced}}}};
    return Reply{200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

void serve(Worker& w, int fd) {
    Connection connection(fd, w.secrets, nullptr, 4u << 20);
    while (auto request = connection.next_request()) {
        Reply reply;
        if (!w.loaded.load())
            reply = error_reply(503, "Loading model");
        else if (request->path == "/v1/models" && request->method == "GET")
            reply = models(w);
        else if (request->path == "/v1/chat/completions" && request->method == "POST")
            reply = completion(w, *request);
        else
            reply = error_reply(404, "File Not Found");
        if (!connection.send(reply, true)) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Worker w;
    if (!parse_options(argc, argv, w.options)) {
        log_line("usage: sorvane-text-worker --host 127.0.0.1 --port P -m MODEL -c CTX -t N -ngl N -lv N --parallel 1 "
                 "--no-webui --alias ALIAS --api-key-file FILE");
        return 2;
    }
    auto key = read_file(w.options.key_file);
    if (!key || key->empty()) {
        log_line("error: the API key file cannot be read");
        return 1;
    }
    w.secrets.capability = std::move(*key);

    const int listener = worker_common::listen_loopback(w.options.host, w.options.port);
    if (listener < 0) {
        log_line("error: couldn't bind HTTP server socket, port: " + std::to_string(w.options.port));
        return 1;
    }
    log_line("main: HTTP server is listening, hostname: 127.0.0.1, port: " + std::to_string(w.options.port));
    std::thread([&w, listener] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::thread(serve, std::ref(w), fd).detach();
        }
    }).detach();

    log_line("main: loading model");
    const auto model = read_file(w.options.model);
    if (!model || !model->starts_with(text_worker::model_magic)) {
        log_line("error: failed to load model '" + w.options.model + "'");
        return 1;
    }
    if (w.options.layers > 0) log_line("load_backend: no GPU backend in this build; the model stays on the CPU");
    log_line("load_tensors: offloaded 0/1 layers to GPU");
    w.loaded.store(true);
    log_line("main: model loaded");
    for (;;) ::pause();
}
