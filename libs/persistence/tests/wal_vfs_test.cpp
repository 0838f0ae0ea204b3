// The store's file layer: a commit's log writes are kept and reach the
// file together. What must hold: a commit is in the log file when it
// returns, readers through SQLite's own layer see it, a full disk fails the
// commit rather than the database, and a killed process loses nothing it
// committed.
#include "wal_vfs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/private_tmpfs.hpp"
#include "test_support/temp_dir.hpp"

namespace persistence::detail {
namespace {

namespace fs = std::filesystem;

// Owns one connection that is in WAL mode once the constructor returns. Copying is deleted because
// two owners would close the same handle twice.
class Db {
  public:
    // `layered`: through the store's layer, else through SQLite's own.
    Db(const fs::path& path, bool layered) {
        const int rc =
            sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            layered ? wal_vfs_name() : nullptr);
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
        // Wait up to five seconds for a lock another connection holds instead of failing at once
        // with SQLITE_BUSY. It comes first so that the journal mode change below is covered too.
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode = WAL");
        // In WAL mode NORMAL syncs the log at checkpoints rather than at each commit, so these
        // tests cover a process that dies, not a machine that loses power.
        exec("PRAGMA synchronous = NORMAL");
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Hands back the result code where exec() throws, for the test that expects a statement to
    // fail.
    int try_exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }
    void exec(const std::string& sql) {
        if (const int rc = try_exec(sql); rc != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    // First column of the first row. No row and SQL NULL both give an empty string, on which
    // number() throws because std::stoll finds no digits.
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(st);
        return out;
    }
    std::int64_t number(const std::string& sql) { return std::stoll(text(sql)); }
    sqlite3* handle() { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// A table like the downloads table: a text key, a status under two
// indexes, a payload.
void make_table(Db& db) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS t (id TEXT PRIMARY KEY, status TEXT, seq INTEGER, body BLOB);"
        "CREATE INDEX IF NOT EXISTS t_status ON t (status);"
        "CREATE INDEX IF NOT EXISTS t_order ON t (status, seq, id)");
}

// `i` is both the key and `seq`, so inserting the same `i` twice breaks the primary key, and tests
// can count rows by range.
std::string row(int i, int body_bytes) {
    return "INSERT INTO t VALUES ('row" + std::to_string(i) + "', 'queued', " + std::to_string(i) +
           ", randomblob(" + std::to_string(body_bytes) + "))";
}

int frames_in_log = 0;
// SQLite calls this after a commit with the number of frames now in the log. Any result but
// SQLITE_OK would surface as an error of the committing statement.
int note_frames(void*, sqlite3*, const char*, int frames) {
    frames_in_log = frames;
    return SQLITE_OK;
}

TEST(WalVfs, EveryCommitIsInTheLogFileWhenItReturnsAndReadersOfTheDefaultLayerSeeIt) {
    ASSERT_NE(wal_vfs_name(), nullptr);
    test_support::TempDir dir;
    const fs::path path = dir.path() / "t.db";
    Db writer(path, true);
    // Must precede sqlite3_wal_hook: a connection has one hook, automatic checkpoints use it, and
    // turning them off clears it.
    writer.exec("PRAGMA wal_autocheckpoint = 0");
    make_table(writer);
    Db reader(path, false);
    sqlite3_wal_hook(writer.handle(), note_frames, nullptr);
    const auto page = writer.number("PRAGMA page_size");

    // Commits of one page, of several, of more than the layer keeps at once,
    // and a log that starts over (a checkpoint that copied it all).
    for (int i = 0; i < 120; ++i) {
        SCOPED_TRACE(i);
        // TRUNCATE also cuts the log file to zero bytes. A log merely restarted from its beginning
        // would keep its old length and break the size check below.
        if (i == 60) writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // The first match wins: 3 and 13 give 600,000 bytes, 6 gives 20,000, 4 gives 100.
        const int body = i % 10 == 3 ? 600'000 : i % 3 == 0 ? 20'000 : 100;
        writer.exec("BEGIN IMMEDIATE");
        writer.exec(row(i, body));
        writer.exec("UPDATE t SET status = 'downloading' WHERE seq = " + std::to_string(i / 2));
        writer.exec("COMMIT");
        // A log is a 32-byte header, then for each frame 24 bytes and a page: 3 frames of
        // 4096-byte pages make 32 + 3 * 4120 = 12392.
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(fs::path(path.string() + "-wal"))),
                  32 + frames_in_log * (24 + page));
        EXPECT_EQ(reader.number("SELECT COUNT(*) FROM t"), i + 1);
    }
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
}

