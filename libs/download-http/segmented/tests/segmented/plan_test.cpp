// Cutting a size into units and judging stored plans.
#include "segmented/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace segmented {
namespace {

using Code = PartitionVerdict::Code;

// Covers the life of a segment plan: partition_units cuts a file size into adjacent units,
// validate_partition judges a stored list of them, and validate_complete_partition adds the demand
// that the units are finished. durable_total adds up the progress, and the conversion functions
// carry plans to and from their stored form. Refusals come back as error values that name the
// fault and its offsets. Units are half-open ranges whose next field is an absolute offset, so
// progress is next minus start.
TEST(PartitionUnitsTest, RefusesSizesTooSmallToCut) {
    EXPECT_EQ(partition_units(0).error(), PlanSizeError::NotPositive);
    EXPECT_EQ(partition_units(-5).error(), PlanSizeError::NotPositive);
    EXPECT_EQ(partition_units(1).error(), PlanSizeError::BelowSegmentMinimum);
    // One byte less than two units of 8,388,608, the smallest size that can be cut.
    EXPECT_EQ(partition_units(16'777'215).error(), PlanSizeError::BelowSegmentMinimum);
}

TEST(PartitionUnitsTest, CutsAsTheRuleSays) {
    struct Case {
        std::int64_t size;
        std::size_t count;
        std::int64_t first_length;
        std::int64_t last_length;
    };
    // The count is the size divided by 8,388,608, rounded down and capped at 256: 20,000,000 gives
    // 2, and 4,294,967,296 would give 512 but stays at 256. Leftover bytes go one each to the
    // first units. For 2,147,483,647 the count is 255, and 255 x 8,421,504 leaves 127 bytes over,
    // so the first unit is one byte longer than the last.
    const Case cases[] = {
        {16'777'216, 2, 8'388'608, 8'388'608},
        {20'000'000, 2, 10'000'000, 10'000'000},
        {25'165'825, 3, 8'388'609, 8'388'608},
        {2'147'483'647, 255, 8'421'505, 8'421'504},
        {2'147'483'648, 256, 8'388'608, 8'388'608},
        {4'294'967'296, 256, 16'777'216, 16'777'216},
        {1'000'000'000'000, 256, 3'906'250'000, 3'906'250'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto units = partition_units(c.size);
        ASSERT_TRUE(units.has_value());
        ASSERT_EQ(units->size(), c.count);
        EXPECT_EQ(units->front().end - units->front().start, c.first_length);
        EXPECT_EQ(units->back().end - units->back().start, c.last_length);
    }
    auto two = partition_units(16'777'216).value();
    // A fresh unit has next equal to its start, so nothing counts as downloaded yet.
    EXPECT_EQ(two[0], (PlanUnit{0, 8'388'608, 0, 0}));
    EXPECT_EQ(two[1], (PlanUnit{8'388'608, 16'777'216, 1, 8'388'608}));
}

TEST(PartitionUnitsTest, EveryCutIsAValidPartitionWithBalancedLengths) {
    // The sizes mix an even cut with ones that leave a remainder, below and above the point where
    // the count reaches 256.
    for (std::int64_t size : {16'777'216LL, 16'777'217LL, 25'165'825LL, 99'999'999LL,
                              2'147'483'647LL, 2'147'483'649LL, 5'000'000'007LL}) {
        SCOPED_TRACE(size);
        auto units = partition_units(size).value();
        auto valid = validate_partition(units, size);
        ASSERT_TRUE(valid.has_value()) << valid.error().debug();
        auto shortest = units.front().end - units.front().start;
        for (std::size_t i = 0; i < units.size(); ++i) {
            const auto len = units[i].end - units[i].start;
            EXPECT_EQ(units[i].index, i);
            EXPECT_EQ(units[i].next, units[i].start);
            EXPECT_LE(len, shortest);  // never longer than an earlier one
            // Together with the check above, this keeps all lengths within one byte of the first,
            // with the longer units in front.
            EXPECT_GE(len, units.front().end - units.front().start - 1);
            shortest = len;
        }
    }
}

// Takes next as a file offset, not a byte count: unit(20, 30, 2, 25) has 5 of its 10 bytes.
PlanUnit unit(std::int64_t start, std::int64_t end, std::uint32_t index, std::int64_t next) {
    return {start, end, index, next};
}

TEST(ValidatePartitionTest, AcceptsAnyOrderAndReturnsItSorted) {
    const std::vector<PlanUnit> reversed = {unit(20, 30, 2, 25), unit(10, 20, 1, 10),
                                            unit(0, 10, 0, 10)};
    auto sorted = validate_partition(reversed, 30);
    ASSERT_TRUE(sorted.has_value());
    EXPECT_EQ(sorted->front().start, 0);
    EXPECT_EQ(sorted->back().start, 20);
    EXPECT_EQ(reversed.front().start, 20);  // the input is left alone
}

TEST(ValidatePartitionTest, NamesTheFirstFault) {
    struct Case {
        const char* name;
        std::vector<PlanUnit> units;
        std::int64_t total;
        PartitionVerdict verdict;
    };
    // The numbers after a code locate the fault. A gap gives where the next unit should start and
    // where it does, 10 and 11; a next outside its unit gives start, end and next; a wrong end
    // gives the end reached and the total wanted. In the last row the list also has a gap at 10
    // and an empty unit at 20, yet the duplicate index 3 wins.
    const Case cases[] = {
        {"empty", {}, 10, {Code::NoUnits}},
        {"both at zero", {unit(0, 10, 0, 0), unit(0, 20, 1, 0)}, 20, {Code::OverlapAtZero}},
        {"overlap", {unit(0, 10, 0, 0), unit(5, 20, 1, 5)}, 20, {Code::Overlap, 5}},
        {"gap", {unit(0, 10, 0, 0), unit(11, 20, 1, 11)}, 20, {Code::Gap, 10, 11}},
        {"empty unit", {unit(0, 10, 0, 0), unit(10, 10, 1, 10)}, 10, {Code::EmptyUnit, 10, 10}},
        {"next past end", {unit(0, 10, 0, 11)}, 10, {Code::NextOutsideUnit, 0, 10, 11}},
        {"next before start",
         {unit(0, 10, 0, 0), unit(10, 20, 1, 9)},
         20,
         {Code::NextOutsideUnit, 10, 20, 9}},
        {"short of total",
         {unit(0, 10, 0, 0), unit(10, 20, 1, 10)},
         25,
         {Code::EndNotTotal, 20, 25}},
        {"past total", {unit(0, 10, 0, 0), unit(10, 20, 1, 10)}, 15, {Code::EndNotTotal, 20, 15}},
        {"not from zero", {unit(5, 10, 0, 5)}, 10, {Code::FirstStartNotZero, 5}},
        // Duplicates are reported before any range fault of the same list.
        {"duplicate first",
         {unit(0, 10, 3, 0), unit(11, 20, 3, 11), unit(20, 20, 4, 20)},
         20,
         {Code::DuplicateIndex, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_partition(c.units, c.total);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.verdict) << result.error().debug();
    }
    // Both bounds of next are allowed: equal to the end for a finished unit, equal to the start
    // for an untouched one.
    EXPECT_TRUE(validate_partition({unit(0, 10, 0, 10), unit(10, 20, 1, 10)}, 20).has_value());
}

TEST(ValidateCompletePartitionTest, ReportsTheFirstIncompleteUnitInStartOrder) {
    // Two units are unfinished. The one at 20 comes first in the list and has the lowest index,
    // but the one at 10 must be reported because it starts earlier.
    const std::vector<PlanUnit> units = {unit(20, 30, 0, 21), unit(0, 10, 1, 10),
                                         unit(10, 20, 2, 15)};
    auto result = validate_complete_partition(units, 30);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (PartitionVerdict{Code::UnitIncomplete, 10, 15, 20}));
    // A partition fault comes first.
    EXPECT_EQ(validate_complete_partition(units, 31).error().code, Code::EndNotTotal);
    EXPECT_TRUE(
        validate_complete_partition({unit(0, 10, 0, 10), unit(10, 20, 1, 20)}, 20).has_value());
}

TEST(DurableTotalTest, SumsProgressAndRefusesWhatCannotBeCounted) {
    EXPECT_EQ(durable_total({}).value(), 0);
    // 4 bytes from the first unit and 10 from the second.
    EXPECT_EQ(durable_total({unit(0, 10, 0, 4), unit(10, 20, 1, 20)}).value(), 14);
    // A next below the start would count as negative progress.
    EXPECT_EQ(durable_total({unit(10, 20, 0, 9)}).error().code, Code::DurableNotCountable);
    // Here next minus start does not fit in 64 bits, so the subtraction itself must be guarded.
    EXPECT_EQ(durable_total({unit(INT64_MIN, 0, 0, INT64_MAX)}).error().code,
              Code::DurableNotCountable);
    // Each unit is countable alone, but INT64_MAX + 10 overflows the sum. The two overlap as well,
    // and the verdict shows that this function does not judge the partition.
    EXPECT_EQ(durable_total({unit(0, INT64_MAX, 0, INT64_MAX), unit(0, 10, 1, 10)}).error().code,
              Code::DurableNotCountable);
}

TEST(PlanConversionTest, StoredPlanKeepsValuesAndOrder) {
    // Stored units begin with the index, unlike PlanUnit, so {2, 20, 30, 25} must become unit(20,
    // 30, 2, 25). They are listed out of start order on purpose: the conversion must not sort
    // them.
    download_core::DownloadPlan stored{4, "\"v\"", 30, {{2, 20, 30, 25}, {0, 0, 20, 3}}};
    auto plan = from_stored(stored);
    EXPECT_EQ(plan.generation, 4);
    EXPECT_EQ(plan.etag, "\"v\"");
    ASSERT_EQ(plan.units.size(), 2u);
    EXPECT_EQ(plan.units[0], unit(20, 30, 2, 25));
    EXPECT_EQ(to_stored_units(plan.units), stored.units);
}

}  // namespace
}  // namespace segmented
