// The cloud transcription backends against a local HTTPS server answering as OpenAI, xAI and
// Gemini: what each request carries (paths, headers, form fields in order, the exact length, the
// audio itself), what the backend reports afterwards, and what it leaves in the recording folder.
#include "providers/cloud/provider.h"

#include "base/base64.h"
#include "base/digest.h"
#include "cloud_support.h"
#include "fake_https_server.h"
#include "jobs/worker.h"
#include "latency/trace.h"
#include "limits/setting.h"
#include "providers/cloud/prompt.h"
#include "providers/cloud/request.h"
#include "recordings/records.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using api::ErrorCode;
using cloud_test::TempDir;
using fake_https::RecordedRequest;
using fake_https::Reply;
using providers::ProviderId;
using providers::cloud::CloudProvider;

constexpr std::string_view openai_text = R"({"text":"hello from openai"})";
constexpr std::string_view gemini_reply =
    R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"hello from gemini"}]}}]})";

// A key the test changes at will.
class TestKeys final : public providers::cloud::credentials::KeySource {
public:
    explicit TestKeys(std::string key) : key_(std::move(key)) {}
    std::optional<std::string> api_key(ProviderId) const override {
        std::lock_guard lock(mutex_);
        if (key_.empty()) return std::nullopt;
        return key_;
    }
    void set(std::string key) {
        std::lock_guard lock(mutex_);
        key_ = std::move(key);
    }

private:
    mutable std::mutex mutex_;
    std::string key_;
};

std::string hex(const base::Sha256& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

struct Part {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string data;
};

// The parts of a multipart/form-data body, in order.
std::vector<Part> form_parts(const RecordedRequest& request) {
    const auto type = request.header("content-type").value_or("");
    const auto at = type.find("boundary=");
    if (at == std::string::npos) return {};
    const std::string boundary = "--" + type.substr(at + 9);
    std::vector<Part> parts;
    std::size_t pos = request.body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        if (request.body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const auto head_end = request.body.find("\r\n\r\n", pos);
        const auto next = request.body.find("\r\n" + boundary, head_end);
        if (head_end == std::string::npos || next == std::string::npos) break;
        const std::string head = request.body.substr(pos, head_end - pos);
        Part part;
        auto quoted = [&](std::string_view key) {
            const auto k = head.find(std::string(key) + "=\"");
            if (k == std::string::npos) return std::string();
            const auto start = k + key.size() + 2;
            return head.substr(start, head.find('"', start) - start);
        };
        part.name = quoted("name");
        part.file_name = quoted("filename");
        if (auto t = head.find("Content-Type: "); t != std::string::npos)
            part.content_type = head.substr(t + 14, head.find("\r\n", t) - t - 14);
        part.data = request.body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(std::move(part));
        pos = next + 2;
    }
    return parts;
}

class CloudBackend : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        certificates_ = fake_https::program_certificates(&error);
        ASSERT_NE(certificates_, nullptr) << error;
        server_ = fake_https::Server::start(certificates_);
        ASSERT_TRUE(server_);
        server_->handle("POST", "/v1/audio/transcriptions", [](const RecordedRequest&) { return Reply::json(200, std::string(openai_text)); });
        server_->handle("POST", "/xai/v1/stt", [](const RecordedRequest&) { return Reply::json(200, R"({"text":""})"); });
        server_->handle("POST", "/v1beta/models/gemini-3.8-flash:generateContent",
                        [](const RecordedRequest&) { return Reply::json(200, std::string(gemini_reply)); });
    }

    std::string base_for(ProviderId id) const {
        switch (id) {
            case ProviderId::openai: return server_->base_url() + "/v1";
            case ProviderId::grok: return server_->base_url() + "/xai/v1";
            default: return server_->base_url() + "/v1beta";
        }
    }

    std::shared_ptr<CloudProvider> backend(ProviderId id, std::chrono::milliseconds timeout = providers::cloud::transcription_timeout) {
        providers::cloud::endpoints::Connection connection{base_for(id), certificates_->ca_file.string()};
        return std::make_shared<CloudProvider>(id, keys_, connection, timeout);
    }

    static std::string model_of(ProviderId id) {
        switch (id) {
            case ProviderId::openai: return "whisper-1";
            case ProviderId::grok: return "grok-voice-transcribe-2.0";
            default: return "gemini-3.8-flash";
        }
    }

    // A saved recording of `bytes` in its own folder.
    jobs::OpenedAudio recording(std::string_view bytes, std::string mime_type, std::optional<std::uint64_t> declared = {}) {
        const base::Uuid id = base::Uuid::random_v4();
        const fs::path folder = dir_ / "recordings" / id.to_string();
        cloud_test::write_bytes(folder / "audio", bytes);
        return opened(folder / "audio", id, std::move(mime_type), declared.value_or(bytes.size()));
    }

    static jobs::OpenedAudio opened(const fs::path& audio, base::Uuid id, std::string mime_type, std::uint64_t length) {
        auto out = std::make_shared<recordings::OpenedAudio>();
        out->metadata.id = id;
        out->metadata.mime_type = std::move(mime_type);
        out->metadata.byte_length = length;
        out->metadata.capture_state = recordings::CaptureState::complete;
        out->audio_path = audio;
        return out;
    }

    static jobs::TranscriptionOptions options_for(ProviderId id, std::string model = {}) {
        jobs::TranscriptionOptions options;
        options.selection = {id, model.empty() ? model_of(id) : std::move(model)};
        options.input_language = providers::InputLanguage::en;
        options.output_language = providers::PreserveLanguage{};
        return options;
    }

    api::Result<providers::Transcript> run(const std::shared_ptr<CloudProvider>& provider, jobs::OpenedAudio audio,
                                          jobs::TranscriptionOptions options) {
        return rt::block_on(runtime_, provider->transcribe(std::move(audio), std::move(options)));
    }

    // Files the request left beside the saved audio.
    static std::vector<std::string> leftovers(const jobs::OpenedAudio& audio) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(audio->audio_path.parent_path()))
            if (entry.path().filename() != "audio") names.push_back(entry.path().filename().string());
        return names;
    }

    std::shared_ptr<limits::storage::StorageLedger> ledger() {
        limits::setting::Limits limits;
        limits.device_storage_bytes = 1ull << 32;
        limits::storage::LedgerServices services;
        services.executor = runtime_.executor();
        return limits::storage::StorageLedger::create(dir_.path(), limits, std::move(services));
    }

    const fake_https::Certificates* certificates_ = nullptr;
    TempDir dir_;
    rt::Runtime runtime_{2};
    std::unique_ptr<fake_https::Server> server_;
    std::shared_ptr<TestKeys> keys_ = std::make_shared<TestKeys>("sk-test-key");
};


