// Reading and discarding stored segment plans (`download_plans`,
// `download_units` and the download's `transfer_mode`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "download_core/ids.hpp"
#include "download_core/plan.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"

namespace persistence {

enum class PlanDiscard : std::uint8_t {
    Removed,     // that generation was the stored plan and is gone
    Absent,      // the download has no stored plan
    Superseded,  // the stored plan is of another generation; left alone
};

inline constexpr std::string_view kUnitOrdinalOutOfRange = "a stored unit ordinal is out of range";

// Whether transfer_mode is exactly "segmented". No row: NotFound.
std::expected<bool, StoreError> is_segmented(Connection& connection,
                                             const download_core::DownloadId& id);

// The stored plan with its units of that generation, ascending by index;
// nothing when the download has no plan row. The plan is not judged here.
// Two statements: run it inside a read to see the plan and its units from
// one snapshot.
std::expected<std::optional<download_core::DownloadPlan>, StoreError> load_plan(
    Connection& connection, const download_core::DownloadId& id);

// Removes one generation of the plan with its units and the segmented mark,
// all or nothing, in one write transaction (a savepoint of the caller's, if
// one is open).
std::expected<PlanDiscard, StoreError> discard_plan(Connection& connection,
                                                    const download_core::DownloadId& id,
                                                    std::int64_t generation);

}  // namespace persistence
