// The pool's limits, transactions and the texts of StoreError.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::StoreTest;

// A settings row of its own; the table refuses a null value.
std::expected<void, StoreError> insert_setting(Connection& c, const char* key, const char* value) {
    auto done = c.execute("INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, 1)",
                          {key, value ? Param(value) : Param(nullptr)});
    if (!done) return std::unexpected(done.error());
    return {};
}

// A write that stores `key`, then gives up.
std::expected<void, StoreError> write_then_give_up(const Store& store, const char* key) {
    return store.write([&](Connection& c) -> std::expected<void, StoreError> {
        if (auto set = insert_setting(c, key, "1"); !set) return set;
        return std::unexpected(StoreError::backend("given up"));
    });
}

// A write that stores `key`, then throws; what it threw comes back as an
// error of the store.
std::expected<void, StoreError> write_then_throw(const Store& store, const char* key) {
    try {
        return store.write([&](Connection& c) -> std::expected<void, StoreError> {
            if (auto set = insert_setting(c, key, "1"); !set) return set;
            throw std::runtime_error("thrown");
        });
    } catch (const std::runtime_error& e) {
        return std::unexpected(StoreError::backend(e.what()));
    }
}

class PoolTest : public StoreTest {
  protected:
    std::optional<std::string> setting(const Store& store, const char* key) {
        auto value = store.run(get_setting, key);
        EXPECT_TRUE(value.has_value()) << value.error().message();
        return value.value_or(std::nullopt);
    }

    std::vector<PooledConnection> hold(const Store& store, int n) {
        std::vector<PooledConnection> held;
        for (int i = 0; i < n; ++i) {
            auto c = store.acquire();
            EXPECT_TRUE(c.has_value());
            if (c) held.push_back(std::move(*c));
        }
        return held;
    }
};

TEST_F(PoolTest, TheSixthCallerWaitsForAFreeConnection) {
    Store store = open();
    auto held = hold(store, 5);
    auto sixth =
        std::async(std::launch::async, [&] { return store.run(get_setting, "download_dir"); });
    EXPECT_EQ(sixth.wait_for(200ms), std::future_status::timeout);
    held.pop_back();
    ASSERT_EQ(sixth.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(sixth.get().has_value());
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
    Store store = open();
    auto held = hold(store, 5);
    std::atomic<int> order{0};
    auto waiter = [&] {
        auto c = store.acquire();
        const int at = order.fetch_add(1);
        std::this_thread::sleep_for(50ms);  // keep it while the other one arrives
        return std::pair{c.has_value(), at};
    };
    auto first = std::async(std::launch::async, waiter);
    std::this_thread::sleep_for(100ms);
    auto second = std::async(std::launch::async, waiter);
    std::this_thread::sleep_for(100ms);
    held.pop_back();  // one connection for two waiters: the earlier gets it
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    auto [first_ok, first_at] = first.get();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    auto [second_ok, second_at] = second.get();
    EXPECT_TRUE(first_ok && second_ok);
    EXPECT_EQ(first_at, 0);
    EXPECT_EQ(second_at, 1);
}

TEST_F(PoolTest, WaitingEndsWithABackendErrorAfterTheTimeout) {
    PoolOptions options;
    options.acquire_timeout = 150ms;
    Store store = open(options);
    auto held = hold(store, 5);
    auto sixth = store.acquire();
    ASSERT_FALSE(sixth.has_value());
    EXPECT_EQ(sixth.error().kind, StoreError::Kind::Backend);
    EXPECT_THAT(sixth.error().text, HasSubstr("timed out"));
}

// A temporary table lives only as long as its connection: it shows whether
// the pool handed out the same connection again.
bool same_connection_again(const Store& store) {
    auto c = store.acquire();
    EXPECT_TRUE(c.has_value());
    auto marked = (*c)->query_optional<std::int64_t>(
        "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'", {},
        [](const Row& row) { return row.int64(0); });
    EXPECT_TRUE(marked.has_value());
    const bool same = marked->value_or(0) == 1;
    if (!same) {
        EXPECT_TRUE((*c)->execute("CREATE TEMP TABLE marker (x INTEGER)").has_value());
    }
    return same;
}

TEST_F(PoolTest, IdleAndOldConnectionsAreRetired) {
    PoolOptions idle;
    idle.max_connections = 1;
    idle.idle_timeout = 150ms;
    Store store = open(idle);
    EXPECT_FALSE(same_connection_again(store));
    EXPECT_TRUE(same_connection_again(store));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(same_connection_again(store)) << "idle past its time";

    PoolOptions old;
    old.max_connections = 1;
    old.max_lifetime = 150ms;
    Store second = open(old);
    EXPECT_FALSE(same_connection_again(second));
    EXPECT_TRUE(same_connection_again(second));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(same_connection_again(second)) << "past its life";
}

// The descriptors this process holds on the database and its log.
std::size_t open_on(const std::filesystem::path& database) {
    const auto target = std::filesystem::canonical(database).string();
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto link = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && (link == target || link == target + "-wal")) ++count;
    }
    return count;
}

