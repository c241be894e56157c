// The pages' console in the GUI tests. Every web process of the program writes its page's console
// to standard error (SORVANE_PAGE_CONSOLE), which the web processes share with this process: the
// stream goes through a pipe that passes everything on unchanged and keeps the lines of a page's
// console error, uncaught exception or refusal. Any such line fails the test that was running,
// unless the test said it expects it (expect_page_errors). A failed resource load (an offline API
// answering 503) is the page's ordinary business and counts for nothing.
#include "page_console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace shell::gui {
namespace {

// "[<url>:<line>:<column>: ]CONSOLE [<source> ]<LEVEL> <text>", as WebKit writes a message.
bool is_page_error(const std::string& line) {
    static const std::regex error(R"((^|: )CONSOLE ([A-Z]+ )?ERROR )");
    static const std::regex network(R"((^|: )CONSOLE NETWORK ERROR )");
    return std::regex_search(line, error) && !std::regex_search(line, network);
}

class PageConsole final : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        ::setenv("SORVANE_PAGE_CONSOLE", "1", 1);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        original_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        // Not close-on-exec: the web processes and every other child write here as before.
        if (original_ < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return;
        }
        ::close(ends[1]);
        read_end_ = ends[0];
        reader_ = std::thread([this] { pass_on(); });
    }

    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        if (!reader_.joinable()) return;
        drain();
        ::dup2(original_, STDERR_FILENO);
        stop_ = true;
        reader_.join();
        ::close(read_end_);
    }

    // What came since the previous test ended belongs to this one: a suite's program starts
    // before its first test begins.
    void OnTestEnd(const ::testing::TestInfo&) override {
        drain();
        std::vector<std::string> errors, expected;
        {
            std::lock_guard lock(mutex_);
            errors.swap(errors_);
            expected.swap(expected_);
        }
        judge(errors, expected);
    }

    void expect(std::string part) {
        std::lock_guard lock(mutex_);
        expected_.push_back(std::move(part));
    }

private:
    static void judge(const std::vector<std::string>& errors, const std::vector<std::string>& expected) {
        std::vector<bool> met(expected.size(), false);
        std::string unexpected;
        for (const auto& line : errors) {
            bool known = false;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (line.find(expected[i]) == std::string::npos) continue;
                known = true;
                met[i] = true;
            }
            if (!known) unexpected += line + "\n";
        }
        EXPECT_TRUE(unexpected.empty()) << "the pages reported errors:\n" << unexpected;
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(met[i]) << "the pages never reported the expected error \"" << expected[i] << "\"";
    }

    // Waits (briefly) until what was written so far has been read and looked at.
    void drain() {
        if (read_end_ < 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            int pending = 0;
            if (::ioctl(read_end_, FIONREAD, &pending) != 0 || (pending == 0 && !busy_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void pass_on() {
        std::string line;
        char buffer[4096];
        while (true) {
            pollfd wanted{read_end_, POLLIN, 0};
            const int ready = ::poll(&wanted, 1, 100);
            if (ready <= 0) {
                if (stop_) return;
                continue;
            }
            busy_ = true;
            const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
            if (got <= 0) {
                busy_ = false;
                if (got == 0 || stop_) return;
                continue;
            }
            for (ssize_t done = 0; done < got;) {
                const ssize_t wrote = ::write(original_, buffer + done, static_cast<std::size_t>(got - done));
                if (wrote <= 0) break;
                done += wrote;
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                if (is_page_error(line)) {
                    std::lock_guard lock(mutex_);
                    errors_.push_back(line);
                }
                line.clear();
            }
            busy_ = false;
        }
    }

    int original_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    std::vector<std::string> errors_;
    std::vector<std::string> expected_;
};

PageConsole* watch() {
    // Owned by GoogleTest's listener list once appended.
    static PageConsole* const console = [] {
        auto* made = new PageConsole;
        ::testing::UnitTest::GetInstance()->listeners().Append(made);
        return made;
    }();
    return console;
}

// Every GUI test binary watches its pages from its first test on.
[[maybe_unused]] const bool watching = (watch(), true);

}  // namespace

void expect_page_errors(std::string part) { watch()->expect(std::move(part)); }

}  // namespace shell::gui
