// Reading and discarding stored segment plans (`download_plans`,
// `download_units` and the download's `transfer_mode`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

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

// Every download that is_segmented or that holds a stored plan, as text.
std::expected<std::vector<std::string>, StoreError> ids_with_segment_state(Connection& connection);

// The stored plan with its units of that generation, ascending by index;
// nothing when the download has no plan row. The plan is not judged here.
// Two statements: run it inside a read to see the plan and its units from
// one snapshot.
std::expected<std::optional<download_core::DownloadPlan>, StoreError> load_plan(
    Connection& connection, const download_core::DownloadId& id);

// What a continuation can go on from: true with a stored plan, false for
// a download neither planned nor marked segmented, nothing for one marked
// segmented without its plan.
std::expected<std::optional<bool>, StoreError> resume_plan_state(
    Connection& connection, const download_core::DownloadId& id);

// Removes one generation of the plan with its units and the segmented mark,
// all or nothing, in one write transaction (a savepoint of the caller's, if
// one is open).
std::expected<PlanDiscard, StoreError> discard_plan(Connection& connection,
                                                    const download_core::DownloadId& id,
                                                    std::int64_t generation);

// Removes whatever plan the download has, of any generation, with its
// units and the segmented mark: a fresh start needs none of it. Three
// statements: run it inside the caller's write.
std::expected<void, StoreError> drop_plan(Connection& connection,
                                          const download_core::DownloadId& id);

// Stores a new plan of the next generation (1 for the first) with its units
// and marks the download "segmented", all in one write transaction; units
// of every earlier generation go. A replaced plan row keeps its created_at.
// Returns the new generation. A plan without units writes nothing.
std::expected<std::int64_t, StoreError> save_plan(
    Connection& connection, const download_core::DownloadId& id, std::string_view etag,
    std::int64_t expected_total, const std::vector<download_core::DownloadUnit>& units);

inline constexpr std::string_view kPlanWithoutUnits = "a segment plan must have at least one unit";

// Moves one unit's durable offset to `next_offset`, only within that
// generation, never backwards and never outside the unit. The rows changed
// (0 when refused). Run it inside the caller's transaction.
std::expected<std::int64_t, StoreError> checkpoint_unit(Connection& connection,
                                                        std::string_view download_id,
                                                        std::int64_t generation,
                                                        std::uint32_t unit_index,
                                                        std::int64_t next_offset);

}  // namespace persistence
