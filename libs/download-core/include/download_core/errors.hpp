// The error of the download rules.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace download_core {

enum class DownloadStatus : std::uint8_t;  // status.hpp

struct DomainError {
    enum class Kind : std::uint8_t {
        MalformedUrl,
        UnsupportedScheme,
        MissingHost,
        InvalidTransition,
        NegativeByteCount,
        OutOfRange,
        UnknownStatus,
        UrlTooLong,
    };

    Kind kind = Kind::MalformedUrl;
    std::string scheme;     // UnsupportedScheme
    DownloadStatus from{};  // InvalidTransition
    DownloadStatus to{};    // InvalidTransition
    std::string what;       // OutOfRange: names the value

    static DomainError malformed_url();
    static DomainError unsupported_scheme(std::string scheme);
    static DomainError missing_host();
    static DomainError invalid_transition(DownloadStatus from, DownloadStatus to);
    static DomainError negative_byte_count();
    static DomainError out_of_range(std::string what);
    static DomainError unknown_status();
    static DomainError url_too_long();

    // The user-facing text, e.g. "the URL is missing a host".
    std::string message() const;
    // Variant name with its fields, e.g. UnsupportedScheme { scheme: "ftp" }.
    std::string debug() const;

    friend bool operator==(const DomainError&, const DomainError&) = default;
};

}  // namespace download_core

template <>
struct fmt::formatter<download_core::DomainError> : fmt::formatter<std::string_view> {
    auto format(const download_core::DomainError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
