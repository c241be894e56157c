#include "platform/password_prompt.h"

#include <cstring>
#include <utility>

#include <sodium.h>

namespace platform::password_prompt {
namespace {

bool secret_memory_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

SecretBytes::SecretBytes(std::string_view text) {
    if (text.empty()) return;
    if (!secret_memory_ready()) {
        lost_ = true;
        return;
    }
    data_ = static_cast<char*>(sodium_malloc(text.size()));
    if (data_ == nullptr) {
        lost_ = true;
        return;
    }
    std::memcpy(data_, text.data(), text.size());
    size_ = text.size();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      lost_(std::exchange(other.lost_, false)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        lost_ = std::exchange(other.lost_, false);
    }
    return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
    // sodium_free zeroes the bytes before it releases the pages.
    if (data_ != nullptr) sodium_free(data_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace platform::password_prompt
