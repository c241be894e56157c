#pragma once
// An in-memory key store for unit tests of code that protects or unprotects data: starts empty, can be
// told to stop answering, and counts what was asked of it.
#include "platform/protected_store.h"

#include <mutex>
#include <optional>
#include <system_error>

namespace platform::testing {

class FakeKeyStore final : public KeyStore {
public:
    base::IoResult<std::optional<SealingKey>> find_key() override {
        std::lock_guard guard(mutex_);
        ++calls_;
        if (!answering_) return base::fail(std::make_error_code(std::errc::host_unreachable));
        return key_;
    }

    base::IoResult<SealingKey> keep_first_key(const SealingKey& candidate) override {
        std::lock_guard guard(mutex_);
        ++calls_;
        if (!answering_) return base::fail(std::make_error_code(std::errc::host_unreachable));
        if (!key_) {
            key_ = candidate;
            ++keys_kept_;
        }
        return *key_;
    }

    // No answer at all, as when no keyring runs in the session.
    void stop_answering() {
        std::lock_guard guard(mutex_);
        answering_ = false;
    }

    void set_key(const SealingKey& key) {
        std::lock_guard guard(mutex_);
        key_ = key;
    }

    std::optional<SealingKey> key() const {
        std::lock_guard guard(mutex_);
        return key_;
    }

    // Every question asked, answered or not.
    int calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }

    int keys_kept() const {
        std::lock_guard guard(mutex_);
        return keys_kept_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<SealingKey> key_;
    bool answering_ = true;
    int calls_ = 0;
    int keys_kept_ = 0;
};

}  // namespace platform::testing