TEST_F(PoolTest, AStoreLeftIdleClosesEveryConnectionItsWritersToo) {
    PoolOptions idle;
    idle.max_connections = 3;
    idle.idle_timeout = 150ms;
    Store store = open(idle);
    {
        // Three readers at once open three connections; a write opens the
        // writers' own.
        auto a = store.acquire();
        auto b = store.acquire();
        auto c = store.acquire();
        ASSERT_TRUE(a && b && c);
    }
    ASSERT_TRUE(store.write([](Connection& c) { return insert_setting(c, "idle", "1"); }));
    ASSERT_GT(open_on(db_path()), 3u);
    // Nothing asks the store meanwhile: no later caller retires them.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (open_on(db_path()) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(open_on(db_path()), 0u);
    // And it serves again as before.
    auto read = store.acquire();
    ASSERT_TRUE(read.has_value());
}

TEST_F(PoolTest, AClosedPoolRefusesEveryCaller) {
    Store store = open();
    store.close();
    auto c = store.acquire();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, StoreError::Kind::Backend);
}

TEST_F(PoolTest, ATransactionGivenUpLeavesNoTraceOfItsFirstStatement) {
    Store store = open();
    auto given_up = store.write([](Connection& c) -> std::expected<void, StoreError> {
        auto first =
            c.execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('a', '1', 1)");
        EXPECT_TRUE(first.has_value());
        auto second =
            c.execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('b', NULL, 1)");
        if (!second) return std::unexpected(second.error());
        return {};
    });
    ASSERT_FALSE(given_up.has_value());
    EXPECT_THAT(given_up.error().text, HasSubstr("NOT NULL"));
    EXPECT_EQ(setting(store, "a"), std::nullopt);
    // Every pooled connection is clean again.
    auto held = hold(store, 5);
    for (auto& c : held) EXPECT_TRUE(c->in_autocommit());
}

TEST_F(PoolTest, ACommittedTransactionStays) {
    Store store = open();
    auto written = store.write([](Connection& c) {
        return c.execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('a', '1', 1)");
    });
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, 1);
    EXPECT_EQ(setting(store, "a"), std::optional<std::string>("1"));
}

TEST_F(PoolTest, AConnectionReturnedMidTransactionIsRolledBackFirst) {
    PoolOptions options;
    options.max_connections = 1;
    Store store = open(options);
    {
        auto c = store.acquire();
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE((*c)->execute("BEGIN"));
        ASSERT_TRUE((*c)->execute(
            "INSERT INTO app_settings (key, value, updated_at) VALUES ('a', '1', 1)"));
    }
    EXPECT_EQ(setting(store, "a"), std::nullopt);
}

TEST_F(PoolTest, AWriteTransactionHoldsTheLockFromItsFirstMoment) {
    PoolOptions options;
    options.busy_timeout = 100ms;
    Store store = open(options);
    auto held = store.write([&](Connection&) -> std::expected<void, StoreError> {
        // Another writer cannot get in even before the transaction wrote anything.
        auto blocked = store.run(set_setting, "download_dir", "/x");
        EXPECT_FALSE(blocked.has_value());
        if (!blocked) {
            EXPECT_EQ(blocked.error().message(), "storage backend error: database is locked");
        }
        // Readers still see the last committed state.
        EXPECT_EQ(setting(store, "download_dir"), std::nullopt);
        return {};
    });
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(store.run(set_setting, "download_dir", "/x").has_value());
}

