// The plain parts of the ranged-transfer protocol: failure forms, header and
// Content-Range readers, the eligibility verdict and the request-error rule.
#include "segmented/protocol.hpp"

#include <fmt/format.h>

#include <enum_text/enum_text.hpp>
#include <utility>

#include "download_core/response_headers.hpp"
#include "download_core/text.hpp"
#include "segmented/failure.hpp"
#include "segmented/request_error.hpp"

namespace segmented {
namespace {

using I = Ineligibility::Kind;
// The names used by as_str and debug live here. A new kind needs a row in enum order and a larger
// table size.
constexpr enum_text::Table<Ineligibility::Kind, 12> kIneligibilities = {{
    {I::SegmentationOff, "SegmentationOff"},
    {I::SizeUnknown, "SizeUnknown"},
    {I::TooSmall, "TooSmall"},
    {I::NotPartialContent, "NotPartialContent"},
    {I::BadContentRange, "BadContentRange"},
    {I::TotalMismatch, "TotalMismatch"},
    {I::WeakEtag, "WeakEtag"},
    {I::LastModifiedOnly, "LastModifiedOnly"},
    {I::NoUsableEtag, "NoUsableEtag"},
    {I::EncodedContent, "EncodedContent"},
    {I::PlanRefused, "PlanRefused"},
    {I::ResumeWithoutPlan, "ResumeWithoutPlan"},
}};
// Stops the build when rows are out of order or repeated, so a misplaced name is found before the
// program runs.
static_assert(enum_text::is_ordered_and_distinct(kIneligibilities));

using C = ProtocolViolation::Code;
// The codes are fixed numbers: the order check holds each to its row.
constexpr enum_text::Table<ProtocolViolation::Code, 9> kViolations = {{
    {C::FullBodyReturned, "FullBodyReturned"},
    {C::Redirected, "Redirected"},
    {C::RepresentationChanged, "RepresentationChanged"},
    {C::RangeNotSatisfiable, "RangeNotSatisfiable"},
    {C::ContentRangeMismatch, "ContentRangeMismatch"},
    {C::LengthMismatch, "LengthMismatch"},
    {C::EncodedBody, "EncodedBody"},
    {C::Overrun, "Overrun"},
    {C::BadRangeRequest, "BadRangeRequest"},
}};
static_assert(enum_text::is_ordered_and_distinct(kViolations));

}  // namespace

// Sets the kind alone and leaves the other fields at their defaults. Kinds that carry a value have
// their own makers, which start from this one and fill in what debug prints.
Ineligibility Ineligibility::of(Kind kind) {
    Ineligibility v;
    v.kind = kind;
    return v;
}

Ineligibility Ineligibility::too_small(std::int64_t size) {
    Ineligibility v = of(Kind::TooSmall);
    v.size = size;
    return v;
}

Ineligibility Ineligibility::not_partial_content(std::uint16_t status) {
    Ineligibility v = of(Kind::NotPartialContent);
    v.status = status;
    return v;
}

// Both arguments have the same type, so a swap would compile: the total the server reported comes
// first, then the expected one.
Ineligibility Ineligibility::total_mismatch(std::int64_t total, std::int64_t expected) {
    Ineligibility v = of(Kind::TotalMismatch);
    v.total = total;
    v.expected = expected;
    return v;
}

Ineligibility Ineligibility::encoded_content(std::string encoding) {
    Ineligibility v = of(Kind::EncodedContent);
    v.encoding = std::move(encoding);
    return v;
}

// Four kinds print their values; the rest print the bare name. A kind given a new field needs a
// case here, or the default leaves the value out of the text.
std::string Ineligibility::debug() const {
    const std::string_view n = as_str(kind);
    switch (kind) {
        case Kind::TooSmall:
            return fmt::format("{} {{ size: {} }}", n, size);
        case Kind::NotPartialContent:
            return fmt::format("{} {{ status: {} }}", n, status);
        case Kind::TotalMismatch:
            return fmt::format("{} {{ total: {}, expected: {} }}", n, total, expected);
        case Kind::EncodedContent:
            return fmt::format("{} {{ encoding: \"{}\" }}", n, encoding);
        default:
            return std::string(n);
    }
}

// A kind that has no row in the table is named "Unknown".
std::string_view as_str(Ineligibility::Kind kind) {
    return enum_text::name(kIneligibilities, kind, "Unknown");
}

ProtocolViolation ProtocolViolation::of(Code code) {
    ProtocolViolation v;
    v.code = code;
    return v;
}

ProtocolViolation ProtocolViolation::redirected(std::uint16_t status) {
    ProtocolViolation v = of(Code::Redirected);
    v.status = status;
    return v;
}

// The expected length comes first and the actual one second. Both are unsigned 64-bit numbers, so
// the compiler does not notice a swap.
ProtocolViolation ProtocolViolation::length_mismatch(std::uint64_t expected, std::uint64_t actual) {
    ProtocolViolation v = of(Code::LengthMismatch);
    v.expected = expected;
    v.actual = actual;
    return v;
}

std::string ProtocolViolation::debug() const {
    const std::string_view n = as_str(code);
    switch (code) {
        case Code::Redirected:
            return fmt::format("{} {{ status: {} }}", n, status);
        case Code::LengthMismatch:
            return fmt::format("{} {{ expected: {}, actual: {} }}", n, expected, actual);
        default:
            return std::string(n);
    }
}

std::string_view as_str(ProtocolViolation::Code code) {
    return enum_text::name(kViolations, code, "Unknown");
}

// The last line dereferences the violation without a test. It relies on the same rule as
// attempt_failure: a failure holds one of the three forms.
std::string SegmentFailure::debug() const {
    if (const auto* v = ineligibility()) return fmt::format("Ineligible({})", v->debug());
    if (const auto* e = transfer_error()) return fmt::format("Transfer({})", e->debug());
    return fmt::format("Protocol({})", violation()->debug());
}

}  // namespace segmented

