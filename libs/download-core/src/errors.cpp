#include "download_core/errors.hpp"

#include <fmt/format.h>

#include "download_core/status.hpp"

namespace download_core {
namespace {

DomainError of_kind(DomainError::Kind kind) {
    DomainError error;
    error.kind = kind;
    return error;
}

}  // namespace

DomainError DomainError::malformed_url() { return of_kind(Kind::MalformedUrl); }

DomainError DomainError::unsupported_scheme(std::string scheme) {
    DomainError error = of_kind(Kind::UnsupportedScheme);
    error.scheme = std::move(scheme);
    return error;
}

DomainError DomainError::missing_host() { return of_kind(Kind::MissingHost); }

DomainError DomainError::invalid_transition(DownloadStatus from, DownloadStatus to) {
    DomainError error = of_kind(Kind::InvalidTransition);
    error.from = from;
    error.to = to;
    return error;
}

DomainError DomainError::negative_byte_count() { return of_kind(Kind::NegativeByteCount); }

DomainError DomainError::out_of_range(std::string what) {
    DomainError error = of_kind(Kind::OutOfRange);
    error.what = std::move(what);
    return error;
}

DomainError DomainError::unknown_status() { return of_kind(Kind::UnknownStatus); }

std::string DomainError::message() const {
    switch (kind) {
        case Kind::MalformedUrl:
            return "the URL could not be parsed";
        case Kind::UnsupportedScheme:
            return fmt::format("unsupported URL scheme `{}`; only http and https are accepted",
                               scheme);
        case Kind::MissingHost:
            return "the URL is missing a host";
        case Kind::InvalidTransition:
            return fmt::format("invalid state transition from `{}` to `{}`", as_str(from),
                               as_str(to));
        case Kind::NegativeByteCount:
            return "a byte count cannot be negative";
        case Kind::OutOfRange:
            return fmt::format("value out of range: {}", what);
        case Kind::UnknownStatus:
            return "unknown download status";
    }
    return "unknown download rules error";
}

std::string DomainError::debug() const {
    switch (kind) {
        case Kind::MalformedUrl:
            return "MalformedUrl";
        case Kind::UnsupportedScheme:
            return fmt::format("UnsupportedScheme {{ scheme: {:?} }}", scheme);
        case Kind::MissingHost:
            return "MissingHost";
        case Kind::InvalidTransition:
            return fmt::format("InvalidTransition {{ from: {}, to: {} }}", debug_name(from),
                               debug_name(to));
        case Kind::NegativeByteCount:
            return "NegativeByteCount";
        case Kind::OutOfRange:
            return fmt::format("OutOfRange {{ what: {:?} }}", what);
        case Kind::UnknownStatus:
            return "UnknownStatus";
    }
    return "DomainError";
}

}  // namespace download_core
