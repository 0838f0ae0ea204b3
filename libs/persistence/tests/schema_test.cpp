// The schema a fresh database receives, the connection settings, and the
// migration engine's refusals.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "persistence/listing.hpp"
#include "persistence/migrations.hpp"
#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using ::testing::HasSubstr;
using testing::StoreTest;

// "name TYPE [notnull] [default=X] [pk]" per column, in table order.
std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
    std::vector<std::string> out;
    SQLite::Statement q(db,
                        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    q.bind(1, table);
    // Rows arrive in table order without an ORDER BY. A table that does not exist yields no rows
    // rather than an error, so the result is an empty vector and the comparison with the expected
    // list fails.
    while (q.executeStep()) {
        std::string c =
            fmt::format("{} {}", q.getColumn(0).getString(), q.getColumn(1).getString());
        if (q.getColumn(2).getInt()) c += " notnull";
        // dflt_value is the SQL text of the default, not its value, so a text default keeps its
        // quotes: source_validators gives default='{}' while downloaded_bytes gives default=0. It
        // is NULL when the column declares no default.
        if (!q.getColumn(3).isNull()) c += " default=" + q.getColumn(3).getString();
        // pk is 0 outside the primary key and otherwise the 1-based place within it. The three key
        // columns of download_units therefore end in pk1, pk2 and pk3, which pins the order of a
        // composite key as well as its members.
        if (q.getColumn(4).getInt()) c += fmt::format(" pk{}", q.getColumn(4).getInt());
        out.push_back(c);
    }
    return out;
}

// Lists are compared element by element, so the order here is the physical column order. A column
// added with ALTER TABLE lands at the end, and its entry belongs there too. The map keys also
// supply the expected table names, and the upgrade tests compare migrated tables with these same
// entries, so a fresh and an upgraded file must agree.
const std::map<std::string, std::vector<std::string>> kExpectedColumns = {
    {"schema_metadata", {"key TEXT notnull pk1", "value TEXT notnull"}},
    {"app_settings", {"key TEXT notnull pk1", "value TEXT notnull", "updated_at INTEGER notnull"}},
    {"queues", {"id TEXT notnull pk1", "name TEXT notnull", "created_at INTEGER notnull"}},
    {"downloads",
     {"id TEXT notnull pk1",
      "original_url TEXT notnull",
      "display_url TEXT notnull",
      "display_name TEXT notnull",
      "status TEXT notnull",
      "created_at INTEGER notnull",
      "updated_at INTEGER notnull",
      "destination TEXT",
      "expected_size INTEGER",
      "downloaded_bytes INTEGER notnull default=0",
      "source_validators TEXT notnull default='{}'",
      "last_error TEXT",
      "peak_speed_bps INTEGER",
      "destination_directory TEXT",
      "transfer_duration_ms INTEGER",
      "queue_intent TEXT",
      "queue_seq INTEGER",
      "pause_all_continuation INTEGER notnull default=0",
      "retry_attempt INTEGER",
      "retry_next_at INTEGER",
      "retry_category TEXT",
      "retry_auto INTEGER",
      "transfer_mode TEXT",
      "rename_mask TEXT",
      "rename_num INTEGER",
      "rename_stamp_ms INTEGER",
      "rename_text TEXT",
      "queue_priority INTEGER notnull default=0",
      "scheduled_start_at INTEGER",
      "expected_sha256 TEXT",
      "actual_sha256 TEXT",
      "content_coding TEXT"}},
    {"download_events",
     {"id TEXT notnull pk1", "download_id TEXT notnull", "at INTEGER notnull", "kind TEXT notnull",
      "detail TEXT"}},
    {"download_plans",
     {"download_id TEXT notnull pk1", "generation INTEGER notnull", "etag TEXT notnull",
      "expected_total INTEGER notnull", "created_at INTEGER notnull",
      "updated_at INTEGER notnull"}},
    {"download_units",
     {"download_id TEXT notnull pk1", "generation INTEGER notnull pk2",
      "unit_index INTEGER notnull pk3", "start_offset INTEGER notnull",
      "end_offset INTEGER notnull", "next_offset INTEGER notnull"}},
    {"browser_captures",
     {"capture_id TEXT notnull pk1", "url TEXT notnull", "browser TEXT notnull",
      "browser_download_id INTEGER", "state TEXT notnull", "download_id TEXT",
      "created_at INTEGER notnull", "resolved_at INTEGER", "expires_at INTEGER notnull",
      "observed_authority TEXT", "observed_media_type TEXT", "observed_total_bytes INTEGER",
      "observed_etag TEXT"}},
    {"queue_items",
     {"queue_id TEXT notnull pk1", "download_id TEXT notnull pk2", "position INTEGER notnull",
      "added_at INTEGER notnull"}},
    {"download_segments",
     {"id TEXT notnull pk1", "download_id TEXT notnull", "seg_index INTEGER notnull",
      "start_offset INTEGER notnull", "end_offset INTEGER", "downloaded INTEGER notnull default=0",
      "status TEXT notnull"}},
};

