// The settings commands over a real database and secret store.
#include "settings_commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>

#include "settings_fixture.hpp"

namespace {

using namespace settings_commands;
using contract::DownloadWindowMode;
using contract::ProxyMode;
using settings_test::SettingsFixture;

// Runs the settings commands against a SettingsFixture and compares up to three views of a
// setting: the record the command answers with, the text stored in the database, and the value in
// force in the shared state. A refusal is recognised by its error code, and code_of turns success
// into an empty string so accepted and refused inputs fit one comparison. Loops over cases build a
// new fixture per case, so an earlier value cannot hide a missing or an unwanted write. The last
// test instead keeps one fixture for many rounds, because it looks for two overlapping changes
// that leave the stored text and the live value different.
std::string code_of(const Answer& answer) { return answer ? "" : answer.error().code; }

// No setting is stored here, so the record shows the defaults plus what the fixture puts in the
// state: dispatch limits built with 3 and true, and one path used both as download folder and as
// user folder.
TEST(SettingsSnapshot, FreshDatabaseGivesTheDefaultRecord) {
    SettingsFixture f;
    auto snapshot = settings_snapshot(f.state());
    ASSERT_TRUE(snapshot) << snapshot.error().code;

    contract::SettingsDto expected;
    expected.download_location_kind = contract::DownloadLocationKind::SystemDownloads;
    expected.max_active_downloads = 3;
    expected.scheduler_running = true;
    expected.notify_completed = true;
    expected.notify_failed = true;
    expected.completion_sound = false;
    expected.completion_sound_volume = 60;
    expected.completion_sound_supported = true;
    expected.download_window_mode = DownloadWindowMode::Off;
    expected.proxy.active_mode = ProxyMode::Direct;
    expected.proxy.saved_mode = ProxyMode::Direct;
    // The whole record is compared, so a field not assigned above must come back with the value a
    // default-constructed DTO gives it.
    EXPECT_EQ(*snapshot, expected);
}

// Stored texts are not all treated alike when they are out of form: some are corrected, some read
// as absent, and a bad boolean fails the whole snapshot.
TEST(SettingsSnapshot, ReadsStoredTextsWithTheirRules) {
    SettingsFixture f;
    f.set("notify_failed", "false");
    // Above the top of the scale: 250 is read as 100, not refused.
    f.set("sound_volume", "250");
    // Without a leading zero "7:30" is no valid time, so the start reads as absent while the valid
    // end is still returned, and the window is reported unusable.
    f.set("download_window_start", "7:30");
    f.set("download_window_end", "23:59");
    f.set("download_window_mode", "window");  // the live window stays off
    // A proxy address of nothing but blanks reads as no address.
    f.set("proxy_http", "   ");
    auto snapshot = settings_snapshot(f.state());
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->notify_failed);
    EXPECT_EQ(snapshot->completion_sound_volume, 100);
    EXPECT_EQ(snapshot->download_window_start, std::nullopt);
    EXPECT_EQ(snapshot->download_window_end, "23:59");
    EXPECT_TRUE(snapshot->download_window_unusable);
    EXPECT_EQ(snapshot->proxy.http_endpoint, std::nullopt);

    // Only the letter case is wrong here, yet the snapshot gives an error instead of falling back
    // to a default.
    f.set("notify_failed", "TRUE");
    EXPECT_EQ(code_of(settings_snapshot(f.state())), "settings_unreadable");
}

// The kind comes from comparing the download folder with the user's folder, so the same state
// moves through all three answers as one of the two paths changes.
TEST(SettingsSnapshot, AnotherFolderIsCustomAndNoUserFolderIsUnknown) {
    SettingsFixture f;
    // Trailing slashes do not make it another folder.
    f.state().download_folder->set(f.root() / "Downloads//");
    EXPECT_EQ(settings_snapshot(f.state())->download_location_kind,
              contract::DownloadLocationKind::SystemDownloads);
    // A difference in letter case alone does.
    f.state().download_folder->set(f.root() / "downloads");
    EXPECT_EQ(settings_snapshot(f.state())->download_location_kind,
              contract::DownloadLocationKind::Custom);
    f.state().user_downloads.reset();
    EXPECT_EQ(settings_snapshot(f.state())->download_location_kind,
              contract::DownloadLocationKind::Unknown);
}