TEST_F(PoolTest, ReadingAColumnOfTheWrongTypeIsABackendError) {
    Store store = open();
    auto c = store.acquire();
    ASSERT_TRUE(c.has_value());
    auto value = (*c)->query_optional<std::int64_t>("SELECT 'text' AS v", {},
                                                    [](const Row& row) { return row.int64("v"); });
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind, StoreError::Kind::Backend);
    auto missing = (*c)->query_optional<std::int64_t>(
        "SELECT 1 AS v", {}, [](const Row& row) { return row.int64("w"); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().text, HasSubstr("w"));
}

TEST(StoreErrorTest, TextsAndKindNames) {
    using download_core::DomainError;
    using download_core::DownloadStatus;
    struct Case {
        StoreError error;
        std::string text;
        std::string kind;
        std::string debug;
    };
    const Case cases[] = {
        {StoreError::not_found(), "download record not found", "not_found", "NotFound"},
        {StoreError::backend(""), "storage backend error: ", "backend", "Backend(\"\")"},
        {StoreError::backend("disk I/O error"), "storage backend error: disk I/O error", "backend",
         "Backend(\"disk I/O error\")"},
        {StoreError::from_domain(DomainError::unknown_status()),
         DomainError::unknown_status().message(), "domain",
         "Domain(" + DomainError::unknown_status().debug() + ")"},
        {StoreError::not_removable(3, DownloadStatus::Paused),
         "3 of the selected downloads cannot be removed (for example: paused)", "not_removable",
         "NotRemovable { count: 3, example: Paused }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(as_str(c.error.kind), c.kind);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Many small commits, with reads between them as the other connections
// make: the log is checkpointed once it holds 1000 frames and then starts
// over, so it never grows far past that size.
TEST_F(PoolTest, TheLogStartsOverAfterACheckpointInsteadOfGrowing) {
    Store store = open();
    for (int i = 0; i < 3000; ++i) {
        const std::string value = "folder " + std::to_string(i);
        auto written =
            store.run([&](Connection& c) { return set_setting(c, "download_dir", value); });
        ASSERT_TRUE(written.has_value()) << written.error().message();
        ASSERT_EQ(setting(store, "download_dir"), value);
    }
    const auto log_bytes = std::filesystem::file_size(db_path().string() + "-wal");
    // A frame is a 4096-byte page and its 24-byte header.
    EXPECT_LT(log_bytes, 1500u * (4096 + 24));
}

// The same through write transactions on one connection, nothing else
// run on it in between: their checkpoint waits until the commit is done and
// the pool's writers are let on, and still runs.
TEST_F(PoolTest, TheLogStartsOverUnderManyWriteTransactions) {
    Store store = open();
    {
        auto connection = store.acquire();
        ASSERT_TRUE(connection.has_value());
        for (int i = 0; i < 3000; ++i) {
            const std::string value = "folder " + std::to_string(i);
            auto written =
                (*connection)->write([&](Connection& c) -> std::expected<void, StoreError> {
                    return set_setting(c, "download_dir", value);
                });
            ASSERT_TRUE(written.has_value()) << written.error().message();
        }
        const auto log_bytes = std::filesystem::file_size(db_path().string() + "-wal");
        EXPECT_LT(log_bytes, 1500u * (4096 + 24));
    }
    EXPECT_EQ(setting(store, "download_dir"), "folder 2999");
}

// How many times the write-ahead log has started over: the checkpoint
// sequence number in its header (big-endian, at byte 12), raised by each
// restart; 0 while the log has no header yet.
std::uint32_t log_restarts(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    unsigned char header[16] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) |
           (std::uint32_t{header[14]} << 8) | std::uint32_t{header[15]};
}

// The same with writers that never pause, as downloads finishing together
// make: each checkpoint runs while other writes commit, and the log still
// starts over rather than growing by every frame written.
TEST_F(PoolTest, TheLogStartsOverWhileWritesGoOnDuringItsCheckpoints) {
    Store store = open();
    const std::filesystem::path log = db_path().string() + "-wal";
    const auto restarts_before = log_restarts(log);
    constexpr int kWriters = 4;
    constexpr int kWrites = 1500;
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string key = "writer " + std::to_string(w);
            for (int i = 0; i < kWrites && !failed; ++i) {
                const std::string value = std::string(200, 'x') + std::to_string(i);
                auto written = store.write([&](Connection& c) -> std::expected<void, StoreError> {
                    return set_setting(c, key, value);
                });
                if (!written || !store.run(get_setting, key)) failed = true;
            }
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_FALSE(failed);
    // Without the restart inside the gate the log never starts over here
    // (it grows past 17 MB); with it, it does a few times, fewer on a loaded
    // machine, where readers are more often still in the log.
    EXPECT_GE(log_restarts(log) - restarts_before, 1u);
    EXPECT_EQ(setting(store, "writer 3"), std::string(200, 'x') + std::to_string(kWrites - 1));
}

// Holds the pool's writers back with a write transaction of its own (which
// sets `key` to `value`) until `release`; the writes queued meanwhile then
// join its group, after it. `stays`: whether that group commits.
class WritersHeldBack {
  public:
    explicit WritersHeldBack(const Store& store, const char* key = "held", const char* value = "1",
                             bool stays = true)
        : holder_([&store, key, value, stays, this] {
              auto held = store.write([&](Connection& c) -> std::expected<void, StoreError> {
                  auto set = set_setting(c, key, value);
                  holding_.set_value();
                  released_.get_future().wait();
                  return set;
              });
              EXPECT_EQ(held.has_value(), stays);
          }) {
        holding_.get_future().wait();
    }
    // Lets the held writer commit once the writers started meanwhile have
    // had time to queue.
    void release() {
        std::this_thread::sleep_for(200ms);
        released_.set_value();
        holder_.join();
    }

  private:
    std::promise<void> holding_;
    std::promise<void> released_;
    std::thread holder_;
};

// Writers of one pool queue for each other, yet a writer kept out longer
// than the busy time-out still gives up with SQLite's answer instead of
// waiting on.
TEST_F(PoolTest, AWriterKeptOutPastTheBusyTimeOutIsRefused) {
    PoolOptions options;
    options.busy_timeout = 100ms;
    Store store = open(options);
    WritersHeldBack held(store, "download_dir", "/held");
    const auto started = std::chrono::steady_clock::now();
    auto blocked = store.run(set_setting, "download_dir", "/x");
    const auto waited = std::chrono::steady_clock::now() - started;
    held.release();
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message(), "storage backend error: database is locked");
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(setting(store, "download_dir"), "/held");
    // With the holder gone the next writer gets in at once.
    EXPECT_TRUE(store.run(set_setting, "download_dir", "/y").has_value());
}

// A write waiting for its group holds none of the pool's connections: with
// a pool of one, a read still gets the connection while two writes wait.
TEST_F(PoolTest, AWriteWaitingForItsGroupLeavesThePoolToReaders) {
    PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = 2s;
    Store store = open(options);
    WritersHeldBack held(store, "held", "1");
    auto queued = std::async(std::launch::async, [&] {
        return store.write([](Connection& c) -> std::expected<void, StoreError> {
            return set_setting(c, "queued", "2");
        });
    });
    std::this_thread::sleep_for(50ms);  // queued behind the held writer
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(setting(store, "held"), std::nullopt);  // not committed yet
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(queued.wait_for(0ms), std::future_status::timeout);
    held.release();
    ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(queued.get().has_value());
    EXPECT_EQ(setting(store, "held"), "1");
    EXPECT_EQ(setting(store, "queued"), "2");
}

TEST_F(PoolTest, WritesThatQueueTogetherStillSucceedOrFailEachOnItsOwn) {
    Store store = open();
    using Outcome = std::expected<void, StoreError>;
    const auto insert = insert_setting;
    struct Case {
        const char* key;
        std::function<Outcome()> write;
        const char* error;  // nothing when the write succeeds
    };
    const Case cases[] = {
        {"gave_up", [&] { return write_then_give_up(store, "gave_up"); },
         "storage backend error: given up"},
        {"threw", [&] { return write_then_throw(store, "threw"); },
         "storage backend error: thrown"},
        {"refused", [&] { return store.run(insert, "refused", nullptr); }, "NOT NULL"},
        {"transaction", [&] { return store.write(insert, "transaction", "1"); }, nullptr},
        {"statement", [&] { return store.run(insert, "statement", "1"); }, nullptr},
    };
    WritersHeldBack held(store);
    std::vector<std::future<Outcome>> writes;
    for (const auto& c : cases) writes.push_back(std::async(std::launch::async, c.write));
    held.release();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.key);
        const Outcome outcome = writes[i].get();
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_THAT(outcome.error().message(), HasSubstr(c.error));
            EXPECT_EQ(setting(store, c.key), std::nullopt);
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
            EXPECT_EQ(setting(store, c.key), "1");
        }
    }
    EXPECT_EQ(setting(store, "held"), "1");
}

