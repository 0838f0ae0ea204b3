// Download identifiers: random version-4 UUIDs.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace download_core {

// Why a text is not a UUID.
enum class UuidError : std::uint8_t {
    InvalidLength,     // not 32, 36, 38 or 45 characters
    InvalidCharacter,  // a non-hex digit, or a hyphen/brace/prefix out of place
};

std::string_view message(UuidError error);

class DownloadId {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A fresh random version-4 identifier from the OS cryptographic source.
    static DownloadId generate();

    // Accepts the hyphenated form, 32 bare hex digits, either in braces, and
    // "urn:uuid:" + hyphenated; hex digits of either case. Version and
    // variant bits are not checked.
    static std::expected<DownloadId, UuidError> parse(std::string_view text);

    static DownloadId from_bytes(const Bytes& bytes) { return DownloadId(bytes); }

    const Bytes& bytes() const { return bytes_; }

    // 36 lower-case characters, 8-4-4-4-12: the stored and transmitted form.
    std::string text() const;

    friend bool operator==(const DownloadId&, const DownloadId&) = default;
    friend auto operator<=>(const DownloadId&, const DownloadId&) = default;

  private:
    explicit DownloadId(const Bytes& bytes) : bytes_(bytes) {}
    Bytes bytes_{};
};

}  // namespace download_core

template <>
struct std::hash<download_core::DownloadId> {
    std::size_t operator()(const download_core::DownloadId& id) const noexcept;
};

template <>
struct fmt::formatter<download_core::DownloadId> : fmt::formatter<std::string_view> {
    auto format(const download_core::DownloadId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.text(), ctx);
    }
};
