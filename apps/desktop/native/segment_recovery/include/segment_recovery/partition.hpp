// Whether a plan's units tile the file: the partition rules of the
// segmented engine, with its verdict numbers, for judging stored plans.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "download_core/plan.hpp"

namespace segment_recovery {

// The numbers are the engine's and are shared with RecoveryVerdict.
enum class PartitionFault : std::uint8_t {
    NoUnits = 0,
    FirstNotAtZero = 1,  // a: its start
    Gap = 2,             // a: the earlier end, b: the later start
    Overlap = 3,         // a: the earlier end, b: the later start
    OverlapAtZero = 4,   // as Overlap, the later unit starting at 0
    EmptyUnit = 5,       // a: start, b: end
    NextOutside = 6,     // a: start, b: end, c: next
    Unfinished = 7,      // a: start, b: next, c: end
    EndNotTotal = 8,     // a: the last end, b: the total
    DuplicateIndex = 9,  // a: the index
};

struct PartitionError {
    PartitionFault fault = PartitionFault::NoUnits;
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t c = 0;

    friend bool operator==(const PartitionError&, const PartitionError&) = default;
};

// Checks, in this order: no units; on a copy sorted by start, a repeated
// unit_index; per unit, start not below end, then next outside the unit;
// the first start not 0; between neighbours a gap or an overlap; the last
// end not the total. The sorted units when they tile [0, total).
std::expected<std::vector<download_core::DownloadUnit>, PartitionError> validate_partition(
    std::span<const download_core::DownloadUnit> units, std::int64_t total);

// The partition check, then every unit finished (next == end).
std::expected<void, PartitionError> validate_complete_partition(
    std::span<const download_core::DownloadUnit> units, std::int64_t total);

}  // namespace segment_recovery
