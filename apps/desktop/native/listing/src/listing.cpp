/*
 * Turns stored download records, the queue and failure events into the answers of the list and
 * details commands, and rules on which failures a manual retry may follow. A list request reads
 * the records, then the queue, builds ranked entries, and fetches events for the failed ones to
 * attach their recovery part. A details request takes the same route for one record through
 * transfer_stats. Both views share the helpers in the anonymous namespace, so their retry part and
 * byte count agree. Store errors pass upward unchanged and become command errors in the registered
 * handlers.
 */
#include "listing/listing.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "commands/refusals.hpp"
#include "download_core/integrity.hpp"
#include "download_core/presentation_kind.hpp"
#include "download_core/source_url.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"

namespace listing {

namespace {

using download_core::DownloadStatus;
using download_core::FailureCause;
using download_core::SafeDetail;

// The HTTP statuses the automatic retry treats as transient.
constexpr std::uint16_t kTransientStatuses[] = {408, 425, 429, 500, 502, 503, 504, 508, 509};

// An event can have the cause HttpStatus and still carry no detail, or a detail of another kind.
// Both give nullopt, so a caller has to handle an HTTP failure whose code is not known.
std::optional<std::uint16_t> http_status_of(const FailureEvent& event) {
    if (!event.detail) return std::nullopt;
    if (const auto* status = std::get_if<SafeDetail::HttpStatus>(&event.detail->value)) {
        return status->code;
    }
    return std::nullopt;
}

// An unknown status counts as not transient. recovery_disposition and manual_retry_refusal both
// ask here, which keeps the advice shown and the retry ruling in step: 503 passes, 404 does not.
bool transient_http_failure(const FailureEvent& event) {
    const auto status = http_status_of(event);
    return status && std::ranges::find(kTransientStatuses, *status) != std::end(kTransientStatuses);
}

// Either sign of a retry cycle is enough: attempt 2 without a next time gives a part, and so does
// attempt 0 with one.
std::optional<contract::RetryDto> retry_of(const DownloadRecord& record) {
    if (record.retry_attempt == 0 && !record.retry_next_at) return std::nullopt;
    return contract::RetryDto{record.retry_attempt, contract::kMaxRetryAttempts,
                              record.retry_next_at, record.retry_category, record.retry_auto};
}

// The status is checked first, so a running download that already holds 1000 of 1000 bytes stays
// NotVerified. Once completed, only exact equality passes: 1000 bytes received against 999
// expected is Failed.
contract::SizeVerification size_verdict(const DownloadRecord& record) {
    using contract::SizeVerification;
    if (record.status != DownloadStatus::Completed) return SizeVerification::NotVerified;
    if (!record.expected_size) return SizeVerification::SizeNotProvided;
    return *record.expected_size == record.downloaded_bytes ? SizeVerification::SizeVerified
                                                            : SizeVerification::Failed;
}

std::optional<std::string> digest_text(const std::optional<download_core::Sha256Hex>& digest) {
    if (!digest) return std::nullopt;
    return std::string(digest->as_str());
}

// A cancel removes the partial file but leaves the stored count: nothing
// is downloaded once canceled, as the cancel's own update says.
std::int64_t shown_bytes(const DownloadRecord& record) {
    return record.status == download_core::DownloadStatus::Canceled ? 0 : record.downloaded_bytes;
}

}  // namespace

DownloadDto download_dto(const DownloadRecord& record) {
    DownloadDto dto;
    dto.id = record.id.text();
    dto.display_name = record.display_name;
    dto.host = std::string(download_core::url_host(record.original_url));
    dto.display_url = download_core::display_url(record.original_url);
    dto.status = record.status;
    dto.created_at = record.created_at;
    dto.updated_at = record.updated_at;
    dto.expected_size = record.expected_size;
    dto.downloaded_bytes = shown_bytes(record);
    dto.last_error = record.last_error;
    dto.queue_priority = record.queue_priority;
    // The kind comes from the display name, with the first argument left empty; a name such as
    // z.zip is shown as an archive.
    dto.presentation_kind =
        download_core::presentation_kind::classify(std::nullopt, record.display_name);
    dto.scheduled_start_at = record.scheduled_start_at;
    dto.retry = retry_of(record);
    return dto;
}

DownloadList download_dtos_with_ranks(std::span<const DownloadRecord> records,
                                      std::span<const DownloadRecord> queue) {
    // Ranks are gathered in one pass over the queue, so each record needs a hash lookup instead of
    // a scan. emplace keeps the first entry, so an id queued twice would show its earlier place.
    std::unordered_map<download_core::DownloadId, std::int64_t> ranks;
    ranks.reserve(queue.size());
    for (std::size_t i = 0; i < queue.size(); ++i) {
        ranks.emplace(queue[i].id, static_cast<std::int64_t>(i) + 1);
    }
    DownloadList list;
    list.reserve(records.size());
    for (const auto& record : records) {
        auto dto = download_dto(record);
        if (const auto rank = ranks.find(record.id); rank != ranks.end()) {
            dto.queue_rank = rank->second;
        }
        list.push_back(std::move(dto));
    }
    return list;
}

// There is no default label: a cause not listed here ends at the final Unknown. A new cause needs
// a decision both here and in manual_retry_refusal, whose cases mirror these.
RecoveryDisposition recovery_disposition(const std::optional<FailureEvent>& event) {
    if (!event) return RecoveryDisposition::LegacyUnclassified;
    switch (event->cause) {
        case FailureCause::Network:
        case FailureCause::DestinationOrDisk:
        case FailureCause::UnsafeResume:
            return RecoveryDisposition::RetryAsIs;
        case FailureCause::HttpStatus:
            return transient_http_failure(*event) ? RecoveryDisposition::RetryAsIs
                                                  : RecoveryDisposition::Unknown;
        case FailureCause::ResponseIsPage:
            return RecoveryDisposition::TryAgainFromBrowser;
        case FailureCause::CaptureIdentityMismatch:
            return RecoveryDisposition::IntegrityBlocked;
        case FailureCause::Unknown:
            break;
    }
    return RecoveryDisposition::Unknown;
}

// Without an event only the disposition is set; cause, detail and time stay empty and reach the
// client as null.
contract::Recovery recovery_of(const std::optional<FailureEvent>& event,
                               RecoveryDisposition disposition) {
    contract::Recovery recovery;
    recovery.disposition = disposition;
    if (event) {
        recovery.failure_cause = event->cause;
        if (event->detail) recovery.safe_detail = event->detail->to_text();
        recovery.failure_recorded_at = event->at;
    }
    return recovery;
}

void attach_list_recovery(DownloadDto& dto, const std::optional<FailureEvent>& event,
                          RecoveryDisposition disposition) {
    // The status decides, not the event: a download that failed once and is queued again has no
    // recovery in the list, while attach_details_recovery still reports its old failure.
    if (dto.status != DownloadStatus::Failed) return;
    dto.recovery = recovery_of(event, disposition);
}

std::optional<std::int64_t> average_speed_bps(std::int64_t downloaded_bytes,
                                              std::optional<std::int64_t> duration_ms) {
    // Zero would divide by zero, and ruling out negatives also excludes the one quotient that
    // overflows, the minimum divided by -1.
    if (!duration_ms || *duration_ms <= 0) return std::nullopt;
    std::int64_t product = 0;
    // The builtin returns true on overflow and leaves the wrapped product behind, so that value is
    // replaced. The factor 1000 is positive, so the sign of the bound follows downloaded_bytes.
    // The division then works on the bound: the 64-bit maximum over 2 ms gives half the maximum.
    if (__builtin_mul_overflow(downloaded_bytes, std::int64_t{1000}, &product)) {
        product = downloaded_bytes < 0 ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
    }
    return product / *duration_ms;
}

DownloadDetailsDto transfer_stats(const DownloadRecord& record) {
    DownloadDetailsDto details;
    details.id = record.id.text();
    details.file_name = record.display_name;
    details.host = std::string(download_core::url_host(record.original_url));
    details.display_url = download_core::display_url(record.original_url);
    details.downloaded_bytes = shown_bytes(record);
    details.expected_size = record.expected_size;
    details.transfer_duration_ms = record.transfer_duration_ms;
    details.average_speed_bps =
        average_speed_bps(record.downloaded_bytes, record.transfer_duration_ms);
    details.peak_speed_bps = record.peak_speed_bps;
    details.verification = size_verdict(record);
    details.integrity =
        download_core::classify_integrity(record.expected_sha256, record.actual_sha256);
    details.expected_sha256 = digest_text(record.expected_sha256);
    details.status = record.status;
    details.last_error = record.last_error;
    details.created_at = record.created_at;
    // The record's last update serves as the completion time, so anything that later moves
    // updated_at on a completed row moves this as well.
    if (record.status == DownloadStatus::Completed) details.completed_at = record.updated_at;
    details.retry = retry_of(record);
    return details;
}

void attach_details_recovery(DownloadDetailsDto& details, const std::optional<FailureEvent>& event,
                             RecoveryDisposition disposition) {
    // An event is enough here whatever the status, and a failed download without one still gets a
    // recovery part, with the LegacyUnclassified disposition.
    if (!event && details.status != DownloadStatus::Failed) return;
    details.recovery = recovery_of(event, disposition);
}

std::expected<DownloadList, persistence::StoreError> download_list(
    const persistence::Store& store) {
    // Separate statements, not one snapshot: the next listing corrects a
    // rank that moved in between.
    return store.run([](persistence::Connection& connection)
                         -> std::expected<DownloadList, persistence::StoreError> {
        // Nothing below sorts, so the order in which list_downloads returns the records is the
        // order of the answer.
        auto records = persistence::list_downloads(connection);
        if (!records) return std::unexpected(std::move(records.error()));
        auto queue = persistence::list_queue(connection);
        if (!queue) return std::unexpected(std::move(queue.error()));
        auto list = download_dtos_with_ranks(*records, *queue);

        std::vector<download_core::DownloadId> failed;
        for (const auto& record : *records) {
            if (record.status == DownloadStatus::Failed) failed.push_back(record.id);
        }
        // With nothing failed the events are not queried at all, so a listing without failures
        // does not depend on that read.
        if (failed.empty()) return list;
        auto events = persistence::latest_failures(connection, failed);
        if (!events) return std::unexpected(std::move(events.error()));
        std::unordered_map<download_core::DownloadId, FailureEvent> by_id;
        // The first event per id wins, so this relies on latest_failures giving one event per
        // download, or the newest first.
        for (auto& event : *events) by_id.emplace(event.download_id, std::move(event));
        for (auto& dto : list) {
            if (dto.status != DownloadStatus::Failed) continue;
            std::optional<FailureEvent> event;
            // The parse result is dereferenced unchecked: download_dto wrote dto.id with
            // DownloadId::text(), and this step relies on parse reading that form back.
            if (const auto found = by_id.find(*download_core::DownloadId::parse(dto.id));
                found != by_id.end()) {
                event = found->second;
            }
            attach_list_recovery(dto, event, recovery_disposition(event));
        }
        return list;
    });
}

std::expected<DownloadDetailsDto, persistence::StoreError> download_details(
    const persistence::Store& store, const download_core::DownloadId& id) {
    return store.run([&id](persistence::Connection& connection)
                         -> std::expected<DownloadDetailsDto, persistence::StoreError> {
        // An id without a row comes back from get_download as an error, so the failures are not
        // read for it.
        auto record = persistence::get_download(connection, id);
        if (!record) return std::unexpected(std::move(record.error()));
        auto details = transfer_stats(*record);
        const download_core::DownloadId ids[] = {id};
        // The batch query serves a single id through a one-element array. The loop below compares
        // ids, so an event of another download would not be taken.
        auto events = persistence::latest_failures(connection, ids);
        if (!events) return std::unexpected(std::move(events.error()));
        std::optional<FailureEvent> event;
        for (auto& found : *events) {
            if (found.download_id == id) event = std::move(found);
        }
        attach_details_recovery(details, event, recovery_disposition(event));
        return details;
    });
}

// Allows exactly the causes that recovery_disposition maps to RetryAsIs, and also a failure
// without an event, since nothing recorded speaks against trying again.
std::optional<commands::CommandError> manual_retry_refusal(
    const std::optional<FailureEvent>& event) {
    if (!event) return std::nullopt;
    const auto refuse = [](std::string_view message) {
        return commands::CommandError::make("recovery_not_retryable", message);
    };
    constexpr std::string_view kNoRecovery = "there is no recovery known for this failure";
    switch (event->cause) {
        case FailureCause::Network:
        case FailureCause::DestinationOrDisk:
        case FailureCause::UnsafeResume:
            return std::nullopt;
        case FailureCause::HttpStatus:
            if (transient_http_failure(*event)) return std::nullopt;
            return refuse(kNoRecovery);
        case FailureCause::ResponseIsPage:
            return refuse("this download needs a fresh attempt from your browser");
        case FailureCause::CaptureIdentityMismatch:
            return refuse(
                "this download was stopped because the response did not match what was "
                "captured, and retrying would reach the same answer");
        case FailureCause::Unknown:
            break;
    }
    return refuse(kNoRecovery);
}

// Each handler holds its own copy of the store, so it does not depend on the argument living on
// after this function returns.
void register_commands(command_bus::CommandBus& bus, persistence::Store store) {
    bus.add_plain("list_downloads", [store]() -> command_bus::Result<DownloadList> {
        auto list = download_list(store);
        if (!list) return std::unexpected(commands::from_store_error(list.error()));
        return std::move(*list);
    });
    bus.add_request<contract::DownloadIdRequest>(
        "get_download_details",
        [store](contract::DownloadIdRequest request) -> command_bus::Result<DownloadDetailsDto> {
            // The id text is parsed before the store is touched, so a malformed id is answered as
            // such and not as a missing record.
            auto id = commands::parse_download_id(request.id);
            if (!id) return std::unexpected(std::move(id.error()));
            auto details = download_details(store, *id);
            if (!details) return std::unexpected(commands::from_store_error(details.error()));
            return std::move(*details);
        });
}

}  // namespace listing
