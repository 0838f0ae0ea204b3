// The rules around the check: version order, the release document, the
// notice and its stored choices, the schedule, and what reaches the
// interface from the release listing.
#include <gtest/gtest.h>

#include "support/update_fixture.hpp"
#include "update_runtime/settings.hpp"
#include "update_runtime/update_loop.hpp"
#include "updates/semantic_version.hpp"
#include "updates/text.hpp"
#include "updates/updater.hpp"

namespace {

using namespace update_testing;
using update_runtime::CheckSchedule;
using update_runtime::NoticeSettings;
namespace keys = update_runtime::setting_keys;

// Build metadata counts in this order: 1.0.2 sorts below 1.0.2+7, whereas Semantic Versioning
// itself ignores it for precedence. A leading "v" is accepted and does not affect the order.
TEST(SemanticVersion, OrdersAsTheUpdaterOffersReleases) {
    // The list must stay ascending, because the loop compares neighbours only. It covers a numeric
    // identifier below a textual one (alpha.1 before alpha.beta), numbers compared by value
    // (beta.2 before beta.11, 1.0.2 before v1.0.10), and a pre-release below its release.
    const char* ascending[] = {"0.9.9",        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
                               "1.0.2",        "v1.0.10",       "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = updates::parse_semantic_version(ascending[i]);
        auto b = updates::parse_semantic_version(ascending[i + 1]);
        // Stops the test here, since the next line dereferences both results.
        ASSERT_TRUE(a && b) << ascending[i];
        EXPECT_EQ(updates::compare(*a, *b), std::strong_ordering::less) << ascending[i];
    }
    auto plain = updates::parse_semantic_version("1.0.2");
    auto built = updates::parse_semantic_version("1.0.2+7");
    EXPECT_EQ(updates::compare(*plain, *built), std::strong_ordering::less);
    // In turn: a missing patch number, a leading zero in the core and in a numeric pre-release
    // identifier, an empty pre-release, empty build metadata, a letter as the major number, and an
    // empty minor number.
    for (const char* bad : {"1.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "x.1.0", "1..0"}) {
        EXPECT_FALSE(updates::parse_semantic_version(bad)) << bad;
    }
}

// The target key picks one entry under "platforms", while notes and version come from the top
// level. A document without "platforms" supplies url and signature at the top level instead.
TEST(ReleaseDocument, ReadsThePlatformEntryOrTheTopLevel) {
    auto entry = updates::parse_release_document(
        R"({"version":"1.1.0","notes":"N","pub_date":"2025-03-01T12:00:00Z",
            "platforms":{"windows-x86_64":{"url":"https://w","signature":"W"},
                         "linux-x86_64":{"url":"https://l","signature":"L"}}})",
        "linux-x86_64");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->url, "https://l");
    EXPECT_EQ(entry->signature, "L");
    EXPECT_EQ(entry->notes, "N");
    auto top = updates::parse_release_document(
        R"({"version":"1.1.0","url":"https://t","signature":"T"})", "linux-x86_64");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->url, "https://t");
    EXPECT_FALSE(top->notes);
    // A document is refused whole, not read in part. The optional pub_date may be absent, as in
    // the document above, but a malformed one still fails, and so does a repeated "version", which
    // could otherwise be read as either value.
    for (const char* bad :
         {R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
          R"({"url":"u","signature":"s"})", R"({"version":1,"url":"u","signature":"s"})",
          R"({"version":"1.1.0","url":"u"})",
          R"({"version":"1.1.0","url":"u","signature":"s","pub_date":"yesterday"})",
          R"({"version":"1.1.0","version":"9.0.0","url":"u","signature":"s"})", "[]", "{"}) {
        EXPECT_FALSE(updates::parse_release_document(bad, "linux-x86_64")) << bad;
    }
}

