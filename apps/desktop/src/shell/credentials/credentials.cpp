#include "shell/credentials/credentials.h"

#include "platform/files.h"
#include "runtime/runtime.h"
#include "shell/atomic_file.h"
#include "shell/commands.h"
#include "shell/state.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace shell::credentials {
namespace {

using platform::password_prompt::Answer;
using platform::password_prompt::Outcome;
using platform::password_prompt::PasswordPrompt;
using platform::password_prompt::Request;

// The UTF-8 forms of the Unicode White_Space characters.
constexpr std::string_view credential_spaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t credential_leading_space(std::string_view text) {
    for (std::string_view space : credential_spaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

std::size_t credential_trailing_space(std::string_view text) {
    for (std::string_view space : credential_spaces)
        if (text.ends_with(space)) return space.size();
    return 0;
}

bool credential_printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
}

base::Unexpected<std::string> credential_failure(std::string_view message) { return base::fail(std::string(message)); }

// Hands the dialog's answer to the awaiting task on its own executor; the dialog itself is shown and
// answered on the main loop, so no executor thread waits for the user.
struct PromptInitiation {
    template <class Handler>
    void operator()(Handler handler, platform::MainLoop* loop, std::shared_ptr<PasswordPrompt> prompt,
                    Request request) const {
        auto executor = asio::get_associated_executor(handler);
        auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
        loop->post([holder, executor, prompt = std::move(prompt), request = std::move(request)]() mutable {
            prompt->ask(std::move(request), [holder, executor](Answer answer) {
                if (!holder->has_value()) return;
                auto complete = [holder, answer = std::move(answer)]() mutable {
                    Handler resume = std::move(**holder);
                    holder->reset();
                    std::move(resume)(std::move(answer));
                };
                rt::post_from_outside(executor, std::move(complete));
            });
        });
    }
};

rt::Task<Answer> credential_ask_on_main(platform::MainLoop* loop, std::shared_ptr<PasswordPrompt> prompt,
                                        Request request) {
    PromptInitiation initiation;
    auto pending = asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
        initiation, asio::use_awaitable, loop, std::move(prompt), std::move(request));
    Answer answer = co_await std::move(pending);
    co_return answer;
}

std::filesystem::path credential_root_of(App& app) {
    if (const auto shell = app.state.try_get<Shell>()) return shell->root;
    return {};
}

rt::Task<CommandResult> credential_prompt_command(App& app, CommandCall, commands::Arguments args) {
    auto answer = co_await prompt_and_store_key(app, credential_root_of(app), args.get<std::string>("provider"));
    if (!answer) co_return base::fail(std::move(answer.error()));
    co_return nlohmann::json(*answer).dump();
}

rt::Task<CommandResult> credential_remove_command(App& app, CommandCall, commands::Arguments args) {
    auto removed = co_await remove_key_off_loop(credential_root_of(app), args.get<std::string>("provider"));
    if (!removed) co_return base::fail(std::move(removed.error()));
    co_return std::string("null");
}

}  // namespace

base::Expected<void, std::string> check_provider(std::string_view provider) {
    if (std::find(key_providers.begin(), key_providers.end(), provider) == key_providers.end())
        return credential_failure(unknown_provider_message);
    return {};
}

std::filesystem::path credentials_folder(const std::filesystem::path& root) { return root / "State" / "credentials"; }

std::filesystem::path key_file(const std::filesystem::path& root, std::string_view provider) {
    return credentials_folder(root) / (std::string(provider) + ".cred");
}

Request prompt_request(std::string_view provider) {
    Request request;
    request.caption = std::string(dialog_caption);
    request.message = "Enter your " + std::string(provider) +
                      " API key in the password field. It will be protected by the system keyring.";
    request.target = "com.velloran.sorvane/" + std::string(provider);
    return request;
}

std::optional<std::string_view> stored_form(std::string_view typed) {
    while (const std::size_t n = credential_leading_space(typed)) typed.remove_prefix(n);
    while (const std::size_t n = credential_trailing_space(typed)) typed.remove_suffix(n);
    // White space alone is no key: storing it empty would answer "saved" for a key no provider takes.
    if (typed.empty() || typed.size() > max_key_bytes || !credential_printable_ascii(typed)) return std::nullopt;
    return typed;
}

