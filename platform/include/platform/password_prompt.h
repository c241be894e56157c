#pragma once
// A small dialog that asks the user for one secret (a provider's API key) in a hidden entry.
//
// The dialog lives on the main loop and never holds it: `ask` shows it and returns at once, and the
// answer comes back through `done`, on the main thread, once the dialog closes. The typed text leaves
// the entry straight into locked memory that is zeroed when it is freed; the entry is emptied and the
// dialog destroyed before `done` runs.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::password_prompt {

// Bytes in memory that is kept out of swap and overwritten with zeros when it is released (libsodium's
// guarded allocation). Move-only: a secret is never copied by accident.
class SecretBytes {
public:
    SecretBytes() = default;
    // A copy of `text` in guarded memory; empty when the allocation fails.
    explicit SecretBytes(std::string_view text);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Whether the copy could not be made (the text was not empty, the memory could not be had).
    bool lost() const { return lost_; }
    // Zeroes and releases the bytes now.
    void clear();

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool lost_ = false;
};

struct Request {
    std::string caption;  // the window title
    std::string message;  // the sentence above the entry
    std::string target;   // what the secret is for; also the dialog window's role
};

enum class Outcome {
    entered,   // OK or Enter; `secret` holds what was typed, possibly nothing
    canceled,  // Cancel, Escape or the window closed
    failed,    // the dialog could not be shown (no display)
};

struct Answer {
    Outcome outcome = Outcome::canceled;
    SecretBytes secret;
};

class PasswordPrompt {
public:
    virtual ~PasswordPrompt() = default;
    // Main thread only. Shows the dialog and returns; `done` runs once, on the main thread.
    virtual void ask(Request request, std::function<void(Answer)> done) = 0;
};

// The GTK dialog: a password entry that activates OK, a Cancel and an OK button, kept above other
// windows. Needs the GTK main loop of the webview shell.
std::shared_ptr<PasswordPrompt> gtk_password_prompt();

}  // namespace platform::password_prompt
