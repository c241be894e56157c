#pragma once
// The cloud providers' API keys as the shell keeps them: the user types a key into the password
// dialog, the shell seals it for this user (platform::protected_store, the system keyring) and writes
// it to State/credentials/<provider>.cred, where the local API reads it. The pages never see a key:
// the commands answer "saved", "canceled" or a sentence.
//
// Key file: the 8 bytes "KTCRED1\n", then the sealed blob of the key's bytes.
#include "base/result.h"
#include "platform/password_prompt.h"
#include "platform/protected_store.h"
#include "runtime/task.h"
#include "shell/app.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell::credentials {

inline constexpr std::string_view key_file_magic = "KTCRED1\n";
static_assert(key_file_magic.size() == 8);
inline constexpr std::size_t max_key_bytes = 512;

// The providers that take a key, exactly as written; the local one has none.
inline constexpr std::array<std::string_view, 4> key_providers = {"openai", "gemini", "grok", "openrouter"};

inline constexpr std::string_view saved_answer = "saved";
inline constexpr std::string_view canceled_answer = "canceled";

inline constexpr std::string_view unknown_provider_message = "Unknown provider.";
inline constexpr std::string_view dialog_unavailable_message = "The key dialog could not be opened.";
inline constexpr std::string_view dialog_failed_message = "Native credential dialog failed.";
inline constexpr std::string_view invalid_key_message = "Invalid API key.";
inline constexpr std::string_view protect_failed_message = "Could not protect API key.";
inline constexpr std::string_view storage_unavailable_message = "Credential storage unavailable.";
inline constexpr std::string_view save_failed_message = "Could not save protected key.";
inline constexpr std::string_view remove_failed_message = "Could not remove protected key.";

inline constexpr std::string_view dialog_caption = "Velloran Sorvane API key";

// Succeeds for the four key providers only.
base::Expected<void, std::string> check_provider(std::string_view provider);

// State/credentials under the data root, and a provider's key file in it.
std::filesystem::path credentials_folder(const std::filesystem::path& root);
std::filesystem::path key_file(const std::filesystem::path& root, std::string_view provider);

// What the dialog shows for `provider`.
platform::password_prompt::Request prompt_request(std::string_view provider);

// The typed text as it is kept: Unicode white space trimmed from both ends, then 1 to 512 bytes of
// printable ASCII. Nothing otherwise, also for a text of white space only.
std::optional<std::string_view> stored_form(std::string_view typed);

// Blocking: seals `typed` (in its stored form) and replaces the provider's key file in one durable
// step (the file is 0600; a temporary file left by a failure is removed). On any failure the previous
// file is unchanged.
base::Expected<void, std::string> store_key(const std::filesystem::path& root, std::string_view provider,
                                            std::string_view typed, platform::KeyStore& keys);

// Blocking: deletes the provider's key file; a missing one is success.
base::Expected<void, std::string> remove_key(const std::filesystem::path& root, std::string_view provider);

// What the commands and the tray ask with. Without a dialog, every prompt answers
// dialog_unavailable_message.
struct CredentialServices {
    std::shared_ptr<platform::password_prompt::PasswordPrompt> prompt;
    platform::KeyStore* keys = &platform::system_keyring();
};

void install_credentials(App& app, CredentialServices services);

// Asks for the provider's key in the dialog (on the main loop) and stores it (on the blocking pool):
// "saved" or "canceled" (also for OK with nothing typed), else the failure's sentence.
rt::Task<base::Expected<std::string, std::string>> prompt_and_store_key(App& app, std::filesystem::path root,
                                                                        std::string provider);
// remove_key on the blocking pool.
rt::Task<base::Expected<void, std::string>> remove_key_off_loop(std::filesystem::path root, std::string provider);

// The tray's key items, over the same two operations with the shell's data root; the tray shows a
// failure under "API key", and nothing for "saved" or "canceled".
rt::Task<base::Expected<void, std::string>> set_key_from_tray(App& app, std::string provider);
rt::Task<base::Expected<void, std::string>> clear_key_from_tray(App& app, std::string provider);

// credential_prompt and credential_remove.
void register_credential_commands(CommandTable& table);

}  // namespace shell::credentials