// A short RIFF WAVE file that the normaliser would take, as the saved audio.
std::string tiny_wav() {
    std::string pcm(3200, '\0');
    for (std::size_t i = 0; i < pcm.size(); i += 2) pcm[i] = static_cast<char>(i % 251);
    std::string wav = "RIFF";
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto put16 = [&](std::uint16_t v) {
        wav += static_cast<char>(v & 0xFF);
        wav += static_cast<char>(v >> 8);
    };
    put32(static_cast<std::uint32_t>(36 + pcm.size()));
    wav += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(16'000);
    put32(32'000);
    put16(2);
    put16(16);
    wav += "data";
    put32(static_cast<std::uint32_t>(pcm.size()));
    return wav + pcm;
}

TEST_F(CloudBackend, EachProviderReceivesItsRequestWithTheSavedAudioUnchanged) {
    // 200 KB, so the raw body streams rather than going in one piece.
    std::string audio = "ID3";
    audio.resize(200'000, 'x');
    const std::string digest = hex(base::sha256(audio));

    struct Case {
        ProviderId provider;
        std::string path;
        std::string auth;
        std::string text;
    };
    const Case cases[] = {
        {ProviderId::openai, "/v1/audio/transcriptions", "authorization: Bearer sk-test-key", "hello from openai"},
        {ProviderId::grok, "/xai/v1/stt", "authorization: Bearer sk-test-key", ""},
        {ProviderId::gemini, "/v1beta/models/gemini-3.8-flash:generateContent", "x-goog-api-key: sk-test-key", "hello from gemini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto before = server_->requests().size();
        auto result = run(backend(c.provider), recording(audio, "audio/mpeg"), options_for(c.provider));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->raw_text, c.text);
        EXPECT_EQ(result->selection.provider, c.provider);
        EXPECT_EQ(result->execution_location, providers::ExecutionLocation::cloud);

        const auto requests = server_->requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& sent = requests.back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, c.path);
        const auto colon = c.auth.find(": ");
        EXPECT_EQ(sent.header(c.auth.substr(0, colon)), c.auth.substr(colon + 2));
        EXPECT_EQ(sent.count("authorization") + sent.count("x-goog-api-key"), 1u);
        ASSERT_TRUE(sent.body_complete);
        ASSERT_TRUE(sent.content_length);
        EXPECT_EQ(*sent.content_length, sent.body.size());
        EXPECT_FALSE(sent.chunked);

        std::string received;
        if (c.provider == ProviderId::gemini) {
            EXPECT_EQ(sent.header("content-type"), "application/json");
            auto body = nlohmann::json::parse(sent.body);
            const auto& inline_data = body["contents"][0]["parts"][1]["inlineData"];
            EXPECT_EQ(inline_data["mimeType"], "audio/mpeg");
            auto decoded = base::base64_decode(inline_data["data"].get<std::string>());
            ASSERT_TRUE(decoded);
            received = *decoded;
        } else {
            const auto parts = form_parts(sent);
            const auto file = std::ranges::find(parts, std::string("file"), &Part::name);
            ASSERT_NE(file, parts.end());
            EXPECT_EQ(file->file_name, "recording.mp3");
            EXPECT_EQ(file->content_type, "audio/mpeg");
            received = file->data;
        }
        EXPECT_EQ(hex(base::sha256(received)), digest);
    }
}

TEST_F(CloudBackend, FormFieldsFollowTheModelsRules) {
    struct Case {
        ProviderId provider;
        std::string model;
        providers::InputLanguage language;
        std::vector<std::string> hints;
        std::vector<std::string> names;
        std::vector<std::string> values;  // of the text fields, in order
    };
    using providers::InputLanguage;
    const std::string prompt_tail = " Possible spellings (use only if spoken): [\"alpha\",\"beta\"]";
    const Case cases[] = {
        {ProviderId::openai, "whisper-1", InputLanguage::mixed, {}, {"file", "model", "response_format"}, {"whisper-1", "json"}},
        {ProviderId::openai, "whisper-1", InputLanguage::en, {"alpha", "beta"},
         {"file", "model", "response_format", "language", "prompt"}, {"whisper-1", "json", "en", "alpha, beta"}},
        {ProviderId::openai, "gpt-transcribe", InputLanguage::mixed, {"alpha", "beta"},
         {"file", "model", "response_format", "languages[]", "languages[]", "keywords[]", "keywords[]", "prompt"},
         {"gpt-transcribe", "json", "he", "en", "alpha", "beta"}},
        {ProviderId::openai, "gpt-4o-transcribe", InputLanguage::he, {}, {"file", "model", "response_format", "language", "prompt"},
         {"gpt-4o-transcribe", "json", "he"}},
        {ProviderId::grok, "grok-voice-transcribe-2.0", InputLanguage::en, {"alpha", "beta"},
         {"model", "language", "format", "keyterm", "keyterm", "file"}, {"grok-voice-transcribe-2.0", "en", "true", "alpha", "beta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + std::to_string(c.names.size()));
        auto options = options_for(c.provider, c.model);
        options.input_language = c.language;
        options.vocabulary.hints = c.hints;
        auto fields = c.provider == ProviderId::openai
                          ? providers::cloud::openai_fields(options, {"audio/wav", "wav"}, providers::cloud::upload::memory_body("RIFF"))
                          : providers::cloud::xai_fields(options, {"audio/wav", "wav"}, providers::cloud::upload::memory_body("RIFF"));
        std::vector<std::string> names, values;
        for (const auto& field : fields) {
            if (auto* text = std::get_if<providers::cloud::upload::TextField>(&field)) {
                names.push_back(text->name);
                values.push_back(text->value);
            } else {
                names.push_back(std::get<providers::cloud::upload::FileField>(field).name);
            }
        }
        EXPECT_EQ(names, c.names);
        // The prompt of a model other than whisper-1 is the whole instruction.
        if (names.back() == "prompt" && c.model != "whisper-1") {
            EXPECT_EQ(values.back(), providers::cloud::transcription_prompt(options));
            if (!c.hints.empty()) {
                EXPECT_TRUE(values.back().ends_with(prompt_tail));
            }
            values.pop_back();
        }
        EXPECT_EQ(values, c.values);
    }
}

TEST_F(CloudBackend, RefusalsComeBeforeAnyTraffic) {
    struct Case {
        std::string name;
        ProviderId provider;
        std::string bytes;
        std::string mime;
        std::optional<std::uint64_t> declared;
        ErrorCode code;
        std::string message;
    };
    const std::string size_message =
        "Audio is empty or exceeds the provider request-size limit. Saved audio is retained; use a smaller decodable file or "
        "another provider.";
    std::string large_mp3 = "ID3";
    large_mp3.resize(30'000'000, 'x');
    const Case cases[] = {
        {"one byte short", ProviderId::openai, "ID3 audio", "audio/mpeg", 10, ErrorCode::audio_not_saved,
         "Saved audio size does not match its manifest."},
        {"not riff", ProviderId::openai, std::string(64, 'x'), "audio/wav", {}, ErrorCode::invalid_request,
         "Audio container does not match its declared MIME type."},
        {"over the openai limit", ProviderId::openai, large_mp3, "audio/mpeg", {}, ErrorCode::unsupported_capability, size_message},
        {"webm to xai", ProviderId::grok, "\x1a\x45\xdf\xa3 webm", "audio/webm", {}, ErrorCode::unsupported_capability,
         "Audio MIME type is unsupported by this adapter. Export a supported audio container."},
        {"ogg to openai", ProviderId::openai, "OggS audio", "audio/ogg", {}, ErrorCode::unsupported_capability,
         "Audio MIME type is unsupported by this adapter. Export a supported audio container."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(backend(c.provider), recording(c.bytes, c.mime, c.declared), options_for(c.provider));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_FALSE(result.error().retryable);
    }
    EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(CloudBackend, ALinkInTheAudiosPlaceIsNotTheSavedFile) {
    auto audio = recording("ID3 the real audio", "audio/mpeg");
    const fs::path elsewhere = dir_ / "elsewhere";
    cloud_test::write_bytes(elsewhere, "ID3 the real audio");
    fs::remove(audio->audio_path);
    fs::create_symlink(elsewhere, audio->audio_path);
    auto result = run(backend(ProviderId::openai), audio, options_for(ProviderId::openai));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Saved audio size does not match its manifest.");
    EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(CloudBackend, NoKeyAndNoClientAreReportedInTheirOwnWords) {
    auto audio = recording("ID3 audio", "audio/mpeg");
    keys_->set("");
    auto no_key = run(backend(ProviderId::openai), audio, options_for(ProviderId::openai));
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().code, ErrorCode::provider_unavailable);
    EXPECT_EQ(no_key.error().message, "Configure a valid server-side provider API key.");

    keys_->set("sk-test-key");
    auto unclient = std::make_shared<CloudProvider>(ProviderId::openai, keys_, std::nullopt);
    auto no_client = run(unclient, audio, options_for(ProviderId::openai));
    ASSERT_FALSE(no_client);
    EXPECT_EQ(no_client.error().code, ErrorCode::provider_unavailable);
    EXPECT_EQ(no_client.error().message, "Cloud HTTP client could not initialize.");
    EXPECT_FALSE(no_client.error().retryable);
    EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(CloudBackend, AWavRecordingGoesAsSixteenKilohertzMonoAndLeavesNoCopy) {
    const fs::path spoken = dir_ / "spoken.wav";
    ASSERT_EQ(std::system(("flite -t 'hello from the cloud test' -o '" + spoken.string() + "'").c_str()), 0);
    // The tone is 48 kHz stereo so that the copy differs from the saved file.
    const fs::path stereo = dir_ / "stereo.wav";
    ASSERT_TRUE(cloud_test::ffmpeg("-i '" + spoken.string() + "' -ar 48000 -ac 2 -c:a pcm_s16le '" + stereo.string() + "'"));
    auto audio = recording(cloud_test::read_bytes(stereo), "audio/wav");
    auto provider = backend(ProviderId::openai);
    provider->use_ledger(ledger());

    auto result = run(provider, audio, options_for(ProviderId::openai));
    ASSERT_TRUE(result) << result.error().message;
    const auto parts = form_parts(server_->requests().back());
    ASSERT_FALSE(parts.empty());
    const std::string& sent = parts.front().data;
    ASSERT_GE(sent.size(), 44u);
    EXPECT_EQ(sent.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(sent[22]), 1);                       // mono
    EXPECT_EQ(static_cast<unsigned char>(sent[24]) | (static_cast<unsigned char>(sent[25]) << 8), 16'000 & 0xFFFF);
    EXPECT_LT(sent.size(), fs::file_size(audio->audio_path) / 3 + 100);
    EXPECT_TRUE(leftovers(audio).empty());

    std::vector<std::string> marks;
    std::optional<latency::DetailValue> upload, bytes;
    ASSERT_TRUE(latency::trace_table().read(audio->metadata.id, [&](const latency::LatencyTrace& trace) {
        for (const auto& event : trace.events) marks.push_back(std::string(event.stage));
        if (auto found = trace.details.find("cloud_upload"); found != trace.details.end()) upload = found->second;
        if (auto found = trace.details.find("cloud_upload_bytes"); found != trace.details.end()) bytes = found->second;
    }));
    EXPECT_EQ(upload, latency::DetailValue(std::string("prepared_16k_mono")));
    EXPECT_EQ(bytes, latency::DetailValue(static_cast<std::uint64_t>(sent.size())));
    const std::vector<std::string> expected = {"preparation_started",   "preparation_finished",   "cloud_request_started",
                                               "final_inference_start", "cloud_request_finished", "final_inference_done"};
    EXPECT_EQ(marks, expected);
}

TEST_F(CloudBackend, AFlakyAnswerStillLeavesNoCopyBehind) {
    server_->handle("POST", "/v1/audio/transcriptions", [](const RecordedRequest&) { return Reply::close(); });
    auto audio = recording(tiny_wav(), "audio/wav");
    auto provider = backend(ProviderId::openai);
    provider->use_ledger(ledger());
    auto result = run(provider, audio, options_for(ProviderId::openai));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::provider_failed);
    EXPECT_EQ(result.error().message, "Could not complete the cloud provider request.");
    EXPECT_TRUE(leftovers(audio).empty());
}

TEST_F(CloudBackend, AFileThatGrowsWhileSentNeverHandsOverItsLastBlock) {
    // Large enough that the growth lands while the body is still on its way.
    std::string audio = "ID3";
    audio.resize(24'000'000, 'x');
    const std::string tail = "the last block of the saved audio";
    audio.replace(audio.size() - tail.size(), tail.size(), tail);
    auto saved = recording(audio, "audio/mpeg");
    std::atomic<bool> stop{false};
    std::thread grow([&] {
        while (!stop && server_->connections() == 0) std::this_thread::yield();
        std::ofstream(saved->audio_path, std::ios::app | std::ios::binary) << 'y';
    });
    auto result = run(backend(ProviderId::openai), saved, options_for(ProviderId::openai));
    stop = true;
    grow.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::provider_failed);
    ASSERT_TRUE(server_->wait_for_requests(1, std::chrono::seconds(5)));
    const auto sent = server_->requests().front();
    EXPECT_FALSE(sent.body_complete);
    EXPECT_EQ(sent.body.find(tail), std::string::npos);
}

TEST_F(CloudBackend, GeminiInlineBodiesStopAtTwentyMillionBytes) {
    // The body length is the envelope plus the base64 of the audio: find a hint that makes an
    // exact 20,000,000 reachable, then send that and one audio byte more.
    auto options = options_for(ProviderId::gemini);
    std::uint64_t audio_length = 0;
    for (std::size_t n = 1; n < 8 && audio_length == 0; ++n) {
        options.vocabulary.hints = {std::string(n, 'a')};
        auto envelope = providers::cloud::upload::build_json_body(options, "audio/mpeg");
        ASSERT_TRUE(envelope);
        const std::uint64_t rest = 20'000'000 - envelope->prefix.size() - envelope->suffix.size();
        if (rest % 4 == 0) audio_length = rest / 4 * 3;
    }
    ASSERT_GT(audio_length, 0u);
    std::atomic<int> uploads{0};
    server_->handle("POST", "/upload/v1beta/files", [&](const RecordedRequest&) {
        ++uploads;
        return Reply::with_status(500);
    });

    std::string audio = "ID3";
    audio.resize(static_cast<std::size_t>(audio_length), 'x');
    auto inline_result = run(backend(ProviderId::gemini), recording(audio, "audio/mpeg"), options);
    ASSERT_TRUE(inline_result) << inline_result.error().message;
    const auto sent = server_->requests().back();
    EXPECT_EQ(sent.content_length, 20'000'000u);
    EXPECT_EQ(sent.body.size(), 20'000'000u);
    EXPECT_EQ(uploads, 0);

    audio += 'x';
    const auto before = server_->requests().size();
    auto file_result = run(backend(ProviderId::gemini), recording(audio, "audio/mpeg"), options);
    ASSERT_FALSE(file_result);
    const auto after = server_->requests();
    ASSERT_GT(after.size(), before);
    // The larger body never went inline.
    for (std::size_t i = before; i < after.size(); ++i) EXPECT_NE(after[i].path, sent.path);
}

TEST_F(CloudBackend, VerifiedFollowsTheLastOutcomeWithTheCurrentKey) {
    auto provider = backend(ProviderId::openai);
    auto audio = recording("ID3 some audio", "audio/mpeg");
    auto options = options_for(ProviderId::openai);
    auto status = [&] { return provider->status(); };

    EXPECT_TRUE(status().configured);
    EXPECT_FALSE(status().available);
    ASSERT_TRUE(run(provider, audio, options));
    EXPECT_TRUE(status().available);

    // A rate limit says nothing about the key.
    server_->handle("POST", "/v1/audio/transcriptions", [](const RecordedRequest&) {
        Reply reply = Reply::json(429, R"({"error":{"code":"rate_limit"}})");
        reply.headers.push_back({"retry-after", "7"});
        return reply;
    });
    auto limited = run(provider, audio, options);
    ASSERT_FALSE(limited);
    ASSERT_EQ(limited.error().code, ErrorCode::rate_limited) << limited.error().message;
    EXPECT_EQ(limited.error().retry_after_ms, 7000u);
    EXPECT_TRUE(provider->retry_automatically(limited.error()));
    EXPECT_TRUE(status().available);

    // Another key is unverified until it works.
    keys_->set("sk-other-key");
    EXPECT_FALSE(status().available);
    keys_->set("sk-test-key");
    EXPECT_TRUE(status().available);

    server_->handle("POST", "/v1/audio/transcriptions", [](const RecordedRequest&) { return Reply::json(401, "{}"); });
    auto rejected = run(provider, audio, options);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().code, ErrorCode::authentication_failed);
    EXPECT_FALSE(provider->retry_automatically(rejected.error()));
    EXPECT_FALSE(status().available);
    EXPECT_TRUE(status().configured);

    keys_->set("");
    EXPECT_FALSE(status().configured);
}

// Once an answer's status has arrived it decides, whatever becomes of its body: a rejected key is
// not retried as a lost connection, and a rate limit keeps its delay.
TEST_F(CloudBackend, AnAnswerWhoseBodyBreaksOffIsJudgedByItsStatus) {
    struct Case {
        int status;
        ErrorCode code;
        bool retried;
        std::optional<std::uint64_t> retry_after_ms;
        std::string message;
    };
    const Case cases[] = {
        {401, ErrorCode::authentication_failed, false, std::nullopt, "Provider rejected the server credential or its permissions."},
        {429, ErrorCode::rate_limited, true, 7000, "Provider rate limit reached. Retry later."},
        {503, ErrorCode::provider_failed, true, 7000, "Cloud provider request failed."},
        // A success that breaks off is a failed exchange.
        {200, ErrorCode::provider_failed, true, std::nullopt, "Could not complete the cloud provider request."},
    };
    auto provider = backend(ProviderId::openai);
    auto audio = recording("ID3 some audio", "audio/mpeg");
    for (const auto& c : cases) {
        server_->handle("POST", "/v1/audio/transcriptions", [status = c.status](const RecordedRequest&) {
            Reply reply = Reply::broken_off(status, R"({"error":{"code":"insufficient_quota","mess)");
            reply.headers.push_back({"retry-after", "7"});
            return reply;
        });
        auto result = run(provider, audio, options_for(ProviderId::openai));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().code, c.code) << c.status;
        EXPECT_EQ(result.error().message, c.message) << c.status;
        EXPECT_EQ(provider->retry_automatically(result.error()), c.retried) << c.status;
        EXPECT_EQ(result.error().retry_after_ms, c.retry_after_ms) << c.status;
    }
}

TEST_F(CloudBackend, ARequestPastItsDeadlineTimesOutAndClearsVerified) {
    auto provider = backend(ProviderId::openai, std::chrono::milliseconds(1500));
    auto audio = recording("ID3 some audio", "audio/mpeg");
    ASSERT_TRUE(run(provider, audio, options_for(ProviderId::openai)));
    ASSERT_TRUE(provider->status().available);

    server_->handle("POST", "/v1/audio/transcriptions", [](const RecordedRequest&) { return Reply::silence(); });
    auto result = run(provider, audio, options_for(ProviderId::openai));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::provider_timeout);
    EXPECT_EQ(result.error().message, "Cloud transcription timed out. Retry the saved recording.");
    EXPECT_TRUE(result.error().retryable);
    EXPECT_FALSE(provider->status().available);
    server_->stop();
}

TEST(CloudRetry, OnlyRetryableServiceFailuresAreTriedAgain) {
    using api::ApiError;
    struct Case {
        ErrorCode code;
        bool retryable;
        bool expected;
    };
    const Case cases[] = {
        {ErrorCode::rate_limited, true, true},          {ErrorCode::rate_limited, false, false},
        {ErrorCode::provider_timeout, true, true},      {ErrorCode::provider_failed, true, true},
        {ErrorCode::provider_failed, false, false},     {ErrorCode::provider_unavailable, true, false},
        {ErrorCode::storage_failed, true, false},       {ErrorCode::invalid_provider_response, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(api::to_word(c.code)) + (c.retryable ? " retryable" : ""));
        EXPECT_EQ(providers::cloud::is_retry_worthy(ApiError::make(c.code, "x", c.retryable)), c.expected);
    }
}

TEST(CloudRegistry, BackendsComeInRowOrderAndOpenrouterHasNone) {
    auto keys = std::make_shared<TestKeys>("k");
    EXPECT_TRUE(providers::cloud::backends_from_rows({}, keys, std::nullopt).empty());

    const auto list = providers::cloud::backends_from_rows(providers::cloud::provider_rows({}), keys, std::nullopt);
    std::vector<ProviderId> ids;
    for (const auto& backend : list) ids.push_back(backend->provider_id());
    EXPECT_EQ(ids, (std::vector{ProviderId::openai, ProviderId::gemini, ProviderId::grok}));
    EXPECT_EQ(jobs::runtime::find_provider(list, ProviderId::openrouter), nullptr);
    EXPECT_EQ(jobs::runtime::find_provider(list, ProviderId::grok), list[2]);
}

TEST(CloudAuthHeader, CarriesOnlyVisibleAsciiKeys) {
    struct Case {
        ProviderId provider;
        std::string key;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {ProviderId::openai, "sk-1", "authorization: Bearer sk-1"},
        {ProviderId::grok, "xai\tkey", "authorization: Bearer xai\tkey"},
        {ProviderId::gemini, "AIza", "x-goog-api-key: AIza"},
        {ProviderId::openai, "", std::nullopt},
        {ProviderId::openai, "sk\x7f", std::nullopt},
        {ProviderId::gemini, "k\r\nx-other: 1", std::nullopt},
        {ProviderId::openai, "kl\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto header = providers::cloud::auth_header_for(c.provider, c.key);
        ASSERT_EQ(header.has_value(), c.line.has_value());
        if (header) {
            EXPECT_EQ(header->line(), *c.line);
            EXPECT_EQ(header->key_digest, base::sha256(c.key));
        }
    }
}

}  // namespace
