// Provider keys: the stored form of a typed key, the sealed key file and its replacement, removal,
// and the two commands over a scripted password dialog and an in-memory key store.
#include "app_support.h"
#include "fake_key_store.h"
#include "fake_password_prompt.h"
#include "shell/credentials/credentials.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace shell {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeKeyStore;
using platform::testing::FakePasswordPrompt;
using platform::testing::file_content;
using platform::testing::put_file;

// The key a file holds, opened the way the local API opens it; nothing when it does not open.
std::optional<std::string> opened_key(const fs::path& file, FakeKeyStore& keys) {
    const std::string content = file_content(file);
    if (content.size() < credentials::key_file_magic.size() ||
        content.substr(0, credentials::key_file_magic.size()) != credentials::key_file_magic)
        return std::nullopt;
    return platform::protected_store::unprotect(std::string_view(content).substr(credentials::key_file_magic.size()),
                                                keys);
}

std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
}

struct StoredFormCase {
    const char* what;
    std::string typed;
    std::optional<std::string> kept;
};

TEST(CredentialKeyForm, trims_white_space_and_accepts_only_printable_ascii) {
    const StoredFormCase cases[] = {
        {"spaces around", "  sk-test  ", "sk-test"},
        {"tabs and line ends", "\tsk-test\r\n", "sk-test"},
        {"Unicode spaces around", "\xC2\xA0sk-test\xE3\x80\x80\xE2\x80\xAF", "sk-test"},
        {"a space inside stays", " sk test ", "sk test"},
        {"512 bytes", std::string(512, 'k'), std::string(512, 'k')},
        {"512 bytes inside spaces", "  " + std::string(512, 'k') + "  ", std::string(512, 'k')},
        {"513 bytes", std::string(513, 'k'), std::nullopt},
        {"spaces only", "     ", std::nullopt},
        {"Unicode spaces only", "\xC2\xA0\xE3\x80\x80", std::nullopt},
        {"nothing", "", std::nullopt},
        {"a control character", "sk\x01test", std::nullopt},
        {"delete", "sk-test\x7F", std::nullopt},
        {"a letter outside ASCII", "sk-t\xC3\xA9st", std::nullopt},
        {"a C1 control", "sk\xC2\x9Ftest", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto kept = credentials::stored_form(c.typed);
        EXPECT_EQ(kept ? std::optional<std::string>(*kept) : std::nullopt, c.kept) << c.what;
    }
}

TEST(CredentialKeyForm, only_the_four_cloud_providers_take_a_key) {
    for (const char* provider : {"openai", "gemini", "grok", "openrouter"})
        EXPECT_TRUE(credentials::check_provider(provider)) << provider;
    for (const char* provider : {"OpenAI", "local", "", "openai ", "openai.cred", "../openai"}) {
        const auto checked = credentials::check_provider(provider);
        ASSERT_FALSE(checked) << provider;
        EXPECT_EQ(checked.error(), "Unknown provider.") << provider;
    }
}

class CredentialFile : public ::testing::Test {
protected:
    fs::path file(std::string_view provider = "openai") const { return credentials::key_file(root.path(), provider); }
    base::Expected<void, std::string> store(std::string_view typed, std::string_view provider = "openai") {
        return credentials::store_key(root.path(), provider, typed, keys);
    }

    platform::testing::ScratchDir root{"credentials"};
    FakeKeyStore keys;
};

TEST_F(CredentialFile, a_stored_key_is_sealed_private_and_opens_to_the_trimmed_key) {
    ASSERT_TRUE(store("  sk-test  "));
    const fs::path stored = root / "State" / "credentials" / "openai.cred";
    ASSERT_EQ(file(), stored);
    const std::string content = file_content(stored);
    EXPECT_EQ(content.substr(0, 8), "KTCRED1\n");
    EXPECT_EQ(content.find("sk-test"), std::string::npos) << "the key is in the file as plain text";
    EXPECT_EQ(opened_key(stored, keys), "sk-test");
    struct stat status {};
    ASSERT_EQ(::stat(stored.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(stored.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(leftovers(stored.parent_path()).empty());

    // A second save replaces the key; another provider has a file of its own.
    ASSERT_TRUE(store("sk-second"));
    ASSERT_TRUE(store("gm-key", "gemini"));
    EXPECT_EQ(opened_key(stored, keys), "sk-second");
    EXPECT_EQ(opened_key(file("gemini"), keys), "gm-key");
}

TEST_F(CredentialFile, a_refused_save_keeps_the_previous_file) {
    ASSERT_TRUE(store("sk-old"));
    const std::string before = file_content(file());

    struct Refusal {
        const char* what;
        std::string typed;
        const char* message;
    };
    const Refusal refusals[] = {
        {"spaces only", "    ", "Invalid API key."},
        {"too long", std::string(513, 'k'), "Invalid API key."},
        {"not ASCII", "sk-\xC3\xA9", "Invalid API key."},
    };
    for (const auto& refusal : refusals) {
        const auto stored = store(refusal.typed);
        ASSERT_FALSE(stored) << refusal.what;
        EXPECT_EQ(stored.error(), refusal.message) << refusal.what;
        EXPECT_EQ(file_content(file()), before) << refusal.what;
    }

    keys.stop_answering();
    const auto unprotected = store("sk-new");
    ASSERT_FALSE(unprotected);
    EXPECT_EQ(unprotected.error(), "Could not protect API key.");
    EXPECT_EQ(file_content(file()), before);
}

TEST_F(CredentialFile, a_failed_replacement_answers_and_leaves_no_temporary_file) {
    // Something that a rename cannot replace stands where the key file goes.
    fs::create_directories(file() / "held");
    const auto stored = store("sk-test");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Could not save protected key.");
    EXPECT_TRUE(leftovers(file().parent_path()).empty()) << leftovers(file().parent_path()).front();
    EXPECT_TRUE(fs::is_directory(file() / "held"));
}

TEST_F(CredentialFile, a_folder_that_cannot_be_made_answers_storage_unavailable) {
    fs::create_directories(root / "State");
    put_file(root / "State" / "credentials", "not a folder");
    const auto stored = store("sk-test");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Credential storage unavailable.");
}

TEST_F(CredentialFile, removal_deletes_the_file_and_a_missing_one_is_success) {
    EXPECT_TRUE(credentials::remove_key(root.path(), "grok")) << "no folder at all";
    ASSERT_TRUE(store("sk-test"));
    ASSERT_TRUE(store("gm-key", "gemini"));
    ASSERT_TRUE(credentials::remove_key(root.path(), "openai"));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(file("gemini")));
    EXPECT_TRUE(credentials::remove_key(root.path(), "openai")) << "removed twice";

    fs::create_directories(file() / "held");
    const auto refused = credentials::remove_key(root.path(), "openai");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not remove protected key.");
    const auto unknown = credentials::remove_key(root.path(), "OpenAI");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown provider.");
}

// ---- The commands ----

class CredentialCommands : public ::testing::Test, protected testing::AppFixture {
protected:
    CredentialCommands() {
        register_shell();
        credentials::register_credential_commands(app.commands);
        prompt = std::make_shared<FakePasswordPrompt>();
        credentials::install_credentials(app, {prompt, &keys});
    }

    platform::testing::CapturedReply prompt_for(std::string provider) {
        return invoke("main", testing::main_page, "credential_prompt", nlohmann::json{{"provider", provider}}.dump());
    }
    fs::path file(std::string_view provider = "openai") const { return credentials::key_file(root.path(), provider); }

    FakeKeyStore keys;
    std::shared_ptr<FakePasswordPrompt> prompt;
};

TEST_F(CredentialCommands, a_typed_key_is_saved_from_a_dialog_on_the_main_loop) {
    prompt->will_enter("  sk-test  ");
    const auto reply = prompt_for("openai");
    ASSERT_TRUE(reply.settled);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "\"saved\"");
    EXPECT_EQ(opened_key(file(), keys), "sk-test");

    const auto requests = prompt->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].caption, "Velloran Sorvane API key");
    EXPECT_EQ(requests[0].message,
              "Enter your openai API key in the password field. It will be protected by the system keyring.");
    EXPECT_EQ(requests[0].target, "com.velloran.sorvane/openai");
    // The test thread is the fake shell's main loop.
    EXPECT_EQ(prompt->askers().at(0), std::this_thread::get_id());
}

