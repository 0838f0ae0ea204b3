// The transaction helpers: all or nothing, one snapshot per read, nesting,
// and operations that read before they write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/queue.hpp"
#include "persistence/removal.hpp"
#include "persistence/settings.hpp"
#include "raw_rows.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using namespace std::chrono_literals;
using download_core::NewDownload;
using testing::insert_download_row;
using testing::kIdA;
using testing::kIdB;

DownloadId id_of(const char* text) { return DownloadId::parse(text).value(); }

NewDownload request(const char* url) {
    return NewDownload{download_core::parse_source_url(url).value(), std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt};
}

class TransactionTest : public testing::StoreTest {
  protected:
    // One connection: whatever a helper leaves open on it reaches the next call.
    void SetUp() override {
        PoolOptions options;
        options.max_connections = 1;
        store_.emplace(open(options));
    }
    const Store& store() const { return *store_; }

    // Counting uses a connection outside the pool, so it sees committed rows only and never has to
    // wait for the store's single connection.
    std::int64_t count(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }

    std::int64_t rows_everywhere() {
        // These are the three tables that three_steps writes to. Counts cannot be negative, so a
        // sum of 0 means that each of them is empty.
        return count(
            "SELECT (SELECT COUNT(*) FROM downloads) + (SELECT COUNT(*) FROM download_events) + "
            "(SELECT COUNT(*) FROM app_settings)");
    }

    // Creates a download, queues it and stores a setting: three aggregates.
    static std::expected<DownloadRecord, StoreError> three_steps(Connection& c) {
        // Opens no transaction of its own. Each failed step returns its error at once, and undoing
        // the earlier steps is left to the write() that runs this function.
        std::vector<std::string> candidates{"/dl/a.bin"};
        auto record = create_download(c, request("https://example.com/a"), candidates);
        if (!record) return record;
        if (auto queued = enqueue(c, record->id, DownloadStatus::Queued, QueueIntent::Fresh);
            !queued)
            return std::unexpected(queued.error());
        if (auto set = set_setting(c, "download_dir", "/dl"); !set)
            return std::unexpected(set.error());
        return record;
    }

    // Members of this class are destroyed before those of the base, so the store closes the
    // database before folder_ removes the directory.
    std::optional<Store> store_;
};

TEST_F(TransactionTest, AWriteThatFailsMidwayLeavesNothingBehind) {
    enum class Failure { ReturnedError, FailingStatement, Exception };
    struct Case {
        const char* name;
        Failure failure;
    };
    const Case cases[] = {
        {"returned error", Failure::ReturnedError},
        {"failing statement", Failure::FailingStatement},
        {"exception", Failure::Exception},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&] {
            return store().write([&](Connection& conn) -> std::expected<int, StoreError> {
                // All three steps must succeed first; otherwise there would be nothing to undo and
                // the count of 0 would prove little.
                auto done = three_steps(conn);
                EXPECT_TRUE(done.has_value());
                switch (c.failure) {
                    case Failure::ReturnedError:
                        // No SQL statement has failed here, so the returned error alone has to
                        // make write() roll back.
                        return std::unexpected(StoreError::not_found());
                    case Failure::FailingStatement: {
                        // The NULL breaks the NOT NULL rule on value. SQLite then undoes this one
                        // statement but keeps the transaction and its earlier rows, so removing
                        // those is up to write().
                        auto refused = conn.execute(
                            "INSERT INTO app_settings (key, value, updated_at) VALUES ('b', NULL, "
                            "1)");
                        if (!refused) return std::unexpected(refused.error());
                        return 0;
                    }
                    case Failure::Exception:
                        // The exception has to travel through write() to the caller, with the
                        // rollback done on the way.
                        throw std::runtime_error("gave up");
                }
                return 0;
            });
        };
        if (c.failure == Failure::Exception) {
            EXPECT_THROW(run(), std::runtime_error);
        } else {
            auto result = run();
            ASSERT_FALSE(result.has_value());
        }
        EXPECT_EQ(rows_everywhere(), 0);
        // The one connection is clean: a later write commits on its own.
        ASSERT_TRUE(store().write(three_steps).has_value());
        // A queue_seq shows that the enqueue step was committed too, not just the creation.
        EXPECT_EQ(count("SELECT COUNT(*) FROM downloads WHERE queue_seq IS NOT NULL"), 1);
        // Events go along with their downloads through the cascade, because raw() enforces foreign
        // keys. The next case therefore starts from a sum of 0.
        raw().exec("DELETE FROM downloads; DELETE FROM app_settings");
    }
}

