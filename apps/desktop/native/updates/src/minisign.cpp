/*
 * Decodes minisign public keys and signatures and checks Ed25519 signatures over a message with
 * libsodium. verify_encoded is the outermost path: it strips one base64 layer from both inputs,
 * parses the file text underneath, whose lines hold a second base64 layer, and hands the parsed
 * values to verify. The parsers return nothing for input of the wrong shape, so verify_encoded
 * passes on only completely parsed values.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace updates::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 1 when the library was already initialised, so only a negative value is a
// failure. The static keeps the first result: a failed start is not retried.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The lines of a small file: split at line feeds, a carriage return before
// one dropped, one final line break allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <std::size_t N>
bool copy_exact(std::string_view from, std::array<std::uint8_t, N>& to) {
    if (from.size() != N) return false;
    std::memcpy(to.data(), from.data(), N);
    return true;
}

}  // namespace

// Strict decoding: no characters are skipped and padding is required, so a line break inside or
// after the text makes it fail.
std::optional<std::string> decode_base64(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // An upper bound, cut to the real length later: 8 characters reserve 9 bytes, though they
    // decode to at most 6.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    // Given an end pointer, libsodium stops at the first foreign character and can still report
    // success, so leftover text is refused here.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return out;
}

// An empty result stands alike for empty input and for a library that failed to start.
std::string encode_base64(std::span<const std::byte> bytes) {
    if (!sodium_ready()) return {};
    // The length macro counts the NUL: one input byte gives 5, of which 4 remain after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<PublicKey> parse_public_key_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
    auto decoded = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42. With the total fixed, the slices
    // below have their full length and copy_exact's results need no check.
    if (!decoded || decoded->size() != 2 + 8 + 32 || !decoded->starts_with("Ed")) {
        return std::nullopt;
    }
    PublicKey key;
    std::string_view rest(*decoded);
    copy_exact(rest.substr(2, 8), key.key_id);
    copy_exact(rest.substr(10, 32), key.key);
    return key;
}

std::optional<Signature> parse_signature_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return std::nullopt;
    }
    auto decoded = decode_base64(lines[1]);
    if (!decoded || decoded->size() != 2 + 8 + 64) return std::nullopt;
    Signature signature;
    const std::string_view algorithm = std::string_view(*decoded).substr(0, 2);
    // ED marks a signature over a hash of the message, Ed one over the message itself; verify
    // chooses its path by this flag.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return std::nullopt;
    }
    std::string_view rest(*decoded);
    copy_exact(rest.substr(2, 8), signature.key_id);
    copy_exact(rest.substr(10, 64), signature.signature);
    // Kept without its prefix, because the global signature covers only the text after it.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = decode_base64(lines[3]);
    if (!global || !copy_exact(*global, signature.global_signature)) return std::nullopt;
    return signature;
}

bool verify(const PublicKey& key, const Signature& signature, std::span<const std::byte> message) {
    if (!sodium_ready() || key.key_id != signature.key_id) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (signature.prehashed) {
        // A prehashed signature covers the 64-byte unkeyed BLAKE2b digest, so the digest size and
        // the absent key must stay as they are.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        if (crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0) !=
            0) {
            return false;
        }
        if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                        key.key.data()) != 0) {
            return false;
        }
    } else if (crypto_sign_verify_detached(signature.signature.data(), data, message.size(),
                                           key.key.data()) != 0) {
        return false;
    }
    // The global signature binds the trusted comment to the signature.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    return crypto_sign_verify_detached(signature.global_signature.data(), global.data(),
                                       global.size(), key.key.data()) == 0;
}

bool verify_encoded(std::string_view public_key_base64, std::string_view signature_base64,
                    std::span<const std::byte> message) {
    auto key_text = decode_base64(public_key_base64);
    if (!key_text) return false;
    auto key = parse_public_key_file(*key_text);
    auto signature_text = decode_base64(signature_base64);
    if (!key || !signature_text) return false;
    auto signature = parse_signature_file(*signature_text);
    return signature && verify(*key, *signature, message);
}

}  // namespace updates::minisign
