#include "download_core/status.hpp"

#include <array>

namespace download_core {
namespace {

constexpr std::array<std::string_view, kDownloadStatusCount> kStatusTexts = {
    "held",           "queued",
    "probing",        "preparing",
    "downloading",    "pausing",
    "paused",         "retry_wait",
    "verifying",      "completed",
    "failed",         "canceled",
    "interrupted",    "needs_authentication",
    "source_changed", "disk_full",
};

constexpr std::array<std::string_view, kDownloadStatusCount> kStatusDebugNames = {
    "Held",     "Queued",   "Probing",     "Preparing",           "Downloading",
    "Pausing",  "Paused",   "RetryWait",   "Verifying",           "Completed",
    "Failed",   "Canceled", "Interrupted", "NeedsAuthentication", "SourceChanged",
    "DiskFull",
};

constexpr std::array<std::string_view, 7> kCauseNames = {
    "network",       "http_status",      "destination_or_disk",
    "unsafe_resume", "response_is_page", "capture_identity_mismatch",
    "unknown",
};

constexpr std::array<std::string_view, 4> kDimensionTexts = {"media_type", "length", "authority",
                                                             "validator"};

constexpr std::string_view kFailurePrefix = "failure.";

std::optional<std::uint16_t> parse_http_status(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view as_str(DownloadStatus status) {
    return kStatusTexts.at(static_cast<std::size_t>(status));
}

std::string_view debug_name(DownloadStatus status) {
    return kStatusDebugNames.at(static_cast<std::size_t>(status));
}

std::expected<DownloadStatus, DomainError> parse_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
        if (kStatusTexts[i] == text) return static_cast<DownloadStatus>(i);
    }
    return std::unexpected(DomainError::unknown_status());
}

std::string_view as_str(FailureCause cause) {
    return kCauseNames.at(static_cast<std::size_t>(cause));
}

std::string event_kind(FailureCause cause) {
    std::string kind(kFailurePrefix);
    kind.append(as_str(cause));
    return kind;
}

std::optional<FailureCause> parse_failure_event_kind(std::string_view text) {
    if (!text.starts_with(kFailurePrefix)) return std::nullopt;
    text.remove_prefix(kFailurePrefix.size());
    for (std::size_t i = 0; i < kCauseNames.size(); ++i) {
        if (kCauseNames[i] == text) return static_cast<FailureCause>(i);
    }
    return std::nullopt;
}

std::string_view as_str(IdentityDimension dimension) {
    return kDimensionTexts.at(static_cast<std::size_t>(dimension));
}

std::optional<SafeDetail> SafeDetail::parse(FailureCause cause, std::string_view text) {
    switch (cause) {
        case FailureCause::HttpStatus:
            if (const auto code = parse_http_status(text)) return http_status(*code);
            return std::nullopt;
        case FailureCause::CaptureIdentityMismatch:
            for (std::size_t i = 0; i < kDimensionTexts.size(); ++i) {
                if (kDimensionTexts[i] == text) {
                    return dimension(static_cast<IdentityDimension>(i));
                }
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::string SafeDetail::to_text() const {
    if (const auto* status = std::get_if<HttpStatus>(&value)) {
        return std::to_string(status->code);
    }
    return std::string(as_str(std::get<Dimension>(value).dimension));
}

}  // namespace download_core
