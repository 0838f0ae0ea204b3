// Status, failure-cause and failure-detail vocabularies.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "download_core/errors.hpp"

namespace download_core {

// Ordinals are fixed; the text is the stored and transmitted form.
enum class DownloadStatus : std::uint8_t {
    Held,
    Queued,
    Probing,
    Preparing,
    Downloading,
    Pausing,
    Paused,
    RetryWait,
    Verifying,
    Completed,
    Failed,
    Canceled,
    Interrupted,
    NeedsAuthentication,
    SourceChanged,
    DiskFull,
};

inline constexpr std::size_t kDownloadStatusCount = 16;

// "held", "queued", ..., "disk_full".
std::string_view as_str(DownloadStatus status);
// "Held", "Queued", ..., "DiskFull".
std::string_view debug_name(DownloadStatus status);
// Exact, case-sensitive match of one of the 16 texts; else UnknownStatus.
std::expected<DownloadStatus, DomainError> parse_status(std::string_view text);

enum class FailureCause : std::uint8_t {
    Network,
    HttpStatus,
    DestinationOrDisk,
    UnsafeResume,
    ResponseIsPage,
    CaptureIdentityMismatch,
    Unknown,
};

// "network", "http_status", ...
std::string_view as_str(FailureCause cause);
// "failure." + name.
std::string event_kind(FailureCause cause);
// Exact match of one of the seven event kinds; anything else is nothing.
std::optional<FailureCause> parse_failure_event_kind(std::string_view text);

enum class IdentityDimension : std::uint8_t { MediaType, Length, Authority, Validator };

// "media_type", "length", "authority", "validator".
std::string_view as_str(IdentityDimension dimension);

// The only detail a failure event may carry.
struct SafeDetail {
    struct HttpStatus {
        std::uint16_t code = 0;
        friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
    };
    struct Dimension {
        IdentityDimension dimension = IdentityDimension::MediaType;
        friend bool operator==(const Dimension&, const Dimension&) = default;
    };

    std::variant<HttpStatus, Dimension> value;

    static SafeDetail http_status(std::uint16_t code) { return {HttpStatus{code}}; }
    static SafeDetail dimension(IdentityDimension d) { return {Dimension{d}}; }

    // http_status: decimal, optional leading "+", leading zeros allowed,
    // at most 65535. capture_identity_mismatch: an exact dimension text.
    // Any other cause: nothing.
    static std::optional<SafeDetail> parse(FailureCause cause, std::string_view text);

    std::string to_text() const;

    friend bool operator==(const SafeDetail&, const SafeDetail&) = default;
};

}  // namespace download_core

template <>
struct fmt::formatter<download_core::DownloadStatus> : fmt::formatter<std::string_view> {
    auto format(download_core::DownloadStatus s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(download_core::as_str(s), ctx);
    }
};
