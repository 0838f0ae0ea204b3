/*
 * Turns errors of the download rules and of the store into a code with a message, and writes such
 * a pair as JSON. Store errors are translated by kind; one that wraps a domain error is handed on
 * to from_core_error, which finds the code in a table indexed by the enum's numeric value. Domain
 * messages pass through, while missing records and storage failures get fixed texts.
 */
#include "commands/command_error.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "download_core/status.hpp"

namespace commands {

namespace {

using DomainKind = download_core::DomainError::Kind;
using StoreKind = persistence::StoreError::Kind;

// Codes of the download rules' errors, in the order of DomainError::Kind.
constexpr std::array<std::string_view, 8> kDomainCodes = {
    "malformed_url",       // MalformedUrl
    "unsupported_scheme",  // UnsupportedScheme
    "missing_host",        // MissingHost
    "invalid_transition",  // InvalidTransition
    "out_of_range",        // NegativeByteCount
    "out_of_range",        // OutOfRange
    "unknown_status",      // UnknownStatus
    "url_too_long",        // UrlTooLong
};
// Holds while UrlTooLong is the last kind: its value 7 plus one must equal the 8 rows. The order
// of the rows is kept by hand.
static_assert(static_cast<std::size_t>(DomainKind::UrlTooLong) + 1 == kDomainCodes.size());

}  // namespace

std::string to_json(const CommandError& error) {
    nlohmann::ordered_json json;
    json["code"] = error.code;
    json["message"] = error.message;
    // Indent -1 gives compact output. With the replace handler, invalid UTF-8 in a message becomes
    // U+FFFD instead of making dump throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandError from_core_error(const download_core::DomainError& error) {
    return CommandError{std::string(kDomainCodes.at(static_cast<std::size_t>(error.kind))),
                        error.message()};
}

CommandError from_store_error(const persistence::StoreError& error) {
    switch (error.kind) {
        case StoreKind::NotFound:
            return CommandError::make("not_found", "the record was not found");
        case StoreKind::Backend:
            return CommandError::make("storage_error", "a storage error occurred");
        case StoreKind::Domain:
            return from_core_error(error.domain);
        case StoreKind::NotRemovable:
            return CommandError{
                "not_removable",
                fmt::format("nothing was removed: {} of the chosen downloads are not finished "
                            "(one of them is {})",
                            error.count, download_core::as_str(error.example))};
    }
    return CommandError::make("storage_error", "a storage error occurred");
}

CommandError destination_unavailable() {
    return CommandError::make("destination_unavailable", "the download folder could not be used");
}

}  // namespace commands