// A write whose group cannot commit is told so, like every other write of
// that group: none of them is reported done without being stored.
TEST_F(PoolTest, AGroupThatCannotCommitFailsEveryWriteInIt) {
    Store store = open();
    // A deferred key is checked only at the commit.
    raw().exec(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id) "
        "DEFERRABLE INITIALLY DEFERRED)");
    WritersHeldBack held(store, "held", "1", false);
    auto orphan = std::async(std::launch::async, [&] {
        return store.run([](Connection& c) -> std::expected<void, StoreError> {
            auto done = c.execute("INSERT INTO child (parent_id) VALUES (42)");
            if (!done) return std::unexpected(done.error());
            return {};
        });
    });
    auto other = std::async(std::launch::async, [&] { return store.write(set_setting, "a", "1"); });
    auto statement =
        std::async(std::launch::async, [&] { return store.run(set_setting, "b", "1"); });
    held.release();
    for (auto* write : {&orphan, &other, &statement}) {
        auto outcome = write->get();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_THAT(outcome.error().message(), HasSubstr("FOREIGN KEY"));
    }
    EXPECT_EQ(setting(store, "held"), std::nullopt);
    EXPECT_EQ(setting(store, "a"), std::nullopt);
    EXPECT_EQ(setting(store, "b"), std::nullopt);
    EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM child").getInt64(), 0);
    // The writers go on.
    EXPECT_TRUE(store.run(set_setting, "c", "1").has_value());
    EXPECT_EQ(setting(store, "c"), "1");
}

