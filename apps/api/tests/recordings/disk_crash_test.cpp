// A writer killed at random moments leaves its record whole: one complete version, never a torn
// or mixed file, and at most one leftover temporary file, which the next writer sweeps.
#include "disk_crash_versions.h"
#include "recordings/disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::size_t temporaries_in(const fs::path& dir) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".tmp") ++count;
    return count;
}

int version_of(const std::string& content) {
    for (std::size_t k = 0; k < disk_crash::version_lengths.size(); ++k)
        if (content == disk_crash::version(k)) return static_cast<int>(k);
    return -1;
}

// A started writer; one that a failed assertion leaves behind is killed and reaped here.
struct Child {
    pid_t pid = -1;
    int ready = -1;  // read end of the child's progress pipe

    Child() = default;
    Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)), ready(std::exchange(other.ready, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (ready >= 0) ::close(ready);
    }
};

struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

Child start_writer(const fs::path& folder) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);  // dup2 clears close-on-exec
    const std::string program = DISK_CRASH_CHILD;
    const std::string folder_arg = folder.string();
    std::string fd_arg = "3";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder_arg.c_str()), fd_arg.data(), nullptr};
    Child child;
    const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    child.ready = ends[0];
    if (spawned != 0) child.pid = -1;
    return child;
}

// Waits for the child's next byte: "r" once it swept, then one per completed write.
bool next_byte(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
}

void drain(int fd) {
    char bytes[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && ::read(fd, bytes, sizeof bytes) > 0) {
    }
}

TEST(DiskCrash, a_killed_writer_leaves_one_whole_version) {
    std::string pattern = (fs::temp_directory_path() / "disk-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const RemoveFolder cleanup{folder};
    const auto record = folder / "record.json";
    {
        rt::Runtime runtime(1);
        ASSERT_TRUE(rt::block_on(runtime, recordings::disk::write_bytes_atomic(record, disk_crash::version(0))));
    }

    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> while_starting_us(0, 3000);
    std::uniform_real_distribution<double> phase(0.0, 2.0);
    // How long one write takes here, measured as the test goes, so that kills fall at random
    // points within writes on a fast disk and a slow one alike.
    double cycle_us = 2000;

    constexpr int kills = 240;
    int kills_with_a_leftover = 0;
    std::set<int> versions_seen;
    for (int i = 0; i < kills; ++i) {
        Child child = start_writer(folder);
        ASSERT_GT(child.pid, 0) << "cannot start " << DISK_CRASH_CHILD;
        if (i % 4 == 0) {
            // May hit the writer's start or its sweep.
            std::this_thread::sleep_for(std::chrono::microseconds(while_starting_us(random)));
        } else {
            ASSERT_TRUE(next_byte(child.ready)) << "writer did not start, kill " << i;
            if (i % 4 == 1) {
                drain(child.ready);
                ASSERT_TRUE(next_byte(child.ready)) << "no write completed, kill " << i;
                const auto start = std::chrono::steady_clock::now();
                ASSERT_TRUE(next_byte(child.ready)) << "no write completed, kill " << i;
                const std::chrono::duration<double, std::micro> one_write = std::chrono::steady_clock::now() - start;
                cycle_us = 0.7 * cycle_us + 0.3 * one_write.count();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(phase(random) * cycle_us)));
        }
        ::kill(child.pid, SIGKILL);
        int status = 0;
        const pid_t reaped = ::waitpid(std::exchange(child.pid, -1), &status, 0);
        ASSERT_GT(reaped, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with " << WEXITSTATUS(status) << ", kill " << i;

        const auto content = read_whole(record);
        const int version = version_of(content);
        ASSERT_GE(version, 0) << "kill " << i << ": record of " << content.size() << " bytes is no whole version";
        versions_seen.insert(version);
        const auto leftovers = temporaries_in(folder);
        ASSERT_LE(leftovers, 1u) << "kill " << i;
        if (leftovers == 1) ++kills_with_a_leftover;
    }
    // Evidence that the kills interrupted writes and that writes completed in between.
    EXPECT_GT(kills_with_a_leftover, 0);
    EXPECT_GT(versions_seen.size(), 1u);
}

}  // namespace
