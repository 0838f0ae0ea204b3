/*
 * Checks that single settings are stored, replaced and read back through the store, with a raw
 * connection beside it for the stamp and row count that get_setting does not return.
 */
#include "persistence/settings.hpp"

#include <gtest/gtest.h>

#include "persistence/clock.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

class SettingsTest : public testing::StoreTest {};

TEST_F(SettingsTest, SetInsertsThenReplacesValueAndStamp) {
    Store store = open();
    EXPECT_EQ(store.run(get_setting, "sound_volume").value(), std::nullopt);

    const auto before = now_ms();
    ASSERT_TRUE(store.run(set_setting, "sound_volume", "40").has_value());
    EXPECT_EQ(store.run(get_setting, "sound_volume").value(), "40");
    auto db = raw();
    EXPECT_GE(
        db.execAndGet("SELECT updated_at FROM app_settings WHERE key = 'sound_volume'").getInt64(),
        before);

    // Winding the stamp back makes the check below independent of the clock, since two writes
    // within one millisecond would carry equal stamps.
    db.exec("UPDATE app_settings SET updated_at = 1");
    ASSERT_TRUE(store.run(set_setting, "sound_volume", "").has_value());
    EXPECT_EQ(store.run(get_setting, "sound_volume").value(), "")
        << "an empty text is stored as it is";
    EXPECT_GT(
        db.execAndGet("SELECT updated_at FROM app_settings WHERE key = 'sound_volume'").getInt64(),
        1);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM app_settings").getInt(), 1);
}

TEST_F(SettingsTest, KeysAndValuesAreBoundNotSpliced) {
    Store store = open();
    // Spliced into SQL, the quote would end the literal and the rest would run as statements;
    // bound, the text comes back unchanged.
    const std::string hostile = "x'); DROP TABLE downloads; --";
    ASSERT_TRUE(store.run(set_setting, hostile, hostile).has_value());
    EXPECT_EQ(store.run(get_setting, hostile).value(), hostile);
    EXPECT_TRUE(raw().tableExists("downloads"));
}

}  // namespace
}  // namespace persistence
