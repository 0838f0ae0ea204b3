/*
 * Checks that a plan's units cover [0, total) with no hole or overlap, and reports the first fault
 * found with the offsets that show it. The work is done on a copy sorted by start, so the caller's
 * order does not matter. The completeness check builds on that sorted result and adds only the
 * test that each unit is finished.
 */
#include "segment_recovery/partition.hpp"

#include <algorithm>
#include <unordered_set>

namespace segment_recovery {

using download_core::DownloadUnit;

std::expected<std::vector<DownloadUnit>, PartitionError> validate_partition(
    std::span<const DownloadUnit> units, std::int64_t total) {
    auto fail = [](PartitionFault fault, std::int64_t a = 0, std::int64_t b = 0,
                   std::int64_t c = 0) {
        return std::unexpected(PartitionError{fault, a, b, c});
    };
    if (units.empty()) return fail(PartitionFault::NoUnits);
    std::vector<DownloadUnit> sorted(units.begin(), units.end());
    // A stable sort keeps units with equal starts in their input order, so the data reported for a
    // fault does not depend on the sort's internals.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& x, const auto& y) { return x.start_offset < y.start_offset; });
    std::unordered_set<std::uint32_t> seen;
    for (const auto& unit : sorted)
        if (!seen.insert(unit.unit_index).second)
            return fail(PartitionFault::DuplicateIndex, unit.unit_index);
    for (const auto& unit : sorted) {
        if (unit.start_offset >= unit.end_offset)
            return fail(PartitionFault::EmptyUnit, unit.start_offset, unit.end_offset);
        // next may equal end, which marks a finished unit: for [0, 100) a next of 100 passes and
        // 101 fails.
        if (unit.next_offset < unit.start_offset || unit.next_offset > unit.end_offset)
            return fail(PartitionFault::NextOutside, unit.start_offset, unit.end_offset,
                        unit.next_offset);
    }
    if (sorted.front().start_offset != 0)
        return fail(PartitionFault::FirstNotAtZero, sorted.front().start_offset);
    // Sorted, non-empty units need only neighbour checks. After [0, 100), a start of 100 fits, 120
    // gives Gap with 100 and 120, and 80 gives Overlap with 100 and 80.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& earlier = sorted[i - 1];
        const auto& later = sorted[i];
        if (earlier.end_offset < later.start_offset)
            return fail(PartitionFault::Gap, earlier.end_offset, later.start_offset);
        if (earlier.end_offset > later.start_offset)
            return fail(
                later.start_offset == 0 ? PartitionFault::OverlapAtZero : PartitionFault::Overlap,
                earlier.end_offset, later.start_offset);
    }
    if (sorted.back().end_offset != total)
        return fail(PartitionFault::EndNotTotal, sorted.back().end_offset, total);
    return sorted;
}

std::expected<void, PartitionError> validate_complete_partition(std::span<const DownloadUnit> units,
                                                                std::int64_t total) {
    auto sorted = validate_partition(units, total);
    if (!sorted) return std::unexpected(sorted.error());
    // The data order is start, next, end, unlike NextOutside, which puts next last.
    for (const auto& unit : *sorted)
        if (unit.next_offset != unit.end_offset)
            return std::unexpected(PartitionError{PartitionFault::Unfinished, unit.start_offset,
                                                  unit.next_offset, unit.end_offset});
    return {};
}

}  // namespace segment_recovery
