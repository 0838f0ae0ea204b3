/*
 * Pins down the arithmetic behind retries and saved progress. RetryPolicy turns an attempt number
 * and an optional server hint into a waiting time, and DownloadPlan adds up the bytes its units
 * have written. Both are pushed to the limits of 64-bit integers, where they must settle at a
 * bound and not wrap around.
 */
#include <gtest/gtest.h>

#include <limits>

#include "download_core/plan.hpp"
#include "download_core/retry.hpp"

namespace download_core {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(RetryPolicy, RunnerScheduleDoublesUpToTheCap) {
    const RetryPolicy policy;  // 2000, 60000, 5, 2
    // Attempts 0 and 1 both wait the base time, and from then on it doubles: attempt 5 gives 2000
    // * 16 = 32000, attempt 6 would give 64000 and is cut to 60000.
    const std::vector<std::int64_t> expected = {2000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (std::uint32_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(policy.delay_ms(n, std::nullopt), expected[n]) << "attempt " << n;
    }
    // Huge attempt numbers must stay at the cap, however often the doubling would have overflowed.
    EXPECT_EQ(policy.delay_ms(4'000'000'000u, std::nullopt), 60000);
    EXPECT_EQ(policy.delay_ms(std::numeric_limits<std::uint32_t>::max(), std::nullopt), 60000);
}

TEST(RetryPolicy, HintWinsOnlyWhenLongerAndIsClamped) {
    const RetryPolicy policy;
    struct Case {
        std::uint32_t attempt;
        std::optional<std::int64_t> hint;
        std::int64_t expected;
    };
    // Attempt 2 waits 4000 by itself, so a hint of 1000 or a negative one changes nothing, while
    // 10000 wins. A hint may pass the 60000 cap (90000 stands) but is cut at 120000.
    for (const Case& c : {
             Case{2, 10000, 10000},
             Case{2, 1000, 4000},
             Case{2, 4000, 4000},
             Case{2, 500000, 120000},
             Case{2, kMax, 120000},
             Case{2, -5, 4000},
             Case{1, std::numeric_limits<std::int64_t>::min(), 2000},
             Case{9, 90000, 90000},
         }) {
        EXPECT_EQ(policy.delay_ms(c.attempt, c.hint), c.expected)
            << c.attempt << " / " << c.hint.value_or(-1);
    }
}

TEST(RetryPolicy, SaturatesAndStopsOnOddParameters) {
    // No cap in reach: the product saturates instead of wrapping negative.
    EXPECT_EQ((RetryPolicy{kMax / 3, kMax, 5, 10}.delay_ms(3, std::nullopt)), kMax);
    // Attempt 70 would need 2^69, which is beyond a signed 64-bit value.
    EXPECT_EQ((RetryPolicy{1, kMax, 5, 2}.delay_ms(70, std::nullopt)), kMax);
    // Factors that never grow return at once even for huge attempt numbers.
    EXPECT_EQ((RetryPolicy{2000, 60000, 5, 1}.delay_ms(4'000'000'000u, std::nullopt)), 2000);
    // Multiplying by zero drops the wait to 0 after the first attempt.
    EXPECT_EQ((RetryPolicy{2000, 60000, 5, 0}.delay_ms(4'000'000'000u, std::nullopt)), 0);
    // The cap also bounds the first attempt.
    EXPECT_EQ((RetryPolicy{5000, 3000, 5, 2}.delay_ms(1, std::nullopt)), 3000);
    EXPECT_EQ((RetryPolicy{5000, 3000, 5, 2}.delay_ms(4, std::nullopt)), 3000);
}

TEST(DownloadPlan, DurableBytesSumsWrittenPrefixes) {
    DownloadPlan plan{1, "\"e\"", 200, {}};
    EXPECT_EQ(plan.durable_bytes(), 0);
    // The last number of a unit is a position, not a count: it equals the unit's start while
    // nothing is written. At position 150 a unit starting at 100 adds 50, hence 100 + 50 = 150
    // below.
    plan.units = {{0, 0, 100, 0}, {1, 100, 200, 100}};
    EXPECT_EQ(plan.durable_bytes(), 0);
    plan.units = {{0, 0, 100, 100}, {1, 100, 200, 150}};
    EXPECT_EQ(plan.durable_bytes(), 150);
    // Two full units of the maximum size would overflow the sum, so it must stop at the maximum.
    plan.units = {{0, 0, kMax, kMax}, {1, 0, kMax, kMax}};
    EXPECT_EQ(plan.durable_bytes(), kMax);
}

}  // namespace
}  // namespace download_core