TEST_F(CredentialCommands, the_dialog_answers_map_to_the_command_answers) {
    prompt->will_enter("sk-old");
    ASSERT_EQ(prompt_for("gemini").text, "\"saved\"");
    const std::string before = file_content(file("gemini"));

    struct Case {
        const char* what;
        std::function<void()> script;
        bool ok;
        const char* answer;
    };
    const Case cases[] = {
        {"cancel", [&] { prompt->will_cancel(); }, true, "\"canceled\""},
        {"OK with nothing typed", [&] { prompt->will_enter(""); }, true, "\"canceled\""},
        {"spaces only", [&] { prompt->will_enter("   "); }, false, "Invalid API key."},
        {"no dialog on the display", [&] { prompt->will_fail(); }, false, "Native credential dialog failed."},
    };
    for (const auto& c : cases) {
        c.script();
        const auto reply = prompt_for("gemini");
        ASSERT_TRUE(reply.settled) << c.what;
        EXPECT_EQ(reply.ok, c.ok) << c.what;
        EXPECT_EQ(reply.text, c.answer) << c.what;
        EXPECT_EQ(file_content(file("gemini")), before) << c.what;
    }
}

TEST_F(CredentialCommands, an_unknown_provider_is_refused_before_any_dialog) {
    const auto reply = prompt_for("OpenAI");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Unknown provider.");
    EXPECT_TRUE(prompt->requests().empty());
}