TEST(WalVfs, TransactionsThatSpillPagesCommitOrRollBackWhole) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "t.db";
    {
        Db writer(path, true);
        make_table(writer);
        // A page cache of a few pages: a large transaction writes frames
        // into the log before its commit, and reads some of them back.
        writer.exec("PRAGMA cache_size = 4");
        writer.exec("BEGIN IMMEDIATE");
        // About 1.2 MB of payload against a cache of four pages. The next transaction reuses these
        // keys, so a row that survived the rollback would make its insert fail.
        for (int i = 0; i < 400; ++i) writer.exec(row(i, 3000));
        writer.exec("ROLLBACK");
        writer.exec("BEGIN IMMEDIATE");
        for (int i = 0; i < 300; ++i) writer.exec(row(i, 3000));
        writer.exec("UPDATE t SET status = 'completed' WHERE seq % 2 = 0");
        writer.exec("COMMIT");
        // A small commit after the large one shows the log still takes writes. It stays 'queued',
        // hence 301 rows below but 150 completed, the even numbers from 0 to 298.
        writer.exec(row(1000, 10));
    }
    Db reader(path, false);
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.number("SELECT COUNT(*) FROM t"), 301);
    EXPECT_EQ(reader.number("SELECT COUNT(*) FROM t WHERE status = 'completed'"), 150);
}

TEST(WalVfs, AFullDiskFailsTheCommitAndKeepsTheDatabaseWhole) {
    test_support::TempDir dir;
    test_support::run_on_private_tmpfs(dir.path(), "640k", [&]() -> std::string {
        const fs::path path = dir.path() / "t.db";
        int committed = 0;
        int failure = SQLITE_OK;
        {
            Db writer(path, true);
            make_table(writer);
            // The limit is only a backstop: 10,000 rows of 8000 bytes far exceed 640k. Either the
            // insert or the COMMIT may hit the full disk, and a row counts only once its COMMIT
            // succeeded.
            for (int i = 0; i < 10'000 && failure == SQLITE_OK; ++i) {
                writer.exec("BEGIN IMMEDIATE");
                failure = writer.try_exec(row(i, 8000));
                if (failure == SQLITE_OK) failure = writer.try_exec("COMMIT");
                if (failure == SQLITE_OK) ++committed;
            }
            (void)writer.try_exec("ROLLBACK");
        }
        if (failure != SQLITE_FULL)
            return "the failure was " + std::string(sqlite3_errstr(failure)) + ", not a full disk";
        // Without this, zero rows would match zero commits and the test would prove nothing.
        if (committed == 0) return "nothing was committed before the disk was full";
        Db reader(path, false);
        if (reader.text("PRAGMA integrity_check") != "ok") return "the database is damaged";
        const auto rows = reader.number("SELECT COUNT(*) FROM t");
        if (rows != committed)
            return std::to_string(rows) + " rows read back, " + std::to_string(committed) +
                   " committed";
        return "";
    });
}

TEST(WalVfs, CommittedRowsOutliveAKilledProcess) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "t.db";
    {
        // Closed before the fork, since an SQLite connection must not be carried into a child
        // process.
        Db setup(path, true);
        make_table(setup);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(30);
        Db writer(path, true);
        for (int i = 0;; ++i) {
            writer.exec("BEGIN IMMEDIATE");
            writer.exec(row(i, i % 5 == 0 ? 30'000 : 200));
            writer.exec("COMMIT");
            // Sent only after COMMIT returned, so each number the parent reads stands for a
            // finished commit.
            if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(1);
        }
    }
    ::close(fds[1]);
    // Stays -1 if the child dies before its first commit. The parent has closed its own write end,
    // so a dead child ends the read loop instead of blocking it.
    int last = -1;
    int got = 0;
    while (last < 300 && ::read(fds[0], &got, sizeof got) == sizeof got) last = got;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_GE(last, 300);

    Db reader(path, false);
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
    // At least, not exactly: the child may have committed more rows before the kill than the
    // parent had read. Up to `last` the count is exact: 300 means rows 0 to 300, so 301.
    EXPECT_GE(reader.number("SELECT COUNT(*) FROM t"), last + 1);
    EXPECT_EQ(reader.number("SELECT COUNT(*) FROM t WHERE seq <= " + std::to_string(last)),
              last + 1);
}

}  // namespace
}  // namespace persistence::detail