// A write with no other queued beside it runs alone on the writers'
// connection, as its own transaction or as a statement that commits by
// itself: it succeeds or fails exactly as the same write would on a
// connection of its own, and the writes after it go on.
TEST_F(PoolTest, AWriteAloneInItsGroupSucceedsOrFailsAsOnItsOwnConnection) {
    Store store = open();
    // A deferred key is checked only at the commit.
    raw().exec(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id) "
        "DEFERRABLE INITIALLY DEFERRED)");
    using Outcome = std::expected<void, StoreError>;
    const auto insert = insert_setting;
    auto orphan = [](Connection& c) -> Outcome {
        auto done = c.execute("INSERT INTO child (parent_id) VALUES (42)");
        if (!done) return std::unexpected(done.error());
        return {};
    };
    struct Case {
        const char* name;
        std::function<Outcome()> write;
        const char* error;                      // nothing when the write succeeds
        std::vector<const char*> stored;        // keys it leaves
        std::vector<const char*> not_stored{};  // keys it must not leave
    };
    const Case cases[] = {
        {"a transaction",
         [&] { return store.write(insert, "transaction", "1"); },
         nullptr,
         {"transaction"}},
        {"a statement",
         [&] { return store.run(insert, "statement", "1"); },
         nullptr,
         {"statement"}},
        {"a transaction given up",
         [&] { return write_then_give_up(store, "gave_up"); },
         "storage backend error: given up",
         {},
         {"gave_up"}},
        {"a transaction that throws",
         [&] { return write_then_throw(store, "threw"); },
         "storage backend error: thrown",
         {},
         {"threw"}},
        {"a refused statement",
         [&] { return store.run(insert, "refused", nullptr); },
         "NOT NULL",
         {},
         {"refused"}},
        {"a statement refused at its commit",
         [&] { return store.run(orphan); },
         "FOREIGN KEY",
         {},
         {}},
        {"a transaction refused at its commit",
         [&] {
             return store.write([&](Connection& c) -> Outcome {
                 if (auto set = insert(c, "before_orphan", "1"); !set) return set;
                 return orphan(c);
             });
         },
         "FOREIGN KEY",
         {},
         {"before_orphan"}},
        {"a transaction whose nested write fails",
         [&] {
             return store.write([&](Connection& c) -> Outcome {
                 if (auto set = insert(c, "outer", "1"); !set) return set;
                 auto inner = c.write([&](Connection& n) -> Outcome {
                     if (auto set = insert(n, "inner", "1"); !set) return set;
                     return std::unexpected(StoreError::backend("inner given up"));
                 });
                 EXPECT_FALSE(inner.has_value());
                 return insert(c, "after_inner", "1");
             });
         },
         nullptr,
         {"outer", "after_inner"},
         {"inner"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = c.write();
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_THAT(outcome.error().message(), HasSubstr(c.error));
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        }
        for (const char* key : c.stored) EXPECT_EQ(setting(store, key), "1") << key;
        for (const char* key : c.not_stored) EXPECT_EQ(setting(store, key), std::nullopt) << key;
        // The next write finds the writers' connection outside any transaction.
        EXPECT_TRUE(store.run(set_setting, "next", c.name).has_value());
        EXPECT_EQ(setting(store, "next"), c.name);
    }
    EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM child").getInt64(), 0);
}

