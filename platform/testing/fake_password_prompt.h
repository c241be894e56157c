#pragma once
// A password dialog for unit tests: answers each question at once, on the thread that asks (the
// main loop of the fake shell), from a list of scripted answers, and keeps every request it was given.
#include "platform/password_prompt.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

class FakePasswordPrompt final : public password_prompt::PasswordPrompt {
public:
    struct Scripted {
        password_prompt::Outcome outcome = password_prompt::Outcome::canceled;
        std::string typed;
    };

    // The next dialog is answered with OK after `typed` was typed.
    void will_enter(std::string typed) { push({password_prompt::Outcome::entered, std::move(typed)}); }
    void will_cancel() { push({password_prompt::Outcome::canceled, {}}); }
    void will_fail() { push({password_prompt::Outcome::failed, {}}); }

    void ask(password_prompt::Request request, std::function<void(password_prompt::Answer)> done) override {
        Scripted next;
        {
            std::lock_guard guard(mutex_);
            requests_.push_back(request);
            askers_.push_back(std::this_thread::get_id());
            if (!script_.empty()) {
                next = std::move(script_.front());
                script_.pop_front();
            }
        }
        password_prompt::Answer answer{next.outcome, password_prompt::SecretBytes(next.typed)};
        done(std::move(answer));
    }

    std::vector<password_prompt::Request> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    std::vector<std::thread::id> askers() const {
        std::lock_guard guard(mutex_);
        return askers_;
    }

private:
    void push(Scripted scripted) {
        std::lock_guard guard(mutex_);
        script_.push_back(std::move(scripted));
    }

    mutable std::mutex mutex_;
    std::deque<Scripted> script_;
    std::vector<password_prompt::Request> requests_;
    std::vector<std::thread::id> askers_;
};

}  // namespace platform::testing
