// Checks the speech worker against the contract the engine relies on, starting it exactly as the
// engine does. Usage: speech_worker_conformance WORKER MODEL. Prints one line per check and the
// closing "N passed, N failed"; exits 1 when any check failed.
#include "local_stt/auth.h"
#include "http_client/client.h"
#include "local_stt/mixed.h"
#include "runtime/runtime.h"
#include "worker_launch.h"

#include "dictation_audio/wav.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace local_stt;
using namespace local_stt::testing;

int passed = 0, failed = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
    (ok ? passed : failed)++;
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
}

http_client::Response request(rt::Runtime& runtime, std::string method, std::string url, std::vector<std::string> headers,
                       std::optional<std::vector<http_client::FormField>> form = std::nullopt) {
    http_client::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.form = std::move(form);
    r.empty_body = r.method == "POST" && !r.form;
    r.body_limit = 1 << 20;
    r.read_body_on_error_status = true;
    auto answer = rt::block_on(runtime, http_client::perform(std::move(r)));
    return answer ? *answer : http_client::Response{};
}

std::string header(const http_client::Response& r, const std::string& name) {
    auto found = r.headers.find(name);
    return found == r.headers.end() ? std::string("<none>") : found->second;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<http_client::FormField> form(const std::string& wav, const std::string& format, bool preview = false) {
    std::vector<http_client::FormField> f = {{"file", wav, "recording.wav", "audio/wav"}, {"language", "en", "", ""},
                                      {"response_format", format, "", ""},         {"prompt", "", "", ""},
                                      {"audio_ctx", "0", "", ""},                   {"no_timestamps", format == "json" ? "true" : "false", "", ""}};
    if (preview) f.push_back({"tamble_preview", "true", "", ""});
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: speech_worker_conformance WORKER MODEL\n");
        return 2;
    }
    char pattern[] = "/tmp/speech-conformance-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 2;
    const std::filesystem::path dir = pattern;
    rt::Runtime runtime(2);
    const auto identity = WorkerIdentity::generate();
    const std::string sentence = "the weather will be sunny tomorrow afternoon";
    check(speak(sentence, dir / "sentence.wav"), "flite speaks the test sentence");
    const std::string wav = read_file(dir / "sentence.wav");

    auto started = start_worker(argv[1], argv[2], dir / "models", identity);
    check(started.has_value(), "worker reads both stdin lines and prints its listener line");
    if (!started) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    RunningWorker& w = *started;
    const std::string listener = "tamble: private listener ";
    const auto at_listener = w.log.find(listener);
    const auto at_backend = w.log.find("whisper_init_with_params_no_state: use gpu = 0");
    const auto at_model = w.log.find("loading model from 'pocketsphinx-en-us.tar'");
    check(at_backend < at_listener && at_model < at_listener, "CPU backend and model lines come before the listener line");
    check(w.port > 0 && w.port <= 65535, "listener port is a real port", std::to_string(w.port));

    const std::string bearer = "Authorization: " + bearer_value(identity);
    auto anonymous = request(runtime, "GET", w.url("/health"), {});
    check(anonymous.status == 401, "health without the bearer is refused", std::to_string(anonymous.status));
    check(header(anonymous, "x-tamble-instance") == "<none>", "a refused answer carries no instance header");
    auto wrong = request(runtime, "POST", w.url(), {"Authorization: Bearer " + std::string(64, '0')}, form(wav, "json"));
    check(wrong.status == 401, "inference with another bearer is refused before its body", std::to_string(wrong.status));

    auto first = request(runtime, "GET", w.url("/health"), {bearer});
    check(first.status == 503 && first.body.find("\"loading model\"") != std::string::npos, "health says loading model with 503 at first",
          std::to_string(first.status) + " " + first.body);
    check(header(first, "x-tamble-instance") == identity.instance_id, "the loading answer carries the instance header");
    http_client::Response ready;
    for (int i = 0; i < 300; ++i) {
        ready = request(runtime, "GET", w.url("/health"), {bearer});
        if (ready.status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    check(ready.status == 200 && ready.body.find("\"status\":\"ok\"") != std::string::npos &&
              ready.body.find("\"tamble_protocol\":1") != std::string::npos && ready.body.find("\"warm\":true") != std::string::npos,
          "health turns ok with protocol 1 and warm", ready.body);
    check(header(ready, "x-tamble-instance") == identity.instance_id, "the ready answer carries the instance header");

    auto plain = request(runtime, "POST", w.url(), {bearer}, form(wav, "json"));
    const auto text_at = plain.body.find("\"text\":\"");
    const std::string text = text_at == std::string::npos ? "" : plain.body.substr(text_at + 8, plain.body.rfind('"') - text_at - 8);
    check(plain.status == 200 && plain.body.rfind("{\"text\":", 0) == 0 && plain.body.back() == '}' &&
              std::count(plain.body.begin(), plain.body.end(), ':') == 1,
          "json inference answers exactly {\"text\":...}", plain.body);
    check(word_error_rate(sentence, text) <= 0.10, "the flite sentence is recognised", text);
    check(!text.empty() && std::isupper(static_cast<unsigned char>(text.front())) && text.back() == '.',
          "the text is a sentence with a capital and a full stop", text);
    check(header(plain, "x-tamble-instance") == identity.instance_id, "the inference answer carries the instance header");
    auto verbose = request(runtime, "POST", w.url(), {bearer}, form(wav, "verbose_json"));
    check(verbose.status == 200 && verbose.body.find("\"segments\":[{") != std::string::npos &&
              verbose.body.find("\"start\":") != std::string::npos,
          "verbose_json answers segments with start times", verbose.body);
    check(verbose.body.size() > 4 && verbose.body.compare(verbose.body.size() - 5, 5, ".\"}]}") == 0,
          "the last segment closes the sentence", verbose.body);

    // A 30 s preview decode runs while health and finalize still answer. The worker says when the
    // decode has begun, so that health is asked while it runs.
    std::string long_pcm;
    {
        auto parsed = dictation_audio::read_wav(wav);
        const std::string speech(reinterpret_cast<const char*>(parsed->pcm.data()), parsed->pcm.size());
        while (long_pcm.size() < 30 * 32'000) long_pcm += speech;
    }
    const std::string long_wav = mixed::wav_window(long_pcm);
    const std::string decode_started = "speech worker: preview decode started";
    auto busy = std::async(std::launch::async, [&] { return request(runtime, "POST", w.url(), {bearer}, form(long_wav, "json", true)); });
    const bool started_decode = w.wait_for_line(decode_started, 1, std::chrono::seconds(120));
    check(started_decode, "the worker says when a preview decode begins");
    auto during = request(runtime, "GET", w.url("/health"), {bearer});
    // Still running once health has answered: health never waits for the decode.
    const bool still_decoding = busy.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    check(during.status == 200 && still_decoding, "health answers while an inference runs",
          std::to_string(during.status) + (still_decoding ? "" : ", after the decode had ended"));
    auto finalize = request(runtime, "POST", w.url("/tamble/finalize"), {bearer});
    check(finalize.status == 204 && header(finalize, "x-tamble-instance") == identity.instance_id, "finalize answers 204 at once",
          std::to_string(finalize.status));
    auto ended = busy.get();
    check(ended.status == 503, "finalize ends the running preview decode", std::to_string(ended.status));

    w.child.kill_group();
    (void)w.child.wait();
    w.read_log(std::chrono::milliseconds(500));
    check(w.log.find(identity.capability) == std::string::npos && w.log.find(identity.instance_id) == std::string::npos,
          "neither secret appears on standard error");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