// The empty refusal equals what code_of gives for success, so one EXPECT_EQ serves both outcomes.
struct LimitCase {
    std::int64_t value;
    const char* refusal;  // "" when accepted
};

// Accepts 1 to 8 inclusive; 0, 9 and -1 lie just outside. An accepted value must show up in the
// store and in the answer, a refused one in neither the store nor the live limit.
TEST(LimitCommands, ActiveLimitBoundaries) {
    const LimitCase cases[] = {{0, "invalid_concurrency_limit"},
                               {1, ""},
                               {8, ""},
                               {9, "invalid_concurrency_limit"},
                               {-1, "invalid_concurrency_limit"}};
    for (const auto& c : cases) {
        SettingsFixture f;
        auto answer = set_max_active_downloads(f.state(), {c.value});
        EXPECT_EQ(code_of(answer), c.refusal) << c.value;
        if (*c.refusal == '\0') {
            EXPECT_EQ(f.setting("max_active_downloads"), std::to_string(c.value));
            EXPECT_EQ(answer->max_active_downloads, c.value);
        } else {
            EXPECT_EQ(f.setting("max_active_downloads"), std::nullopt);
            // 3 is the limit the fixture starts with.
            EXPECT_EQ(f.state().limits->max_active.load(), 3u);
        }
    }
}

TEST(LimitCommands, RaisingTheActiveLimitWakesTheScheduler) {
    SettingsFixture f;
    // Drains a wake that may already be pending, so the one taken below can only come from the
    // change. Taking that one in turn lets the refused change be shown to cause none.
    f.state().limits->wake.take_pending();
    ASSERT_TRUE(set_max_active_downloads(f.state(), {5}));
    EXPECT_EQ(f.state().limits->max_active.load(), 5u);
    EXPECT_TRUE(f.state().limits->wake.take_pending());
    // A refused value changes nothing and wakes nobody.
    EXPECT_FALSE(set_max_active_downloads(f.state(), {9}));
    EXPECT_FALSE(f.state().limits->wake.take_pending());
}

// Accepts 1 to 8, or no value for "no limit". Zero is refused as input although the live field
// uses 0 to mean that the limit is off.
TEST(LimitCommands, PerHostLimit) {
    const LimitCase cases[] = {
        {0, "invalid_per_host_limit"}, {1, ""}, {8, ""}, {9, "invalid_per_host_limit"}};
    for (const auto& c : cases) {
        SettingsFixture f;
        EXPECT_EQ(code_of(set_per_host_download_limit(f.state(), {c.value})), c.refusal);
    }
    SettingsFixture f;
    ASSERT_TRUE(set_per_host_download_limit(f.state(), {4}));
    EXPECT_EQ(f.state().limits->per_host.load(), 4u);
    // Switching off has three forms: "off" in the store, no value in the answer and 0 in the live
    // field.
    auto off = set_per_host_download_limit(f.state(), {std::nullopt});
    ASSERT_TRUE(off);
    EXPECT_EQ(f.setting("per_host_download_limit"), "off");
    EXPECT_EQ(off->per_host_download_limit, std::nullopt);
    EXPECT_EQ(f.state().limits->per_host.load(), 0u);
}

