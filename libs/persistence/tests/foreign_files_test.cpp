// Files the store did not leave the way it expects: written by an older or a
// newer program, cut short, or held by another process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "persistence/listing.hpp"
#include "persistence/migrations.hpp"
#include "persistence/settings.hpp"
#include "raw_rows.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::StoreTest;

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets or clears the immutable flag, which binds root too; false where this
// file system or user cannot.
bool set_immutable(const std::filesystem::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

class ForeignFilesTest : public StoreTest {};

// Every older program's database: only the first migrations applied, a
// download and a setting written under them.
TEST_F(ForeignFilesTest, AnOlderDatabaseAtEveryVersionIsBroughtUpWithItsRows) {
    const auto all = migrations::all();
    for (std::size_t applied = 1; applied < all.size(); ++applied) {
        SCOPED_TRACE(applied);
        const auto path = folder_.path() / ("older-" + std::to_string(applied) + ".db");
        {
            auto c = Connection::open(path, PoolOptions{});
            ASSERT_TRUE(c.has_value());
            ASSERT_TRUE(migrations::apply(**c, all.first(applied)).has_value());
            SQLite::Database db(path.string(), SQLite::OPEN_READWRITE, 5000);
            testing::insert_download_row(db, testing::kIdA);
            db.exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('k', 'v', 1)");
        }
        auto store = open_database(path);
        ASSERT_TRUE(store.has_value()) << store.error().message();
        SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM schema_migrations").getInt64(),
                  static_cast<std::int64_t>(all.size()));
        auto record = store->run(get_download, DownloadId::parse(testing::kIdA).value());
        ASSERT_TRUE(record.has_value()) << record.error().message();
        EXPECT_EQ(record->display_name, "a.bin");
        auto kept = store->run(get_setting, "k");
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, std::optional<std::string>("v"));
        store->close();
    }
}

// A refused opening writes nothing into the file it refused.
TEST_F(ForeignFilesTest, AFileThatIsRefusedIsLeftAsItWas) {
    struct Case {
        const char* name;
        void (*spoil)(const std::filesystem::path& db);
        const char* error;
    };
    const Case cases[] = {
        {"written by a newer program",
         [](const std::filesystem::path& db) {
             SQLite::Database raw(db.string(), SQLite::OPEN_READWRITE);
             raw.exec(
                 "CREATE TABLE newer_things (x INTEGER) STRICT;"
                 "INSERT INTO schema_migrations (version, description, success, checksum, "
                 "execution_time) VALUES (17, 'newer', 1, zeroblob(48), 1)");
         },
         "migration 17 "},
        {"cut in half",
         [](const std::filesystem::path& db) {
             const auto bytes = read_bytes(db);
             write_bytes(db, bytes.substr(0, bytes.size() / 2));
         },
         "malformed"},
        {"cut inside its first page",
         [](const std::filesystem::path& db) { write_bytes(db, read_bytes(db).substr(0, 100)); },
         ""},
        {"not a database",
         [](const std::filesystem::path& db) { write_bytes(db, std::string(8192, 'x')); },
         "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder_.path() / (std::string(c.name) + ".db");
        {
            auto store = open_database(path);
            ASSERT_TRUE(store.has_value());
            for (int i = 0; i < 300; ++i)
                ASSERT_TRUE(
                    store->run(set_setting, "k" + std::to_string(i), std::string(200, 'v')));
            store->close();
        }
        c.spoil(path);
        const auto before = read_bytes(path);
        auto reopened = open_database(path);
        ASSERT_FALSE(reopened.has_value());
        EXPECT_EQ(reopened.error().kind, StoreError::Kind::Backend);
        EXPECT_THAT(reopened.error().message(), HasSubstr(c.error));
        EXPECT_EQ(read_bytes(path), before);
    }
}

// A file nobody may write (here immutable, which binds root too): refused at
// the opening, not at the first write of the start-up after it.
TEST_F(ForeignFilesTest, ADatabaseThatCannotBeWrittenIsRefusedAtItsOpening) {
    open().close();
    const int fd = ::open(db_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!immutable) {
        ::close(fd);
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    auto refused = open_database(db_path());
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreError::Kind::Backend);
    EXPECT_THAT(refused.error().message(), HasSubstr("readonly"));
    EXPECT_TRUE(open_database(db_path()).has_value());
}

// A log index ("-shm") the program cannot write, left by another user or a
// tool: SQLite then reads the file alone and refuses every write, so the
// opening refuses it, before any start-up step would fail on a write.
TEST_F(ForeignFilesTest, ALogIndexThatCannotBeWrittenIsRefusedAtTheOpening) {
    struct Case {
        const char* name;
        bool (*spoil)(const std::filesystem::path& shm);  // false: cannot here
        void (*undo)(const std::filesystem::path& shm);
    };
    const Case cases[] = {
        {"a folder in its place",
         [](const std::filesystem::path& shm) { return std::filesystem::create_directory(shm); },
         [](const std::filesystem::path& shm) { std::filesystem::remove(shm); }},
        {"a file nobody may write",
         [](const std::filesystem::path& shm) {
             write_bytes(shm, "");
             return set_immutable(shm, true);
         },
         [](const std::filesystem::path& shm) {
             set_immutable(shm, false);
             std::filesystem::remove(shm);
         }},
    };
    open().close();
    const std::filesystem::path shm = db_path().string() + "-shm";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(shm);
        if (!c.spoil(shm)) {
            c.undo(shm);
            continue;  // this file system or user cannot make it so
        }
        auto refused = open_database(db_path());
        c.undo(shm);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, StoreError::Kind::Backend);
        EXPECT_THAT(refused.error().message(), HasSubstr("readonly"));
        auto store = open_database(db_path());
        ASSERT_TRUE(store.has_value()) << store.error().message();
        EXPECT_TRUE(store->run(set_setting, "k", "v").has_value());
        store->close();
    }
}

// Another process holding the file past the busy time-out: the opening gives
// up in about that time, and succeeds once the file is free.
TEST_F(ForeignFilesTest, ADatabaseHeldElsewhereIsRefusedUntilItIsFree) {
    open().close();
    PoolOptions options;
    options.busy_timeout = 200ms;
    {
        SQLite::Database other(db_path().string(), SQLite::OPEN_READWRITE);
        other.exec("PRAGMA locking_mode = EXCLUSIVE");
        other.exec("BEGIN EXCLUSIVE");
        other.exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('other', '1', 1)");
        const auto started = std::chrono::steady_clock::now();
        auto refused = open_database(db_path(), options);
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error().message(), HasSubstr("database is locked"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        other.exec("COMMIT");
    }
    auto store = open_database(db_path(), options);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto other = store->run(get_setting, "other");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, std::optional<std::string>("1"));
}

}  // namespace
}  // namespace persistence