// The commits in the write-ahead log: frames whose header names the
// database's size after a commit (bytes 4-7), among the frames of the
// log's current run (their salts, bytes 8-15, are the header's, at 16-23).
std::size_t log_commits(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 32) return 0;
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    };
    const std::size_t page = be32(8);
    std::size_t commits = 0;
    for (std::size_t at = 32; at + 24 + page <= bytes.size(); at += 24 + page) {
        if (!std::equal(bytes.begin() + at + 8, bytes.begin() + at + 16, bytes.begin() + 16)) break;
        if (be32(at + 4) != 0) ++commits;
    }
    return commits;
}

// A write queued while a group runs joins that group before its commit:
// one commit serves both, and each still sees its own write stored.
TEST_F(PoolTest, AWriteQueuedWhileAGroupRunsJoinsItsCommit) {
    Store store = open();
    ASSERT_TRUE(store.run(set_setting, "before", "1").has_value());
    const std::filesystem::path log = db_path().string() + "-wal";
    const auto commits_before = log_commits(log);
    ASSERT_GT(commits_before, 0u);
    WritersHeldBack held(store, "held", "1");
    auto late =
        std::async(std::launch::async, [&] { return store.write(set_setting, "late", "2"); });
    held.release();  // once the late write has queued
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(late.get().has_value());
    EXPECT_EQ(setting(store, "held"), "1");
    EXPECT_EQ(setting(store, "late"), "2");
    EXPECT_EQ(log_commits(log), commits_before + 1);
}

// The first write of a group takes the group's transaction as its own, with
// no savepoint: when it fails, it alone is undone and the writes queued
// behind it in that group are stored all the same.
TEST_F(PoolTest, AFailedFirstWriteOfAGroupUndoesOnlyItself) {
    Store store = open();
    using Outcome = std::expected<void, StoreError>;
    const auto insert = insert_setting;
    struct Case {
        const char* name;
        std::function<Outcome(Connection&)> first;
        const char* error;
    };
    const Case cases[] = {
        {"gives up",
         [&](Connection& c) -> Outcome {
             if (auto set = insert(c, "first", "1"); !set) return set;
             return std::unexpected(StoreError::backend("given up"));
         },
         "given up"},
        {"throws",
         [&](Connection& c) -> Outcome {
             if (auto set = insert(c, "first", "1"); !set) return set;
             throw std::runtime_error("thrown");
         },
         "thrown"},
        {"is refused", [&](Connection& c) { return insert(c, "first", nullptr); }, "NOT NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store
                        .run([](Connection& conn) {
                            return conn.execute(
                                "DELETE FROM app_settings WHERE key IN ('first', 'second', "
                                "'third')");
                        })
                        .has_value());
        // A long statement that is not a plain row change holds the gate
        // while the three writes queue in order; they then run as one group.
        auto slow = std::async(std::launch::async, [&] {
            return store.run([](Connection& conn) {
                return conn.execute(
                    "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                    "1000000) INSERT OR REPLACE INTO app_settings (key, value, updated_at) "
                    "SELECT 'slow', MAX(i), 1 FROM n");
            });
        });
        std::this_thread::sleep_for(30ms);
        auto first = std::async(std::launch::async, [&]() -> Outcome {
            try {
                return store.write(c.first);
            } catch (const std::runtime_error& e) {
                return std::unexpected(StoreError::backend(e.what()));
            }
        });
        std::this_thread::sleep_for(20ms);
        auto second =
            std::async(std::launch::async, [&] { return store.write(insert, "second", "2"); });
        std::this_thread::sleep_for(20ms);
        auto third =
            std::async(std::launch::async, [&] { return store.run(insert, "third", "3"); });
        EXPECT_TRUE(slow.get().has_value());
        const Outcome failed = first.get();
        ASSERT_FALSE(failed.has_value());
        EXPECT_THAT(failed.error().message(), HasSubstr(c.error));
        EXPECT_TRUE(second.get().has_value());
        EXPECT_TRUE(third.get().has_value());
        EXPECT_EQ(setting(store, "first"), std::nullopt);
        EXPECT_EQ(setting(store, "second"), "2");
        EXPECT_EQ(setting(store, "third"), "3");
    }
}