TEST(ListingTexts, NotesAndVersionsReachTheInterfaceAsBoundedPlainText) {
    using updates::plain_text;
    // CR LF becomes one newline rather than two, a lone CR becomes a newline, and the tab
    // survives.
    EXPECT_EQ(plain_text("line\r\nnext\rlast\ttab", 100), "line\nnext\nlast\ttab");
    // The escape and bell characters go, as do the bidirectional controls that could reorder the
    // shown text. The harmless remainder "[31m" stays as ordinary characters.
    EXPECT_EQ(plain_text("a\x1b[31mred\x07\u202Eevil\u2066", 100), "a[31mredevil");
    // One replacement character per invalid byte, so two bad bytes give two.
    EXPECT_EQ(plain_text("bad \xff\xfe utf8", 100), "bad \uFFFD\uFFFD utf8");
    EXPECT_EQ(plain_text("two\nlines", 100, true), "two lines");
    // The limit counts characters, not bytes: these four take eight bytes in UTF-8 and still fit a
    // limit of 4.
    EXPECT_EQ(plain_text("\u00e9\u00e9\u00e9\u00e9", 4), "\u00e9\u00e9\u00e9\u00e9");
    // The ellipsis counts towards the limit, so five characters cut to 4 keep three and the mark.
    EXPECT_EQ(plain_text("\u00e9\u00e9\u00e9\u00e9\u00e9", 4), "\u00e9\u00e9\u00e9\u2026");
    // size() is in bytes: the kept x's take one byte each and the ellipsis takes three, so the
    // byte size exceeds the character limit by two.
    EXPECT_EQ(plain_text(std::string(10'000, 'x'), updates::kMaxNotesChars).size(),
              updates::kMaxNotesChars - 1 + std::string("\u2026").size());
}

TEST(NoticeRule, SkipAndSnoozeApplyToOneVersionText) {
    using updates::notice_for;
    const std::optional<std::string> v = "1.1.0";
    const std::int64_t now = 1000;
    struct Case {
        NoticeSettings settings;
        std::optional<std::string> notice;
    };
    // Arguments follow the member order of NoticeSettings: snoozed version, end of the snooze,
    // skipped version.
    const auto settings = [](std::optional<std::string> snoozed, std::optional<std::int64_t> until,
                             std::optional<std::string> skipped) {
        return NoticeSettings{std::move(snoozed), until, std::move(skipped)};
    };
    // With now at 1000, a snooze until 1001 still hides the notice and one until 1000 has ended. A
    // choice for 1.0.9 does not hide 1.1.0, a snoozed version without a time hides nothing, and a
    // skip holds even when the snooze beside it has run out.
    const Case cases[] = {
        {settings({}, {}, {}), v},        {settings({}, {}, "1.1.0"), std::nullopt},
        {settings({}, {}, "1.0.9"), v},   {settings("1.1.0", 1001, {}), std::nullopt},
        {settings("1.1.0", 1000, {}), v}, {settings("1.0.9", 5000, {}), v},
        {settings("1.1.0", {}, {}), v},   {settings("1.1.0", 0, "1.1.0"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(notice_for(v, c.settings, now), c.notice);
    EXPECT_EQ(notice_for(std::nullopt, {}, now), std::nullopt);
}

TEST(StoredSettings, ReadersTrimBoundAndRefuseMalformedTexts) {
    using update_runtime::parse_signed_decimal;
    using update_runtime::parse_unsigned_decimal;
    using update_runtime::stored_version;
    EXPECT_EQ(stored_version(" \u00a01.1.0\u3000\n"), "1.1.0");
    EXPECT_EQ(stored_version(std::string(64, 'a')), std::string(64, 'a'));
    // One character over the bound gives no value; the text is not cut to 64.
    EXPECT_EQ(stored_version(std::string(65, 'a')), std::nullopt);
    EXPECT_EQ(stored_version("   "), std::nullopt);
    EXPECT_EQ(parse_signed_decimal("+12"), 12);
    EXPECT_EQ(parse_signed_decimal("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_signed_decimal("9223372036854775807"), INT64_MAX);
    // The first text is INT64_MAX plus one and must give no value rather than wrap. Unlike
    // stored_version, the number readers do not trim, so a space on either side is refused.
    for (const char* bad : {"9223372036854775808", "", "-", "1.5", " 12", "12 ", "12a", "abc"}) {
        EXPECT_EQ(parse_signed_decimal(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(parse_unsigned_decimal("+4294967295"), 4294967295u);
    for (const char* bad : {"4294967296", "-1", "x", ""}) {
        EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
    }
}

TEST(Schedule, IntervalsAndWaits) {
    using std::chrono::milliseconds;
    using update_runtime::check_interval;
    using update_runtime::wait_before_check;
    constexpr std::int64_t hour = 3'600'000;
    // Step 0 is the normal daily interval. Step 1 waits one hour and step 4 eight, which fits
    // doubling per step; from step 5 the wait is back to 24 hours instead of growing further.
    EXPECT_EQ(check_interval(0), milliseconds(24 * hour));
    EXPECT_EQ(check_interval(1), milliseconds(hour));
    EXPECT_EQ(check_interval(4), milliseconds(8 * hour));
    EXPECT_EQ(check_interval(5), milliseconds(24 * hour));
    EXPECT_EQ(check_interval(7), milliseconds(24 * hour));
    const std::int64_t now = 100 * 24 * hour;
    // An empty result means the check is due now; with no earlier check there is nothing to wait
    // for.
    EXPECT_EQ(wait_before_check({}, now), std::nullopt);
    // 23 of the 24 hours have passed, so one hour is left.
    EXPECT_EQ(wait_before_check({now - 23 * hour, 0}, now), milliseconds(hour));
    EXPECT_EQ(wait_before_check({now - 5 * hour, 3}, now), std::nullopt);
    // A last check in the future, as after the clock was set back, waits one full interval of 24
    // hours and not 29.
    EXPECT_EQ(wait_before_check({now + 5 * hour, 0}, now), milliseconds(24 * hour));
    // Subtracting INT64_MIN from now would overflow a signed 64-bit value, so this extreme stored
    // time must be handled and count as due.
    EXPECT_EQ(wait_before_check({INT64_MIN, 0}, now), std::nullopt);
    // A check remembered in memory counts when the table lost it.
    const CheckSchedule remembered{now - hour, 1};
    EXPECT_EQ(update_runtime::effective_schedule({}, remembered), remembered);
    EXPECT_EQ(update_runtime::effective_schedule({now, 0}, remembered), (CheckSchedule{now, 0}));
}

TEST(NoticeSettingsStore, ReadsTheThreeKeysWithTheirRules) {
    UpdateHarness h("https://127.0.0.1:1/release", "", "");
    EXPECT_EQ(update_runtime::read_notice_settings(h.store()), NoticeSettings{});
    // The three values are judged separately: the padded version is trimmed, and the 65-character
    // one is dropped without affecting the other two.
    h.put_setting(keys::kSnoozedVersion, " 1.1.0 ");
    h.put_setting(keys::kRemindAfterMs, "1750000000000");
    h.put_setting(keys::kSkippedVersion, std::string(65, 'x'));
    EXPECT_EQ(update_runtime::read_notice_settings(h.store()),
              (NoticeSettings{"1.1.0", 1'750'000'000'000, std::nullopt}));
    // The reminder time is still in the table, yet the result is empty: a snooze time is read only
    // together with a usable snoozed version.
    h.put_setting(keys::kSnoozedVersion, "");
    EXPECT_EQ(update_runtime::read_notice_settings(h.store()), NoticeSettings{});
    // Malformed numbers fall back to the default schedule instead of failing the read. "17x" has a
    // trailing letter, and the step is unsigned, so "-3" is refused.
    h.put_setting(keys::kLastCheckMs, "17x");
    h.put_setting(keys::kBackoffStep, "-3");
    EXPECT_EQ(update_runtime::read_check_schedule(h.store()), CheckSchedule{});
}

TEST(NoticeSettingsStore, ChoicesWithoutAPendingUpdateWriteNothing) {
    UpdateHarness h("https://127.0.0.1:1/release", "", "");
    EXPECT_EQ(updates::record_notice_choice(h.app(), updates::NoticeChoice::Skip), std::nullopt);
    EXPECT_EQ(updates::record_notice_choice(h.app(), updates::NoticeChoice::RemindLater),
              std::nullopt);
    EXPECT_EQ(h.setting(keys::kSkippedVersion), std::nullopt);
    EXPECT_EQ(h.setting(keys::kSnoozedVersion), std::nullopt);
    // Both calls still send a notice although nothing was stored, so the interface learns that no
    // update is pending.
    const auto notices = h.notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], nlohmann::json::parse(R"({"state":"none"})"));
}

}  // namespace
