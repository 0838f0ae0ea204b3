#include "download_core/sha256.hpp"

#include "download_core/text.hpp"

namespace download_core {

std::string_view message(Sha256Error error) {
    switch (error) {
        case Sha256Error::WrongLength:
            return "a SHA-256 digest must be 64 hexadecimal digits";
        case Sha256Error::NonHexDigit:
            return "a SHA-256 digest may only hold the digits 0-9 and a-f";
    }
    return "invalid SHA-256 digest";
}

std::expected<Sha256Hex, Sha256Error> Sha256Hex::parse(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.size() != 64) return std::unexpected(Sha256Error::WrongLength);
    std::string hex;
    hex.reserve(64);
    for (const char c : trimmed) {
        if (c >= '0' && c <= '9') {
            hex.push_back(c);
        } else if (c >= 'a' && c <= 'f') {
            hex.push_back(c);
        } else if (c >= 'A' && c <= 'F') {
            hex.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            return std::unexpected(Sha256Error::NonHexDigit);
        }
    }
    return Sha256Hex(std::move(hex));
}

}  // namespace download_core