namespace segmented::protocol {

namespace {

using download_core::text::ascii_iequals;
using download_core::text::trim_ascii_space;

}  // namespace

// All three numbers are dereferenced without a test, so the lane rules must refuse a header that
// lacks one of them, such as one whose total is given as "*".
std::optional<ContentRange> parse_content_range(std::string_view text) {
    const auto read = download_core::probe::read_content_range(
        text, download_core::probe::content_range_rules::lane);
    if (!read) return std::nullopt;
    return ContentRange{*read->first, *read->last, *read->total};
}

// Decides from a one-byte probe whether a file may be fetched in segments. The checks run in a
// fixed order and the first that fails gives the reason, so a response with several faults reports
// just one. What is known without the response comes first: the setting, the size and the minimum
// size.
std::expected<OriginRangeProbe, Ineligibility> check_eligibility(
    bool segmentation_allowed, std::optional<std::int64_t> expected_size,
    const ProbeResponse& response, std::optional<download_core::CaptureCredentials> credentials) {
    using K = Ineligibility::Kind;
    auto refuse = [](Ineligibility v) { return std::unexpected(std::move(v)); };

    if (!segmentation_allowed) return refuse(Ineligibility::of(K::SegmentationOff));
    if (!expected_size) return refuse(Ineligibility::of(K::SizeUnknown));
    const std::int64_t expected = *expected_size;
    if (expected < kMinSegmentedSize) return refuse(Ineligibility::too_small(expected));
    // Byte ranges of an encoded body count encoded bytes, which do not line up with offsets in the
    // plain file. A missing header passes, as does "identity" in any letter case with spaces
    // around it. This runs before the status check, so an encoded 200 response is reported as
    // encoded.
    if (response.content_encoding &&
        !ascii_iequals(trim_ascii_space(*response.content_encoding), "identity"))
        return refuse(Ineligibility::encoded_content(*response.content_encoding));
    // A server that ignores the range answers 200 with the whole file; 206 shows that it honoured
    // the request.
    if (response.status != 206) return refuse(Ineligibility::not_partial_content(response.status));

    const auto range =
        response.content_range ? parse_content_range(*response.content_range) : std::nullopt;
    // The answer must be exactly the first byte: "bytes 0-0/5000" with a one-byte body passes,
    // while "bytes 0-1/5000" does not. A missing Content-Length is accepted because the received
    // bytes are counted anyway, but one that is present must be 1.
    if (!range || range->first != 0 || range->last != 0 || response.body_bytes != 1 ||
        (response.content_length && *response.content_length != 1))
        return refuse(Ineligibility::of(K::BadContentRange));
    // A different total means that offsets planned from the expected size would not fit this file.
    if (range->total != expected)
        return refuse(Ineligibility::total_mismatch(range->total, expected));

    if (response.etag) {
        // A strong ETag changes whenever the bytes change, so it can show that pieces from
        // separate requests belong to one version. The credentials are moved into the result only
        // here, once every check has passed.
        if (auto strong = download_core::etag::parse_strong_etag(*response.etag))
            return OriginRangeProbe{response.final_url, std::move(*strong), std::move(credentials),
                                    expected};
        // A weak ETag promises equivalent content, not equal bytes, so it cannot vouch for joined
        // pieces. It gets its own reason, apart from a value that cannot be used at all.
        if (download_core::etag::is_weak_etag(*response.etag))
            return refuse(Ineligibility::of(K::WeakEtag));
        return refuse(Ineligibility::of(K::NoUsableEtag));
    }
    // Reached only without an ETag. A modification date does not make the file eligible; it just
    // gives the refusal a more exact reason.
    if (response.last_modified) return refuse(Ineligibility::of(K::LastModifiedOnly));
    return refuse(Ineligibility::of(K::NoUsableEtag));
}

}  // namespace segmented::protocol
