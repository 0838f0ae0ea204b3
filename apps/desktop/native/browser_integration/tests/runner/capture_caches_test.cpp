#include "browser_integration/capture_caches.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using browser_integration::CaptureContextCache;
using browser_integration::CapturedNameCache;
using download_core::DownloadId;
using namespace std::chrono_literals;

download_core::CaptureCredentials credentials(const std::string& value = "1") {
    return *download_core::CaptureCredentials::create("https://example.test/a",
                                                      {{"sid", value, "", false}});
}

struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    CaptureContextCache::Clock clock() {
        return [this] { return now; };
    }
};

TEST(CaptureContextCache, ServedForAnHourAndReadingDoesNotExtendIt) {
    ManualClock t;
    CaptureContextCache cache(t.clock());
    const auto id = DownloadId::generate();
    cache.remember(id, credentials());
    t.now += 3599s + 900ms;
    EXPECT_TRUE(cache.if_fresh(id).has_value());
    t.now += 100ms;
    EXPECT_FALSE(cache.if_fresh(id).has_value());
    // Removed by that lookup: still nothing after the clock is wound back.
    t.now -= 10s;
    EXPECT_FALSE(cache.if_fresh(id).has_value());
}

TEST(CaptureContextCache, BoundedToTheEarliestRememberedGoingFirst) {
    ManualClock t;
    CaptureContextCache cache(t.clock());
    std::vector<DownloadId> ids;
    for (int i = 0; i < 64; ++i) {
        ids.push_back(DownloadId::generate());
        cache.remember(ids.back(), credentials());
    }
    // Remembering an existing one again replaces it and removes nothing.
    cache.remember(ids[0], credentials("2"));
    for (const auto& id : ids) EXPECT_TRUE(cache.if_fresh(id).has_value());
    EXPECT_EQ(cache.if_fresh(ids[0])->cookies()[0].value, "2");
    // A 65th download removes exactly one: now ids[1], the earliest.
    const auto extra = DownloadId::generate();
    cache.remember(extra, credentials());
    EXPECT_FALSE(cache.if_fresh(ids[1]).has_value());
    EXPECT_TRUE(cache.if_fresh(ids[0]).has_value());
    EXPECT_TRUE(cache.if_fresh(extra).has_value());
    EXPECT_EQ(cache.purge(), 64u);
    EXPECT_EQ(cache.purge(), 0u);
}

TEST(CapturedNameCache, NeverExpiresAndForgetsOnRemove) {
    CapturedNameCache cache;
    const auto id = DownloadId::generate();
    cache.insert(id, *download_core::CapturedName::create("report.pdf", "https://example.test"));
    EXPECT_EQ(cache.get(id)->name(), "report.pdf");
    cache.remove(id);
    EXPECT_FALSE(cache.get(id).has_value());
}

}  // namespace
