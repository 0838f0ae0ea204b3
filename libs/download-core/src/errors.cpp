/*
 * Builds DomainError values and their two texts. The factory functions go through of_kind and fill
 * only the fields their kind uses; message() gives a sentence for people and debug() a compact
 * form with the kind's name. Both take fixed texts from kKinds and format the three kinds that
 * carry fields themselves.
 */
#include "download_core/errors.hpp"

#include <fmt/format.h>

#include <enum_text/enum_text.hpp>

#include "download_core/status.hpp"

namespace download_core {
namespace {

using K = DomainError::Kind;
// The kinds with fields build their text and debug form from them.
constexpr enum_text::Table<K, 8> kKinds = {{
    {K::MalformedUrl, "MalformedUrl", "the URL could not be parsed"},
    {K::UnsupportedScheme, "UnsupportedScheme"},
    {K::MissingHost, "MissingHost", "the URL is missing a host"},
    {K::InvalidTransition, "InvalidTransition"},
    {K::NegativeByteCount, "NegativeByteCount", "a byte count cannot be negative"},
    {K::OutOfRange, "OutOfRange"},
    {K::UnknownStatus, "UnknownStatus", "unknown download status"},
    {K::UrlTooLong, "UrlTooLong", "the URL is longer than 65536 bytes"},
}};
// A new kind needs a row in its place and a larger table size, and, if it carries fields, its own
// case in both message() and debug().
static_assert(enum_text::is_ordered_and_distinct(kKinds));

// The fields a kind does not use keep their defaults, so equal kinds start out equal.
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

// Both parameters have the same type, so swapped arguments compile and only show up as a reversed
// message.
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

// The table text for this kind spells out 65536, so it has to change together with
// kMaxSourceUrlBytes.
DomainError DomainError::url_too_long() { return of_kind(Kind::UrlTooLong); }

std::string DomainError::message() const {
    switch (kind) {
        case Kind::UnsupportedScheme:
            return fmt::format("unsupported URL scheme `{}`; only http and https are accepted",
                               scheme);
        // Uses the stored status texts, as in "from `queued` to `paused`"; debug() writes Queued
        // and Paused instead.
        case Kind::InvalidTransition:
            return fmt::format("invalid state transition from `{}` to `{}`", as_str(from),
                               as_str(to));
        case Kind::OutOfRange:
            return fmt::format("value out of range: {}", what);
        default:
            return std::string(enum_text::text(kKinds, kind, "unknown download rules error"));
    }
}

std::string DomainError::debug() const {
    const std::string_view name = enum_text::name(kKinds, kind, "DomainError");
    switch (kind) {
        case Kind::UnsupportedScheme:
            // Doubled braces print as one, and {:?} quotes and escapes the text: UnsupportedScheme
            // { scheme: "ftp" }.
            return fmt::format("{} {{ scheme: {:?} }}", name, scheme);
        case Kind::InvalidTransition:
            return fmt::format("{} {{ from: {}, to: {} }}", name, debug_name(from), debug_name(to));
        case Kind::OutOfRange:
            return fmt::format("{} {{ what: {:?} }}", name, what);
        default:
            return std::string(name);
    }
}

}  // namespace download_core
