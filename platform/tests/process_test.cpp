#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using platform::process::Command;
using platform::process::Stdio;

std::string drain(const platform::files::File& file) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

Command shell(std::string script) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    c.out = Stdio::pipe;
    return c;
}

TEST(Process, ChildSeesExactlyItsArgumentsAndEnvironment) {
    Command c;
    c.program = "/usr/bin/env";
    c.env = {"A=1", "B=two words"};
    c.out = Stdio::pipe;
    auto child = platform::process::spawn(c);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(drain(child->take_stdout()), "A=1\nB=two words\n");
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());

    // No shell between us and the program: the argument with spaces and quotes arrives whole.
    Command with_args = shell("printf '%s|' \"$@\"; exit 3");
    with_args.args.push_back("x");
    with_args.args.push_back("it's a \"b\"");
    auto quoted = platform::process::spawn(with_args);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(drain(quoted->take_stdout()), "it's a \"b\"|");
    EXPECT_EQ(quoted->wait()->code, 3);
}

TEST(Process, MissingProgramFailsAtStartWithTheExecError) {
    Command c;
    c.program = "/nonexistent/converter";
    auto child = platform::process::spawn(c);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, InheritsOnlyTheStandardDescriptorsAndLeadsItsOwnGroup) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    auto child = platform::process::spawn(shell("cd /proc/self/fd && echo *"));
    ::close(leaked);
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // The shell's own listing descriptor shows up as 3 while it reads the folder.
    EXPECT_EQ(drain(child->take_stdout()), "0 1 2 3\n");
}

TEST(Process, StdinPipeReachesTheChild) {
    Command c = shell("read a; read b; echo \"$b:$a\"");
    c.in = Stdio::pipe;
    auto child = platform::process::spawn(c);
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    ASSERT_EQ(::write(in.fd(), "one\ntwo\n", 8), 8);
    in = platform::files::File();
    EXPECT_EQ(drain(child->take_stdout()), "two:one\n");
}

TEST(Process, ClosingTheHandleKillsTheWholeGroup) {
    pid_t grandchild = 0;
    {
        auto child = platform::process::spawn(shell("sleep 60 & echo $!; wait"));
        ASSERT_TRUE(child);
        auto out = child->take_stdout();
        std::string line;
        char c;
        while (::read(out.fd(), &c, 1) == 1 && c != '\n') line += c;
        grandchild = std::stoi(line);
        auto running = child->wait_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(running);
        EXPECT_FALSE(running->has_value());
    }
    // Killed: gone, or a zombie waiting for whoever inherited it.
    auto dead = [grandchild] {
        FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
        if (!f) return true;
        char buffer[256] = {};
        const bool read = std::fgets(buffer, sizeof buffer, f) != nullptr;
        std::fclose(f);
        return !read || std::string(buffer).find(") Z") != std::string::npos;
    };
    for (int i = 0; i < 200 && !dead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(dead());
}

TEST(Process, WaitForReportsTheSignalThatEndedTheChild) {
    auto child = platform::process::spawn(shell("kill -TERM $$; sleep 5"));
    ASSERT_TRUE(child);
    auto status = child->wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->signal, SIGTERM);
}

}  // namespace
