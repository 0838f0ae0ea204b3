// The download list, the details view and the records every command that
// answers with a download builds: ranks in the queue, the retry part, the
// recovery part of a failed download and the size and digest verdicts.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "command_bus/command_bus.hpp"
#include "commands/command_error.hpp"
#include "contract/results.hpp"
#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "persistence/events.hpp"
#include "persistence/store.hpp"

namespace listing {

using contract::DownloadDetailsDto;
using contract::DownloadDto;
using contract::DownloadList;
using contract::RecoveryDisposition;
using download_core::DownloadRecord;
using persistence::FailureEvent;

// One download as the list shows it; queueRank and recovery null, retry
// present when an attempt was counted or a next attempt is stored.
DownloadDto download_dto(const DownloadRecord& record);

// One DownloadDto per record, in the records' order, each ranked by its
// 1-based place in `queue` (null when not in it).
DownloadList download_dtos_with_ranks(std::span<const DownloadRecord> records,
                                      std::span<const DownloadRecord> queue);

// What can help a failure, from the latest failure event (none: failed
// before causes were recorded).
RecoveryDisposition recovery_disposition(const std::optional<FailureEvent>& event);

// The recovery part from the event and the disposition.
contract::Recovery recovery_of(const std::optional<FailureEvent>& event,
                               RecoveryDisposition disposition);

// Sets recovery only on a failed download.
void attach_list_recovery(DownloadDto& dto, const std::optional<FailureEvent>& event,
                          RecoveryDisposition disposition);

// The details of one record with recovery null: the average speed, the
// size verdict and the digest verdict, derived on every read.
DownloadDetailsDto transfer_stats(const DownloadRecord& record);

// Sets recovery when there is an event (whatever the status) or the
// download failed.
void attach_details_recovery(DownloadDetailsDto& details, const std::optional<FailureEvent>& event,
                             RecoveryDisposition disposition);

// downloaded × 1000 / duration, the product saturated at the signed
// 64-bit bounds; none without a positive duration.
std::optional<std::int64_t> average_speed_bps(std::int64_t downloaded_bytes,
                                              std::optional<std::int64_t> duration_ms);

// Every download, newest first, ranked and with recovery on the failed
// ones: one read of the downloads, one of the queue, and one of the
// failure events only when something failed. Blocks on the store.
std::expected<DownloadList, persistence::StoreError> download_list(const persistence::Store& store);

// One download's details with its latest failure. Blocks on the store.
std::expected<DownloadDetailsDto, persistence::StoreError> download_details(
    const persistence::Store& store, const download_core::DownloadId& id);

// Whether a manual retry can help, from the latest failure: none when it
// may, else the refusal (recovery_not_retryable with the reason).
std::optional<commands::CommandError> manual_retry_refusal(
    const std::optional<FailureEvent>& event);

// list_downloads and get_download_details on `store`.
void register_commands(command_bus::CommandBus& bus, persistence::Store store);

}  // namespace listing
