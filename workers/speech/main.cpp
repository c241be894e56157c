// The local speech worker: serves recognition to the engine on a loopback port.
//
//   sorvane-speech-worker -m MODEL -l auto|en|he --host 127.0.0.1 --port 0 -t THREADS [--no-gpu] [--no-auth]
//
// Standard input carries two lines before anything is served: the capability that every request
// must present as its bearer value, and the instance id that every authenticated answer echoes in
// `x-tamble-instance`. Neither is ever written anywhere. With --no-auth (a worker that someone runs
// by hand and names by address) nothing is read from standard input and no bearer is asked. Standard error gets the backend and model
// lines, then "tamble: private listener PORT"; the model loads after that while /health says so, and
// "speech worker: model loaded" follows. A preview says "speech worker: preview received" once its
// request is read and "speech worker: preview decode started" when its decode begins, after any
// decode before it; a final decode says "speech worker: final decode started". A finalize notice
// ends every preview that arrived before it, running or still waiting for its turn.
#include "common/command_line.h"
#include "common/formatter.h"
#include "http.h"
#include "recognizer.h"

#include "dictation_audio/resampler.h"
#include "dictation_audio/wav.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace speech_worker;
using worker_common::log_line;

struct Options {
    std::string model;
    std::string language = "auto";
    std::string host = "127.0.0.1";
    long port = 0;
    bool cpu = false;
    bool no_auth = false;
};

bool parse_options(int argc, char** argv, Options& o) {
    const bool read = worker_common::CommandLine()
                          .text("-m", o.model)
                          .text("-l", o.language)
                          .text("--host", o.host)
                          .number("--port", o.port)
                          .unused("-t")  // pocketsphinx decodes on one thread
                          .flag("--no-gpu", o.cpu)
                          .flag("--no-auth", o.no_auth)
                          .parse(argc, argv);
    return read && !o.model.empty() && (o.language == "auto" || o.language == "en" || o.language == "he") &&
           o.port >= 0 && o.port <= 65535;
}

struct Worker {
    Secrets secrets;
    std::atomic<Recognizer*> recognizer{nullptr};
    std::mutex decode;  // one decode at a time
    std::atomic<std::uint64_t> arrivals{0};
    // Previews that arrived before this request number are to end: the last finalize notice's.
    std::atomic<std::uint64_t> finalized_before{0};
    std::atomic<int> connections{0};
};

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

Reply error_reply(int status, std::string_view message) {
    return Reply{status, "{\"error\":" + json_string(message) + "}"};
}

Reply health(Worker& w) {
    if (w.recognizer.load() == nullptr) return Reply{503, R"({"status":"loading model","tamble_protocol":1,"warm":false})"};
    return Reply{200, R"({"status":"ok","tamble_protocol":1,"warm":true})"};
}

