/*
 * Converts download statuses, failure causes and identity dimensions to and from the words used
 * for them in text. Each enumeration has one table that serves both directions, so writing and
 * reading cannot drift apart. Writing a value that has no row throws, whereas reading an unknown
 * word returns an error or nullopt. SafeDetail builds on the same tables to limit what may
 * accompany a failure.
 */
#include "download_core/status.hpp"

#include <enum_text/enum_text.hpp>
#include <stdexcept>

namespace download_core {
namespace {

using S = DownloadStatus;
constexpr enum_text::Table<DownloadStatus, kDownloadStatusCount> kStatuses = {{
    {S::Held, "held", {}, "Held"},
    {S::Queued, "queued", {}, "Queued"},
    {S::Probing, "probing", {}, "Probing"},
    {S::Preparing, "preparing", {}, "Preparing"},
    {S::Downloading, "downloading", {}, "Downloading"},
    {S::Pausing, "pausing", {}, "Pausing"},
    {S::Paused, "paused", {}, "Paused"},
    {S::RetryWait, "retry_wait", {}, "RetryWait"},
    {S::Verifying, "verifying", {}, "Verifying"},
    {S::Completed, "completed", {}, "Completed"},
    {S::Failed, "failed", {}, "Failed"},
    {S::Canceled, "canceled", {}, "Canceled"},
    {S::Interrupted, "interrupted", {}, "Interrupted"},
    {S::NeedsAuthentication, "needs_authentication", {}, "NeedsAuthentication"},
    {S::SourceChanged, "source_changed", {}, "SourceChanged"},
    {S::DiskFull, "disk_full", {}, "DiskFull"},
}};
// A table that breaks this check stops the build, so a new row must keep to it.
static_assert(enum_text::is_ordered_and_distinct(kStatuses));

using C = FailureCause;
constexpr enum_text::Table<FailureCause, 7> kCauses = {{
    {C::Network, "network"},
    {C::HttpStatus, "http_status"},
    {C::DestinationOrDisk, "destination_or_disk"},
    {C::UnsafeResume, "unsafe_resume"},
    {C::ResponseIsPage, "response_is_page"},
    {C::CaptureIdentityMismatch, "capture_identity_mismatch"},
    {C::Unknown, "unknown"},
}};
static_assert(enum_text::is_ordered_and_distinct(kCauses));

using D = IdentityDimension;
constexpr enum_text::Table<IdentityDimension, 4> kDimensions = {{
    {D::MediaType, "media_type"},
    {D::Length, "length"},
    {D::Authority, "authority"},
    {D::Validator, "validator"},
}};
static_assert(enum_text::is_ordered_and_distinct(kDimensions));

// A value outside the enumeration is a broken invariant.
template <class E, std::size_t N>
std::string_view checked_name(const enum_text::Table<E, N>& table, E value) {
    // An empty name is the sign of a missing row, so no row may use an empty word.
    const std::string_view name = enum_text::name(table, value);
    if (name.empty()) throw std::out_of_range("value outside its enumeration");
    return name;
}

constexpr std::string_view kFailurePrefix = "failure.";

// Accepts one optional "+" and then digits only, up to 65535; the range of real HTTP codes is not
// checked. "+404" gives 404, while "-1", "4x4" and "+" give nullopt.
std::optional<std::uint16_t> parse_http_status(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit also keeps the 32-bit value from overflowing on long input,
        // since it never passes 655359 before the return.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view as_str(DownloadStatus status) { return checked_name(kStatuses, status); }

std::string_view debug_name(DownloadStatus status) {
    // Called only for its exception, so that an unknown status fails here just as it does in
    // as_str.
    checked_name(kStatuses, status);
    return enum_text::debug_name(kStatuses, status);
}

std::expected<DownloadStatus, DomainError> parse_status(std::string_view text) {
    if (const auto status = enum_text::parse(kStatuses, text)) return *status;
    return std::unexpected(DomainError::unknown_status());
}

std::string_view as_str(FailureCause cause) { return checked_name(kCauses, cause); }

// The inverse of parse_failure_event_kind: Network becomes "failure.network". Changing the prefix
// or a word in kCauses changes both directions at once.
std::string event_kind(FailureCause cause) {
    std::string kind(kFailurePrefix);
    kind.append(as_str(cause));
    return kind;
}

std::optional<FailureCause> parse_failure_event_kind(std::string_view text) {
    // Without the prefix the text is not a failure event at all, so a bare "network" gives
    // nullopt.
    if (!text.starts_with(kFailurePrefix)) return std::nullopt;
    text.remove_prefix(kFailurePrefix.size());
    return enum_text::parse(kCauses, text);
}

std::string_view as_str(IdentityDimension dimension) {
    return checked_name(kDimensions, dimension);
}

// The cause decides how the text is read: as a number for HttpStatus, as a dimension word for
// CaptureIdentityMismatch. Free text is not carried over, because the result is built from the
// parsed value.
std::optional<SafeDetail> SafeDetail::parse(FailureCause cause, std::string_view text) {
    switch (cause) {
        case FailureCause::HttpStatus:
            if (const auto code = parse_http_status(text)) return http_status(*code);
            return std::nullopt;
        case FailureCause::CaptureIdentityMismatch:
            if (const auto d = enum_text::parse(kDimensions, text)) return dimension(*d);
            return std::nullopt;
        // The remaining causes have no detail, so whatever text comes with them is dropped.
        default:
            return std::nullopt;
    }
}

std::string SafeDetail::to_text() const {
    if (const auto* status = std::get_if<HttpStatus>(&value)) {
        return std::to_string(status->code);
    }
    // std::get throws if the variant holds something other than a Dimension, so a further
    // alternative would need its own branch above.
    return std::string(as_str(std::get<Dimension>(value).dimension));
}

}  // namespace download_core