TEST_F(TransactionTest, AReadSeesOneSnapshotUntilItEnds) {
    PoolOptions options;  // a second connection for the writer
    // The fixture's store will not do here: its single connection is taken by the read, so the
    // write inside would have none left.
    Store store = open(options);
    std::vector<std::string> first{"/dl/1"}, second{"/dl/2"};
    ASSERT_TRUE(store.run(create_download, request("https://example.com/1"), first));

    auto seen =
        store.read([&](Connection& c) -> std::expected<std::pair<size_t, size_t>, StoreError> {
            // In WAL mode a deferred transaction fixes its snapshot at the first read, not at
            // BEGIN. This listing must therefore come before the other connection's commit.
            auto before = list_downloads(c);
            if (!before) return std::unexpected(before.error());
            // Another connection commits a download meanwhile.
            auto created = store.run(create_download, request("https://example.com/2"), second);
            // Under WAL a reader does not block a writer, so the commit goes through while the
            // read is still open.
            EXPECT_TRUE(created.has_value());
            auto after = list_downloads(c);
            if (!after) return std::unexpected(after.error());
            return std::pair{before->size(), after->size()};
        });
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    EXPECT_EQ(seen->first, 1u);
    EXPECT_EQ(seen->second, 1u) << "the read saw a write committed after it began";
    // A fresh read starts a new snapshot and finds both downloads, so the second one really was
    // committed during the earlier read.
    EXPECT_EQ(store.run(list_downloads)->size(), 2u);
}

TEST_F(TransactionTest, ANestedHelperUndoesOnlyItsOwnStatements) {
    std::vector<std::string> taken{"/dl/a.bin"};
    auto outer = store().write([&](Connection& c) -> std::expected<void, StoreError> {
        auto first = three_steps(c);
        if (!first) return std::unexpected(first.error());
        // Inner failures the outer function chooses to survive.
        auto no_name = create_download(c, request("https://example.com/b"), taken);
        // The only candidate path already belongs to the download from three_steps, so the
        // creation fails. The outer transaction must survive that.
        EXPECT_FALSE(no_name.has_value());
        // This write() runs on a connection already inside a transaction. Its error has to undo
        // the sound_volume row and leave the outer function's work alone.
        auto inner = c.write([](Connection& inner) -> std::expected<void, StoreError> {
            auto set = set_setting(inner, "sound_volume", "40");
            EXPECT_TRUE(set.has_value());
            return std::unexpected(StoreError::backend("inner gave up"));
        });
        EXPECT_FALSE(inner.has_value());
        // Returning success despite the two failures makes the outer transaction commit what
        // three_steps wrote.
        return {};
    });
    ASSERT_TRUE(outer.has_value()) << outer.error().message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_events"), 1);
    // The remaining row is download_dir; the inner write's sound_volume is gone, as the lookup
    // below confirms.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 1);
    EXPECT_EQ(store().run(get_setting, "sound_volume").value(), std::nullopt);

    // And an inner success is undone with its outer transaction.
    auto undone = store().write([&](Connection& c) -> std::expected<void, StoreError> {
        std::vector<std::string> fresh{"/dl/c.bin"};
        auto created = create_download(c, request("https://example.com/c"), fresh);
        // The creation succeeds on its own terms, yet it is not permanent until the outer function
        // succeeds as well.
        EXPECT_TRUE(created.has_value());
        return std::unexpected(StoreError::backend("outer gave up"));
    });
    EXPECT_FALSE(undone.has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 1);
}

TEST_F(TransactionTest, AWriteInsideAReadIsAProgrammingError) {
    std::vector<std::string> candidates{"/dl/a.bin"};
    // The misuse surfaces as a std::logic_error and not as a StoreError, so a caller cannot
    // mistake it for a storage failure.
    EXPECT_THROW((void)store().read(create_download, request("https://example.com/a"), candidates),
                 std::logic_error);
    EXPECT_EQ(rows_everywhere(), 0);
    // The same call succeeds through write() on the same single connection, so the refused read
    // left no open transaction on it.
    ASSERT_TRUE(store().write(create_download, request("https://example.com/a"), candidates));
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 1);
}