// "table: col [DESC], ... [unique] [partial]" for every declared index.
std::map<std::string, std::string> indexes_of(SQLite::Database& db) {
    std::map<std::string, std::string> out;
    SQLite::Statement list(
        db,
        "SELECT m.name, m.tbl_name, l.\"unique\", l.partial FROM sqlite_master m JOIN "
        "pragma_index_list(m.tbl_name) l ON l.name = m.name WHERE m.type = 'index' AND m.sql IS "
        "NOT NULL");
    while (list.executeStep()) {
        const std::string name = list.getColumn(0).getString();
        std::string text = list.getColumn(1).getString() + ":";
        SQLite::Statement cols(
            db, "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
        cols.bind(1, name);
        bool first = true;
        while (cols.executeStep()) {
            // The first column follows the colon after a space, later ones after a comma. For
            // idx_downloads_queue_order the text grows from "downloads:" to "downloads: status"
            // and then to "downloads: status, queue_priority DESC, queue_seq, id".
            text += (first ? " " : ", ") + cols.getColumn(0).getString();
            if (cols.getColumn(1).getInt()) text += " DESC";
            first = false;
        }
        // Flags follow the last column without a comma, so a unique index over three columns reads
        // "download_units: download_id, generation, start_offset unique".
        if (list.getColumn(2).getInt()) text += " unique";
        if (list.getColumn(3).getInt()) text += " partial";
        out[name] = text;
    }
    return out;
}

// The whole map is compared, so an extra index fails the test just like a missing or reordered
// one. The word "partial" says only that a WHERE clause exists; the condition itself is checked
// apart from this map.
const std::map<std::string, std::string> kExpectedIndexes = {
    {"idx_downloads_status", "downloads: status"},
    {"idx_downloads_created_at", "downloads: created_at"},
    {"idx_downloads_retry_next_at", "downloads: retry_next_at partial"},
    {"idx_downloads_queue_order", "downloads: status, queue_priority DESC, queue_seq, id"},
    {"idx_downloads_destination", "downloads: destination"},
    {"idx_downloads_queue_seq", "downloads: queue_seq"},
    {"idx_events_download", "download_events: download_id"},
    {"idx_units_plan_start", "download_units: download_id, generation, start_offset unique"},
    {"idx_units_plan", "download_units: download_id, generation"},
    {"idx_browser_captures_state_expires", "browser_captures: state, expires_at"},
    {"idx_browser_captures_browser_download", "browser_captures: browser, browser_download_id"},
    {"idx_browser_captures_download", "browser_captures: download_id"},
    {"idx_queue_items_queue", "queue_items: queue_id, position"},
    {"idx_segments_download", "download_segments: download_id"},
};

// A set makes the result independent of the order in which SQLite lists tables and keys. Each
// entry carries the delete action, as in "queue_items.queue_id -> queues.id CASCADE", so changing
// the action alone also fails the comparison.
std::set<std::string> foreign_keys_of(SQLite::Database& db) {
    std::set<std::string> out;
    SQLite::Statement q(
        db,
        "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m JOIN "
        "pragma_foreign_key_list(m.name) f WHERE m.type = 'table'");
    while (q.executeStep()) {
        out.insert(fmt::format("{}.{} -> {}.{} {}", q.getColumn(0).getString(),
                               q.getColumn(1).getString(), q.getColumn(2).getString(),
                               q.getColumn(3).getString(), q.getColumn(4).getString()));
    }
    return out;
}

std::string pragma_text(Connection& c, const std::string& pragma) {
    std::string value;
    auto done =
        c.query("PRAGMA " + pragma, {}, [&](const Row& row) -> std::expected<void, StoreError> {
            auto text = row.text(0);
            if (text) {
                value = *text;
                return {};
            }
            auto number = row.int64(0);
            if (!number) return std::unexpected(number.error());
            value = std::to_string(*number);
            return {};
        });
    // ASSERT_TRUE cannot be used in a function that returns a value. After a failed query the
    // string is still empty, so the caller's comparison fails as well.
    EXPECT_TRUE(done.has_value());
    return value;
}

class SchemaTest : public StoreTest {};

TEST_F(SchemaTest, FreshDatabaseHasTheWholeSchema) {
    // The store must be opened first: that creates the file and applies the migrations. raw()
    // opens with OPEN_READWRITE and without the create flag, so it needs an existing file.
    Store store = open();
    auto db = raw();

    std::set<std::string> tables;
    SQLite::Statement t(
        db,
        "SELECT name, strict FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND "
        "name NOT LIKE 'sqlite_%'");
    std::set<std::string> not_strict;
    while (t.executeStep()) {
        tables.insert(t.getColumn(0).getString());
        if (!t.getColumn(1).getInt()) not_strict.insert(t.getColumn(0).getString());
    }
    // The migration engine's own table is not part of kExpectedColumns and is added by name. Since
    // browser_captures is the one table allowed to be non-strict, the bookkeeping table has to be
    // STRICT too.
    std::set<std::string> expected_tables{std::string(migrations::kBookkeepingTable)};
    for (const auto& [name, cols] : kExpectedColumns) expected_tables.insert(name);
    EXPECT_EQ(tables, expected_tables);
    EXPECT_EQ(not_strict, std::set<std::string>{"browser_captures"});

    for (const auto& [table, expected] : kExpectedColumns) {
        EXPECT_EQ(columns_of(db, table), expected) << table;
    }
    EXPECT_EQ(indexes_of(db), kExpectedIndexes);
    // indexes_of reduces the condition to one word, so an index with a different WHERE clause
    // would still match there. The stored CREATE INDEX text settles it.
    SQLite::Statement partial(
        db, "SELECT sql FROM sqlite_master WHERE name = 'idx_downloads_retry_next_at'");
    ASSERT_TRUE(partial.executeStep());
    EXPECT_THAT(partial.getColumn(0).getString(), HasSubstr("WHERE retry_next_at IS NOT NULL"));

    // A capture outlives its download and merely loses the reference, whereas events, plans,
    // units, segments and queue items disappear with it. Deleting a queue removes its queue_items
    // rows, not the downloads they point to.
    EXPECT_EQ(foreign_keys_of(db), (std::set<std::string>{
                                       "browser_captures.download_id -> downloads.id SET NULL",
                                       "download_events.download_id -> downloads.id CASCADE",
                                       "download_plans.download_id -> downloads.id CASCADE",
                                       "download_segments.download_id -> downloads.id CASCADE",
                                       "download_units.download_id -> downloads.id CASCADE",
                                       "queue_items.download_id -> downloads.id CASCADE",
                                       "queue_items.queue_id -> queues.id CASCADE",
                                   }));
    // This value is separate from the migration count: it is 1 although sixteen migrations have
    // run. The row count after it makes sure that no other metadata key has slipped in.
    EXPECT_EQ(db.execAndGet("SELECT value FROM schema_metadata WHERE key = 'app_schema_version'")
                  .getString(),
              "1");
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM schema_metadata").getInt(), 1);
}

TEST_F(SchemaTest, EveryPooledConnectionHasTheSettings) {
    Store store = open();
    // Hold several connections at once so that more than the first is checked.
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) {
        // The ASSERT comes before the move because dereferencing a failed acquire would be
        // undefined. Moving the handle into the vector keeps the connection checked out while the
        // next one is requested.
        auto c = store.acquire();
        ASSERT_TRUE(c.has_value()) << c.error().message();
        held.push_back(std::move(*c));
    }
    for (auto& c : held) {
        // WAL mode is recorded in the database file, but the other three settings start from
        // SQLite's defaults whenever a connection opens. They must therefore be applied to each
        // new connection, not once when the database is created. The busy timeout is in
        // milliseconds.
        EXPECT_EQ(pragma_text(*c, "journal_mode"), "wal");
        EXPECT_EQ(pragma_text(*c, "foreign_keys"), "1");
        EXPECT_EQ(pragma_text(*c, "synchronous"), "1");  // NORMAL
        EXPECT_EQ(pragma_text(*c, "busy_timeout"), "5000");
    }
}

