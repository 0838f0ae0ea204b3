/*
 * Cuts a file of known size into adjoining byte ranges, converts such plans from and to their
 * stored form, and checks that a set of units still covers the file exactly. In each unit start is
 * inclusive, end is exclusive, and next marks how far the unit has got. The validators work on a
 * copy and return it sorted by start, leaving the caller's list as it was.
 */
#include "segmented/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace segmented {

// The initialisers are positional, and a plan unit puts start and end first while a stored unit
// puts its index first. Nothing is validated here, so stored values pass through as they are.
SegmentPlan from_stored(const download_core::DownloadPlan& stored) {
    SegmentPlan plan{stored.generation, stored.etag, stored.expected_total, {}};
    plan.units.reserve(stored.units.size());
    for (const auto& u : stored.units) {
        plan.units.push_back({u.start_offset, u.end_offset, u.unit_index, u.next_offset});
    }
    return plan;
}

std::vector<download_core::DownloadUnit> to_stored_units(const std::vector<PlanUnit>& units) {
    std::vector<download_core::DownloadUnit> out;
    out.reserve(units.size());
    for (const auto& u : units) out.push_back({u.index, u.start, u.end, u.next});
    return out;
}

// What a, b and c hold depends on the code. NextOutsideUnit has start, end, next, while
// UnitIncomplete has start, next, end, so code that builds a verdict must keep to the order used
// here.
std::string PartitionVerdict::debug() const {
    using C = Code;
    switch (code) {
        case C::NoUnits:
            return "NoUnits";
        case C::FirstStartNotZero:
            return fmt::format("FirstStartNotZero {{ start: {} }}", a);
        case C::Gap:
            return fmt::format("Gap {{ end: {}, start: {} }}", a, b);
        case C::Overlap:
            return fmt::format("Overlap {{ start: {} }}", a);
        case C::OverlapAtZero:
            return "OverlapAtZero";
        case C::EmptyUnit:
            return fmt::format("EmptyUnit {{ start: {}, end: {} }}", a, b);
        case C::NextOutsideUnit:
            return fmt::format("NextOutsideUnit {{ start: {}, end: {}, next: {} }}", a, b, c);
        case C::UnitIncomplete:
            return fmt::format("UnitIncomplete {{ start: {}, next: {}, end: {} }}", a, b, c);
        case C::EndNotTotal:
            return fmt::format("EndNotTotal {{ end: {}, total: {} }}", a, b);
        case C::DuplicateIndex:
            return fmt::format("DuplicateIndex {{ index: {} }}", a);
        case C::DurableNotCountable:
            return "DurableNotCountable";
    }
    return "NoUnits";
}

std::expected<std::vector<PlanUnit>, PlanSizeError> partition_units(std::int64_t size) {
    if (size < 1) return std::unexpected(PlanSizeError::NotPositive);
    if (size <= kMaxUncutSize) return std::unexpected(PlanSizeError::BelowSegmentMinimum);
    // Below 2 GiB there is one unit per full 8 MiB; from there on the count is fixed and the units
    // grow instead. The division below needs a count of at least 1, so kMaxUncutSize must not drop
    // below 8 MiB - 1.
    const std::int64_t count =
        size < 2'147'483'648LL ? (size >> 23) : static_cast<std::int64_t>(kMaxPlanUnits);
    const std::int64_t base = size / count;
    // The remainder is spread one byte each over the first units. A size of 1,000,000,000 gives
    // 119 units with base 8,403,361 and rest 41, so 41 units are one byte longer than the other
    // 78.
    const std::int64_t rest = size % count;
    std::vector<PlanUnit> units;
    units.reserve(static_cast<std::size_t>(count));
    std::int64_t start = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t end = start + base + (i < rest ? 1 : 0);
        // next equals start because nothing of the unit has been fetched yet.
        units.push_back({start, end, static_cast<std::uint32_t>(i), start});
        start = end;
    }
    return units;
}

// The first failed check decides the verdict. Later checks lean on earlier ones: comparing
// neighbours needs units that are sorted and not empty.
std::expected<std::vector<PlanUnit>, PartitionVerdict> validate_partition(
    const std::vector<PlanUnit>& units, std::int64_t expected_total) {
    using C = PartitionVerdict::Code;
    if (units.empty()) return std::unexpected(PartitionVerdict{C::NoUnits});
    std::vector<PlanUnit> sorted = units;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PlanUnit& x, const PlanUnit& y) { return x.start < y.start; });

    // Indexes need not follow the order of the starts, so they are sorted separately; equal ones
    // then lie side by side.
    std::vector<std::uint32_t> indexes;
    indexes.reserve(units.size());
    for (const auto& u : units) indexes.push_back(u.index);
    std::sort(indexes.begin(), indexes.end());
    for (std::size_t i = 1; i < indexes.size(); ++i) {
        if (indexes[i] == indexes[i - 1]) {
            return std::unexpected(PartitionVerdict{C::DuplicateIndex, indexes[i]});
        }
    }
    for (const auto& u : sorted) {
        if (u.end <= u.start)
            return std::unexpected(PartitionVerdict{C::EmptyUnit, u.start, u.end});
        if (u.next < u.start || u.next > u.end) {
            return std::unexpected(PartitionVerdict{C::NextOutsideUnit, u.start, u.end, u.next});
        }
    }
    if (sorted.front().start != 0) {
        return std::unexpected(PartitionVerdict{C::FirstStartNotZero, sorted.front().start});
    }
    // Each unit must begin where the one before it ends. After [0,10), a start of 12 is Gap with
    // 10 and 12, and a start of 8 is Overlap with 8.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& earlier = sorted[i - 1];
        const auto& later = sorted[i];
        if (later.start == earlier.end) continue;
        if (later.start > earlier.end) {
            return std::unexpected(PartitionVerdict{C::Gap, earlier.end, later.start});
        }
        if (later.start == 0) return std::unexpected(PartitionVerdict{C::OverlapAtZero});
        return std::unexpected(PartitionVerdict{C::Overlap, later.start});
    }
    if (sorted.back().end != expected_total) {
        return std::unexpected(PartitionVerdict{C::EndNotTotal, sorted.back().end, expected_total});
    }
    return sorted;
}

std::expected<std::vector<PlanUnit>, PartitionVerdict> validate_complete_partition(
    const std::vector<PlanUnit>& units, std::int64_t expected_total) {
    auto sorted = validate_partition(units, expected_total);
    if (!sorted) return sorted;
    for (const auto& u : *sorted) {
        // validate_partition has already refused a next beyond end, so anything not below end is
        // exactly complete.
        if (u.next < u.end) {
            return std::unexpected(
                PartitionVerdict{PartitionVerdict::Code::UnitIncomplete, u.start, u.next, u.end});
        }
    }
    return sorted;
}

std::expected<std::int64_t, PartitionVerdict> durable_total(const std::vector<PlanUnit>& units) {
    const PartitionVerdict refused{PartitionVerdict::Code::DurableNotCountable};
    std::int64_t sum = 0;
    for (const auto& u : units) {
        std::int64_t term = 0;
        // The builtins return true on overflow, so a sum that does not fit is refused, not
        // wrapped. Units [0,10) with next 4 and [10,20) with next 10 give 4 + 0 = 4; an empty list
        // gives 0.
        if (u.next < u.start || __builtin_sub_overflow(u.next, u.start, &term) ||
            __builtin_add_overflow(sum, term, &sum)) {
            return std::unexpected(refused);
        }
    }
    return sum;
}

}  // namespace segmented
