// Verifying a saved file: its SHA-256 is stored as actual_sha256; the
// verdict is never stored but derived from the expected and actual digests.
// A failed or impossible check clears actual_sha256, so no stale digest
// survives it.
//
// Synchronous file and store work: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download_core/ids.hpp"
#include "download_core/integrity.hpp"
#include "persistence/store.hpp"

namespace integrity {

enum class VerificationRefusal : std::uint8_t {
    NotFinished,
    NoSavedFile,
    FileMoved,
    Unreadable,
    ChangedWhileChecked,
};

// "This download has not finished yet.", ...
std::string_view message(VerificationRefusal refusal);

// A regular file's size, modification time and identity (links followed):
// a file replaced by another of the same size and time still differs.
struct FileFingerprint {
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified_ms;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};
std::optional<FileFingerprint> file_metadata(const std::filesystem::path& path);

// The SHA-256 (lower-case hex) of the file at `path`: FileMoved when it is
// not a regular file, Unreadable, or ChangedWhileChecked when its
// fingerprint after the read differs from the one before.
std::expected<std::string, VerificationRefusal> saved_file_sha256(
    const std::filesystem::path& path);

std::expected<download_core::IntegrityVerdict, VerificationRefusal> verify_download(
    const persistence::Store& store, const download_core::DownloadId& id);

}  // namespace integrity
