// minisign's public-key and signature files, and their verification with
// Ed25519 (libsodium). A signature is either prehashed (algorithm "ED": the
// signature covers the BLAKE2b-512 digest of the message) or legacy ("Ed":
// it covers the message itself); both carry a trusted comment that a second,
// global signature binds to the first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace updates::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 (RFC 4648 alphabet, padded); nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::byte> bytes);

// The text of a public-key file: the untrusted comment line, then the key
// line (base64 of "Ed", the key identifier and the key).
std::optional<PublicKey> parse_public_key_file(std::string_view text);

// The text of a signature file: the untrusted comment line, the signature
// line, the trusted comment line and the global signature line.
std::optional<Signature> parse_signature_file(std::string_view text);

// Whether `signature` is the key's signature over `message`: the key
// identifiers match, the signature verifies (over the BLAKE2b-512 digest
// when prehashed) and so does the global signature over the signature and
// its trusted comment.
bool verify(const PublicKey& key, const Signature& signature, std::span<const std::byte> message);

// Base64 text (as the release channel publishes keys and signatures) of a
// public-key file and of a signature file, decoded and checked as above.
bool verify_encoded(std::string_view public_key_base64, std::string_view signature_base64,
                    std::span<const std::byte> message);

}  // namespace updates::minisign