base::Expected<void, std::string> store_key(const std::filesystem::path& root, std::string_view provider,
                                            std::string_view typed, platform::KeyStore& keys) {
    if (auto known = check_provider(provider); !known) return known;
    if (!root.is_absolute()) return credential_failure(storage_unavailable_message);
    const auto key = stored_form(typed);
    if (!key) return credential_failure(invalid_key_message);
    // Only the sealed form is ever copied; the plain key stays where the caller keeps it.
    auto sealed = platform::protected_store::protect(*key, keys);
    if (!sealed) return credential_failure(protect_failed_message);
    const auto folder = credentials_folder(root);
    if (auto made = platform::files::mkdirs(folder); !made) return credential_failure(storage_unavailable_message);
    std::string content;
    content.reserve(key_file_magic.size() + sealed->size());
    content.append(key_file_magic);
    content.append(*sealed);
    if (auto written = write_file_atomic(key_file(root, provider), content); !written)
        return credential_failure(save_failed_message);
    return {};
}

base::Expected<void, std::string> remove_key(const std::filesystem::path& root, std::string_view provider) {
    if (auto known = check_provider(provider); !known) return known;
    if (!root.is_absolute()) return credential_failure(remove_failed_message);
    std::error_code error;
    std::filesystem::remove(key_file(root, provider), error);
    if (error && error != std::errc::no_such_file_or_directory) return credential_failure(remove_failed_message);
    // A key the user removed must not come back after a crash.
    if (auto flushed = platform::files::fsync_dir(credentials_folder(root));
        !flushed && flushed.error() != std::errc::no_such_file_or_directory) {
        return credential_failure(remove_failed_message);
    }
    return {};
}

void install_credentials(App& app, CredentialServices services) {
    app.state.manage(std::make_shared<CredentialServices>(std::move(services)));
}

rt::Task<base::Expected<std::string, std::string>> prompt_and_store_key(App& app, std::filesystem::path root,
                                                                        std::string provider) {
    if (auto known = check_provider(provider); !known) co_return base::fail(std::move(known.error()));
    const auto services = app.state.try_get<CredentialServices>();
    if (!services || !services->prompt || !services->keys || app.shell == nullptr || root.empty())
        co_return credential_failure(dialog_unavailable_message);

    Answer answer = co_await credential_ask_on_main(app.shell, services->prompt, prompt_request(provider));
    if (answer.outcome == Outcome::failed) co_return credential_failure(dialog_failed_message);
    if (answer.outcome == Outcome::canceled || answer.secret.empty()) co_return std::string(canceled_answer);

    platform::KeyStore* keys = services->keys;
    // The secret moves into the work and is zeroed when the work ends, on whichever path.
    auto store = [root = std::move(root), provider, secret = std::move(answer.secret), keys]() mutable {
        auto stored = store_key(root, provider, secret.view(), *keys);
        secret.clear();
        return stored;
    };
    std::optional<base::Expected<void, std::string>> stored;
    try {
        stored.emplace(co_await rt::blocking(std::move(store)));
    } catch (...) {
        stored.reset();
    }
    if (!stored) co_return credential_failure(dialog_unavailable_message);
    if (!*stored) co_return base::fail(std::move(stored->error()));
    co_return std::string(saved_answer);
}

rt::Task<base::Expected<void, std::string>> remove_key_off_loop(std::filesystem::path root, std::string provider) {
    if (auto known = check_provider(provider); !known) co_return known;
    auto remove = [root = std::move(root), provider = std::move(provider)] { return remove_key(root, provider); };
    std::optional<base::Expected<void, std::string>> removed;
    try {
        removed.emplace(co_await rt::blocking(std::move(remove)));
    } catch (...) {
        removed.reset();
    }
    if (!removed) co_return credential_failure(remove_failed_message);
    co_return std::move(*removed);
}

rt::Task<base::Expected<void, std::string>> set_key_from_tray(App& app, std::string provider) {
    auto answer = co_await prompt_and_store_key(app, credential_root_of(app), std::move(provider));
    if (!answer) co_return base::fail(std::move(answer.error()));
    co_return base::Expected<void, std::string>{};
}

rt::Task<base::Expected<void, std::string>> clear_key_from_tray(App& app, std::string provider) {
    auto removed = co_await remove_key_off_loop(credential_root_of(app), std::move(provider));
    co_return removed;
}

void register_credential_commands(CommandTable& table) {
    commands::add_task(table, "credential_prompt", credential_prompt_command);
    commands::add_task(table, "credential_remove", credential_remove_command);
}

}  // namespace shell::credentials
