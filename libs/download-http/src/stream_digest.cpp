#include "download_http/stream_digest.hpp"

#include <openssl/evp.h>

#include <array>

namespace download_http {

// OpenSSL's SHA-256 uses the processor's SHA extensions where it has them:
// several times libsodium's portable code, which the check of every
// completed download would otherwise wait on.
struct StreamDigest::Impl {
    EVP_MD_CTX* context = nullptr;
    bool failed = false;
};

namespace {

// Fetched once: OpenSSL 3 looks the algorithm up in its providers each time
// EVP_sha256() starts a digest, a lock and a search that every download
// would pay again.
const EVP_MD* sha256() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

StreamDigest::StreamDigest() : impl_(std::make_unique<Impl>()) {
    impl_->context = EVP_MD_CTX_new();
    impl_->failed = !impl_->context || EVP_DigestInit_ex(impl_->context, sha256(), nullptr) != 1;
}

StreamDigest::~StreamDigest() { EVP_MD_CTX_free(impl_->context); }

void StreamDigest::update(std::span<const std::byte> bytes) {
    if (impl_->failed || bytes.empty()) return;
    if (EVP_DigestUpdate(impl_->context, bytes.data(), bytes.size()) != 1) impl_->failed = true;
}

std::optional<std::string> StreamDigest::finish() {
    if (impl_->failed) return std::nullopt;
    impl_->failed = true;  // once only
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->context, digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0f]);
    }
    return hex;
}

}  // namespace download_http