// Both ends are included: 65,536 is 64 KiB and 10,737,418,240 is 10 GiB, and one byte per second
// beyond either is refused.
TEST(LimitCommands, BandwidthBounds) {
    struct Case {
        std::uint64_t value;
        bool accepted;
    };
    const Case cases[] = {
        {65'535, false}, {65'536, true}, {10'737'418'240, true}, {10'737'418'241, false}};
    for (const auto& c : cases) {
        SettingsFixture f;
        auto answer = set_global_download_limit(f.state(), {c.value});
        EXPECT_EQ(answer.has_value(), c.accepted) << c.value;
        if (c.accepted) {
            EXPECT_EQ(answer->global_download_limit_bps, c.value);
            EXPECT_EQ(f.setting("global_download_limit_bps"), std::to_string(c.value));
        } else {
            EXPECT_EQ(code_of(answer), "invalid_speed_limit");
            // The limiter starts without a limit and must still have none after a refusal.
            EXPECT_EQ(download_http::bandwidth::current_limit(*f.state().limiter), std::nullopt);
        }
    }
    SettingsFixture f;
    // A limit is set first, so that removing it is a real change. The stored word is "unlimited",
    // not the "off" of the per-host limit.
    ASSERT_TRUE(set_global_download_limit(f.state(), {100'000}));
    auto unlimited = set_global_download_limit(f.state(), {std::nullopt});
    ASSERT_TRUE(unlimited);
    EXPECT_EQ(unlimited->global_download_limit_bps, std::nullopt);
    EXPECT_EQ(f.setting("global_download_limit_bps"), "unlimited");
}

// The value must be stored before it is put in force: with the write failing, the live limit stays
// at the fixture's 3 and does not become 6.
TEST(LimitCommands, AFailedWriteLeavesTheLiveValue) {
    SettingsFixture f;
    f.fail_writes_of("max_active_downloads");
    EXPECT_EQ(code_of(set_max_active_downloads(f.state(), {6})), "storage_error");
    EXPECT_EQ(f.state().limits->max_active.load(), 3u);
}

// Only the "failed" switch is written. The other key stays unset, and the answer fills it with its
// default, true.
TEST(NotificationCommand, WritesOnlyItsKey) {
    SettingsFixture f;
    auto answer =
        set_download_notification(f.state(), {contract::DownloadNotificationKind::Failed, false});
    ASSERT_TRUE(answer);
    EXPECT_EQ(f.setting("notify_failed"), "false");
    EXPECT_EQ(f.setting("notify_completed"), std::nullopt);
    EXPECT_FALSE(answer->notify_failed);
    EXPECT_TRUE(answer->notify_completed);
}

// A start later than the end is valid and means a window across midnight, here from 22:00 to
// 06:00.
TEST(WindowCommand, OvernightWindowIsAcceptedAndWakesTheScheduler) {
    SettingsFixture f;
    f.state().limits->wake.take_pending();
    auto answer = set_download_window(f.state(), {DownloadWindowMode::Window, "22:00", "06:00"});
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(answer->download_window_mode, DownloadWindowMode::Window);
    EXPECT_EQ(answer->download_window_start, "22:00");
    EXPECT_EQ(answer->download_window_end, "06:00");
    EXPECT_FALSE(answer->download_window_unusable);
    EXPECT_EQ(f.setting("download_window_mode"), "window");
    EXPECT_TRUE(f.state().limits->window().enabled);
    EXPECT_TRUE(f.state().limits->wake.take_pending());

    // Off without times keeps the stored times.
    auto off = set_download_window(f.state(), {DownloadWindowMode::Off, {}, {}});
    ASSERT_TRUE(off);
    EXPECT_EQ(off->download_window_mode, DownloadWindowMode::Off);
    EXPECT_EQ(off->download_window_start, "22:00");
    EXPECT_FALSE(f.state().limits->window().enabled);
}

// Times are checked even when the mode is Off: equal times or a single time are refused there too.
// The form is strict, so "8:00", a trailing blank and "24:00" all fail.
TEST(WindowCommand, Refusals) {
    struct Case {
        DownloadWindowMode mode;
        std::optional<std::string> start, end;
        const char* code;
    };
    const Case cases[] = {
        {DownloadWindowMode::Window, "08:00", "08:00", "window_start_equals_end"},
        {DownloadWindowMode::Off, "08:00", "08:00", "window_start_equals_end"},
        {DownloadWindowMode::Window, {}, {}, "invalid_window_time"},
        {DownloadWindowMode::Off, "08:00", {}, "invalid_window_time"},
        {DownloadWindowMode::Window, "8:00", "09:00", "invalid_window_time"},
        {DownloadWindowMode::Window, "08:00 ", "09:00", "invalid_window_time"},
        {DownloadWindowMode::Window, "24:00", "09:00", "invalid_window_time"},
    };
    for (const auto& c : cases) {
        SettingsFixture f;
        auto answer = set_download_window(f.state(), {c.mode, c.start, c.end});
        EXPECT_EQ(code_of(answer), c.code);
        // A refusal must come before the first write, so neither the mode nor the start is stored.
        EXPECT_EQ(f.setting("download_window_mode"), std::nullopt);
        EXPECT_EQ(f.setting("download_window_start"), std::nullopt);
    }
    SettingsFixture f;
    auto equal = set_download_window(f.state(), {DownloadWindowMode::Window, "08:00", "08:00"});
    EXPECT_EQ(equal.error().message,
              "the start and the end cannot be the same time \u2014 turn the window off to allow "
              "downloads at any hour");
}

// Only the write of the mode is made to fail. The two times would succeed by themselves, so their
// absence shows that all three share one transaction, whatever their order.
TEST(WindowCommand, TimesAndModeAreWrittenTogetherOrNotAtAll) {
    SettingsFixture f;
    f.fail_writes_of("download_window_mode");
    EXPECT_EQ(
        code_of(set_download_window(f.state(), {DownloadWindowMode::Window, "22:00", "06:00"})),
        "storage_error");
    EXPECT_EQ(f.setting("download_window_start"), std::nullopt);
    EXPECT_EQ(f.setting("download_window_end"), std::nullopt);
    EXPECT_FALSE(f.state().limits->window().enabled);
}

}  // namespace

namespace {

// Two changes of one setting sent side by side (as quick changes in the
// interface overlap): each stores the value and then puts it in force, so
// whichever ends last must leave both the same.
TEST(LimitCommands, SideBySideChangesLeaveTheValueInForceAsStored) {
    // `change` applies one of two different values chosen by `side`; `agree` compares the stored
    // text with the live value once both changes have ended.
    struct Case {
        const char* name;
        std::function<bool(SettingsState&, int)> change;  // one of two values
        std::function<bool(SettingsFixture&)> agree;
    };
    const Case cases[] = {
        {"active limit",
         [](SettingsState& s, int side) {
             return set_max_active_downloads(s, {side ? 2 : 5}).has_value();
         },
         [](SettingsFixture& f) {
             return f.setting("max_active_downloads") ==
                    std::to_string(f.state().limits->max_active.load());
         }},
        {"per-host limit",
         [](SettingsState& s, int side) {
             return set_per_host_download_limit(s, {side ? 1 : 4}).has_value();
         },
         [](SettingsFixture& f) {
             return f.setting("per_host_download_limit") ==
                    std::to_string(f.state().limits->per_host.load());
         }},
        {"speed limit",
         [](SettingsState& s, int side) {
             return set_global_download_limit(s, {side ? 1'048'576u : 5'242'880u}).has_value();
         },
         [](SettingsFixture& f) {
             const auto live = download_http::bandwidth::current_limit(*f.state().limiter);
             // Both sides set a limit, so a limiter without one also counts as disagreement.
             return live && f.setting("global_download_limit_bps") == std::to_string(*live);
         }},
        {"download window",
         [](SettingsState& s, int side) {
             contract::DownloadWindowRequest r;
             if (side) r = {DownloadWindowMode::Window, "01:00", "02:00"};
             return set_download_window(s, r).has_value();
         },
         [](SettingsFixture& f) {
             return f.setting("download_window_mode") ==
                    (f.state().limits->window().enabled ? "window" : "off");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFixture f;
        int apart = 0;
        // The overlap that would part the two values is short, so it is tried many times. The
        // state carries over between rounds, since only agreement matters and not which value won.
        for (int round = 0; round < 1500; ++round) {
            // Holds both threads until each has arrived, so the changes start as close together as
            // possible.
            std::latch go(2);
            auto side = [&](int which) {
                // A thread of its own is required: a deferred call would run inside get() and wait
                // at the latch for a partner that has not started.
                return std::async(std::launch::async, [&, which] {
                    go.arrive_and_wait();
                    return c.change(f.state(), which);
                });
            };
            // Swaps which value is launched first: round 0 starts side 0 and then 1, round 1
            // starts side 1 and then 0.
            auto first = side(round % 2);
            auto second = side(1 - round % 2);
            // If this check returns early, the destructor of the second future still waits for its
            // thread. Both futures are declared after the latch and so end before it.
            ASSERT_TRUE(first.get());
            ASSERT_TRUE(second.get());
            // Disagreements are counted, not asserted at once, so a failure tells how often they
            // happen.
            if (!c.agree(f)) ++apart;
        }
        EXPECT_EQ(apart, 0) << "rounds that left the value in force and the stored one apart";
    }
}

}  // namespace
