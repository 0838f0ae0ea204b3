// The icon service's keys, payloads and least-recently-used cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "icon_service/icon_service.hpp"

namespace {

using icon_service::cache_key;
using icon_service::IconCache;
using icon_service::IconPayload;
using icon_service::png_payload;

std::shared_ptr<const IconPayload> payload(std::string data) {
    return std::make_shared<const IconPayload>(IconPayload{std::move(data), "png", true});
}

TEST(IconKey, ExtensionSizeAndTheFixedTail) {
    EXPECT_EQ(cache_key("pdf", 16), "pdf|16|windows");
    EXPECT_EQ(cache_key("", 16), "|16|windows");
    EXPECT_EQ(cache_key("tar", 32), "tar|32|windows");
}

TEST(IconPayload, Base64OfThePngOrNothing) {
    EXPECT_EQ(png_payload(std::nullopt), (IconPayload{"", "png", false}));
    // Standard alphabet, padded, no line breaks.
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{0x89, 'P', 'N', 'G'}, "iVBORw=="},
        {{0xFB, 0xFF}, "+/8="},
        {{1, 2, 3}, "AQID"},
        {{}, ""},
    };
    // The bytes FB FF encode to + and /, the two characters in which the URL-safe alphabet
    // differs. An empty PNG is still a native icon, unlike no PNG at all.
    for (const auto& c : cases) {
        EXPECT_EQ(png_payload(c.bytes), (IconPayload{c.text, "png", true})) << c.text;
    }
    // 1,108 bytes are 369 groups of three and one byte over, so 370 groups of four characters:
    // 1,480, past the width at which some encoders break lines.
    const std::vector<std::uint8_t> long_png(1'108, 0xAB);
    const auto long_payload = png_payload(long_png);
    EXPECT_EQ(long_payload.data.size(), 1'480u);
    EXPECT_EQ(long_payload.data.find('\n'), std::string::npos);
}

TEST(IconCache, EvictsTheLeastRecentlyUsed) {
    IconCache cache(3);
    cache.cache_insert("a", payload("A"));
    cache.cache_insert("b", payload("B"));
    cache.cache_insert("c", payload("C"));
    ASSERT_TRUE(cache.cache_get("a"));  // a hit counts as use
    // The hit left the order b, c, a, so the fourth entry pushes out b.
    cache.cache_insert("d", payload("D"));
    EXPECT_EQ(cache.cache_get("b"), nullptr) << "b was used least recently";
    EXPECT_EQ(cache.recency(), (std::vector<std::string>{"c", "a", "d"}));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.cache_get("a")->data, "A");
    // A miss returns null and adds nothing.
    EXPECT_EQ(cache.cache_get("missing"), nullptr);
}

TEST(IconCache, ReplacingAKeyKeepsOneEntryAndMarksItUsed) {
    IconCache cache(2);
    cache.cache_insert("a", payload("A1"));
    cache.cache_insert("b", payload("B"));
    // Replacing adds no entry, so nothing is evicted, but it turns the order a, b into b, a. That
    // is why c then pushes out b and not a.
    cache.cache_insert("a", payload("A2"));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.recency(), (std::vector<std::string>{"b", "a"}));
    cache.cache_insert("c", payload("C"));
    EXPECT_EQ(cache.cache_get("b"), nullptr);
    EXPECT_EQ(cache.cache_get("a")->data, "A2");
}

// Zero is raised to one, so the newest entry survives its own insertion.
TEST(IconCache, CapacityZeroHoldsOne) {
    IconCache cache(0);
    EXPECT_EQ(cache.capacity(), 1u);
    cache.cache_insert("a", payload("A"));
    cache.cache_insert("b", payload("B"));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.cache_get("b")->data, "B");
}

TEST(IconCache, AtTheRunningCapacity) {
    IconCache cache(256);
    // Fills the cache exactly, with "0" the oldest. The hit below moves "0" to the end, which
    // leaves "1" as the entry the next insertion evicts.
    for (int i = 0; i < 256; ++i) cache.cache_insert(std::to_string(i), payload("x"));
    ASSERT_TRUE(cache.cache_get("0"));
    cache.cache_insert("new", payload("y"));
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_TRUE(cache.cache_get("0"));
    EXPECT_EQ(cache.cache_get("1"), nullptr);
}

}  // namespace
