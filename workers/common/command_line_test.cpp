#include "common/command_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    bool ok = false;
    std::string model;
    long port = -1;
    bool quiet = false;
};

Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "worker");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    Parsed p;
    p.ok = worker_common::CommandLine()
               .text("-m", p.model)
               .number("--port", p.port)
               .unused("-t")
               .flag("--quiet", p.quiet)
               .unused_flag("--no-webui")
               .parse(static_cast<int>(argv.size()), argv.data());
    return p;
}

TEST(WorkerCommandLine, reads_declared_options_in_any_order_and_refuses_the_rest) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::string model;
        long port;
        bool quiet;
    };
    const Case cases[] = {
        {{"-m", "a.bin", "--port", "8080"}, true, "a.bin", 8080, false},
        {{"--quiet", "--port", "0", "-t", "4", "--no-webui", "-m", "b"}, true, "b", 0, true},
        {{}, true, "", -1, false},
        // A value that looks like an option is still the value.
        {{"-m", "--quiet"}, true, "--quiet", -1, false},
        {{"-m"}, false, "", -1, false},
        {{"-m", "a", "-t"}, false, "a", -1, false},
        {{"--model", "a"}, false, "", -1, false},
        {{"-m", "a", "extra"}, false, "a", -1, false},
    };
    for (const auto& c : cases) {
        const auto p = parse(c.words);
        std::string line;
        for (const auto& w : c.words) line += w + " ";
        EXPECT_EQ(p.ok, c.ok) << line;
        if (!c.ok) continue;
        EXPECT_EQ(p.model, c.model) << line;
        EXPECT_EQ(p.port, c.port) << line;
        EXPECT_EQ(p.quiet, c.quiet) << line;
    }
}

TEST(WorkerListener, binds_only_loopback_addresses) {
    const int any = worker_common::listen_loopback("127.0.0.1", 0);
    ASSERT_GE(any, 0);
    const int port = worker_common::bound_port(any);
    EXPECT_GT(port, 0);
    // The port is taken: a second listener on it fails instead of sharing it.
    EXPECT_EQ(worker_common::listen_loopback("127.0.0.1", port), -1);
    ::close(any);
    for (const char* host : {"0.0.0.0", "192.168.1.1", "localhost", ""}) EXPECT_EQ(worker_common::listen_loopback(host, 0), -1) << host;
    EXPECT_EQ(worker_common::listen_loopback("127.0.0.1", 65536), -1);
    EXPECT_EQ(worker_common::listen_loopback("127.0.0.1", -1), -1);
}

}  // namespace
