// What link collection costs on a hostile page, measured without a clock:
// the bytes this thread allocates while it runs (the parser's own blocks go
// through malloc and are not counted).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "download_probe/html_links.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t counted_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (counting) counted_bytes += size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace download_probe::html_fetch;

// Nested link elements over many empty elements: each label is the same
// short text at the bottom. Reading each label by walking everything below
// its element costs links x elements; the page is small, so only that
// walk could reach hundreds of megabytes.
TEST(CollectLinksCost, NestedLinksOverEmptyElementsCostTheirTextNotTheirSubtree) {
    std::string page;
    for (int i = 0; i < 1999; ++i) page += "<audio src=\"/a" + std::to_string(i) + "\">";
    for (int i = 0; i < 20000; ++i) page += "<i></i>";
    page += "tail";
    const auto base = whatwg::parse("https://example.com/");
    ASSERT_TRUE(base.has_value());

    counted_bytes = 0;
    counting = true;
    const auto got = collect_links_from_html(page, &*base);
    counting = false;

    ASSERT_EQ(got.links.size(), 1999u);
    EXPECT_EQ(got.links.front().label, "tail");
    EXPECT_EQ(got.links.back().label, "tail");
    EXPECT_LE(counted_bytes, 64 * page.size());
}

}  // namespace
