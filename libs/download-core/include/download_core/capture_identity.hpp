// The check that what the server now sends is what the browser captured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "download_core/status.hpp"

namespace download_core::request_credentials {

// What identifies one response; every part optional.
struct CaptureIdentity {
    std::optional<std::uint64_t> length;    // total size
    std::optional<std::string> origin;      // address or authority that served it
    std::optional<std::string> media_type;  // Content-Type
    std::optional<std::string> validator;   // ETag

    friend bool operator==(const CaptureIdentity&, const CaptureIdentity&) = default;
};

// One difference, in the order the check looks for them.
class IdentityMismatch {
  public:
    enum class Kind : std::uint8_t { Length, MediaType, Origin, Validator };

    struct Length {
        std::uint64_t captured = 0;
        std::uint64_t sent = 0;
        friend bool operator==(const Length&, const Length&) = default;
    };
    struct MediaType {  // essences
        std::string captured;
        std::string sent;
        friend bool operator==(const MediaType&, const MediaType&) = default;
    };
    struct Origin {  // normalised origins
        std::string captured;
        std::string sent;
        friend bool operator==(const Origin&, const Origin&) = default;
    };
    struct Validator {  // texts as given
        std::string captured;
        std::string sent;
        friend bool operator==(const Validator&, const Validator&) = default;
    };

    using Value = std::variant<Length, MediaType, Origin, Validator>;

    // Implicit: a mismatch is any one of its kinds.
    IdentityMismatch(Length m) : value_(m) {}
    IdentityMismatch(MediaType m) : value_(std::move(m)) {}
    IdentityMismatch(Origin m) : value_(std::move(m)) {}
    IdentityMismatch(Validator m) : value_(std::move(m)) {}

    const Value& value() const { return value_; }
    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // The failure detail: length "length", media type "media_type",
    // origin "authority", validator "validator".
    IdentityDimension dimension() const;
    std::string_view dimension_word() const { return as_str(dimension()); }

    // The user text; the validator's never shows either tag.
    std::string message() const;

    friend bool operator==(const IdentityMismatch&, const IdentityMismatch&) = default;

  private:
    Value value_;
};

// Compares what the browser captured with what the server sends, in the
// order length, media type, origin, validator; a part missing on either
// side is never a difference. Generic octet-stream types skip the media
// check; a weak "W/" prefix does not count. Empty when they agree.
std::vector<IdentityMismatch> check_capture_identity(const CaptureIdentity& captured,
                                                     const CaptureIdentity& server);

}  // namespace download_core::request_credentials

namespace download_core {
using request_credentials::CaptureIdentity;
using request_credentials::IdentityMismatch;
}  // namespace download_core
