/*
 * Checks a completed download's file against the digest expected for it. verify_download loads the
 * row, has saved_file_sha256 hash the file, stores the result and only then compares. The hashing
 * is bracketed by two calls of file_metadata, so a digest is handed on only when the file looked
 * the same before and after. Refusals made once the row is loaded, up to and including the
 * hashing, also clear the stored digest.
 */
#include "integrity/integrity.hpp"

#include <span>
#include <system_error>
#include <vector>

#include "download_http/stream_digest.hpp"
#include "persistence/details.hpp"
#include "persistence/listing.hpp"
#include "platform/files.hpp"

namespace integrity {

using download_core::DownloadStatus;
using download_core::IntegrityVerdict;

std::string_view message(VerificationRefusal refusal) {
    switch (refusal) {
        case VerificationRefusal::NotFinished:
            return "This download has not finished yet.";
        case VerificationRefusal::NoSavedFile:
            return "There is no saved file for this download.";
        case VerificationRefusal::FileMoved:
            return "The saved file is no longer where Tavrine put it.";
        case VerificationRefusal::Unreadable:
            return "The saved file could not be read.";
        case VerificationRefusal::ChangedWhileChecked:
            return "The file changed while it was being checked.";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new refusal has no text.
    return "The saved file could not be read.";
}

std::optional<FileFingerprint> file_metadata(const std::filesystem::path& path) {
    auto meta = platform::metadata(path);
    // The negative size is turned away before the cast, which would turn -1 into
    // 18446744073709551615.
    if (!meta || meta->kind != platform::EntryKind::File || meta->size < 0) return std::nullopt;
    return FileFingerprint{.size = static_cast<std::uint64_t>(meta->size),
                           .modified_ms = meta->modified_ms,
                           .modified_ns = meta->modified_ns,
                           .inode = meta->inode,
                           .device = meta->device};
}

namespace {

constexpr std::size_t kChunk = 65536;

std::optional<std::string> file_sha256(const std::filesystem::path& path, bool& opened) {
    // The fingerprint follows a link (a file moved and linked back is still
    // the saved one); the open does not, so it is given what the link leads to.
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    opened = false;
    if (ec) return std::nullopt;
    auto file = platform::open_for_reading(target);
    opened = file.has_value();
    if (!file) return std::nullopt;
    download_http::StreamDigest digest;
    // One buffer is reused, so memory use does not grow with the file. A file of 150000 bytes read
    // in full chunks gives 65536, 65536 and 18928 bytes, then 0, which ends the loop. Shorter
    // reads work too, as the offset moves by what was actually read.
    std::vector<std::byte> buffer(kChunk);
    std::int64_t offset = 0;
    for (;;) {
        auto got = file->read_at(offset, buffer);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        digest.update(std::span(buffer).first(*got));
        offset += static_cast<std::int64_t>(*got);
    }
    return digest.finish();
}

}  // namespace

std::expected<std::string, VerificationRefusal> saved_file_sha256(
    const std::filesystem::path& path) {
    const auto before = file_metadata(path);
    if (!before) return std::unexpected(VerificationRefusal::FileMoved);
    bool opened = false;
    auto digest = file_sha256(path, opened);
    // Decided before the second fingerprint: a file that vanishes before it is opened is reported
    // as Unreadable, one that vanishes during the read as FileMoved.
    if (!digest) return std::unexpected(VerificationRefusal::Unreadable);
    const auto after = file_metadata(path);
    if (!after) return std::unexpected(VerificationRefusal::FileMoved);
    if (*after != *before) return std::unexpected(VerificationRefusal::ChangedWhileChecked);
    return std::move(*digest);
}

std::expected<IntegrityVerdict, VerificationRefusal> verify_download(
    const persistence::Store& store, const download_core::DownloadId& id) {
    auto row = store.run(persistence::get_download, id);
    if (!row) return std::unexpected(VerificationRefusal::NoSavedFile);
    // The outcome of clearing is dropped on purpose, so the caller gets the reason for the refusal
    // even if the store could not be updated.
    auto refuse = [&](VerificationRefusal reason) {
        (void)store.run(persistence::set_actual_sha256, id, std::nullopt);
        return std::unexpected(reason);
    };
    if (row->status != DownloadStatus::Completed) return refuse(VerificationRefusal::NotFinished);
    if (!row->destination) return refuse(VerificationRefusal::NoSavedFile);
    const auto digest = saved_file_sha256(*row->destination);
    if (!digest) return refuse(digest.error());

    auto stored = store.run([&](persistence::Connection& c) {
        return c.execute("UPDATE downloads SET actual_sha256 = ? WHERE id = ?",
                         {*digest, id.text()});
    });
    // Hashing can take long, and the row may be gone by now; an update that touched no row is
    // refused, since no verdict should rest on an unstored digest.
    if (!stored || *stored == 0) return std::unexpected(VerificationRefusal::Unreadable);
    // Comes after the update, so the actual digest is kept even when there is nothing to compare
    // it with.
    if (!row->expected_sha256) return IntegrityVerdict::NotVerified;
    // An exact text comparison: the computed digest is lower-case hex, and an expected one in
    // capitals would count as a mismatch.
    return row->expected_sha256->as_str() == *digest ? IntegrityVerdict::Verified
                                                     : IntegrityVerdict::Mismatch;
}

}  // namespace integrity
