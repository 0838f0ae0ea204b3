/*
 * Carries out two commands on a stored download: setting or clearing its expected SHA-256, and
 * checking its file. Each parses the id first, does its work through the store or the integrity
 * module, and then reads the download's details afresh for the answer. Failures become
 * CommandErrors on the way out.
 */
#include "digest_commands/digest_commands.hpp"

#include "commands/refusals.hpp"
#include "download_core/sha256.hpp"
#include "download_core/text.hpp"
#include "integrity/integrity.hpp"
#include "listing/listing.hpp"
#include "persistence/details.hpp"

namespace digest_commands {
namespace {

using commands::CommandError;

// Shared last step of both commands, run after their change so that the answer reflects it.
Answer details(const persistence::Store& store, const download_core::DownloadId& id) {
    auto dto = listing::download_details(store, id);
    if (!dto) return std::unexpected(commands::from_store_error(dto.error()));
    return std::move(*dto);
}

}  // namespace

Answer set_download_expected_digest(const persistence::Store& store, std::string_view id_text,
                                    std::string_view sha256) {
    auto id = commands::parse_download_id(id_text);
    if (!id) return std::unexpected(id.error());
    std::optional<download_core::Sha256Hex> digest;
    const auto trimmed = download_core::text::trim(sha256);
    // Text that trims to nothing is no error: digest stays empty and is passed on in place of a
    // parsed value.
    if (!trimmed.empty()) {
        auto parsed = download_core::Sha256Hex::parse(trimmed);
        // A malformed digest is refused before the store is touched, so the earlier value stays.
        if (!parsed) {
            return std::unexpected(
                CommandError::make("invalid_digest", "A SHA-256 is 64 characters, 0-9 and a-f."));
        }
        digest = std::move(*parsed);
    }
    auto changed = store.run(persistence::set_expected_sha256, *id, digest);
    if (!changed) return std::unexpected(commands::from_store_error(changed.error()));
    // An update that ran but changed no record means that the id is well formed yet unknown.
    if (*changed == 0) {
        return std::unexpected(CommandError::make("not_found", "the record was not found"));
    }
    return details(store, *id);
}

Answer verify_download_integrity(const persistence::Store& store, std::string_view id_text) {
    auto id = commands::parse_download_id(id_text);
    if (!id) return std::unexpected(id.error());
    // Only a check that was refused ends here; its result isn't looked at, and the caller learns
    // it from the details.
    if (auto verified = integrity::verify_download(store, *id); !verified) {
        return std::unexpected(
            CommandError::make("verification_refused", integrity::message(verified.error())));
    }
    return details(store, *id);
}

// Each handler captures its own copy of the store, because the parameter is gone once registration
// returns.
void register_commands(command_bus::CommandBus& bus, persistence::Store store) {
    bus.add_request<contract::ExpectedDigestRequest>(
        "set_download_expected_digest", [store](contract::ExpectedDigestRequest r) {
            return set_download_expected_digest(store, r.id, r.sha256);
        });
    bus.add_request<contract::DownloadIdRequest>(
        "verify_download_integrity",
        [store](contract::DownloadIdRequest r) { return verify_download_integrity(store, r.id); });
}

}  // namespace digest_commands
