#include "platform/protected_store.h"

#include "fake_key_store.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

using protected_store::protect;
using protected_store::unprotect;
using testing::FakeKeyStore;

constexpr std::size_t overhead = 1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                 crypto_aead_xchacha20poly1305_ietf_ABYTES;

std::string hex(std::string_view bytes) {
    std::string text;
    char pair[3];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string unhex(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// A blob in the stored format, sealed here by hand under any label.
std::string seal_by_hand(std::string_view plain, const SealingKey& key, std::string_view label) {
    std::string blob(overhead + plain.size(), '\0');
    blob[0] = static_cast<char>(protected_store::format_version);
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(out + 1, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + 1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, out + 1, key.data());
    return blob;
}

// ---- The format and its checks, over the in-memory key store ----

TEST(ProtectedStore, round_trips_any_bytes_without_showing_them) {
    const std::string inputs[] = {
        "",
        "k",
        std::string("sk-\0\x01\xff binary", 13),
        std::string(70000, 'a'),
    };
    FakeKeyStore keys;
    for (const std::string& input : inputs) {
        auto blob = protect(input, keys);
        ASSERT_TRUE(blob) << "size " << input.size();
        EXPECT_EQ(blob->size(), input.size() + overhead);
        EXPECT_EQ(static_cast<std::uint8_t>((*blob)[0]), protected_store::format_version);
        if (input.size() >= 8) {
            EXPECT_EQ(blob->find(input.substr(0, 8)), std::string::npos);
        }
        auto plain = unprotect(*blob, keys);
        ASSERT_TRUE(plain) << "size " << input.size();
        EXPECT_EQ(*plain, input);
    }
}

TEST(ProtectedStore, first_protect_keeps_one_key_that_later_calls_reuse) {
    FakeKeyStore keys;
    auto first = protect("one", keys);
    auto second = protect("two", keys);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(keys.keys_kept(), 1);
    EXPECT_EQ(unprotect(*first, keys), "one");
    EXPECT_EQ(unprotect(*second, keys), "two");
}

TEST(ProtectedStore, concurrent_first_protects_seal_under_the_same_key) {
    FakeKeyStore keys;
    std::vector<std::optional<std::string>> blobs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        threads.emplace_back([&, i] { blobs[i] = protect("secret " + std::to_string(i), keys); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(keys.keys_kept(), 1);
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        ASSERT_TRUE(blobs[i]) << i;
        EXPECT_EQ(unprotect(*blobs[i], keys), "secret " + std::to_string(i));
    }
}

TEST(ProtectedStore, each_seal_uses_a_fresh_nonce) {
    FakeKeyStore keys;
    auto first = protect("same text", keys);
    auto second = protect("same text", keys);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->substr(1, 24), second->substr(1, 24));
}

TEST(ProtectedStore, damaged_or_foreign_bytes_give_nothing) {
    FakeKeyStore keys;
    const std::string blob = *protect("provider key text", keys);
    auto flipped = [&](std::size_t at) {
        std::string copy = blob;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    std::string random(64, '\0');
    randombytes_buf(random.data(), random.size());
    random[0] = static_cast<char>(protected_store::format_version);

    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"version byte", flipped(0)},
        {"nonce", flipped(1)},
        {"ciphertext", flipped(1 + 24 + 3)},
        {"tag", flipped(blob.size() - 1)},
        {"truncated", blob.substr(0, blob.size() - 1)},
        {"extended", blob + "x"},
        {"empty", ""},
        {"header only", blob.substr(0, 1 + 24)},
        {"random bytes", random},
    };
    for (const Case& c : cases) EXPECT_EQ(unprotect(c.bytes, keys), std::nullopt) << c.what;
}

TEST(ProtectedStore, opens_only_what_was_sealed_under_its_label_and_key) {
    FakeKeyStore keys;
    ASSERT_TRUE(protect("make the key", keys));
    const SealingKey key = *keys.key();

    EXPECT_EQ(unprotect(seal_by_hand("session", key, protected_store::label), keys), "session");
    EXPECT_EQ(unprotect(seal_by_hand("session", key, "velloran-sorvane-protect-2"), keys), std::nullopt);

    FakeKeyStore other_user;
    const std::string blob = *protect("session", keys);
    ASSERT_TRUE(protect("their own key", other_user));
    EXPECT_EQ(unprotect(blob, other_user), std::nullopt);
}

TEST(ProtectedStore, unprotect_without_a_kept_key_gives_nothing_and_keeps_none) {
    FakeKeyStore keys;
    FakeKeyStore sealer;
    const std::string blob = *protect("text", sealer);
    EXPECT_EQ(unprotect(blob, keys), std::nullopt);
    EXPECT_EQ(keys.key(), std::nullopt);
}

TEST(ProtectedStore, no_key_store_answering_gives_nothing_in_either_direction) {
    FakeKeyStore keys;
    const std::string blob = *protect("text", keys);
    keys.stop_answering();
    EXPECT_EQ(protect("text", keys), std::nullopt);
    EXPECT_EQ(unprotect(blob, keys), std::nullopt);
}

TEST(ProtectedStore, input_over_four_gibibytes_gives_nothing_without_asking_for_the_key) {
    const std::size_t size = std::size_t{1} << 32;
    // Untouched anonymous pages cost no memory.
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED) << "cannot reserve 4 GiB of address space: " << std::strerror(errno);
    const std::string_view input(static_cast<const char*>(pages), size);
    FakeKeyStore keys;
    EXPECT_EQ(protect(input, keys), std::nullopt);
    EXPECT_EQ(unprotect(input, keys), std::nullopt);
    EXPECT_EQ(keys.calls(), 0);
    ::munmap(pages, size);
}

