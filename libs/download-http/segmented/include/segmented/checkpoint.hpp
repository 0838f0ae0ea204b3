// Unit checkpoints: flush the partial file, then record in one transaction
// the next offset of every unit that moved since its last checkpoint, with
// the download's total. A checkpoint never records a byte that was not
// written and flushed first, never moves an offset back, and never writes
// into a plan of another generation.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "download_core/ids.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"
#include "segmented/metrics.hpp"
#include "segmented/part_file.hpp"

namespace segmented::checkpoint {

inline constexpr std::string_view kRefused =
    "a segment checkpoint was refused: stale generation, or an offset that moves backwards or "
    "leaves the unit";
inline constexpr std::string_view kNotSegmented =
    "a segment checkpoint was refused: the download is no longer a segmented transfer";

struct Written {};
struct NothingToWrite {};
using CheckpointResult =
    std::variant<Written, NothingToWrite, download_http::FileOutcome, persistence::StoreError>;

// The attempt's figures so far (its time with earlier runs', its peak),
// stored with the bytes: a run cut short by a crash keeps them as of its
// last checkpoint. A stored peak that is larger stays.
struct RunFigures {
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int64_t> peak_bps;
};

// Waits for the table's writer permit, so checkpoints of one attempt never
// overlap; the flush and the transaction run on the blocking pool. `decided_at` becomes the table's
// last checkpoint time.
asio::awaitable<CheckpointResult> write_unit_checkpoint(
    UnitWorkTable& table, download_core::DownloadId id, std::int64_t generation,
    persistence::Store store, runtime::BlockingExecutor blocking, download_http::PartFile file,
    std::uint64_t decided_at, RunFigures figures = {});

}  // namespace segmented::checkpoint