// A grouped write that queued behind a writer outside the groups (here a
// long statement that is not a plain row change) starts as soon as that
// writer leaves, not when its own wait would run out.
TEST_F(PoolTest, AQueuedWriteStartsAsSoonAsAWriterOutsideTheGroupsLeaves) {
    Store store = open();
    using Clock = std::chrono::steady_clock;
    auto slow = std::async(std::launch::async, [&] {
        auto done = store.run([](Connection& c) {
            return c.execute(
                "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                "1000000) INSERT INTO app_settings (key, value, updated_at) "
                "SELECT 'slow', MAX(i), 1 FROM n");
        });
        EXPECT_TRUE(done.has_value()) << done.error().message();
        return Clock::now();
    });
    std::this_thread::sleep_for(50ms);  // the slow statement holds the gate by now
    auto queued = std::async(std::launch::async, [&] {
        auto done = store.run(set_setting, "download_dir", "/after");
        EXPECT_TRUE(done.has_value()) << done.error().message();
        return Clock::now();
    });
    const auto slow_done = slow.get();
    const auto queued_done = queued.get();
    // The wait would run out only after the busy time-out (5 s).
    EXPECT_LT(queued_done - slow_done, 2s);
    EXPECT_EQ(setting(store, "download_dir"), "/after");
    EXPECT_EQ(setting(store, "slow"), "1000000");
}

// Many threads writing at once, through grouped transactions, grouped
// single statements and statements that take the write gate on their own
// connection: each write is stored, and readable by the next call, once it
// has returned, and no writer is left waiting for a turn that never comes.
TEST_F(PoolTest, ConcurrentWritersEachSeeTheirOwnWriteStored) {
    Store store = open();
    constexpr int kThreads = 8;
    constexpr int kWrites = 100;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "key " + std::to_string(t);
            for (int i = 0; i < kWrites; ++i) {
                const std::string value = std::to_string(i);
                bool written = false;
                switch (i % 3) {
                    case 0:
                        written = store.write(set_setting, key, value).has_value();
                        break;
                    case 1:
                        written = store.run(set_setting, key, value).has_value();
                        break;
                    default:
                        // Not a plain row change: it takes the gate itself.
                        written =
                            store
                                .run(
                                    [](Connection& c, const std::string& k, const std::string& v) {
                                        return c.execute(
                                            "WITH v (k, x) AS (VALUES (?, ?)) "
                                            "INSERT INTO app_settings (key, value, "
                                            "updated_at) SELECT k, x, 1 FROM v WHERE true "
                                            "ON CONFLICT (key) DO UPDATE SET value = "
                                            "excluded.value",
                                            {k, v});
                                    },
                                    key, value)
                                .has_value();
                }
                auto read = store.run(get_setting, key);
                if (!written || !read || *read != value) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(setting(store, ("key " + std::to_string(t)).c_str()),
                  std::to_string(kWrites - 1));
}

}  // namespace
}  // namespace persistence
