// The Gemini file route and its resumable upload against a fake Files service on 127.0.0.1 (TLS
// with a CA made for the run), with about 25 MB of saved audio: chunking, resuming after a dropped
// connection and after a killed process, polling, reuse of remembered files, and the addresses,
// checkpoints and records that must be refused or ignored.
#include "providers/cloud/gemini_files.h"

#include "base/digest.h"
#include "base/time.h"
#include "fake_gemini_files.h"
#include "fake_https_server.h"
#include "json_records/records.h"
#include "providers/cloud/resume.h"
#include "providers/cloud/upload.h"
#include "recordings/records.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

extern char** environ;

namespace providers::cloud {
namespace {

using api::ErrorCode;
using fake_https::RecordedRequest;

constexpr std::string_view key = "gm-test-key";
constexpr std::uint64_t audio_length = 25'000'000;
constexpr std::uint64_t chunk = resume::chunk_bytes;

// Bytes that no two chunks share, so a chunk sent at the wrong offset shows in the digest.
std::string audio_bytes(std::uint64_t length) {
    std::string out(static_cast<std::size_t>(length), '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < out.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

std::string hex_digest(std::string_view bytes) { return base::to_hex(base::sha256(bytes)); }

std::vector<RecordedRequest> since(const std::vector<RecordedRequest>& all, std::size_t from) {
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

std::string command_of(const RecordedRequest& request) {
    if (request.method == "GET") return "get";
    return request.header("x-goog-upload-command").value_or("?");
}

std::vector<std::string> commands(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(command_of(request));
    return out;
}

class GeminiFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new platform::testing::ScratchDir("sorvane-gemini-files");
        audio_ = new std::string(audio_bytes(audio_length));
    }
    static void TearDownTestSuite() {
        delete audio_;
        delete scratch_;
    }

    void SetUp() override {
        std::string error;
        certificates_ = fake_https::program_certificates(&error);
        ASSERT_NE(certificates_, nullptr) << error;
        server_ = fake_https::Server::start(certificates_);
        ASSERT_TRUE(server_);
        files_ = std::make_unique<fake_gemini::FilesService>(*server_, std::string(key));
        base_url_ = files_->base_url();
        http_client::ClientOptions options;
        options.ca_file = certificates_->ca_file.string();
        auto made = http_client::Client::create(options);
        ASSERT_TRUE(made);
        client_.emplace(*made);
        state_ = std::make_shared<GeminiFileState>();
        static int folders = 0;
        folder_ = scratch_->path() / ("recording-" + std::to_string(++folders));
        std::filesystem::create_directories(folder_);
        write_audio(*audio_);
    }

    void write_audio(std::string_view bytes) {
        std::ofstream out(audio_path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void change_byte(std::uint64_t at) {
        std::fstream file(audio_path(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(at));
        file.put(static_cast<char>((*audio_)[at] ^ 0x5A));
    }
    std::string saved_audio() const { return platform::testing::file_content(audio_path()); }

    std::filesystem::path audio_path() const { return folder_ / "audio.wav"; }
    std::filesystem::path checkpoint_path() const { return folder_ / "gemini-upload.json"; }

    upload::UploadSource source() const {
        auto saved = upload::open_saved_audio(audio_path(), std::filesystem::file_size(audio_path()), 2'000'000'000);
        EXPECT_TRUE(saved);
        upload::UploadSource out;
        out.file = std::move(saved->file);
        out.mime_type = "audio/wav";
        out.upload_length = saved->length;
        out.checkpoint_path = checkpoint_path();
        return out;
    }

    api::Result<GeminiFile> route(std::shared_ptr<GeminiFileState> state = nullptr) {
        upload::UploadSource audio = source();
        GeminiFileRequest request{*client_, base_url_, std::string(key), &audio, state ? state : state_};
        return rt::block_on(runtime_, gemini_file_for(request));
    }

    std::optional<recordings::Checkpoint> checkpoint() const { return resume::read_checkpoint_now(checkpoint_path()); }

    void write_checkpoint(const recordings::Checkpoint& record) {
        std::ofstream(checkpoint_path(), std::ios::binary | std::ios::trunc) << json_records::to_compact(record);
    }

    std::string current_binding() {
        upload::UploadSource audio = source();
        auto digest = upload::digest_saved_audio_now(audio, key);
        EXPECT_TRUE(digest);
        return resume::binding(*digest, base_url_);
    }

    // Uploads, without the route, from the offsets of the upload requests in `requests`.
    static std::vector<std::uint64_t> offsets(const std::vector<RecordedRequest>& requests) {
        std::vector<std::uint64_t> out;
        for (const auto& request : requests)
            if (command_of(request) == "upload") out.push_back(std::stoull(request.header("x-goog-upload-offset").value_or("0")));
        return out;
    }

    void expect_whole_audio_in(const GeminiFile& file) {
        EXPECT_EQ(file.uri, base_url_ + "/" + file.name);
        EXPECT_EQ(file.mime_type, "audio/wav");
        EXPECT_EQ(files_->file_digest(file.name), hex_digest(saved_audio()));
        EXPECT_EQ(files_->problems(), std::vector<std::string>{});
    }

    static platform::testing::ScratchDir* scratch_;
    const fake_https::Certificates* certificates_ = nullptr;
    static std::string* audio_;

    std::unique_ptr<fake_https::Server> server_;
    std::unique_ptr<fake_gemini::FilesService> files_;
    std::string base_url_;
    std::optional<http_client::Client> client_;
    std::shared_ptr<GeminiFileState> state_;
    std::filesystem::path folder_;
    rt::Runtime runtime_{2};
};

platform::testing::ScratchDir* GeminiFilesTest::scratch_ = nullptr;
std::string* GeminiFilesTest::audio_ = nullptr;

TEST_F(GeminiFilesTest, UploadsInChunksThenPollsWhileTheFileIsProcessing) {
    struct Case {
        std::uint64_t length;
        std::vector<std::uint64_t> chunks;
    };
    // The second length is an exact multiple of the chunk: a full last chunk, then a bodiless finalize.
    for (const Case& c : {Case{audio_length, {chunk, chunk, audio_length - 2 * chunk}}, Case{2 * chunk, {chunk, chunk}}}) {
        SCOPED_TRACE(c.length);
        SetUp();
        write_audio(audio_bytes(c.length));
        files_->states({"PROCESSING", "PROCESSING", "ACTIVE"});

        auto file = route();
        ASSERT_TRUE(file) << file.error().message;
        expect_whole_audio_in(*file);

        const auto requests = server_->requests();
        std::vector<std::string> expected = {"start"};
        expected.insert(expected.end(), c.chunks.size(), "upload");
        expected.insert(expected.end(), {"finalize", "get", "get"});
        EXPECT_EQ(commands(requests), expected);
        std::vector<std::uint64_t> sizes;
        for (const auto& request : requests)
            if (command_of(request) == "upload") sizes.push_back(request.content_length.value_or(0));
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(requests.front().header("x-goog-upload-header-content-length"), std::to_string(c.length));
        EXPECT_EQ(requests.front().header("x-goog-upload-header-content-type"), "audio/wav");
        EXPECT_EQ(requests.back().path, "/v1beta/" + file->name);

        auto saved = checkpoint();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->name, file->name);
        ASSERT_TRUE(saved->file);
        EXPECT_EQ((*saved->file)["uri"], file->uri);
        EXPECT_EQ(saved->binding, current_binding());
    }
}

TEST_F(GeminiFilesTest, ADroppedConnectionIsResumedWithOneQueryAtTheConfirmedOffset) {
    // The service kept part of the third chunk, at no chunk boundary.
    constexpr std::uint64_t kept = 3'158'017;
    files_->on_chunk([](std::size_t index) -> std::optional<std::uint64_t> {
        if (index == 2) return kept;
        return std::nullopt;
    });
    auto first = route();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, ErrorCode::provider_failed);
    EXPECT_TRUE(first.error().retryable);
    const std::size_t before = server_->requests().size();
    EXPECT_EQ(commands(server_->requests()), (std::vector<std::string>{"start", "upload", "upload", "upload"}));
    files_->on_chunk(nullptr);

    auto second = route(std::make_shared<GeminiFileState>());
    ASSERT_TRUE(second) << second.error().message;
    expect_whole_audio_in(*second);
    const auto resumed = since(server_->requests(), before);
    EXPECT_EQ(commands(resumed), (std::vector<std::string>{"query", "upload", "finalize"}));
    EXPECT_EQ(offsets(resumed), std::vector<std::uint64_t>{2 * chunk + kept});
    EXPECT_EQ(resumed[1].content_length, audio_length - 2 * chunk - kept);
}

// Run by the test below in a process of its own, which is killed while it sends the third chunk;
// never on its own.
TEST(GeminiUploadChild, DISABLED_UploadsUntilKilled) {
    const char* base = std::getenv("SORVANE_GEMINI_CHILD_BASE");
    if (base == nullptr) GTEST_SKIP() << "only run as the child of KilledDuringAChunk";
    auto client = http_client::Client::create({.ca_file = std::string(std::getenv("SORVANE_GEMINI_CHILD_CA"))});
    ASSERT_TRUE(client);
    const std::filesystem::path folder = std::getenv("SORVANE_GEMINI_CHILD_FOLDER");
    auto saved = upload::open_saved_audio(folder / "audio.wav", audio_length, 2'000'000'000);
    ASSERT_TRUE(saved);
    upload::UploadSource audio;
    audio.file = std::move(saved->file);
    audio.mime_type = "audio/wav";
    audio.upload_length = audio_length;
    audio.checkpoint_path = folder / "gemini-upload.json";
    GeminiFileRequest request{*client, base, std::string(key), &audio, std::make_shared<GeminiFileState>()};
    rt::Runtime runtime{1};
    (void)rt::block_on(runtime, gemini_file_for(request));
    ADD_FAILURE() << "the upload ended before the process was killed";
}

TEST_F(GeminiFilesTest, AProcessKilledDuringAChunkIsResumedByTheNextAttempt) {
    constexpr std::uint64_t kept = 5'000'001;
    std::atomic<pid_t> child{0};
    files_->on_chunk([&](std::size_t index) -> std::optional<std::uint64_t> {
        if (index != 2) return std::nullopt;
        for (int i = 0; i < 500 && child.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(child.load(), SIGKILL);
        return kept;
    });

    std::vector<std::string> variables = {"SORVANE_GEMINI_CHILD_BASE=" + base_url_,
                                          "SORVANE_GEMINI_CHILD_CA=" + certificates_->ca_file.string(),
                                          "SORVANE_GEMINI_CHILD_FOLDER=" + folder_.string()};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (auto& v : variables) env.push_back(v.data());
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=GeminiUploadChild.DISABLED_UploadsUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    child = pid;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    files_->on_chunk(nullptr);

    auto saved = checkpoint();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->file);
    const std::size_t before = server_->requests().size();
    auto file = route();
    ASSERT_TRUE(file) << file.error().message;
    expect_whole_audio_in(*file);
    EXPECT_EQ(file->name, saved->name);
    const auto resumed = since(server_->requests(), before);
    EXPECT_EQ(commands(resumed), (std::vector<std::string>{"query", "upload", "finalize"}));
    EXPECT_EQ(offsets(resumed), std::vector<std::uint64_t>{2 * chunk + kept});
}

TEST_F(GeminiFilesTest, ASecondJobConfirmsTheRememberedFileWithOneGetAndAGoneFileIsUploadedAgain) {
    auto first = route();
    ASSERT_TRUE(first) << first.error().message;
    std::size_t before = server_->requests().size();

    auto second = route();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->uri, first->uri);
    auto confirmed = since(server_->requests(), before);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].method, "GET");
    EXPECT_EQ(confirmed[0].path, "/v1beta/" + first->name);

    // The service deleted it: forgotten, and a new upload in the same request.
    files_->delete_file(first->name);
    before = server_->requests().size();
    auto third = route();
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_NE(third->name, first->name);
    expect_whole_audio_in(*third);
    EXPECT_EQ(commands(since(server_->requests(), before)),
              (std::vector<std::string>{"get", "get", "start", "upload", "upload", "upload", "finalize"}));
}

TEST_F(GeminiFilesTest, TwoJobsOfOneRecordUploadOnceAndTheSecondOnlyConfirms) {
    std::optional<api::Result<GeminiFile>> results[2];
    std::thread jobs[2];
    for (int i = 0; i < 2; ++i) jobs[i] = std::thread([&, i] { results[i] = route(); });
    for (auto& job : jobs) job.join();
    for (auto& result : results) {
        ASSERT_TRUE(result && *result) << (*result).error().message;
        expect_whole_audio_in(**result);
    }
    EXPECT_EQ((*results[0])->name, (*results[1])->name);
    EXPECT_EQ(files_->count("start"), 1u);
    EXPECT_EQ(files_->count("get"), 1u);
}

TEST_F(GeminiFilesTest, AnAttemptCutOffByItsDeadlineLeavesTheCheckpointAndTheLockForTheNext) {
    // The third chunk is answered only after the attempt has given up; the service keeps it.
    // (Held until then rather than for a fixed time, so a slow machine cuts the same chunk.)
    std::promise<void> gave_up;
    std::shared_future<void> released = gave_up.get_future().share();
    files_->on_chunk([released](std::size_t index) -> std::optional<std::uint64_t> {
        if (index == 2) released.wait_for(std::chrono::seconds(30));
        return std::nullopt;
    });
    auto attempt = [&](std::chrono::milliseconds limit) {
        upload::UploadSource audio = source();
        GeminiFileRequest request{*client_, base_url_, std::string(key), &audio, state_};
        return rt::block_on(runtime_, rt::with_timeout(limit, gemini_file_for(request)));
    };
    auto cut = attempt(std::chrono::milliseconds(3'000));
    gave_up.set_value();
    ASSERT_FALSE(cut);
    const std::size_t before = server_->requests().size();

    auto next = attempt(std::chrono::seconds(60));
    ASSERT_TRUE(next);
    ASSERT_TRUE(*next) << next->error().message;
    expect_whole_audio_in(**next);
    EXPECT_EQ(commands(since(server_->requests(), before)), (std::vector<std::string>{"query", "finalize"}));
}

TEST_F(GeminiFilesTest, AFailedFileIsForgottenWithItsCheckpointSoTheNextAttemptUploadsAfresh) {
    files_->states({"PROCESSING", "FAILED"});
    auto failed = route();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), api::ApiError::make(ErrorCode::provider_failed, "Provider could not prepare saved audio.", true));
    EXPECT_FALSE(std::filesystem::exists(checkpoint_path()));
    EXPECT_TRUE(state_->files.empty());

    files_->states({"ACTIVE"});
    const std::size_t before = server_->requests().size();
    auto file = route();
    ASSERT_TRUE(file) << file.error().message;
    expect_whole_audio_in(*file);
    EXPECT_EQ(files_->finished().size(), 2u);
    EXPECT_NE(file->name, files_->finished().front());
    EXPECT_EQ(commands(since(server_->requests(), before)),
              (std::vector<std::string>{"start", "upload", "upload", "upload", "finalize"}));
}

TEST_F(GeminiFilesTest, AnUploadAddressOffTheServiceReceivesNothing) {
    auto other = fake_https::Server::start(certificates_);
    ASSERT_TRUE(other);
    const std::string other_port = ":" + std::to_string(other->port());
    auto pad_to = [](std::string url, std::size_t size) { return url + "&pad=" + std::string(size - url.size() - 5, 'a'); };
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> rewrite;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"another port",
         [&](const std::string& url) {
             const std::string own_port = ":" + std::to_string(server_->port());
             return std::string(url).replace(url.find(own_port), own_port.size(), other_port);
         },
         false},
        {"user info", [](const std::string& url) { return std::string(url).insert(8, "user:secret@"); }, false},
        {"fragment", [](const std::string& url) { return url + "#part"; }, false},
        {"8,193 bytes", [&](const std::string& url) { return pad_to(url, 8'193); }, false},
        {"8,192 bytes", [&](const std::string& url) { return pad_to(url, 8'192); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        files_->location_for(c.rewrite);
        auto file = route();
        if (c.accepted) {
            ASSERT_TRUE(file) << file.error().message;
            expect_whole_audio_in(*file);
            continue;
        }
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().code, ErrorCode::invalid_provider_response);
        EXPECT_EQ(commands(server_->requests()), std::vector<std::string>{"start"});
        EXPECT_FALSE(std::filesystem::exists(checkpoint_path()));
    }
    EXPECT_EQ(other->connections(), 0u);
}

TEST_F(GeminiFilesTest, ASavedAddressOrNameThatFailsItsCheckIsIgnored) {
    auto other = fake_https::Server::start(certificates_);
    ASSERT_TRUE(other);
    struct Case {
        std::string name;
        std::string location;
        std::string file_name;
    };
    const std::vector<Case> cases = {
        {"address on another port", other->base_url() + "/upload/v1beta/files?upload_id=1", "files/tamble-0123"},
        {"name outside files/", "", "files/../models"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string location = c.location.empty() ? server_->base_url() + "/upload/v1beta/files?upload_id=9" : c.location;
        write_checkpoint({current_binding(), location, c.file_name, base::unix_now_ms() + 3'600'000, std::nullopt});
        auto file = route();
        ASSERT_TRUE(file) << file.error().message;
        expect_whole_audio_in(*file);
        EXPECT_EQ(commands(server_->requests()), (std::vector<std::string>{"start", "upload", "upload", "upload", "finalize"}));
        EXPECT_EQ(checkpoint()->name, file->name);
    }
    EXPECT_EQ(other->connections(), 0u);
}

TEST_F(GeminiFilesTest, OneChangedByteBindsANewUpload) {
    files_->on_chunk([](std::size_t index) -> std::optional<std::uint64_t> {
        if (index == 1) return 1'000;
        return std::nullopt;
    });
    ASSERT_FALSE(route());
    files_->on_chunk(nullptr);
    const auto interrupted = checkpoint();
    ASSERT_TRUE(interrupted);

    change_byte(12'345'678);
    const std::size_t before = server_->requests().size();
    auto file = route();
    ASSERT_TRUE(file) << file.error().message;
    expect_whole_audio_in(*file);
    EXPECT_NE(file->name, interrupted->name);
    EXPECT_NE(checkpoint()->binding, interrupted->binding);
    EXPECT_EQ(commands(since(server_->requests(), before)),
              (std::vector<std::string>{"start", "upload", "upload", "upload", "finalize"}));
}

TEST_F(GeminiFilesTest, AudioChangedBetweenChunksIsNeverFinalized) {
    files_->on_chunk([this](std::size_t index) -> std::optional<std::uint64_t> {
        if (index == 1) change_byte(10);  // inside the chunk already sent
        return std::nullopt;
    });
    auto file = route();
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), api::ApiError::make(ErrorCode::storage_failed, "Saved audio could not be read.", true));
    EXPECT_EQ(files_->count("finalize"), 0u);
}

TEST_F(GeminiFilesTest, AnActiveRecordMustCarryTheDigestOfTheAudioWhenItNamesOne) {
    struct Case {
        std::string name;
        std::optional<std::string> hash;  // empty text: no sha256Hash at all
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the digest of the bytes", std::nullopt, true},
        {"no digest", "", true},
        {"another digest", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
        {"not base64", "not base64!", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        files_->hash(c.hash);
        auto file = route();
        EXPECT_EQ(file.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(file.error().code, ErrorCode::invalid_provider_response);
        }
    }
}

// ---- the upload on its own: checkpoint lifetime and query answers --------------------------------

TEST_F(GeminiFilesTest, ACheckpointIsUsedUntilTheMillisecondItExpires) {
    const std::uint64_t start_ms = 1'800'000'000'000;
    // Every chunk is cut, so each attempt stops after its first request or two.
    files_->on_chunk([](std::size_t) -> std::optional<std::uint64_t> { return 4'096; });
    auto upload_at = [&](std::uint64_t now_ms) {
        upload::UploadSource audio = source();
        auto digest = upload::digest_saved_audio_now(audio, key);
        EXPECT_TRUE(digest);
        const resume::Service service{base_url_, *client_, [now_ms] { return now_ms; }};
        return rt::block_on(runtime_, resume::upload_gemini_file(service, audio, std::string(key), *digest));
    };
    ASSERT_FALSE(upload_at(start_ms));
    const auto saved = checkpoint();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->expires_at_ms, start_ms + 169'200'000);

    struct Case {
        std::uint64_t now_ms;
        std::string first_request;
    };
    for (const Case& c : {Case{saved->expires_at_ms - 1, "query"}, Case{saved->expires_at_ms, "start"}}) {
        SCOPED_TRACE(c.first_request);
        write_checkpoint(*saved);
        const std::size_t before = server_->requests().size();
        ASSERT_FALSE(upload_at(c.now_ms));
        EXPECT_EQ(command_of(since(server_->requests(), before).front()), c.first_request);
    }
}

TEST_F(GeminiFilesTest, QueryAnswersDecideBetweenResumingStartingAfreshAndFailing) {
    const std::string session_path = "/upload/v1beta/session";
    enum class Outcome { fresh_start, taken_as_finished, error };
    struct Case {
        std::string name;
        fake_https::Reply answer;
        Outcome outcome;
        std::optional<ErrorCode> error;
    };
    auto with = [](int status, std::vector<fake_https::Header> headers) {
        fake_https::Reply reply = fake_https::Reply::json(status, "{}");
        reply.headers = std::move(headers);
        return reply;
    };
    const std::string whole = std::to_string(audio_length);
    const std::string too_many = std::to_string(audio_length + 1);
    const std::vector<Case> cases = {
        {"gone", with(404, {}), Outcome::fresh_start, std::nullopt},
        {"expired session", with(410, {}), Outcome::fresh_start, std::nullopt},
        {"cancelled", with(200, {{"x-goog-upload-status", "cancelled"}}), Outcome::fresh_start, std::nullopt},
        {"final", with(200, {{"x-goog-upload-status", "final"}, {"x-goog-upload-size-received", "+" + whole}}),
         Outcome::taken_as_finished, std::nullopt},
        {"more than the upload", with(200, {{"x-goog-upload-status", "active"}, {"x-goog-upload-size-received", too_many}}),
         Outcome::error, ErrorCode::invalid_provider_response},
        {"no size", with(200, {{"x-goog-upload-status", "active"}}), Outcome::error, ErrorCode::invalid_provider_response},
        {"signed size", with(200, {{"x-goog-upload-status", "active"}, {"x-goog-upload-size-received", "-1"}}),
         Outcome::error, ErrorCode::invalid_provider_response},
        {"unknown status", with(200, {{"x-goog-upload-status", "paused"}, {"x-goog-upload-size-received", "0"}}),
         Outcome::error, ErrorCode::invalid_provider_response},
        {"rate limited", with(429, {}), Outcome::error, ErrorCode::rate_limited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        server_->handle("POST", session_path, [answer = c.answer](const RecordedRequest&) { return answer; });
        const std::string uri = base_url_ + "/files/tamble-0";
        server_->handle("GET", "/v1beta/files/tamble-0", [uri](const RecordedRequest&) {
            return fake_https::Reply::json(200, R"({"name":"files/tamble-0","uri":")" + uri + R"(","state":"ACTIVE"})");
        });
        write_checkpoint({current_binding(), server_->base_url() + session_path, "files/tamble-0", base::unix_now_ms() + 60'000,
                          std::nullopt});
        auto file = route();
        const auto sent = commands(server_->requests());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), "query");
        switch (c.outcome) {
            case Outcome::error:
                ASSERT_FALSE(file);
                EXPECT_EQ(file.error().code, *c.error);
                EXPECT_EQ(sent.size(), 1u);
                break;
            case Outcome::fresh_start:
                ASSERT_TRUE(file) << file.error().message;
                ASSERT_GE(sent.size(), 2u);
                EXPECT_EQ(sent[1], "start");
                break;
            case Outcome::taken_as_finished:
                ASSERT_TRUE(file) << file.error().message;
                EXPECT_EQ(file->uri, uri);
                EXPECT_EQ(sent, (std::vector<std::string>{"query", "get"}));
                ASSERT_TRUE(checkpoint()->file);
                EXPECT_EQ((*checkpoint()->file)["state"], "ACTIVE");
                break;
        }
    }
}

// ---- pure pieces ----------------------------------------------------------------------------

TEST(GeminiUploadAddress, OnlyTheServiceOriginWithoutUserInfoOrFragmentIsAccepted) {
    const std::string base = "https://files.example.test/v1beta";
    struct Case {
        std::string location;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://files.example.test/upload/v1beta/files?upload_id=1", true},
        {"https://files.example.test:443/upload?id=1", true},
        {"https://FILES.example.test/upload", true},
        {"http://files.example.test/upload", false},
        {"https://files.example.test:8443/upload", false},
        {"https://other.example.test/upload", false},
        {"https://files.example.test.evil.test/upload", false},
        {"https://user@files.example.test/upload", false},
        {"https://:pw@files.example.test/upload", false},
        {"https://files.example.test/upload#frag", false},
        {"/upload/v1beta/files", false},
        {"files.example.test/upload", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(resume::check_upload_location(c.location, base).has_value(), c.accepted) << c.location;
    EXPECT_FALSE(resume::check_upload_location("https://files.example.test/u", "not a url"));
}

TEST(GeminiFileName, NamesUnderFilesOfPlainCharactersOnly) {
    const std::string base = "https://g.example.test/v1beta";
    struct Case {
        std::string name;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{"files/tamble-0a_Z9", true},
                                           {"files/", false},
                                           {"files/a/b", false},
                                           {"files/a.b", false},
                                           {"files/a?b", false},
                                           {"file/abc", false},
                                           {"models/x", false},
                                           {"files/é", false}}) {
        auto url = resume::file_resource_url(base, c.name);
        EXPECT_EQ(url.has_value(), c.accepted) << c.name;
        if (url) {
            EXPECT_EQ(*url, base + "/" + c.name);
        }
    }
}

TEST(GeminiStartAddress, TakesTheBasePathBehindUpload) {
    EXPECT_EQ(resume::start_url("https://g.example.test/v1beta"), "https://g.example.test/upload/v1beta/files");
    EXPECT_EQ(resume::start_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080/upload/files");
    EXPECT_EQ(resume::start_url("https://g.example.test/api/v2"), "https://g.example.test/upload/api/v2/files");
}

TEST(GeminiCheckpointFile, ReadsOnlyAWholeRecordInAPlainFile) {
    platform::testing::ScratchDir dir("sorvane-gemini-checkpoint");
    const recordings::Checkpoint record{std::string(64, 'a'), "https://g.test/upload?id=1", "files/tamble-1", 5, std::nullopt};
    const std::string valid = json_records::to_compact(record);
    platform::testing::put_file(dir / "target.json", valid);
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file at all
        bool link = false;
        bool read = false;
    };
    const std::vector<Case> cases = {
        {"the record", valid, false, true},
        {"missing", std::nullopt},
        {"half written", valid.substr(0, valid.size() / 2)},
        {"another record", R"({"binding":"b","location":"l"})"},
        {"a link to the record", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".json");
        if (c.content) platform::testing::put_file(path, *c.content);
        if (c.link) std::filesystem::create_symlink(dir / "target.json", path);
        auto read = resume::read_checkpoint_now(path);
        EXPECT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(*read, record);
        }
    }
}

TEST(GeminiBinding, ChangesWithTheDigestAndTheServiceAddress) {
    base::Sha256 digest{};
    const std::string bound = resume::binding(digest, "https://a.test/v1beta");
    EXPECT_EQ(bound.size(), 64u);
    EXPECT_EQ(bound, resume::binding(digest, "https://a.test/v1beta"));
    EXPECT_NE(bound, resume::binding(digest, "https://b.test/v1beta"));
    digest[31] = 1;
    EXPECT_NE(bound, resume::binding(digest, "https://a.test/v1beta"));
}

TEST(RememberedGeminiFiles, KeepEightAndDropTheOldestAndTheExpired) {
    GeminiFileState state;
    const auto now = std::chrono::steady_clock::now();
    auto digest = [](std::uint8_t n) {
        base::Sha256 d{};
        d[0] = n;
        return d;
    };
    const nlohmann::json record = {{"name", "files/a"}, {"uri", "u"}, {"state", "ACTIVE"}, {"sizeBytes", "9"}};
    for (std::uint8_t i = 0; i < 8; ++i) remember_gemini_file(state, digest(i), now - std::chrono::seconds(100 - i), record);
    EXPECT_EQ(state.files.size(), 8u);
    EXPECT_EQ(state.files.at(digest(0)).record, (nlohmann::json{{"name", "files/a"}, {"uri", "u"}, {"state", "ACTIVE"}}));

    // Replacing a present entry evicts nothing; a ninth evicts the one stored earliest.
    remember_gemini_file(state, digest(3), now, record);
    EXPECT_EQ(state.files.size(), 8u);
    remember_gemini_file(state, digest(8), now, record);
    EXPECT_EQ(state.files.size(), 8u);
    EXPECT_FALSE(state.files.contains(digest(0)));
    EXPECT_TRUE(state.files.contains(digest(1)));

    // Entries 47 hours old go before anything else is decided.
    remember_gemini_file(state, digest(1), now - remembered_file_lifetime, record);
    remember_gemini_file(state, digest(9), now, record);
    EXPECT_FALSE(state.files.contains(digest(1)));
    EXPECT_TRUE(state.files.contains(digest(2)));
}

}  // namespace
}  // namespace providers::cloud
