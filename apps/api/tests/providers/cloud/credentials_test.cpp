// Provider keys from the environment and the protected key files, over an in-memory key store.
#include "providers/cloud/credentials.h"

#include "fake_key_store.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace providers::cloud::credentials {
namespace {

namespace fs = std::filesystem;
using limits::setting::MapEnvironment;
using platform::testing::FakeKeyStore;
using platform::testing::put_file;
using platform::testing::ScratchDir;

TEST(NormalizeKey, keeps_only_trimmed_printable_ascii_of_at_most_512_bytes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"trailing newline and spaces", "  sk-live-1\n ", "sk-live-1"},
        {"tabs and carriage returns at the ends", "\t\r\nsk-2\r\n", "sk-2"},
        {"no-break and ideographic spaces at the ends", "\xC2\xA0sk-3\xE3\x80\x80", "sk-3"},
        {"line and paragraph separators at the ends", "\xE2\x80\xA8sk-4\xE2\x80\xA9", "sk-4"},
        {"exactly 512 bytes", std::string(512, 'k'), std::string(512, 'k')},
        {"512 bytes inside white space", " " + std::string(512, 'k') + "\n", std::string(512, 'k')},
        {"513 bytes", std::string(513, 'k'), std::nullopt},
        {"a tab in the middle", "sk\tkey", std::nullopt},
        {"a non-ASCII letter", "sk-caf\xC3\xA9", std::nullopt},
        {"a no-break space in the middle", "sk\xC2\xA0key", std::nullopt},
        {"DEL in the middle", "sk\x7Fkey", std::nullopt},
        {"a NUL in the middle", std::string("sk\0key", 6), std::nullopt},
        {"not UTF-8", "sk-\xFF\xFE", std::nullopt},
        {"an overlong encoding", "sk-\xC0\xA0", std::nullopt},
        {"a surrogate", "sk-\xED\xA0\x80", std::nullopt},
        {"a truncated sequence", "sk-\xE3\x80", std::nullopt},
        {"spaces only", "   \t\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_key(c.bytes), c.key) << c.name;
}

class KeyFiles : public ::testing::Test {
public:
    fs::path folder() const { return root_.path() / "State" / "credentials"; }

    // A key file as the desktop's key entry writes it: the magic, then the sealed key.
    void seal(std::string_view file, std::string_view key, FakeKeyStore& keys) {
        auto blob = platform::protected_store::protect(key, keys);
        ASSERT_TRUE(blob);
        fs::create_directories(folder());
        put_file(folder() / file, std::string(file_magic) + *blob);
    }
    void plant(std::string_view file, std::string_view content) {
        fs::create_directories(folder());
        put_file(folder() / file, content);
    }

    CredFile read(ProviderId provider) { return read_cred_file(folder(), provider, keys_); }

