#include "digest_commands/digest_commands.hpp"

#include <sodium.h>

#include <array>
#include <cstddef>

#include "commands/refusals.hpp"
#include "download_core/sha256.hpp"
#include "download_core/text.hpp"
#include "listing/listing.hpp"
#include "persistence/clock.hpp"
#include "persistence/details.hpp"
#include "persistence/listing.hpp"
#include "platform/files.hpp"

namespace digest_commands {
namespace {

using commands::CommandError;

bool same_file(const platform::Metadata& a, const platform::Metadata& b) {
    return a.kind == b.kind && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.inode == b.inode && a.device == b.device;
}

std::string hex_of(const std::array<unsigned char, crypto_hash_sha256_BYTES>& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    return out;
}

Answer details(const persistence::Store& store, const download_core::DownloadId& id) {
    auto dto = listing::download_details(store, id);
    if (!dto) return std::unexpected(commands::from_store_error(dto.error()));
    return std::move(*dto);
}

}  // namespace

std::string_view message(VerificationRefusal refusal) {
    switch (refusal) {
        case VerificationRefusal::NotFinished:
            return "This download has not finished yet.";
        case VerificationRefusal::NoSavedFile:
            return "There is no saved file for this download.";
        case VerificationRefusal::Moved:
            return "The saved file is no longer where Tavrine put it.";
        case VerificationRefusal::Unreadable:
            return "The saved file could not be read.";
        case VerificationRefusal::Changed:
            return "The file changed while it was being checked.";
    }
    return "The saved file could not be read.";
}

std::expected<void, VerificationRefusal> verify_download(const persistence::Store& store,
                                                         const download_core::DownloadId& id) {
    auto record = store.run(persistence::get_download, id);
    if (!record) return std::unexpected(VerificationRefusal::NoSavedFile);
    if (record->status != download_core::DownloadStatus::Completed) {
        return std::unexpected(VerificationRefusal::NotFinished);
    }
    if (!record->destination) return std::unexpected(VerificationRefusal::NoSavedFile);
    const std::filesystem::path path(*record->destination);

    auto before = platform::metadata(path);
    if (!before || before->kind != platform::EntryKind::File) {
        return std::unexpected(VerificationRefusal::Moved);
    }
    auto file = platform::open_for_reading(path);
    if (!file) return std::unexpected(VerificationRefusal::Unreadable);
    auto opened = file->metadata();
    if (!opened || !same_file(*before, *opened)) {
        return std::unexpected(VerificationRefusal::Changed);
    }

    if (sodium_init() < 0) return std::unexpected(VerificationRefusal::Unreadable);
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::array<std::byte, 65'536> chunk;
    std::int64_t offset = 0;
    for (;;) {
        auto got = file->read_at(offset, chunk);
        if (!got) return std::unexpected(VerificationRefusal::Unreadable);
        if (*got == 0) break;
        crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  *got);
        offset += static_cast<std::int64_t>(*got);
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256_final(&hash, digest.data());

    // Read through the open file; the path must still lead to that file,
    // unchanged, for the digest to describe what the user has.
    auto after = platform::metadata(path);
    if (!after || !same_file(*before, *after) || offset != before->size) {
        return std::unexpected(VerificationRefusal::Changed);
    }
    auto parsed = download_core::Sha256Hex::parse(hex_of(digest));
    if (!parsed) return std::unexpected(VerificationRefusal::Unreadable);
    const std::optional<download_core::Sha256Hex> actual = *parsed;
    if (!store.run(persistence::set_actual_sha256, id, actual)) {
        return std::unexpected(VerificationRefusal::Unreadable);
    }
    return {};
}

Answer set_download_expected_digest(const persistence::Store& store, std::string_view id_text,
                                    std::string_view sha256) {
    auto id = commands::parse_download_id(id_text);
    if (!id) return std::unexpected(id.error());
    std::optional<download_core::Sha256Hex> digest;
    const auto trimmed = download_core::text::trim(sha256);
    if (!trimmed.empty()) {
        auto parsed = download_core::Sha256Hex::parse(trimmed);
        if (!parsed) {
            return std::unexpected(
                CommandError::make("invalid_digest", "A SHA-256 is 64 characters, 0-9 and a-f."));
        }
        digest = std::move(*parsed);
    }
    auto changed = store.run(persistence::set_expected_sha256, *id, digest);
    if (!changed) return std::unexpected(commands::from_store_error(changed.error()));
    if (*changed == 0) {
        return std::unexpected(CommandError::make("not_found", "the record was not found"));
    }
    return details(store, *id);
}

Answer verify_download_integrity(const persistence::Store& store, std::string_view id_text) {
    auto id = commands::parse_download_id(id_text);
    if (!id) return std::unexpected(id.error());
    if (auto verified = verify_download(store, *id); !verified) {
        return std::unexpected(
            CommandError::make("verification_refused", message(verified.error())));
    }
    return details(store, *id);
}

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
