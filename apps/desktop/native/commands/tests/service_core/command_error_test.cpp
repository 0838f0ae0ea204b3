// The command error's wire form and the translations of download-rule and
// store errors, and the stored download window as setup reads it.
#include "commands/command_error.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "commands/read_download_window.hpp"
#include "commands/settings_readers.hpp"
#include "download_core/status.hpp"
#include "persistence/settings.hpp"
#include "test_support/temp_dir.hpp"

namespace commands {
namespace {

using download_core::DomainError;
using download_core::DownloadStatus;
using persistence::StoreError;

// Whole strings are compared, so the field order and the lack of spaces between fields are part of
// the expectation.
TEST(CommandErrorTest, WireFormIsCodeThenMessage) {
    EXPECT_EQ(to_json(from_store_error(StoreError::not_found())),
              R"({"code":"not_found","message":"the record was not found"})");
    // The message holds a real quote and a real line feed. The expected raw string holds them as
    // backslash pairs, which pins the JSON escaping.
    EXPECT_EQ(to_json(CommandError::make("x", "say \"hi\"\n")),
              R"({"code":"x","message":"say \"hi\"\n"})");
}

// Each rule error is translated twice, directly and wrapped in a StoreError. Both ways have to
// give the same code and message, so a caller cannot tell which layer refused.
TEST(CommandErrorTest, DownloadRuleErrorsKeepTheirOwnText) {
    struct Case {
        DomainError error;
        const char* code;
        const char* message;
    };
    // negative_byte_count and out_of_range share the code "out_of_range" and differ only in their
    // message. Parameters end up in the text: "ftp" between backticks, statuses in lower case.
    const Case cases[] = {
        {DomainError::malformed_url(), "malformed_url", "the URL could not be parsed"},
        {DomainError::unsupported_scheme("ftp"), "unsupported_scheme",
         "unsupported URL scheme `ftp`; only http and https are accepted"},
        {DomainError::missing_host(), "missing_host", "the URL is missing a host"},
        {DomainError::invalid_transition(DownloadStatus::Completed, DownloadStatus::Queued),
         "invalid_transition", "invalid state transition from `completed` to `queued`"},
        {DomainError::negative_byte_count(), "out_of_range", "a byte count cannot be negative"},
        {DomainError::out_of_range("queue position"), "out_of_range",
         "value out of range: queue position"},
        {DomainError::unknown_status(), "unknown_status", "unknown download status"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_core_error(c.error), CommandError::make(c.code, c.message));
        EXPECT_EQ(from_store_error(StoreError::from_domain(c.error)),
                  CommandError::make(c.code, c.message));
    }
}

TEST(CommandErrorTest, StoreErrorsNeverCarryDatabaseText) {
    // The backend text contains a path in a home folder. The answer is a fixed sentence, so no
    // part of that text gets through.
    EXPECT_EQ(from_store_error(StoreError::backend(
                  "disk I/O error at /home/someone/.local/share/TavrineDownload/downloads.db")),
              CommandError::make("storage_error", "a storage error occurred"));
    // Here the details are meant to be seen: the count 2 and the status Paused both appear in the
    // message.
    EXPECT_EQ(from_store_error(StoreError::not_removable(2, DownloadStatus::Paused)),
              CommandError::make("not_removable",
                                 "nothing was removed: 2 of the chosen downloads are not "
                                 "finished (one of them is paused)"));
    EXPECT_EQ(
        destination_unavailable(),
        CommandError::make("destination_unavailable", "the download folder could not be used"));
}

class ReadDownloadWindowTest : public ::testing::Test {
  protected:
    // A fatal failure here makes the framework skip the test body, so the tests can dereference
    // store_ without checking it.
    void SetUp() override {
        auto store = persistence::open_database(folder_ / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
    }
    // A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
    void put(std::string_view key, std::string_view value) {
        ASSERT_TRUE(store_->run(persistence::set_setting, key, value).has_value());
    }
    void put_window(std::string_view mode, std::string_view start, std::string_view end) {
        put(setting_keys::kDownloadWindowMode, mode);
        put(setting_keys::kDownloadWindowStart, start);
        put(setting_keys::kDownloadWindowEnd, end);
    }

    // Keep this above store_: members are destroyed in reverse order, so the store goes before the
    // folder its database lies in.
    test_support::TempDir folder_{"tavrine-window"};
    std::optional<persistence::Store> store_;
};

TEST_F(ReadDownloadWindowTest, OnlyAnExactModeWithTwoValidTimesGivesAWindow) {
    const download_window::DownloadWindow none{};
    // No row has been written yet, so the reader has to answer with a default-constructed window.
    EXPECT_EQ(read_download_window(*store_), none);
    struct Case {
        const char* mode;
        const char* start;
        const char* end;
        bool enabled;
    };
    // The one accepted case starts later than it ends, so a window may cross midnight. "Window"
    // and "window " show that the mode is neither case-folded nor trimmed. "2:00" lacks a digit,
    // 22:00 to 22:00 has equal ends, and 24:00 lies past the last time of day.
    const Case cases[] = {
        {"window", "22:00", "06:00", true},   {"Window", "22:00", "06:00", false},
        {"window ", "22:00", "06:00", false}, {"off", "22:00", "06:00", false},
        {"window", "2:00", "06:00", false},   {"window", "22:00", "22:00", false},
        {"window", "22:00", "24:00", false},
    };
    for (const auto& c : cases) {
        // All three rows are written on every pass, so no case depends on what the one before it
        // left.
        put_window(c.mode, c.start, c.end);
        const auto window = read_download_window(*store_);
        EXPECT_EQ(window.enabled, c.enabled) << c.mode << " " << c.start << " " << c.end;
        // The times are compared for an accepted window only; what a refused one holds in them is
        // left open.
        if (c.enabled) {
            EXPECT_EQ(window.start, (download_window::TimeOfDay{22, 0}));
            EXPECT_EQ(window.end, (download_window::TimeOfDay{6, 0}));
        }
    }
}

TEST_F(ReadDownloadWindowTest, AMissingTimeOrAClosedStoreGivesNoWindow) {
    put(setting_keys::kDownloadWindowMode, "window");
    put(setting_keys::kDownloadWindowStart, "08:00");
    EXPECT_FALSE(read_download_window(*store_).enabled);
    put(setting_keys::kDownloadWindowEnd, "09:00");
    EXPECT_TRUE(read_download_window(*store_).enabled);
    // The three rows were just read as a valid window, so the change to disabled can only come
    // from the closed store.
    store_->close();
    EXPECT_FALSE(read_download_window(*store_).enabled);
}

}  // namespace
}  // namespace commands