// ---- The system keyring ----

// When a test below starts this binary again, the new process does only what it is told and reports by
// its exit status (libsecret keeps its connection for the life of a process, hence a fresh one).
constexpr const char* child_variable = "SORVANE_PROTECTED_STORE_CHILD";
constexpr int child_passed = 0;
constexpr int child_failed = 3;

[[maybe_unused]] const bool child_ran = [] {
    const char* task = std::getenv(child_variable);
    if (task == nullptr) return false;
    const std::string_view what(task);
    bool passed = false;
    if (what == "no-keyring") {
        passed = !protect("key text") && !unprotect(std::string(overhead + 4, '\x01'));
    } else if (what == "unprotect") {
        const char* blob = std::getenv("SORVANE_BLOB");
        const char* expected = std::getenv("SORVANE_EXPECTED");
        passed = blob && expected && unprotect(unhex(blob)) == std::string(expected);
    }
    std::_Exit(passed ? child_passed : child_failed);
}();

struct ChildOutcome {
    bool finished = false;
    int status = -1;
    std::chrono::milliseconds took{};
};

ChildOutcome run_child(const std::vector<std::string>& settings, std::chrono::seconds limit) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const std::string& setting : settings) {
            if (text.substr(0, setting.find('=') + 1) == setting.substr(0, setting.find('=') + 1)) replaced = true;
        }
        if (!replaced) env.emplace_back(text);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};

    ChildOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return outcome;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    outcome.finished = true;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

class SystemKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0') {
            // scripts/test-services promises the bus and keyring; only a bare ctest run may lack them.
            const char* promised = std::getenv("SORVANE_TEST_SERVICES");
            if (promised && std::string_view(promised) == "1")
                FAIL() << "SORVANE_TEST_SERVICES promised a session bus, but DBUS_SESSION_BUS_ADDRESS is not set";
            GTEST_SKIP() << "no session bus, so no keyring to test against (scripts/test starts both)";
        }
    }
};

TEST_F(SystemKeyring, round_trips_through_the_keyring) {
    auto blob = protect("openai key text");
    ASSERT_TRUE(blob) << "the session keyring needs an unlocked default (login) collection";
    EXPECT_EQ(unprotect(*blob), "openai key text");
    EXPECT_EQ(unprotect(blob->substr(0, blob->size() - 1)), std::nullopt);
}

TEST_F(SystemKeyring, serves_several_threads_at_once) {
    std::vector<int> matched(6, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < matched.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::string text = "session " + std::to_string(i);
            auto blob = protect(text);
            matched[i] = blob && unprotect(*blob) == text;
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < matched.size(); ++i) EXPECT_TRUE(matched[i]) << "thread " << i;
}

TEST_F(SystemKeyring, a_later_process_opens_what_this_one_sealed) {
    auto blob = protect("kept across restarts");
    ASSERT_TRUE(blob);
    const ChildOutcome child = run_child(
        {std::string(child_variable) + "=unprotect", "SORVANE_BLOB=" + hex(*blob),
         "SORVANE_EXPECTED=kept across restarts"},
        std::chrono::seconds(60));
    ASSERT_TRUE(child.finished) << "the child did not finish";
    EXPECT_EQ(child.status, child_passed);
}

// Runs whether or not this session has a bus: the child is pointed at one that does not exist.
TEST(ProtectedStoreWithoutKeyring, gives_nothing_promptly) {
    const std::string missing_bus = "unix:path=/nonexistent/sorvane-no-bus-" + std::to_string(::getpid());
    const ChildOutcome child = run_child(
        {std::string(child_variable) + "=no-keyring", "DBUS_SESSION_BUS_ADDRESS=" + missing_bus},
        std::chrono::seconds(20));
    ASSERT_TRUE(child.finished) << "protect hung without a keyring";
    EXPECT_EQ(child.status, child_passed) << "protect or unprotect gave bytes without a keyring";
    EXPECT_LT(child.took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace platform
