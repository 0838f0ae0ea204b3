// What a transfer learns and records about a download's file: progress,
// statistics, digests, destination, display name and source validators.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "download_core/sha256.hpp"
#include "download_core/validators.hpp"
#include "persistence/error.hpp"
#include "persistence/records.hpp"
#include "persistence/store.hpp"

namespace persistence {

// No row: NotFound.
std::expected<void, StoreError> set_downloaded_bytes(Connection& connection, const DownloadId& id,
                                                     std::int64_t bytes);
// The bytes of a transfer still running, with the time it has taken so far
// (earlier runs' included) and its peak speed when known (the larger stored
// one stays): a run cut short by a crash leaves its figures as of this
// write, not the bytes alone.
std::expected<void, StoreError> set_running_progress(Connection& connection, const DownloadId& id,
                                                     std::int64_t bytes,
                                                     std::optional<std::int64_t> duration_ms,
                                                     std::optional<std::int64_t> peak_bps);
// Statistics and the computed digest: updated_at is left alone.
std::expected<void, StoreError> set_peak_speed(Connection& connection, const DownloadId& id,
                                               std::int64_t bps);
std::expected<void, StoreError> set_transfer_duration(Connection& connection, const DownloadId& id,
                                                      std::int64_t ms);
std::expected<void, StoreError> set_actual_sha256(
    Connection& connection, const DownloadId& id,
    const std::optional<download_core::Sha256Hex>& digest);
// A single stream's completion as one statement: the peak speed and the
// transfer time when given (none keeps the stored value), the byte count,
// "completed" and the saved file's digest (none clears it). No row: NotFound.
std::expected<void, StoreError> complete_download(Connection& connection, const DownloadId& id,
                                                  std::optional<std::int64_t> peak_speed_bps,
                                                  std::optional<std::int64_t> transfer_duration_ms,
                                                  std::int64_t bytes,
                                                  const std::optional<std::string>& actual_sha256);

// -- each: rows changed ---------------------------------------------------------

// Also clears the computed digest, so an earlier verdict never answers the new question.
// updated_at is left alone (a completed download's completion time).
std::expected<std::int64_t, StoreError> set_expected_sha256(
    Connection& connection, const DownloadId& id,
    const std::optional<download_core::Sha256Hex>& digest);
std::expected<std::int64_t, StoreError> set_destination(Connection& connection,
                                                        const DownloadId& id,
                                                        std::string_view destination,
                                                        std::optional<std::int64_t> expected_size);
std::expected<std::int64_t, StoreError> set_display_name(Connection& connection,
                                                         const DownloadId& id,
                                                         std::string_view display_name);
// The content coding too (none writes NULL, identity).
std::expected<std::int64_t, StoreError> set_source_validators(
    Connection& connection, const DownloadId& id, const download_core::SourceValidators& validators,
    std::optional<std::int64_t> expected_size);
// The content coding alone: a file started over from byte 0 in another
// coding under the validators already stored.
std::expected<std::int64_t, StoreError> set_content_coding(
    Connection& connection, const DownloadId& id, const std::optional<std::string>& coding);

}  // namespace persistence