Reply inference(Worker& w, const Request& request) {
    auto form = parse_multipart(request);
    if (!form) return error_reply(400, "expected a multipart form with a file part");
    const FormPart* file = form->find("file");
    if (file == nullptr) return error_reply(400, "missing file part");
    auto wav = dictation_audio::read_wav(file->value);
    if (!wav) return error_reply(400, wav.error());
    auto resampler = dictation_audio::Resampler::create(wav->sample_rate, wav->channels);
    if (!resampler) return error_reply(400, resampler.error());
    std::vector<std::int16_t> in(wav->pcm.size() / 2), samples;
    std::memcpy(in.data(), wav->pcm.data(), in.size() * 2);
    if (!resampler->push(in, samples) || !resampler->finish(samples)) return error_reply(400, "unreadable audio");
    in = {};

    const FormPart* format = form->find("response_format");
    const bool verbose = format != nullptr && format->value == "verbose_json";
    const FormPart* preview = form->find("tamble_preview");
    const bool is_preview = preview != nullptr && preview->value == "true";
    // The prompt hints have no place in pocketsphinx's fixed language model; they are not used.

    Recognizer* recognizer = w.recognizer.load();
    if (recognizer == nullptr) return error_reply(503, "loading model");
    // A notice that comes while this preview still waits for the decoder ends it all the same.
    std::function<bool()> ended;
    if (is_preview) {
        log_line("speech worker: preview received");
        ended = [&w, arrival = request.arrival] { return arrival < w.finalized_before.load(); };
    }
    Recognition result;
    {
        std::lock_guard lock(w.decode);
        log_line(is_preview ? "speech worker: preview decode started" : "speech worker: final decode started");
        result = recognizer->recognize(samples, ended);
    }
    if (result.aborted) return error_reply(503, "preview ended by finalize");

    // Recognition gives lower-case words; the reply has the sentence case and the closing full stop
    // of the formatter's rules, across the segments as one text.
    std::vector<std::string> words;
    for (const auto& s : result.segments) words.push_back(s.text);
    const std::vector<std::string> texts = worker_common::format_pieces(words, " ");
    if (!verbose) {
        std::string text;
        for (const auto& t : texts) text += (text.empty() ? "" : " ") + t;
        return Reply{200, "{\"text\":" + json_string(text) + "}"};
    }
    std::string body = "{\"segments\":[";
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const auto& s = result.segments[i];
        char times[64];
        std::snprintf(times, sizeof times, "\"start\":%.2f,\"end\":%.2f,", s.start, s.end);
        body += (i ? ",{" : "{") + std::string(times) + "\"text\":" + json_string(texts[i]) + "}";
    }
    return Reply{200, body + "]}"};
}

Reply route(Worker& w, const Request& request) {
    if (request.path == "/health") {
        if (request.method != "GET") return error_reply(405, "method not allowed");
        return health(w);
    }
    if (request.path == "/inference") {
        if (request.method != "POST") return error_reply(405, "method not allowed");
        return inference(w, request);
    }
    if (request.path == "/tamble/finalize") {
        if (request.method != "POST") return error_reply(405, "method not allowed");
        // Never moves back: a late, delayed notice must not revive previews an earlier one ended.
        std::uint64_t before = w.finalized_before.load();
        while (before < request.arrival && !w.finalized_before.compare_exchange_weak(before, request.arrival)) {
        }
        return Reply{204, ""};
    }
    return error_reply(404, "not found");
}

void serve_connection(Worker& w, int fd) {
    Connection connection(fd, w.secrets, &w.arrivals);
    while (auto request = connection.next_request()) {
        Reply reply = route(w, *request);
        if (!connection.send(reply, /*authenticated=*/true)) break;
    }
    --w.connections;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parse_options(argc, argv, options)) {
        log_line("usage: sorvane-speech-worker -m MODEL -l auto|en|he --host 127.0.0.1 --port 0 -t THREADS [--no-gpu] [--no-auth]");
        return 2;
    }
    Worker worker;
    if (!options.no_auth) {
        auto secrets = read_secrets(0);
        if (!secrets) {
            log_line("speech worker: expected the capability and the instance id on standard input");
            return 2;
        }
        worker.secrets = std::move(*secrets);
    }

    // The lines the engine's start-up checks read: this build decodes on the CPU only.
    if (options.cpu)
        log_line("whisper_init_with_params_no_state: use gpu = 0");
    else
        log_line("whisper_backend_init_gpu: no GPU found");
    log_line("whisper_init_from_file_with_params_no_state: loading model from '" + options.model + "'");

    const int listener = worker_common::listen_loopback(options.host, options.port);
    if (listener < 0) {
        log_line("speech worker: cannot listen on the loopback address");
        return 1;
    }
    log_line("tamble: private listener " + std::to_string(worker_common::bound_port(listener)));

    std::thread([&worker, model = options.model] {
        std::string error;
        auto recognizer = Recognizer::load(model, error);
        if (!recognizer) {
            log_line("speech worker: " + error);
            std::_Exit(1);
        }
        log_line("speech worker: model loaded");
        worker.recognizer = recognizer.release();  // lives as long as the process
    }).detach();

    constexpr int max_connections = 32;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            return 1;
        }
        if (worker.connections.load() >= max_connections) {
            ::close(fd);
            continue;
        }
        ++worker.connections;
        std::thread([&worker, fd] { serve_connection(worker, fd); }).detach();
    }
}