    ScratchDir root_{"sorvane-credentials"};
    FakeKeyStore keys_;
    FakeKeyStore other_user_;
};

TEST_F(KeyFiles, read_cred_file_tells_a_key_from_absent_and_unreadable) {
    struct Case {
        std::string name;
        std::function<void(KeyFiles&)> arrange;
        ProviderId provider;
        CredFile expected;
    };
    const CredFile unreadable{FileState::unreadable, {}};
    const CredFile absent{FileState::absent, {}};
    const Case cases[] = {
        {"a sealed key", [](KeyFiles& t) { t.seal("openai.cred", "sk-openai", t.keys_); }, ProviderId::openai,
         {FileState::key, "sk-openai"}},
        {"a sealed key with white space", [](KeyFiles& t) { t.seal("gemini.cred", " g-key\n", t.keys_); },
         ProviderId::gemini, {FileState::key, "g-key"}},
        {"no file", [](KeyFiles& t) { fs::create_directories(t.folder()); }, ProviderId::grok, absent},
        {"no credentials folder", [](KeyFiles&) {}, ProviderId::openai, absent},
        {"the credentials folder is a file",
         [](KeyFiles& t) {
             fs::create_directories(t.folder().parent_path());
             put_file(t.folder(), "not a folder");
         },
         ProviderId::openai, absent},
        {"seven bytes", [](KeyFiles& t) { t.plant("grok.cred", "KTCRED1"); }, ProviderId::grok, unreadable},
        {"the magic alone", [](KeyFiles& t) { t.plant("grok.cred", "KTCRED1\n"); }, ProviderId::grok, unreadable},
        {"a magic that ends in CR",
         [](KeyFiles& t) {
             auto blob = platform::protected_store::protect("sk-grok", t.keys_);
             t.plant("grok.cred", "KTCRED1\r" + *blob);
         },
         ProviderId::grok, unreadable},
        {"a plain-text key after the magic", [](KeyFiles& t) { t.plant("openai.cred", "KTCRED1\nsk-plain-text-key"); },
         ProviderId::openai, unreadable},
        {"sealed by another user", [](KeyFiles& t) { t.seal("openrouter.cred", "sk-or", t.other_user_); },
         ProviderId::openrouter, unreadable},
        {"a sealed non-ASCII key", [](KeyFiles& t) { t.seal("openai.cred", "sk-caf\xC3\xA9", t.keys_); },
         ProviderId::openai, unreadable},
        {"a sealed key of spaces", [](KeyFiles& t) { t.seal("openai.cred", "   ", t.keys_); }, ProviderId::openai,
         unreadable},
        {"a symbolic link to a good file",
         [](KeyFiles& t) {
             t.seal("elsewhere.cred", "sk-linked", t.keys_);
             fs::create_symlink(t.folder() / "elsewhere.cred", t.folder() / "openai.cred");
         },
         ProviderId::openai, unreadable},
        {"a dangling symbolic link",
         [](KeyFiles& t) {
             fs::create_directories(t.folder());
             fs::create_symlink(t.folder() / "gone.cred", t.folder() / "openai.cred");
         },
         ProviderId::openai, unreadable},
        {"a folder in its place", [](KeyFiles& t) { fs::create_directories(t.folder() / "openai.cred"); },
         ProviderId::openai, unreadable},
        {"a pipe in its place",
         [](KeyFiles& t) {
             fs::create_directories(t.folder());
             ASSERT_EQ(::mkfifo((t.folder() / "openai.cred").c_str(), 0600), 0);
         },
         ProviderId::openai, unreadable},
        {"far too large", [](KeyFiles& t) { t.plant("openai.cred", "KTCRED1\n" + std::string(max_file_bytes, 'x')); },
         ProviderId::openai, unreadable},
        {"local has no file", [](KeyFiles& t) { t.seal("local.cred", "sk-local", t.keys_); }, ProviderId::local, absent},
    };
    for (const auto& c : cases) {
        fs::remove_all(root_.path() / "State");
        c.arrange(*this);
        EXPECT_EQ(read(c.provider), c.expected) << c.name;
    }
}

TEST_F(KeyFiles, a_file_without_read_permission_is_unreadable) {
    seal("openai.cred", "sk-openai", keys_);
    fs::permissions(folder() / "openai.cred", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_EQ(read(ProviderId::openai).state, FileState::unreadable);
        return;
    }
    // Root reads every file: the read is made by a child that has given root up, with the folders
    // on the way open to it.
    for (auto place = folder(); place != root_.path().parent_path(); place = place.parent_path())
        ::chmod(place.c_str(), 0755);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(read(ProviderId::openai).state == FileState::unreadable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file was not unreadable to another user; 2: root could not be given up";
}

TEST_F(KeyFiles, a_key_store_that_does_not_answer_makes_the_file_unreadable) {
    seal("openai.cred", "sk-openai", keys_);
    keys_.stop_answering();
    EXPECT_EQ(read(ProviderId::openai).state, FileState::unreadable);
}

TEST_F(KeyFiles, a_missing_file_never_asks_the_key_store) {
    fs::create_directories(folder());
    (void)read(ProviderId::openai);
    EXPECT_EQ(keys_.calls(), 0);
}

TEST_F(KeyFiles, lookup_and_status_prefer_a_usable_environment_variable) {
    struct Case {
        std::string name;
        std::function<void(KeyFiles&, MapEnvironment&)> arrange;
        ProviderId provider;
        std::optional<FoundKey> found;
        CredentialSource status;
    };
    const auto found = [](std::string key, CredentialSource source) { return std::optional<FoundKey>(FoundKey{std::move(key), source}); };
    const Case cases[] = {
        {"the environment wins over a file holding another key",
         [](KeyFiles& t, MapEnvironment& env) {
             env.set("OPENAI_API_KEY", " sk-env\n");
             t.seal("openai.cred", "sk-file", t.keys_);
         },
         ProviderId::openai, found("sk-env", CredentialSource::environment), CredentialSource::environment},
        {"a variable of spaces beside a file gives the file's key",
         [](KeyFiles& t, MapEnvironment& env) {
             env.set("GEMINI_API_KEY", "    ");
             t.seal("gemini.cred", "g-file", t.keys_);
         },
         ProviderId::gemini, found("g-file", CredentialSource::protected_store), CredentialSource::protected_store},
        {"xAI reads XAI_API_KEY", [](KeyFiles&, MapEnvironment& env) { env.set("XAI_API_KEY", "xai-env"); },
         ProviderId::grok, found("xai-env", CredentialSource::environment), CredentialSource::environment},
        {"an invalid variable and no file is absent",
         [](KeyFiles&, MapEnvironment& env) { env.set("OPENROUTER_API_KEY", "sk\tbad"); }, ProviderId::openrouter,
         std::nullopt, CredentialSource::absent},
        {"a valid variable beside a damaged file",
         [](KeyFiles& t, MapEnvironment& env) {
             env.set("OPENAI_API_KEY", "sk-env");
             t.plant("openai.cred", "KTCRED1");
         },
         ProviderId::openai, found("sk-env", CredentialSource::environment), CredentialSource::environment},
        {"a damaged file alone", [](KeyFiles& t, MapEnvironment&) { t.plant("openai.cred", "KTCRED1"); },
         ProviderId::openai, std::nullopt, CredentialSource::unreadable},
        {"another user's file alone",
         [](KeyFiles& t, MapEnvironment&) { t.seal("openrouter.cred", "sk-or", t.other_user_); },
         ProviderId::openrouter, std::nullopt, CredentialSource::unreadable},
        {"nothing at all", [](KeyFiles&, MapEnvironment&) {}, ProviderId::grok, std::nullopt, CredentialSource::absent},
        {"local never has a key",
         [](KeyFiles& t, MapEnvironment& env) {
             env.set("LOCAL_API_KEY", "sk-local");
             t.seal("local.cred", "sk-local", t.keys_);
         },
         ProviderId::local, std::nullopt, CredentialSource::absent},
    };
    for (const auto& c : cases) {
        fs::remove_all(root_.path() / "State");
        MapEnvironment env;
        c.arrange(*this, env);
        const CredentialStore store(folder(), env, keys_);
        const auto looked_up = lookup(store, c.provider);
        ASSERT_EQ(looked_up.has_value(), c.found.has_value()) << c.name;
        if (looked_up) {
            EXPECT_EQ(looked_up->key, c.found->key) << c.name;
            EXPECT_EQ(looked_up->source, c.found->source) << c.name;
        }
        EXPECT_EQ(status(store, c.provider), c.status) << c.name;
        EXPECT_EQ(store.api_key(c.provider), c.found ? std::optional<std::string>(c.found->key) : std::nullopt) << c.name;
    }
}

TEST_F(KeyFiles, every_lookup_reads_the_file_again) {
    MapEnvironment env;
    const CredentialStore store(folder(), env, keys_);
    EXPECT_EQ(store.api_key(ProviderId::openai), std::nullopt);
    seal("openai.cred", "sk-first", keys_);
    EXPECT_EQ(store.api_key(ProviderId::openai), "sk-first");
    seal("openai.cred", "sk-second", keys_);
    EXPECT_EQ(store.api_key(ProviderId::openai), "sk-second");
    fs::remove(folder() / "openai.cred");
    EXPECT_EQ(store.api_key(ProviderId::openai), std::nullopt);
    EXPECT_EQ(status(store, ProviderId::openai), CredentialSource::absent);
}

TEST_F(KeyFiles, environment_keys_never_read_the_files) {
    seal("openai.cred", "sk-file", keys_);
    MapEnvironment env;
    const EnvironmentKeys environment(env);
    EXPECT_EQ(environment.api_key(ProviderId::openai), std::nullopt);
    env.set("OPENAI_API_KEY", "\tsk-env ");
    EXPECT_EQ(environment.api_key(ProviderId::openai), "sk-env");
    EXPECT_EQ(environment.api_key(ProviderId::local), std::nullopt);
}

}  // namespace
}  // namespace providers::cloud::credentials
