// Structured events reach the default logger's sinks under their target,
// with their fields in order and values quoted only where a reader needs it.
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include "runtime_test/captured_log.hpp"

namespace {

using runtime::log::Event;
using runtime::log::Level;

TEST(LogEvent, FieldsInOrderUnderTheTarget) {
    // Must exist before the event is emitted, since only then does the default logger write to the
    // capturing sink.
    runtime_test::CapturedLog log;
    Event("some::target", Level::Info, "download attempt started")
        .field("download", "0b0e")
        .field("count", std::uint64_t{18'446'744'073'709'551'615u})
        .field("delta", -3)
        .field("error", "the server returned HTTP 404")
        .emit();
    const auto lines = log.with("download attempt started");
    ASSERT_EQ(lines.size(), 1u);
    const auto& l = lines[0];
    EXPECT_EQ(l.target, "some::target");
    EXPECT_EQ(l.level, spdlog::level::info);
    EXPECT_EQ(l.keys(), (std::vector<std::string>{"download", "count", "delta", "error"}));
    // The largest 64-bit unsigned value, which a detour through a signed integer or a double would
    // change.
    EXPECT_EQ(l.field("count"), "18446744073709551615");
    EXPECT_EQ(l.field("delta"), "-3");
    EXPECT_EQ(l.text,
              "download attempt started download=0b0e count=18446744073709551615 delta=-3 "
              "error=\"the server returned HTTP 404\"");
}

TEST(LogEvent, ValuesAreQuotedOnlyWhenAReaderWouldMisreadThem) {
    struct Case {
        std::string_view value;
        std::string_view written;
    };
    // Empty text, a space, '=', a quote and a backslash each bring quotes, while colons and
    // slashes do not. The newline is written as \x0a, so the event stays on one line.
    const Case cases[] = {
        {"https://example.test:8443", "https://example.test:8443"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"k=v", "\"k=v\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak", "\"line\\x0abreak\""},
    };
    for (const auto& c : cases) EXPECT_EQ(runtime::log::field_value(c.value), c.written);
}

TEST(LogEvent, BelowTheLoggerLevelNothingIsWrittenAndEmitIsOnce) {
    runtime_test::CapturedLog log;
    // The capture starts at trace, where Debug would pass, so the level is raised on the capturing
    // logger, which is replaced again when `log` ends.
    spdlog::default_logger()->set_level(spdlog::level::info);
    EXPECT_FALSE(runtime::log::enabled(Level::Debug));
    Event("t", Level::Debug, "hidden").field("x", 1).emit();
    // Kept in a variable so that emit() runs twice on the same event; the second call must add no
    // line.
    Event shown("t", Level::Warn, "shown");
    shown.emit();
    shown.emit();
    EXPECT_TRUE(log.with("hidden").empty());
    EXPECT_EQ(log.with("shown").size(), 1u);
    EXPECT_EQ(log.with("shown")[0].level, spdlog::level::warn);
}

}  // namespace
