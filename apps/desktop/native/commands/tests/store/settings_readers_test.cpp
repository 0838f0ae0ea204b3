// The typed settings readers on a real database: defaults, clamps and
// refusals for missing, malformed and out-of-range texts.
#include "commands/settings_readers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "persistence/settings.hpp"

namespace commands {
namespace {

namespace keys = setting_keys;

// Every test gets a folder and an empty database of its own, which is what makes the "no row"
// checks at the start of the tests hold.
class SettingsReadersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
        // folder_ may take the name only after the call.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavrine-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        auto store = persistence::open_database(folder_ / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
    }
    void TearDown() override {
        // The store is let go first, so that the database is no longer held by it when its folder
        // is deleted.
        store_.reset();
        // The overload with an error code does not report a failed removal by throwing, so
        // leftovers cannot fail a test.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const persistence::Store& store() const { return *store_; }
    void put(std::string_view key, std::string_view value) {
        ASSERT_TRUE(store().run(persistence::set_setting, key, value).has_value());
    }

    std::filesystem::path folder_;
    std::optional<persistence::Store> store_;
};

TEST_F(SettingsReadersTest, SoundVolumeIsTrimmedAndClamped) {
    EXPECT_EQ(read_sound_volume(store()), 60) << "no row";
    // Trimming covers Unicode spaces too: U+00A0 and U+3000 around 30 still give 30. A number that
    // parses is clamped, so 150 gives 100 and -5 gives 0. Text that is not wholly a number gives
    // the default 60: "1 2" is not read as 1, nor "4.5" as 4. The largest 64-bit value still
    // parses and clamps to 100; one more overflows and falls back to 60.
    const std::pair<const char*, int> cases[] = {
        {" 150 ", 100},
        {"-5", 0},
        {"+42", 42},
        {"\t7\n", 7},
        {"\u00a030\u3000", 30},
        {"abc", 60},
        {"+", 60},
        {"", 60},
        {"1 2", 60},
        {"0x10", 60},
        {"4.5", 60},
        {"9223372036854775807", 100},
        {"9223372036854775808", 60},
        {"-9223372036854775808", 0},
    };
    for (const auto& [text, volume] : cases) {
        put(keys::kSoundVolume, text);
        EXPECT_EQ(read_sound_volume(store()), volume) << "[" << text << "]";
    }
}

TEST_F(SettingsReadersTest, BooleanPreferences) {
    EXPECT_EQ(read_bool_setting(store(), keys::kNotifyCompleted), true) << "no row";
    put(keys::kNotifyCompleted, "false");
    EXPECT_EQ(read_bool_setting(store(), keys::kNotifyCompleted), false);
    put(keys::kNotifyCompleted, "true");
    EXPECT_EQ(read_bool_setting(store(), keys::kNotifyCompleted), true);
    // A malformed text is an error here, not the default that a missing row gives. Even " true" is
    // refused, as this reader does not trim.
    for (const char* text : {"True", " true", "yes", "1", ""}) {
        put(keys::kNotifyFailed, text);
        EXPECT_EQ(read_bool_setting(store(), keys::kNotifyFailed),
                  std::unexpected(SettingFault::Invalid))
            << text;
    }

    // This reader returns a plain bool: a missing row and "TRUE" both count as off, with no error
    // to tell them apart.
    EXPECT_FALSE(read_completion_sound_enabled(store())) << "no row";
    put(keys::kSoundCompleted, "true");
    EXPECT_TRUE(read_completion_sound_enabled(store()));
    put(keys::kSoundCompleted, "TRUE");
    EXPECT_FALSE(read_completion_sound_enabled(store()));
}

TEST_F(SettingsReadersTest, WindowTimesReadBackInTheirTwoDigitForm) {
    EXPECT_EQ(read_window_time(store(), keys::kDownloadWindowStart), std::nullopt) << "no row";
    // Both parts need two digits, with 23:59 as the last time, and surrounding spaces are refused
    // instead of trimmed.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"07:05", "07:05"},       {"00:00", "00:00"},       {"23:59", "23:59"},
        {"7:05", std::nullopt},   {"24:00", std::nullopt},  {"12:60", std::nullopt},
        {" 07:05", std::nullopt}, {"07:05 ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        put(keys::kDownloadWindowEnd, text);
        EXPECT_EQ(read_window_time(store(), keys::kDownloadWindowEnd), expected)
            << "[" << text << "]";
    }
}

TEST_F(SettingsReadersTest, TextSettingsKeepTheirTextUnlessBlank) {
    EXPECT_EQ(read_text_setting(store(), "proxy_username"), std::nullopt);
    // Spaces alone count as no value, yet " user " below comes back with its spaces: blankness
    // decides only whether there is a value and does not alter it.
    put("proxy_username", "  ");
    EXPECT_EQ(read_text_setting(store(), "proxy_username"), std::nullopt);
    put("proxy_username", " user ");
    EXPECT_EQ(read_text_setting(store(), "proxy_username"), " user ");

    EXPECT_EQ(read_download_dir(store()), std::nullopt);
    put(keys::kDownloadDir, "");
    EXPECT_EQ(read_download_dir(store()), std::nullopt);
    put(keys::kDownloadDir, "/home/u/Downloads");
    EXPECT_EQ(read_download_dir(store()), "/home/u/Downloads");
}

TEST_F(SettingsReadersTest, StartUpLimitsFallBackToTheirDefaults) {
    EXPECT_EQ(read_max_active_downloads(store()), 3u) << "no row";
    // Accepted values run from 1 to 8. Unlike the volume, a value outside is not clamped: "9"
    // gives the default 3, not 8.
    const std::pair<const char*, std::uint32_t> active[] = {{"8", 8},  {"+5", 5},   {"1", 1},
                                                            {"0", 3},  {"9", 3},    {" 3", 3},
                                                            {"-1", 3}, {"five", 3}, {"", 3}};
    for (const auto& [text, expected] : active) {
        put(keys::kMaxActiveDownloads, text);
        EXPECT_EQ(read_max_active_downloads(store()), expected) << "[" << text << "]";
    }

    EXPECT_EQ(read_per_host_download_limit(store()), 0u) << "no row";
    // The fallback is 0, so "off", "9" and "-2" all read the same as a stored "0".
    const std::pair<const char*, std::uint32_t> per_host[] = {{"2", 2}, {"8", 8}, {"off", 0},
                                                              {"0", 0}, {"9", 0}, {"-2", 0}};
    for (const auto& [text, expected] : per_host) {
        put(keys::kPerHostDownloadLimit, text);
        EXPECT_EQ(read_per_host_download_limit(store()), expected) << "[" << text << "]";
    }

    EXPECT_EQ(read_global_download_limit_bps(store()), std::nullopt) << "no row";
    // The upper bound is 10 * 1024^3 = 10737418240 bytes per second, inclusive; one more gives no
    // limit at all instead of the maximum. 1000 is too low, while 65536 is accepted. Spaces and a
    // plus sign are tolerated, digit grouping is not, and a number too long for 64 bits is refused
    // like other bad text.
    const std::pair<const char*, std::optional<std::uint64_t>> global[] = {
        {"65536", 65536},
        {" +65536 ", 65536},
        {"10737418240", 10737418240},
        {"10737418241", std::nullopt},
        {"1000", std::nullopt},
        {"UNLIMITED", std::nullopt},
        {"", std::nullopt},
        {"-65536", std::nullopt},
        {"65,536", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : global) {
        put(keys::kGlobalDownloadLimitBps, text);
        EXPECT_EQ(read_global_download_limit_bps(store()), expected) << "[" << text << "]";
    }

    EXPECT_TRUE(read_dispatch_running(store())) << "no row";
    // Only the exact text "paused" stops dispatching; the capitalised form still reads as running.
    put(keys::kSchedulerDispatch, "Paused");
    EXPECT_TRUE(read_dispatch_running(store()));
    put(keys::kSchedulerDispatch, "paused");
    EXPECT_FALSE(read_dispatch_running(store()));
}

TEST_F(SettingsReadersTest, AStoreThatCannotBeReadGivesTheDefaults) {
    // The stored values differ from the fallbacks (10 against 60, 7 against 3, "paused" against
    // running, "true" against off). After the close, a default can therefore not be mistaken for a
    // stored value.
    put(keys::kSoundVolume, "10");
    put(keys::kMaxActiveDownloads, "7");
    put(keys::kSchedulerDispatch, "paused");
    put(keys::kSoundCompleted, "true");
    put(keys::kDownloadWindowStart, "08:00");
    store().close();

    // Unreadable is kept apart from Invalid, so a caller can tell a failed read from a bad text.
    // The readers checked next hide the cause and answer as if the row were missing.
    EXPECT_EQ(read_bool_setting(store(), keys::kNotifyCompleted),
              std::unexpected(SettingFault::Unreadable));
    EXPECT_EQ(read_sound_volume(store()), 60);
    EXPECT_FALSE(read_completion_sound_enabled(store()));
    EXPECT_EQ(read_window_time(store(), keys::kDownloadWindowStart), std::nullopt);
    EXPECT_EQ(read_text_setting(store(), keys::kDownloadWindowStart), std::nullopt);
    EXPECT_EQ(read_max_active_downloads(store()), 3u);
    EXPECT_TRUE(read_dispatch_running(store()));
    EXPECT_EQ(as_str(SettingFault::Unreadable), "unreadable");
}

}  // namespace
}  // namespace commands
