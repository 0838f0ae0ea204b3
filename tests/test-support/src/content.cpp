/*
 * Makes test content whose bytes follow from a seed and an offset, and hashes it, so a body of any
 * size can be served and checked without being held whole. Body holds either a literal string or a
 * size and seed; slice and sha256 both go through its bounds-checked read. Hashing streams through
 * an EVP context: updates in order, then one hex digest. A small gzip writer wraps data in stored
 * blocks without compressing it.
 */
#include "test_support/content.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

// Keeps no state between calls, so the word at any index can be computed without those before it.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

// Lowest byte first, as gzip wants: 0x1234 with 2 bytes appends 0x34, then 0x12.
void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

void fill_generated(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        const std::uint64_t pos = offset + i;
        // Each word covers eight offsets, so a byte depends only on its own position and not on
        // how reads are split. Offset 13 takes bytes 5, 6 and 7 of word 1, then goes on at byte 0
        // of word 2.
        const std::uint64_t word = splitmix64(seed * 0xD1B54A32D192ED03ULL + (pos >> 3));
        for (unsigned k = static_cast<unsigned>(pos & 7); k < 8 && i < out.size(); ++k, ++i) {
            out[i] = static_cast<char>((word >> (8 * k)) & 0xFF);
        }
    }
}

std::string generated_bytes(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    fill_generated(seed, offset, out);
    return out;
}

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(state_->ctx, data, size);
}

// Finalises the context, so call it once, after the last update.
std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &n);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::string file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail state, but gcount still tells how
        // many bytes it got, and they are hashed before the loop ends.
        digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return digest.hex_digest();
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex_digest();
}

std::string generated_sha256_hex(std::uint64_t seed, std::uint64_t size) {
    return Body::generated(size, seed).sha256();
}

std::string gzip_stored(std::string_view data) {
    // The explicit length is needed because the header contains zero bytes, which would end a
    // plain C string.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t pos = 0;
    // Tests at the end so that empty data still gets its one final block. A stored block has a
    // 16-bit length, so 70000 bytes become blocks of 65535 and 4465.
    do {
        const std::size_t n = std::min<std::size_t>(data.size() - pos, 65535);
        const bool last = pos + n == data.size();
        out.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
        put_le(out, static_cast<std::uint32_t>(n), 2);
        put_le(out, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
        out.append(data.substr(pos, n));
        pos += n;
    } while (pos < data.size());
    put_le(out, crc32(data), 4);
    put_le(out, static_cast<std::uint32_t>(data.size() & 0xFFFFFFFFU), 4);
    return out;
}

Body Body::text(std::string data) {
    Body b;
    b.literal_ = std::make_shared<const std::string>(std::move(data));
    return b;
}

Body Body::generated(std::uint64_t size, std::uint64_t seed) {
    Body b;
    // A null literal_ is what makes read use the generator.
    b.literal_.reset();
    b.size_ = size;
    b.seed_ = seed;
    return b;
}

void Body::read(std::uint64_t offset, std::span<char> out) const {
    // Subtracting after the first test avoids the wrap that offset + out.size() could have. An
    // empty read exactly at the end is allowed.
    if (offset > size() || out.size() > size() - offset)
        throw std::out_of_range("body read past its end");
    if (literal_) {
        std::memcpy(out.data(), literal_->data() + offset, out.size());
    } else {
        fill_generated(seed_, offset, out);
    }
}

std::string Body::slice(std::uint64_t offset, std::size_t length) const {
    std::string out(length, '\0');
    read(offset, out);
    return out;
}

std::string Body::sha256() const {
    Sha256 h;
    std::vector<char> buf(1 << 16);
    for (std::uint64_t pos = 0; pos < size();) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size() - pos));
        read(pos, std::span<char>(buf.data(), n));
        h.update(buf.data(), n);
        pos += n;
    }
    return h.hex_digest();
}

}  // namespace test_support
