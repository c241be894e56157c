// A resumable upload survives the death of the process that was sending it: the uploader is
// killed with SIGKILL half-way, and this process opens the same data directory, resumes at the
// journal's offset and finishes with the digest that sha256sum computes for the source.
#include "recordings/http.h"
#include "recordings/records.h"
#include "recordings/resume.h"
#include "recordings_support.h"

#include "base/digest.h"
#include "http/test_client.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

extern char** environ;

namespace {

using namespace recordings_test;

constexpr std::uint64_t mib = 1'048'576;

std::string sha256sum_of(const fs::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return read ? std::string(line, 64) : std::string();
}

struct Child {
    pid_t pid = -1;
    int progress = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (progress >= 0) ::close(progress);
    }
};

class ResumeCrashTest : public StoreTest {};

TEST_F(ResumeCrashTest, an_upload_killed_half_way_resumes_in_a_new_process) {
    const std::string audio = pattern_bytes(3 * mib + mib / 2);
    const auto source = scratch_.path() / "source.wav";
    put(source, audio);

    Child child;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    child.progress = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    const std::string program = RESUME_CHILD;
    const std::string data = data_dir().string();
    const std::string source_text = source.string();
    const std::string id = first_id.to_string();
    char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(data.c_str()),
                    const_cast<char*>(source_text.c_str()), const_cast<char*>(id.c_str()), const_cast<char*>("3"), nullptr};
    // The child opens the store itself; ours must not hold it meanwhile.
    store_.reset();
    ASSERT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);

    // Two chunks accepted, then the kill lands wherever the third one is.
    char seen[2];
    std::size_t got = 0;
    while (got < 2) {
        pollfd ready{child.progress, POLLIN, 0};
        ASSERT_GT(::poll(&ready, 1, 30'000), 0) << "the uploader reported no progress";
        const ssize_t n = ::read(child.progress, seen + got, 2 - got);
        ASSERT_GT(n, 0) << "the uploader ended early";
        got += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status));

    // A new process: the store opened afresh on the same directory.
    open_store(limits::setting::Limits{});
    auto shared = store_;
    limits::setting::MapEnvironment env;
    http::TestClient client(
        http::Router::build(recordings::http::router(runtime_.executor(), [shared] { return access_of(shared); }, {&env, clock_}),
                            http::static_fallback(), {}),
        runtime_.executor());
    const recordings::Identity identity{metadata_of(first_id, audio.size()), base::sha256_bytes(audio)};
    const std::string target = "/api/v1/recordings/" + id + "/upload";
    auto opened = client.call(http::Method::post, target, {{"content-type", "application/json"}},
                              json_records::to_compact(json_records::Envelope<recordings::Identity>{
                                  json_records::ApiVersion::v1, identity}));
    ASSERT_EQ(opened.status, 200) << opened.body;
    const auto resumed = json_records::read_bytes<json_records::Envelope<recordings::UploadStatus>>(opened.body).value().data;
    const auto journal =
        json_records::read_bytes<recordings::Journal>(get(uploading_dir(first_id) / "upload.json")).value();
    EXPECT_EQ(resumed.offset, journal.offset);
    EXPECT_TRUE(resumed.offset == 2 * mib || resumed.offset == 3 * mib) << resumed.offset;
    EXPECT_FALSE(resumed.saved);

    for (std::uint64_t offset = resumed.offset; offset < audio.size(); offset += mib) {
        auto chunk = client.call(http::Method::patch, target,
                                 {{"upload-session", resumed.session_id.to_string()}, {"upload-offset", std::to_string(offset)}},
                                 audio.substr(offset, mib));
        ASSERT_EQ(chunk.status, 200) << chunk.body;
    }
    auto finished = client.call(http::Method::post, target + "/finish", {{"upload-session", resumed.session_id.to_string()}});
    ASSERT_EQ(finished.status, 200) << finished.body;
    const auto saved = json_records::read_bytes<json_records::Envelope<recordings::UploadStatus>>(finished.body).value().data;
    EXPECT_TRUE(saved.saved);
    const std::string expected = sha256sum_of(source);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(saved.sha256, expected);
    EXPECT_EQ(sha256sum_of(final_dir(first_id) / "audio"), expected);
}

}  // namespace
