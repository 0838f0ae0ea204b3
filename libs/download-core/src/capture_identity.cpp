/*
 * Compares what was recorded when a browser capture was made with what the server now answers, and
 * lists the differences. check_capture_identity tests length, media type, origin and validator in
 * that order and appends one IdentityMismatch per differing property, so an empty list means no
 * contradiction was found, not that everything was known. Each mismatch can then be turned into a
 * failure dimension or a readable sentence.
 */
#include "download_core/capture_identity.hpp"

#include <string>

#include "download_core/origin.hpp"
#include "download_core/response_headers.hpp"
#include "download_core/text.hpp"

namespace download_core::request_credentials {
namespace {

// These types say only that the body is bytes, so they contradict nothing:
// application/octet-stream against application/pdf is no mismatch. The match is exact, without
// parameters.
bool is_generic(const std::string& essence) {
    return essence == "application/octet-stream" || essence == "binary/octet-stream";
}

// Drops the weak marker, so W/"abc" and "abc" compare equal. The result is a view into the
// argument and lives no longer than it.
std::string_view strong_part(std::string_view tag) {
    tag = text::trim(tag);
    if (tag.starts_with("W/") || tag.starts_with("w/")) tag.remove_prefix(2);
    return tag;
}

// Merges the lambdas into one visitor; an alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// An origin mismatch is reported under the name Authority, which as_str gives as "authority".
IdentityDimension IdentityMismatch::dimension() const {
    switch (kind()) {
        case Kind::Length:
            return IdentityDimension::Length;
        case Kind::MediaType:
            return IdentityDimension::MediaType;
        case Kind::Origin:
            return IdentityDimension::Authority;
        case Kind::Validator:
            return IdentityDimension::Validator;
    }
    return IdentityDimension::Validator;
}

std::string IdentityMismatch::message() const {
    return std::visit(Overloaded{
                          [](const Length& m) {
                              return "the capture recorded " + std::to_string(m.captured) +
                                     " bytes and the server sent " + std::to_string(m.sent);
                          },
                          [](const MediaType& m) {
                              return "the capture recorded " + m.captured +
                                     " and the server sent " + m.sent;
                          },
                          [](const Origin& m) {
                              return "the capture reached " + m.captured +
                                     " and the server redirected to " + m.sent;
                          },
                          [](const Validator&) {
                              return std::string("the server's version of the file changed");
                          },
                      },
                      value_);
}

std::vector<IdentityMismatch> check_capture_identity(const CaptureIdentity& captured,
                                                     const CaptureIdentity& server) {
    std::vector<IdentityMismatch> found;

    // A property missing on either side is skipped, because absence proves no change.
    if (captured.length && server.length && *captured.length != *server.length) {
        found.emplace_back(IdentityMismatch::Length{*captured.length, *server.length});
    }

    if (captured.media_type && server.media_type) {
        auto a = probe::media_essence(*captured.media_type);
        auto b = probe::media_essence(*server.media_type);
        // The strings are moved only after the comparison, as the last use of both.
        if (a && b && !is_generic(*a) && !is_generic(*b) && *a != *b) {
            found.emplace_back(IdentityMismatch::MediaType{std::move(*a), std::move(*b)});
        }
    }

    if (captured.origin && server.origin) {
        auto a = normalize_origin(*captured.origin);
        auto b = normalize_origin(*server.origin);
        // Text that does not normalise to an origin is passed over instead of being reported.
        if (a && b && *a != *b) {
            found.emplace_back(IdentityMismatch::Origin{std::move(*a), std::move(*b)});
        }
    }

    // The markers are ignored for the comparison only; the mismatch keeps both validators as they
    // were given.
    if (captured.validator && server.validator &&
        strong_part(*captured.validator) != strong_part(*server.validator)) {
        found.emplace_back(IdentityMismatch::Validator{*captured.validator, *server.validator});
    }

    return found;
}

}  // namespace download_core::request_credentials