TEST_F(SchemaTest, RecordsEveryMigrationWithItsChecksum) {
    Store store = open();
    auto db = raw();
    // Sorting by version lets the loop below pair the n-th row with the n-th entry of the
    // program's own list.
    SQLite::Statement q(db,
                        "SELECT version, description, success, checksum, execution_time FROM "
                        "schema_migrations ORDER "
                        "BY version");
    const auto set = migrations::all();
    // The count is written out, so adding a migration means updating it here, in the description
    // list, and in the other tests that expect sixteen rows or use version 17 as the next free
    // one.
    ASSERT_EQ(set.size(), 16u);
    std::size_t i = 0;
    while (q.executeStep()) {
        // Guards the set[i] accesses below: a table with more rows than the program has migrations
        // would otherwise index past the end.
        ASSERT_LT(i, set.size());
        // Versions run from 1 without gaps, so index 4 must hold version 5.
        EXPECT_EQ(q.getColumn(0).getInt64(), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(q.getColumn(1).getString(), set[i].description);
        EXPECT_EQ(q.getColumn(2).getInt(), 1);
        const auto sum = migrations::checksum(set[i].sql);
        // The length has to be asserted before memcmp, which reads sum.size() bytes from the blob
        // and would run past a shorter one.
        ASSERT_EQ(q.getColumn(3).getBytes(), 48);
        EXPECT_EQ(0, std::memcmp(q.getColumn(3).getBlob(), sum.data(), sum.size()));
        EXPECT_GE(q.getColumn(4).getInt64(), 0) << "execution time filled in after the commit";
        ++i;
    }
    // The loop by itself would pass on a table with too few rows, even an empty one; this catches
    // that.
    EXPECT_EQ(i, 16u);
    std::vector<std::string> descriptions;
    // The loop above only shows that database and program agree with each other. A description
    // renamed in the program would pass it, because a fresh database would record the new name, so
    // the literal list pins the names themselves.
    for (const auto& m : set) descriptions.emplace_back(m.description);
    EXPECT_EQ(
        descriptions,
        (std::vector<std::string>{
            "initial", "download peak speed", "destination and timing", "queue intent",
            "pause all continuation", "retry state", "segment plans", "browser captures",
            "capture observed response", "rename mask", "queue priority", "browser capture detach",
            "scheduled start", "expected sha256", "history indexes", "content coding"}));
}

TEST_F(SchemaTest, OpeningAgainAppliesNothing) {
    // Each call opens a connection of its own and reads the bookkeeping rows as text. installed_on
    // and execution_time are included because applying a migration again would be likely to change
    // them, and hex() turns the checksum blob into something that can be compared as a string.
    auto snapshot = [&] {
        auto db = raw();
        std::vector<std::string> rows;
        SQLite::Statement q(
            db,
            "SELECT version, installed_on, execution_time, hex(checksum) FROM schema_migrations");
        while (q.executeStep()) {
            rows.push_back(fmt::format("{} {} {} {}", q.getColumn(0).getInt64(),
                                       q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                                       q.getColumn(3).getString()));
        }
        return rows;
    };
    {
        // The scope ends the first store before the snapshot is taken, so the second open starts
        // from a closed database. The setting stored here shows afterwards that user data survives
        // a reopening, not just the bookkeeping.
        Store first = open();
        ASSERT_TRUE(first.run(set_setting, "download_dir", "/data").has_value());
        first.close();
    }
    const auto before = snapshot();
    ASSERT_EQ(before.size(), 16u);
    Store second = open();
    EXPECT_EQ(snapshot(), before);
    auto kept = second.run(get_setting, "download_dir");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, std::optional<std::string>("/data"));
}

