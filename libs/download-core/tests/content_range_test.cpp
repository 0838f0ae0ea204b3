// The one Content-Range reader under each caller's rule, in one table: the
// rules differ in white space, in the parts they read and in the totals
// they accept.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "download_core/response_headers.hpp"

namespace {

using download_core::probe::ContentRangeRule;
using download_core::probe::ContentRangeValue;
using download_core::probe::read_content_range;
namespace rules = download_core::probe::content_range_rules;

using Value = std::optional<ContentRangeValue>;
constexpr auto none = std::nullopt;

ContentRangeValue range(std::optional<std::int64_t> first, std::optional<std::int64_t> last,
                        std::optional<std::int64_t> total) {
    return ContentRangeValue{first, last, total};
}

TEST(ContentRangeReader, EachCallersRuleInOneTable) {
    const struct {
        std::string_view rule_name;
        const ContentRangeRule& rule;
        std::string_view header;
        Value expected;
    } cases[] = {
        // Resume: the start and the total ("*" allowed); blanks only around
        // the whole value; the end is not read.
        {"resume", rules::resume, "bytes 1000-1999/2000", range(1000, none, 2000)},
        {"resume", rules::resume, " \tbytes 1000-x/2000\t", range(1000, none, 2000)},
        {"resume", rules::resume, "bytes 1000-1999/*", range(1000, none, none)},
        {"resume", rules::resume, "bytes +5-9/10", range(5, none, 10)},
        {"resume", rules::resume, "bytes 1000 -1999/2000", none},
        {"resume", rules::resume, "bytes 1000-1999/ 2000", none},
        {"resume", rules::resume, "bytes  1000-1999/2000", none},
        {"resume", rules::resume, "bytes=1000-1999/2000", none},
        {"resume", rules::resume, "bytes 1000/2000", none},
        {"resume", rules::resume, "bytes 1000-1999/2000\n", none},
        {"resume", rules::resume, "Bytes 1000-1999/2000", none},
        // Completion: "bytes ", anything, the last "/" and digits only.
        {"completion", rules::completion, "bytes */1000", range(none, none, 1000)},
        {"completion", rules::completion, "bytes x/y/1000 ", range(none, none, 1000)},
        {"completion", rules::completion, "bytes */+1000", none},
        {"completion", rules::completion, "bytes */", none},
        {"completion", rules::completion, "bytes */99999999999999999999", none},
        {"completion", rules::completion, "bytes*/1000", none},
        // Lane: white space around every part, three numbers in order.
        {"lane", rules::lane, "bytes 0-0/20000000", range(0, 0, 20'000'000)},
        {"lane", rules::lane, " bytes\t 5 - 9 / 10 ", range(5, 9, 10)},
        {"lane", rules::lane, "bytes0-0/10", range(0, 0, 10)},
        {"lane", rules::lane, "bytes 0-0/*", none},
        {"lane", rules::lane, "bytes 5-4/10", none},
        {"lane", rules::lane, "bytes 0-10/10", none},
        {"lane", rules::lane, "bytes -1-0/10", none},
        {"lane", rules::lane, "bytes 0-/10", none},
        // Report total: after the last "/" or the whole text; trimmed.
        {"report_total", rules::report_total, "bytes 0-0/1048576", range(none, none, 1'048'576)},
        {"report_total", rules::report_total, "1048576", range(none, none, 1'048'576)},
        {"report_total", rules::report_total, "bytes 0-0/ 7 ", range(none, none, 7)},
        {"report_total", rules::report_total, "bytes 0-0/*", none},
        {"report_total", rules::report_total, "bytes 0-0/-1", none},
        // Capture total: a "/" is required.
        {"capture_total", rules::capture_total, "bytes 0-0/+12", range(none, none, 12)},
        {"capture_total", rules::capture_total, "12", none},
        {"capture_total", rules::capture_total, "bytes 0-0/-0", range(none, none, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_content_range(c.header, c.rule), c.expected)
            << c.rule_name << ": \"" << c.header << "\"";
    }
}

}  // namespace