// SQLite may end a transaction on its own (a full disk) or the function may
// end it by mistake: what the function runs afterwards must not land as
// statements of their own.
TEST_F(TransactionTest, NothingRunsOutsideATransactionThatEndedEarly) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> end_early;
    };
    const Case cases[] = {
        {"disk full",
         [](Connection& c) {
             // The limit is set two pages above the current size. The hex text of 200000 zero
             // bytes has 400000 characters, more than two pages hold even at SQLite's largest page
             // size of 65536 bytes, so the insert runs out of room.
             auto pages = c.query_optional<std::int64_t>(
                 "PRAGMA page_count", {}, [](const Row& row) { return row.int64(0); });
             ASSERT_TRUE(pages.has_value() && pages->has_value());
             ASSERT_TRUE(c.execute("PRAGMA max_page_count = " + std::to_string(**pages + 2)));
             auto full = c.execute(
                 "INSERT INTO app_settings (key, value, updated_at) VALUES "
                 "('big', hex(zeroblob(200000)), 1)");
             ASSERT_FALSE(full.has_value());
             EXPECT_THAT(full.error().text, ::testing::HasSubstr("full"));
         }},
        {"the function's own ROLLBACK", [](Connection& c) { ASSERT_TRUE(c.execute("ROLLBACK")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = store().write([&](Connection& conn) -> std::expected<void, StoreError> {
            EXPECT_TRUE(set_setting(conn, "a", "1").has_value());
            c.end_early(conn);
            // By now the connection has no transaction. Without a guard, SQLite would run this
            // insert in autocommit mode and "b" would stay while "a" was lost.
            auto after = set_setting(conn, "b", "2");
            EXPECT_FALSE(after.has_value());
            if (!after) {
                EXPECT_EQ(after.error().message(),
                          "storage backend error: the transaction was rolled back after an "
                          "earlier error");
            }
            // The function claims success, but its transaction is gone, so write() must still
            // report a failure instead of a commit.
            return {};
        });
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(rows_everywhere(), 0);
        // The page limit belongs to the connection and is not stored in the file. It has to be
        // lifted through the store's one connection; raw() would change only its own.
        ASSERT_TRUE(store().run(
            [](Connection& conn) { return conn.execute("PRAGMA max_page_count = 1073741823"); }));
        ASSERT_TRUE(store().write(set_setting, "c", "3").has_value());
        raw().exec("DELETE FROM app_settings");
    }
}

// Operations that read before they write hold the write lock from the
// start: a writer that commits while they wait cannot make their read stale.
TEST_F(TransactionTest, ReadThenWriteOperationsWaitForAnotherWriterInsteadOfFailing) {
    // Each case prepares rows with a raw connection and then runs one operation through the store
    // while another writer holds the lock.
    struct Case {
        const char* name;
        std::function<void(SQLite::Database&)> arrange;
        std::function<std::expected<void, StoreError>(const Store&)> run;
    };
    const Case cases[] = {
        {"remove_downloads", [](SQLite::Database& db) { insert_download_row(db, kIdA); },
         [](const Store& s) -> std::expected<void, StoreError> {
             std::vector<DownloadId> ids{id_of(kIdA)};
             auto removed = s.run(remove_downloads, ids);
             if (!removed) return std::unexpected(removed.error());
             EXPECT_EQ(*removed, 1u);
             return {};
         }},
        {"move_in_queue",
         [](SQLite::Database& db) {
             // Two queued downloads stand at positions 1 and 2. Moving the second to the top must
             // give it queue_seq 1, which depends on reading the current order first.
             insert_download_row(
                 db, kIdA,
                 {{"status", "'queued'"}, {"queue_intent", "'fresh'"}, {"queue_seq", "1"}});
             insert_download_row(db, kIdB,
                                 {{"status", "'queued'"},
                                  {"queue_intent", "'fresh'"},
                                  {"queue_seq", "2"},
                                  {"destination", "'/b'"}});
         },
         [](const Store& s) -> std::expected<void, StoreError> {
             auto moved = s.run(move_in_queue, id_of(kIdB), QueueMove::Top);
             if (!moved) return moved;
             EXPECT_EQ(s.run(get_download, id_of(kIdB))->queue_seq, 1);
             return {};
         }},
        {"discard_plan",
         [](SQLite::Database& db) {
             insert_download_row(db, kIdA, {{"transfer_mode", "'segmented'"}});
             db.exec("INSERT INTO download_plans VALUES ('" + std::string(kIdA) +
                     "', 1, '\"v\"', 100, 1, 1)");
         },
         [](const Store& s) -> std::expected<void, StoreError> {
             auto discarded = s.run(discard_plan, id_of(kIdA), 1);
             if (!discarded) return std::unexpected(discarded.error());
             EXPECT_EQ(*discarded, PlanDiscard::Removed);
             return {};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plans left by a previous case disappear with their downloads through the cascade.
        raw().exec("DELETE FROM downloads; DELETE FROM app_settings");
        auto db = raw();
        c.arrange(db);
        // Another writer holds the lock and commits a little later.
        db.exec("BEGIN IMMEDIATE");
        // The insert makes the commit change the database. An operation that had already read an
        // older snapshot could then no longer turn into a writer: SQLite answers busy at once, and
        // waiting does not help.
        db.exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('x', '1', 1)");
        auto writer = std::async(std::launch::async, [&db] {
            // The delay gives the operation below time to run into the lock, yet stays far under
            // the 5000 ms busy timeout of the pooled connections.
            std::this_thread::sleep_for(300ms);
            db.exec("COMMIT");
        });
        auto done = c.run(store());
        // Waits for the commit before db goes out of scope and rethrows an exception from the
        // writer thread.
        writer.get();
        EXPECT_TRUE(done.has_value()) << done.error().message();
    }
}

}  // namespace
}  // namespace persistence