// One way in which the recorded migrations can disagree with those of the program.
struct Refusal {
    const char* name;
    const char* tamper;  // SQL run on the finished database
    // The fragment ends in a space so that "migration 5 " cannot match a message about migration
    // 50.
    const char* names_version;
};

// GoogleTest finds this by argument-dependent lookup. Without it a parameter would be printed as
// the raw bytes of three pointers.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class MigrationRefusalTest : public StoreTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MigrationRefusalTest, RefusesToOpen) {
    // A complete database is built and closed first, so the tampering is the sole difference from
    // one that would open normally.
    open().close();
    {
        // The inner scope closes the raw connection before the store opens the file again.
        auto db = raw();
        db.exec(GetParam().tamper);
    }
    // open_database is called directly because the fixture's open() throws on failure, which would
    // hide the error value being examined here.
    auto reopened = open_database(db_path());
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().kind, StoreError::Kind::Backend);
    EXPECT_THAT(reopened.error().text, HasSubstr(GetParam().names_version));
}

// The cases cover a recorded checksum that no longer matches a known migration, a version beyond
// the sixteen the program knows, and a row whose success flag is 0. The lambda turns the case name
// into the test suffix, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Tampered, MigrationRefusalTest,
    ::testing::Values(
        Refusal{"ChangedChecksum",
                "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 5",
                "migration 5 "},
        Refusal{"UnknownNewerMigration",
                "INSERT INTO schema_migrations (version, description, success, checksum, "
                "execution_time) VALUES "
                "(17, 'from a newer program', 1, zeroblob(48), 1)",
                "migration 17 "},
        Refusal{"HalfApplied", "UPDATE schema_migrations SET success = 0 WHERE version = 16",
                "migration 16 "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchemaTest, AFailingMigrationLeavesNothingAndKeepsEarlierOnes) {
    Store store = open();
    // The list is copied so that a seventeenth entry can be appended. The first sixteen stay
    // identical to those already recorded, which leaves only version 17 to run.
    std::vector<migrations::Migration> set(migrations::all().begin(), migrations::all().end());
    // The first statement is valid and the second fails. The table therefore exists for a moment
    // inside the migration, and its absence later proves a rollback rather than a script that
    // never started.
    set.push_back(
        {17, "broken",
         "CREATE TABLE half_done (x INTEGER) STRICT;\nINSERT INTO no_such_table VALUES (1);\n"});
    auto c = store.acquire();
    ASSERT_TRUE(c.has_value());
    auto applied = migrations::apply(**c, set);
    ASSERT_FALSE(applied.has_value());
    EXPECT_THAT(applied.error().text, HasSubstr("migration 17 "));
    EXPECT_THAT(applied.error().text, HasSubstr("no such table: no_such_table"));
    // The connection goes back to the pool after this test's use, so a transaction left open by
    // the failed migration would be inherited by the next user.
    EXPECT_TRUE((*c)->in_autocommit());

    auto db = raw();
    EXPECT_FALSE(db.tableExists("half_done"));
    // Sixteen rows mean that the failed migration left no record of itself, not even one with
    // success = 0, which would make the next open refuse the database.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM schema_migrations").getInt(), 16);
}

TEST_F(SchemaTest, OpeningFailsWhereTheFileCannotBeADatabase) {
    // SQLite creates a missing file but not a missing folder, so this open fails before any
    // migration can run.
    auto missing_dir = open_database(folder_.path() / "no-such-folder" / "downloads.db");
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().kind, StoreError::Kind::Backend);
    EXPECT_EQ(as_str(missing_dir.error().kind), "backend");

    // A database file begins with a fixed header, which 4096 letters x do not contain. An empty
    // file would not do here, since SQLite accepts that as a new database.
    const auto garbage = folder_.path() / "garbage.db";
    {
        std::FILE* f = std::fopen(garbage.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string junk(4096, 'x');
        std::fwrite(junk.data(), 1, junk.size(), f);
        // Closing flushes the buffered bytes to disk; the open below must find the full junk
        // content and not an empty file.
        std::fclose(f);
    }
    auto not_db = open_database(garbage);
    ASSERT_FALSE(not_db.has_value());
    EXPECT_THAT(not_db.error().message(),
                HasSubstr("storage backend error: file is not a database"));
}

// A database last written by an older program: migrations up to 11 applied,
// a download and its committed capture stored under the strict check of 8.
TEST_F(SchemaTest, UpgradeKeepsRowsAndRelaxesTheCaptureCheck) {
    {
        // Opening a bare Connection avoids open_database, which would bring the file straight up
        // to version 16.
        auto conn = Connection::open(db_path(), PoolOptions{});
        ASSERT_TRUE(conn.has_value());
        // The first eleven stop just short of "browser capture detach", the twelfth, which is the
        // step this test is about.
        auto older = migrations::all().first(11);
        ASSERT_TRUE(migrations::apply(**conn, older).has_value());
        ASSERT_TRUE(
            (*conn)
                ->execute_script(
                    "INSERT INTO downloads (id, original_url, display_url, display_name, status, "
                    "created_at, "
                    "updated_at) VALUES ('6f1c1c3e-8f57-4c1e-9a53-3c2b0f4b2a10', "
                    "'https://example.com/a', "
                    "'https://example.com/a', 'a', 'completed', 1, 1);"
                    "INSERT INTO browser_captures (capture_id, url, browser, state, download_id, "
                    "created_at, "
                    "resolved_at, expires_at) VALUES ('cap-1', 'https://example.com/a', 'firefox', "
                    "'committed', '6f1c1c3e-8f57-4c1e-9a53-3c2b0f4b2a10', 1, 2, 3);")
                .has_value());
        // Under migration 8's check the download cannot be removed yet.
        auto refused = (*conn)->execute("DELETE FROM downloads");
        // Removing the download makes the foreign key set the capture's download_id to NULL, and
        // the older check does not accept a committed capture without one. The whole DELETE is
        // refused, so both rows are still there for the upgrade.
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error().text, HasSubstr("CHECK constraint failed"));
    }

    // The bare connection has gone out of scope by now, and this open applies migrations 12 to 16
    // to a file that already holds rows.
    Store upgraded = open();
    auto db = raw();
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM schema_migrations").getInt(), 16);
    // In SQL, joining text with NULL gives NULL for the whole expression. COALESCE keeps the unset
    // retry_auto visible as "null", and the two NOT NULL columns show their default of 0.
    EXPECT_EQ(db.execAndGet("SELECT queue_priority || ',' || pause_all_continuation || ',' || "
                            "COALESCE(retry_auto, 'null') FROM downloads")
                  .getString(),
              "0,0,null");
    // An upgraded file must end up with the same shape as a fresh one. Dropping a table also drops
    // its indexes, so a migration that replaces a table has to create them again.
    EXPECT_EQ(columns_of(db, "browser_captures"), kExpectedColumns.at("browser_captures"));
    EXPECT_EQ(indexes_of(db), kExpectedIndexes);

    // This is the statement that was refused earlier. It depends on raw() switching foreign_keys
    // on, because without enforcement SQLite would not run the SET NULL action and the capture
    // would keep its old id.
    db.exec("DELETE FROM downloads");
    EXPECT_EQ(
        db.execAndGet("SELECT state || ',' || COALESCE(download_id, 'null') FROM browser_captures")
            .getString(),
        "committed,null");
}

