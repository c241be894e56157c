#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace base {
namespace {

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::Sha256Stream(const Sha256Stream& other) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_MD_CTX_copy_ex(ctx(context_), ctx(other.context_)) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx(context_)); }

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size());
}

void Sha256Stream::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size());
}

Sha256 Sha256Stream::finish() {
    Sha256 out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx(context_), out.data(), &length);
    return out;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
    Sha256Stream stream;
    stream.update(bytes);
    return stream.finish();
}

Sha256 sha256(std::string_view bytes) {
    Sha256Stream stream;
    stream.update(bytes);
    return stream.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string sha256_bytes(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }
std::string sha256_bytes(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace base
