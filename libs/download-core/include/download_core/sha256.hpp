// The text of a SHA-256 digest: 64 lower-case hexadecimal characters.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace download_core {

enum class Sha256Error : std::uint8_t {
    WrongLength,  // not 64 characters after trimming
    NonHexDigit,  // a character outside 0-9, a-f, A-F
};

std::string_view message(Sha256Error error);

class Sha256Hex {
  public:
    // Trims white space, requires 64 hex digits (either case), keeps them
    // lower-case. Length is checked before digits.
    static std::expected<Sha256Hex, Sha256Error> parse(std::string_view text);

    const std::string& as_str() const { return hex_; }

    friend bool operator==(const Sha256Hex&, const Sha256Hex&) = default;

  private:
    explicit Sha256Hex(std::string hex) : hex_(std::move(hex)) {}
    std::string hex_;
};

}  // namespace download_core