// A database last written before the content coding was kept, holding a
// paused download with validators and bytes: the upgrade adds the column
// empty, and the row reads as held in identity coding.
TEST_F(SchemaTest, UpgradeReadsAPausedRowFromBeforeTheCodingAsIdentity) {
    constexpr const char* kId = "6f1c1c3e-8f57-4c1e-9a53-3c2b0f4b2a10";
    {
        auto conn = Connection::open(db_path(), PoolOptions{});
        ASSERT_TRUE(conn.has_value());
        // Fifteen migrations leave just the last one, "content coding", for the upgrade.
        auto older = migrations::all().first(15);
        ASSERT_TRUE(migrations::apply(**conn, older).has_value());
        // Doubled braces are fmt's escape for literal ones; the single {} receives the id. The
        // stored text is {"etag":"\"v1\"","last_modified":null}, with no entry for a content
        // coding, and the quotes around v1 belong to the etag itself.
        ASSERT_TRUE((*conn)
                        ->execute_script(fmt::format(
                            "INSERT INTO downloads (id, original_url, display_url, display_name, "
                            "status, created_at, updated_at, destination, expected_size, "
                            "downloaded_bytes, source_validators) VALUES ('{}', "
                            "'https://example.com/a.tar.gz', 'https://example.com/a.tar.gz', "
                            "'a.tar.gz', 'paused', 1, 2, '/dl/a.tar.gz', 4000, 1000, "
                            "'{{\"etag\":\"\\\"v1\\\"\",\"last_modified\":null}}');",
                            kId))
                        .has_value());
    }

    Store upgraded = open();
    auto db = raw();
    EXPECT_EQ(columns_of(db, "downloads"), kExpectedColumns.at("downloads"));
    EXPECT_TRUE(db.execAndGet("SELECT content_coding IS NULL FROM downloads").getInt());
    // Reading through get_download tests the conversion from row to record, which a raw SELECT
    // would skip.
    auto row = upgraded.run(get_download, download_core::DownloadId::parse(kId).value());
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->status, download_core::DownloadStatus::Paused);
    EXPECT_EQ(row->downloaded_bytes, 1000);
    EXPECT_EQ(row->expected_size, 4000);
    // The etag keeps its inner quotes after the JSON is decoded, and the JSON null becomes an
    // empty optional.
    EXPECT_EQ(row->source_validators, (download_core::SourceValidators{"\"v1\"", std::nullopt}));
    EXPECT_EQ(row->source_validators.content_coding, std::nullopt);
}

