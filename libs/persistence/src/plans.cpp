/*
 * Keeps the plan of a segmented download: one row in download_plans, its units in download_units
 * and the 'segmented' mark in downloads.transfer_mode. save_plan() writes all three and returns a
 * generation number, which checkpoint_unit() and discard_plan() take back. Saving over an existing
 * plan raises the number, so calls that still carry the old one match no rows. load_plan() reads
 * the plan with the units of its own generation.
 */
#include "persistence/plans.hpp"

#include <limits>

#include "persistence/clock.hpp"
#include "try.hpp"

namespace persistence {

using download_core::DownloadPlan;
using download_core::DownloadUnit;

std::expected<bool, StoreError> is_segmented(Connection& connection,
                                             const download_core::DownloadId& id) {
    TRY_ASSIGN(mode, connection.query_optional<std::optional<std::string>>(
                         "SELECT transfer_mode FROM downloads WHERE id = ?", {id.text()},
                         [](const Row& row) { return row.optional_text(0); }));
    // There are two levels of empty here: no row at all is an error, while a row whose mode is
    // NULL passes on and gives false below.
    if (!mode) return std::unexpected(StoreError::not_found());
    return *mode == std::optional<std::string>("segmented");
}

// Has three answers: true when a plan is stored, even without the mark; an empty optional when the
// download is marked segmented but has no plan; false when it has neither. An unknown download
// gives the not-found error from is_segmented().
std::expected<std::optional<bool>, StoreError> resume_plan_state(
    Connection& connection, const download_core::DownloadId& id) {
    TRY_ASSIGN(segmented, is_segmented(connection, id));
    TRY_ASSIGN(plan, load_plan(connection, id));
    if (plan.has_value()) return true;
    if (segmented) return std::nullopt;
    return false;
}

// UNION removes duplicates, so a download with both the mark and a plan is listed once, and one
// with only either of them is still found.
std::expected<std::vector<std::string>, StoreError> ids_with_segment_state(Connection& connection) {
    return connection.query_all<std::string>(
        "SELECT id FROM downloads WHERE transfer_mode = 'segmented' UNION SELECT download_id FROM "
        "download_plans",
        {}, [](const Row& row) { return row.text(0); });
}

std::expected<std::optional<DownloadPlan>, StoreError> load_plan(
    Connection& connection, const download_core::DownloadId& id) {
    const std::string id_text = id.text();
    TRY_ASSIGN(
        plan,
        connection.query_optional<DownloadPlan>(
            "SELECT generation, etag, expected_total FROM download_plans WHERE download_id = ?",
            {id_text}, [](const Row& row) -> std::expected<DownloadPlan, StoreError> {
                DownloadPlan p;
                TRY_ASSIGN(generation, row.int64("generation"));
                TRY_ASSIGN(etag, row.text("etag"));
                TRY_ASSIGN(total, row.int64("expected_total"));
                p.generation = generation;
                p.etag = std::move(etag);
                p.expected_total = total;
                return p;
            }));
    // Having no plan is a normal result, an empty optional, and not an error.
    if (!plan) return std::optional<DownloadPlan>{};

    // Filtering by the generation just read keeps units of any other generation out of this plan.
    TRY_ASSIGN(
        units,
        connection.query_all<DownloadUnit>(
            "SELECT unit_index, start_offset, end_offset, next_offset FROM download_units WHERE "
            "download_id = ? AND generation = ? ORDER BY unit_index",
            {id_text, plan->generation},
            [](const Row& row) -> std::expected<DownloadUnit, StoreError> {
                TRY_ASSIGN(index, row.int64("unit_index"));
                TRY_ASSIGN(start, row.int64("start_offset"));
                TRY_ASSIGN(end, row.int64("end_offset"));
                TRY_ASSIGN(next, row.int64("next_offset"));
                // The column holds 64 bits and the field 32. Without this check the cast would
                // turn 4294967296 into 0, the index of another unit.
                if (index < 0 || index > std::numeric_limits<std::uint32_t>::max()) {
                    return std::unexpected(
                        StoreError::backend(std::string(kUnitOrdinalOutOfRange)));
                }
                return DownloadUnit{static_cast<std::uint32_t>(index), start, end, next};
            }));
    plan->units = std::move(units);
    return plan;
}

std::expected<PlanDiscard, StoreError> discard_plan(Connection& connection,
                                                    const download_core::DownloadId& id,
                                                    std::int64_t generation) {
    const std::string id_text = id.text();
    return connection.write([&](Connection& c) -> std::expected<PlanDiscard, StoreError> {
        // The number of deleted plan rows decides the outcome. If generation 4 is stored and 3 is
        // passed, nothing is deleted, the units and the mark stay, and the answer is Superseded.
        TRY_ASSIGN(deleted,
                   c.execute("DELETE FROM download_plans WHERE download_id = ? AND generation = ?",
                             {id_text, generation}));
        if (deleted > 0) {
            TRY(c.execute("DELETE FROM download_units WHERE download_id = ? AND generation = ?",
                          {id_text, generation}));
            TRY(c.execute("UPDATE downloads SET transfer_mode = NULL WHERE id = ?", {id_text}));
            return PlanDiscard::Removed;
        }
        TRY_ASSIGN(other, c.query_optional<std::int64_t>(
                              "SELECT EXISTS(SELECT 1 FROM download_plans WHERE download_id = ?)",
                              {id_text}, [](const Row& row) { return row.int64(0); }));
        // EXISTS gives 1 if a plan of another generation is there and 0 if there is none, which
        // separates Superseded from Absent.
        return other.value_or(0) != 0 ? PlanDiscard::Superseded : PlanDiscard::Absent;
    });
}

// Removes the plan whatever its generation, and succeeds when there is none. The statements go
// straight to the connection and not through write(), unlike in save_plan() and discard_plan(), so
// a caller that needs them as one unit must arrange that itself.
std::expected<void, StoreError> drop_plan(Connection& connection,
                                          const download_core::DownloadId& id) {
    const std::string id_text = id.text();
    TRY(connection.execute("DELETE FROM download_units WHERE download_id = ?", {id_text}));
    TRY(connection.execute("DELETE FROM download_plans WHERE download_id = ?", {id_text}));
    // A row without the mark is not rewritten (a fresh start nearly always).
    TRY(connection.execute(
        "UPDATE downloads SET transfer_mode = NULL WHERE id = ? AND transfer_mode IS NOT NULL",
        {id_text}));
    return {};
}

std::expected<std::int64_t, StoreError> save_plan(Connection& connection,
                                                  const download_core::DownloadId& id,
                                                  std::string_view etag,
                                                  std::int64_t expected_total,
                                                  const std::vector<DownloadUnit>& units) {
    // Refused before anything is written, so a plan already stored stays as it was.
    if (units.empty()) return std::unexpected(StoreError::backend(std::string(kPlanWithoutUnits)));
    const std::string id_text = id.text();
    const std::int64_t now = now_ms();
    return connection.write([&](Connection& c) -> std::expected<std::int64_t, StoreError> {
        TRY_ASSIGN(previous, c.query_optional<std::int64_t>(
                                 "SELECT generation FROM download_plans WHERE download_id = ?",
                                 {id_text}, [](const Row& row) { return row.int64(0); }));
        // Replacing generation 3 gives 4. With no plan stored, also after a discard or drop,
        // numbering starts at 1.
        const std::int64_t generation = previous ? *previous + 1 : 1;
        TRY(c.execute("DELETE FROM download_units WHERE download_id = ?", {id_text}));
        // On a conflict created_at is left out of the update, so it keeps the time of the first
        // plan while updated_at moves on.
        TRY(c.execute(
            "INSERT INTO download_plans (download_id, generation, etag, expected_total, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(download_id) DO UPDATE "
            "SET generation = excluded.generation, etag = excluded.etag, expected_total = "
            "excluded.expected_total, updated_at = excluded.updated_at",
            {id_text, generation, etag, expected_total, now, now}));
        // next_offset is stored as given, so a plan can be saved with units that are already
        // partly done.
        for (const auto& u : units) {
            TRY(c.execute(
                "INSERT INTO download_units (download_id, generation, unit_index, start_offset, "
                "end_offset, next_offset) VALUES (?, ?, ?, ?, ?, ?)",
                {id_text, generation, u.unit_index, u.start_offset, u.end_offset, u.next_offset}));
        }
        TRY(c.execute("UPDATE downloads SET transfer_mode = ?, updated_at = ? WHERE id = ?",
                      {"segmented", now, id_text}));
        return generation;
    });
}

// Returns the number of rows changed: 1 if the checkpoint was taken, 0 if the generation or unit
// does not match or the offset is refused. Progress never moves back or leaves the unit: for a
// unit from 100 to 200 that stands at 150, the offsets 150 to 200 are taken, while 140 and 201
// change nothing. The conditions sit in the UPDATE itself, so no separate read is needed first.
std::expected<std::int64_t, StoreError> checkpoint_unit(Connection& connection,
                                                        std::string_view download_id,
                                                        std::int64_t generation,
                                                        std::uint32_t unit_index,
                                                        std::int64_t next_offset) {
    return connection.execute(
        "UPDATE download_units SET next_offset = ? WHERE download_id = ? AND generation = ? AND "
        "unit_index = ? AND ? >= next_offset AND ? <= end_offset AND ? >= start_offset",
        {next_offset, download_id, generation, unit_index, next_offset, next_offset, next_offset});
}

}  // namespace persistence
