// The name a notification shows, and its title and body.
#include <gtest/gtest.h>

#include <string>

#include "notifications/notifications.hpp"

namespace {

using notifications::clean_name;
using notifications::notification_text;
using notifications::NotificationText;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(CleanName, TableOfCandidates) {
    const std::string a50(50, 'a');
    const std::string x79(79, 'x');
    const struct {
        std::string candidate;
        std::optional<std::string> name;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"C:\\Users\\me\\Downloads\\report.pdf", "report.pdf"},
        {"/home/me/Downloads/a b.iso", "a b.iso"},
        {"mixed/path\\name.zip", "name.zip"},
        {"folder/", std::nullopt},
        {"folder\\", std::nullopt},
        {"  name.txt \t", "name.txt"},
        {"\u3000name\u00a0", "name"},  // Unicode white space at both ends
        {"   \t\x01 \x7f \u0085 ", std::nullopt},
        {"", std::nullopt},
        // 100 characters with a tab in the middle: the tab is dropped and
        // does not count.
        {a50 + "\t" + std::string(49, 'b'), a50 + std::string(30, 'b')},
        // The limit counts characters, not bytes.
        {repeat("é", 100), repeat("é", 80)},
        {repeat("日", 81), repeat("日", 80)},
        // Cut at 80, then trimmed again.
        {x79 + std::string(" yz"), x79},
        {"a\u0080\u009fb\u007fc", "abc"},  // C1 controls and DEL
        {"bad\xff.bin", "bad\uFFFD.bin"},
        {"<b>&amp;.txt", "<b>&amp;.txt"},  // plain text: nothing interpreted
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.candidate), c.name) << c.candidate;
}

TEST(NotificationText, TitleAndBodyPerOutcome) {
    EXPECT_EQ(notification_text(false, "a.iso"), (NotificationText{"Download complete", "a.iso"}));
    EXPECT_EQ(notification_text(false, std::nullopt),
              (NotificationText{"Download complete", "A download finished."}));
    EXPECT_EQ(notification_text(true, "a.iso"),
              (NotificationText{"Download failed", "a.iso\nOpen Tavrine Download for details."}));
    EXPECT_EQ(notification_text(true, std::nullopt),
              (NotificationText{"Download failed",
                                "A download failed. Open Tavrine Download for details."}));
}

}  // namespace