// Each row breaks one check or constraint of the schema.
struct Violation {
    const char* name;
    // A fragment of SQLite's own message. It names the kind of constraint, so a statement refused
    // for some unrelated reason does not pass.
    const char* expected_error;
    const char* statement;
};

void PrintTo(const Violation& c, std::ostream* os) { *os << c.name; }

class ConstraintTest : public StoreTest, public ::testing::WithParamInterface<Violation> {};

TEST_P(ConstraintTest, RefusesTheRow) {
    Store store = open();
    // Statements go straight to SQLite on a raw connection, so what refuses them is the schema and
    // not a check in the C++ operations. Foreign keys are on there, which the missing-download
    // case needs.
    auto db = raw();
    // The cases update without a WHERE clause, and an UPDATE that touches no rows violates
    // nothing, so these valid rows must exist first. The unit covers offsets 0 to 50 with
    // next_offset 0; its INSERT names no columns and relies on the table order.
    db.exec(
        "INSERT INTO downloads (id, original_url, display_url, display_name, status, created_at, "
        "updated_at) VALUES "
        "('d1', 'https://e.com/a', 'https://e.com/a', 'a', 'completed', 1, 1);"
        "INSERT INTO download_plans (download_id, generation, etag, expected_total, created_at, "
        "updated_at) VALUES "
        "('d1', 1, '\"e\"', 100, 1, 1);"
        "INSERT INTO download_units VALUES ('d1', 1, 0, 0, 50, 0);"
        "INSERT INTO browser_captures (capture_id, url, browser, state, created_at, expires_at) "
        "VALUES "
        "('c1', 'https://e.com/a', 'chrome', 'prepared', 1, 2);");
    const auto [name, expected_error, statement] = GetParam();
    // A try block is used instead of EXPECT_THROW because the message matters too. FAIL() is
    // reached only if SQLite accepted the statement.
    try {
        db.exec(statement);
        FAIL() << "accepted: " << statement;
    } catch (const SQLite::Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(expected_error)) << statement;
    }
}

