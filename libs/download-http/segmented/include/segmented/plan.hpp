// The segment plan in memory: cutting a proven size into units, and the
// partition, completeness and durable-total checks every plan passes before
// a byte is fetched into it. Pure functions over plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "download_core/plan.hpp"

namespace segmented {

struct PlanUnit {
    std::int64_t start = 0;  // inclusive
    std::int64_t end = 0;    // exclusive
    std::uint32_t index = 0;
    std::int64_t next = 0;  // [start, next) is durably on disk

    bool complete() const { return next == end; }
    friend bool operator==(const PlanUnit&, const PlanUnit&) = default;
};

struct SegmentPlan {
    std::int64_t generation = 0;
    std::string etag;  // strong ETag, verbatim with its quotes
    std::int64_t expected_total = 0;
    std::vector<PlanUnit> units;

    friend bool operator==(const SegmentPlan&, const SegmentPlan&) = default;
};

// The stored plan in memory form (values and order unchanged), and back.
SegmentPlan from_stored(const download_core::DownloadPlan& stored);
std::vector<download_core::DownloadUnit> to_stored_units(const std::vector<PlanUnit>& units);

// Why a list of units is not a valid (or complete) plan.
struct PartitionVerdict {
    enum class Code : std::uint8_t {
        NoUnits = 0,
        FirstStartNotZero = 1,    // a = start
        Gap = 2,                  // a = earlier end, b = later start
        Overlap = 3,              // a = later start
        OverlapAtZero = 4,        //
        EmptyUnit = 5,            // a = start, b = end
        NextOutsideUnit = 6,      // a = start, b = end, c = next
        UnitIncomplete = 7,       // a = start, b = next, c = end
        EndNotTotal = 8,          // a = last end, b = expected total
        DuplicateIndex = 9,       // a = unit index
        DurableNotCountable = 10  //
    };
    Code code = Code::NoUnits;
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t c = 0;

    std::string debug() const;  // e.g. Gap { end: 10, start: 11 }
    friend bool operator==(const PartitionVerdict&, const PartitionVerdict&) = default;
};

enum class PlanSizeError : std::uint8_t {
    NotPositive,
    BelowSegmentMinimum,
};

// Sizes up to this many bytes are not cut (16 MiB - 1).
inline constexpr std::int64_t kMaxUncutSize = 0xFF'FFFF;
inline constexpr std::uint32_t kMaxPlanUnits = 256;

// Units of about 8 MiB, between 2 and 256 of them, the longer ones first;
// every unit starts with next = start.
std::expected<std::vector<PlanUnit>, PlanSizeError> partition_units(std::int64_t size);

// The units sorted by start when they tile [0, expected_total) exactly with
// distinct indexes and every next inside its unit; else the first verdict.
std::expected<std::vector<PlanUnit>, PartitionVerdict> validate_partition(
    const std::vector<PlanUnit>& units, std::int64_t expected_total);

// As validate_partition, and every unit complete (UnitIncomplete otherwise).
std::expected<std::vector<PlanUnit>, PartitionVerdict> validate_complete_partition(
    const std::vector<PlanUnit>& units, std::int64_t expected_total);

// Sum of next - start; DurableNotCountable on a negative term or overflow.
std::expected<std::int64_t, PartitionVerdict> durable_total(const std::vector<PlanUnit>& units);

}  // namespace segmented