// A key store whose every answer ends the work abnormally.
class ThrowingKeyStore final : public platform::KeyStore {
public:
    base::IoResult<std::optional<platform::SealingKey>> find_key() override { throw std::runtime_error("lost"); }
    base::IoResult<platform::SealingKey> keep_first_key(const platform::SealingKey&) override {
        throw std::runtime_error("lost");
    }
};

class CredentialCommandsLosingTheWork : public ::testing::Test, protected testing::AppFixture {
protected:
    CredentialCommandsLosingTheWork() {
        register_shell();
        credentials::register_credential_commands(app.commands);
        credentials::install_credentials(app, {prompt, &keys});
    }
    std::shared_ptr<FakePasswordPrompt> prompt = std::make_shared<FakePasswordPrompt>();
    ThrowingKeyStore keys;
};

TEST_F(CredentialCommandsLosingTheWork, a_store_that_ends_abnormally_answers_that_the_dialog_failed) {
    prompt->will_enter("sk-test");
    const auto reply =
        invoke("main", testing::main_page, "credential_prompt", nlohmann::json{{"provider", "openai"}}.dump());
    ASSERT_TRUE(reply.settled);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "The key dialog could not be opened.");
    EXPECT_FALSE(fs::exists(credentials::key_file(root.path(), "openai")));
}

class CredentialCommandsWithoutDialog : public ::testing::Test, protected testing::AppFixture {
protected:
    CredentialCommandsWithoutDialog() {
        register_shell();
        credentials::register_credential_commands(app.commands);
    }
};

TEST_F(CredentialCommandsWithoutDialog, a_program_without_a_dialog_cannot_open_one) {
    const auto reply =
        invoke("main", testing::main_page, "credential_prompt", nlohmann::json{{"provider", "openai"}}.dump());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "The key dialog could not be opened.");
    EXPECT_FALSE(std::filesystem::exists(root / "State" / "credentials"));
}

TEST_F(CredentialCommands, remove_answers_null_and_the_file_is_gone) {
    prompt->will_enter("sk-test");
    ASSERT_EQ(prompt_for("openrouter").text, "\"saved\"");
    const auto reply =
        invoke("main", testing::main_page, "credential_remove", nlohmann::json{{"provider", "openrouter"}}.dump());
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_FALSE(fs::exists(file("openrouter")));
    const auto again =
        invoke("main", testing::main_page, "credential_remove", nlohmann::json{{"provider", "openrouter"}}.dump());
    EXPECT_TRUE(again.ok) << again.text;
}

TEST_F(CredentialCommands, the_tray_shows_only_failures) {
    const auto run = [&](rt::Task<base::Expected<void, std::string>> task) {
        auto future = asio::co_spawn(app.executor, std::move(task), asio::use_future);
        while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) fake.run_posted();
        return future.get();
    };
    prompt->will_cancel();
    EXPECT_TRUE(run(credentials::set_key_from_tray(app, "grok")));
    prompt->will_enter("sk-tray");
    EXPECT_TRUE(run(credentials::set_key_from_tray(app, "grok")));
    EXPECT_EQ(opened_key(file("grok"), keys), "sk-tray");
    prompt->will_enter(" ");
    const auto refused = run(credentials::set_key_from_tray(app, "grok"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid API key.");
    EXPECT_TRUE(run(credentials::clear_key_from_tray(app, "grok")));
    EXPECT_FALSE(fs::exists(file("grok")));
}

}  // namespace
}  // namespace shell