// Most rows differ from valid data in one respect. next_offset 51 passes the unit's end of 50, and
// end_offset 0 equals its start. UnitSameStartInPlan has a new unit_index, so the primary key
// accepts it and the unique index on start_offset refuses it. CommittedCaptureWithoutDownload also
// leaves resolved_at NULL; a committed capture that has been resolved may lose its download, as
// the upgrade test shows.
INSTANTIATE_TEST_SUITE_P(
    Schema, ConstraintTest,
    ::testing::Values(
        Violation{"NegativeDownloadedBytes", "CHECK", "UPDATE downloads SET downloaded_bytes = -1"},
        Violation{"NegativeExpectedSize", "CHECK", "UPDATE downloads SET expected_size = -1"},
        Violation{"TextInIntegerColumn", "cannot store TEXT value in INTEGER column",
                  "UPDATE downloads SET expected_size = 'big'"},
        Violation{"NullDisplayName", "NOT NULL", "UPDATE downloads SET display_name = NULL"},
        Violation{"PlanGenerationZero", "CHECK", "UPDATE download_plans SET generation = 0"},
        Violation{"PlanTotalZero", "CHECK", "UPDATE download_plans SET expected_total = 0"},
        Violation{"PlanEmptyEtag", "CHECK", "UPDATE download_plans SET etag = ''"},
        Violation{"UnitNextBeyondEnd", "CHECK", "UPDATE download_units SET next_offset = 51"},
        Violation{"UnitEmptyRange", "CHECK", "UPDATE download_units SET end_offset = 0"},
        Violation{"UnitNegativeIndex", "CHECK",
                  "INSERT INTO download_units VALUES ('d1', 1, -1, 60, 70, 60)"},
        Violation{"UnitNegativeStart", "CHECK",
                  "INSERT INTO download_units VALUES ('d1', 1, 1, -5, 70, 0)"},
        Violation{"UnitSameStartInPlan", "UNIQUE",
                  "INSERT INTO download_units VALUES ('d1', 1, 1, 0, 70, 0)"},
        Violation{"EventOfMissingDownload", "FOREIGN KEY",
                  "INSERT INTO download_events VALUES ('e1', 'missing', 1, 'created', NULL)"},
        Violation{"PreparedCaptureWithDownload", "CHECK",
                  "UPDATE browser_captures SET download_id = 'd1'"},
        Violation{"CommittedCaptureWithoutDownload", "CHECK",
                  "UPDATE browser_captures SET state = 'committed'"},
        Violation{"UnknownCaptureState", "CHECK",
                  "UPDATE browser_captures SET state = 'done', resolved_at = 3"},
        Violation{"PreparedCaptureResolved", "CHECK",
                  "UPDATE browser_captures SET resolved_at = 3"},
        Violation{"SegmentNegativeStart", "CHECK",
                  "INSERT INTO download_segments VALUES ('s1', 'd1', 0, -1, NULL, 0, 'x')"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace persistence
