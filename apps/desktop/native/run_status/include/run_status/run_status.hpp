// What every exit of a download's run shares: announcing a status change,
// keeping the run's transfer time and peak speed, writing a terminal state
// with its message, and the free-space question asked before a transfer.
//
// Store calls here are synchronous and never report a failure to the
// caller (except record_status, whose caller needs to know): run them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "contract/events.hpp"
#include "download_core/ids.hpp"
#include "download_core/status.hpp"
#include "download_http/transfer_error.hpp"
#include "persistence/store.hpp"
#include "platform/files.hpp"

namespace run_status {

using download_core::DownloadId;
using download_core::DownloadStatus;

// What a run writes through and announces to.
struct RunContext {
    persistence::Store store;
    command_bus::EventSink& events;
};

// -- announcements ------------------------------------------------------------

void emit_status_update(command_bus::EventSink& events, const DownloadId& id, DownloadStatus status,
                        std::optional<std::int64_t> expected_size, std::int64_t downloaded_bytes,
                        std::optional<std::string> last_error);
// A renaming at the start of an attempt: 0 bytes and the new name.
void emit_name_update(command_bus::EventSink& events, const DownloadId& id, DownloadStatus status,
                      std::optional<std::int64_t> expected_size,
                      std::optional<std::string> display_name);

// The row's downloaded_bytes; 0 when the row is missing or unreadable.
std::int64_t reload_downloaded_bytes(const persistence::Store& store, const DownloadId& id);

// -- transfer metrics ---------------------------------------------------------

// One per run: the stored duration plus this run's active transfer time.
class DurationAccumulator {
  public:
    explicit DurationAccumulator(std::int64_t stored_ms)
        : stored_ms_(stored_ms < 0 ? 0 : stored_ms) {}
    // Only the first set counts; nothing means the engine reported no time.
    void set(std::optional<std::int64_t> run_ms);
    // Nothing unless a time was set; a read before any set fixes "no time".
    std::optional<std::int64_t> read();

  private:
    enum class State : std::uint8_t { Unset, Value, None };
    std::mutex mutex_;
    const std::int64_t stored_ms_;
    State state_ = State::Unset;  // under mutex_
    std::int64_t run_ms_ = 0;     // under mutex_
};

struct TransferMetrics {
    std::optional<std::int64_t> observed_peak_bps;
    std::optional<std::int64_t> stored_peak_bps;
    std::optional<std::int64_t> duration_ms;
};

// The larger known peak, then the duration when present; failures skipped.
void record_transfer_metrics(const persistence::Store& store, const DownloadId& id,
                             const TransferMetrics& metrics);

// -- terminal states ----------------------------------------------------------

// "failed" with the message and one "failure.<cause>" event in one
// transaction (nothing for a removed row); always announced.
void record_failure(const RunContext& run, const DownloadId& id,
                    std::optional<std::int64_t> expected_size, std::string_view message,
                    download_core::FailureCause cause,
                    std::optional<download_core::SafeDetail> detail);

// last_error then status (failures ignored), announced with the re-read bytes.
void set_status(const RunContext& run, const DownloadId& id,
                std::optional<std::int64_t> expected_size, DownloadStatus status,
                std::string_view message);

// Writes the status only; announces it (no message) only when written.
bool record_status(const RunContext& run, const DownloadId& id,
                   std::optional<std::int64_t> expected_size, DownloadStatus status,
                   std::int64_t downloaded_bytes);

// More writes for a status's transaction; an error undoes all of it.
using AlsoWrite =
    std::function<std::expected<void, persistence::StoreError>(persistence::Connection&)>;

// The same, with `also` in the status write's transaction: nothing of it
// stays when the status is not written, and nothing is written or
// announced when `also` fails.
bool record_status_with(const RunContext& run, const DownloadId& id,
                        std::optional<std::int64_t> expected_size, DownloadStatus status,
                        std::int64_t downloaded_bytes, const AlsoWrite& also);

// Two steps of a run in one transaction, `first` then `then` (`also` after
// them); each announced in that order once committed. Nothing is written or
// announced when any of the three fails.
bool record_status_pair(const RunContext& run, const DownloadId& id,
                        std::optional<std::int64_t> expected_size, DownloadStatus first,
                        DownloadStatus then, std::int64_t downloaded_bytes, const AlsoWrite& also);

// A finished transfer: its metrics (as record_transfer_metrics), the byte
// count, "completed" and the saved file's digest (nothing: cleared) in one
// statement; announced like record_status.
bool record_completion(const RunContext& run, const DownloadId& id,
                       std::optional<std::int64_t> expected_size, const TransferMetrics& metrics,
                       std::int64_t bytes, const std::optional<std::string>& actual_sha256);

inline constexpr std::string_view kNotEnoughSpace =
    "not enough free space on the destination drive";
void record_disk_full(const RunContext& run, const DownloadId& id,
                      std::optional<std::int64_t> expected_size, std::int64_t downloaded_bytes);

// The status and sentence of a failed transfer, and whether its metrics are
// written.
struct FailureText {
    DownloadStatus status;
    std::string message;
    bool metrics;
    friend bool operator==(const FailureText&, const FailureText&) = default;
};
FailureText failure_text(const download_http::DownloadError& error);

// Writes the terminal state of a failed transfer by failure_text.
void failure_message(const RunContext& run, const DownloadId& id,
                     std::optional<std::int64_t> expected_size,
                     const download_http::DownloadError& error, TransferMetrics metrics);

// -- free space ---------------------------------------------------------------

inline constexpr std::uint64_t kFreeSpaceMargin = 536'870'912;

// Bytes available to the user on the volume of a folder.
using FreeSpaceProvider =
    std::function<platform::FileResult<std::uint64_t>(const std::filesystem::path&)>;

// The system provider (statvfs at the nearest existing ancestor).
platform::FileResult<std::uint64_t> free_space_of(const std::filesystem::path& folder);

// An unreadable volume never blocks: yes. Else free >= max(required,0) + margin.
bool has_free_space(const FreeSpaceProvider& provider, const std::filesystem::path& folder,
                    std::int64_t required);

}  // namespace run_status
