// How a segmented request fails: the range probe's verdict on an answer
// that does not allow segmentation, a broken ranged-transfer contract, or a
// transfer error. Shared by the range probe and the lanes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "download_http/transfer_error.hpp"

namespace segmented {

// Why a download is not transferred in segments.
struct Ineligibility {
    enum class Kind : std::uint8_t {
        SegmentationOff,    // the attempt may not segment: nothing was sent
        SizeUnknown,        // no expected size
        TooSmall,           // size: expected size below the minimum
        NotPartialContent,  // status: the answer was not 206
        BadContentRange,    // not exactly "bytes 0-0/total" with one body byte
        TotalMismatch,      // total, expected
        WeakEtag,           //
        LastModifiedOnly,   // no ETag, only Last-Modified
        NoUsableEtag,       // neither, or an ETag that is neither strong nor weak
        EncodedContent,     // encoding: a Content-Encoding other than identity
        PlanRefused,        // (executor) the plan rule refused the probed size
        ResumeWithoutPlan,  // (executor) a resume found no stored plan
    };

    Kind kind = Kind::SegmentationOff;
    std::int64_t size = 0;      // TooSmall
    std::uint16_t status = 0;   // NotPartialContent
    std::int64_t total = 0;     // TotalMismatch
    std::int64_t expected = 0;  // TotalMismatch
    std::string encoding;       // EncodedContent, as received

    static Ineligibility of(Kind kind);  // a kind without data
    static Ineligibility too_small(std::int64_t size);
    static Ineligibility not_partial_content(std::uint16_t status);
    static Ineligibility total_mismatch(std::int64_t total, std::int64_t expected);
    static Ineligibility encoded_content(std::string encoding);

    // The kind's name with its fields, e.g. TooSmall { size: 100 }.
    std::string debug() const;

    friend bool operator==(const Ineligibility&, const Ineligibility&) = default;
};

// "SegmentationOff", "SizeUnknown", ...
std::string_view as_str(Ineligibility::Kind kind);

// The server broke the ranged-transfer contract. The code numbers are
// fixed: the executor and the outcome planning map them.
struct ProtocolViolation {
    enum class Code : std::uint16_t {
        FullBodyReturned = 0,
        Redirected = 1,  // status
        RepresentationChanged = 2,
        RangeNotSatisfiable = 3,
        ContentRangeMismatch = 4,
        LengthMismatch = 5,  // expected, actual
        EncodedBody = 6,
        Overrun = 7,
        BadRangeRequest = 8,
    };

    Code code = Code::ContentRangeMismatch;
    std::uint16_t status = 0;    // Redirected
    std::uint64_t expected = 0;  // LengthMismatch: the requested length
    std::uint64_t actual = 0;    // LengthMismatch: the declared one

    static ProtocolViolation of(Code code);  // a code without payload
    static ProtocolViolation redirected(std::uint16_t status);
    static ProtocolViolation length_mismatch(std::uint64_t expected, std::uint64_t actual);

    std::uint16_t number() const { return static_cast<std::uint16_t>(code); }
    std::string debug() const;

    friend bool operator==(const ProtocolViolation&, const ProtocolViolation&) = default;
};

// "FullBodyReturned", "Redirected", ...
std::string_view as_str(ProtocolViolation::Code code);

// The failure of the range probe and of every lane request.
struct SegmentFailure {
    std::variant<Ineligibility, download_http::DownloadError, ProtocolViolation> value;

    static SegmentFailure ineligible(Ineligibility verdict) { return {std::move(verdict)}; }
    static SegmentFailure transfer(download_http::DownloadError error) {
        return {std::move(error)};
    }
    static SegmentFailure protocol(ProtocolViolation violation) { return {std::move(violation)}; }

    // The payload of the variant that is held, else null.
    const Ineligibility* ineligibility() const { return std::get_if<Ineligibility>(&value); }
    const download_http::DownloadError* transfer_error() const {
        return std::get_if<download_http::DownloadError>(&value);
    }
    const ProtocolViolation* violation() const { return std::get_if<ProtocolViolation>(&value); }

    // e.g. Ineligible(TooSmall { size: 100 }), Transfer(Timeout),
    // Protocol(ContentRangeMismatch).
    std::string debug() const;

    friend bool operator==(const SegmentFailure&, const SegmentFailure&) = default;
};

}  // namespace segmented
