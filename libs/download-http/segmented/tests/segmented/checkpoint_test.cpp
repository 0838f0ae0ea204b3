// Checkpoints against a real database file and a real partial file.
#include "segmented/checkpoint.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "persistence/plans.hpp"
#include "runtime/blocking_pool.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"

namespace segmented::checkpoint {
namespace {

using download_core::DownloadId;
using persistence::Connection;
using persistence::StoreError;

// Used both in the raw INSERT and for id_, so that the saved plan and the checkpoints find the
// inserted row.
constexpr const char* kId = "00000000-0000-4000-8000-0000000000aa";

// Gives each test its own directory with a database, one download row, a saved plan of two units
// and an empty partial file. A test moves offsets in a UnitWorkTable, calls run, and then reads
// the stored rows back with plain SQL.
class CheckpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = persistence::open_database(dir_.path() / "downloads.db");
        ASSERT_TRUE(opened.has_value());
        // The store and the file are optionals because they are opened here, where a failure can
        // be asserted, and not in a constructor.
        store_.emplace(*opened);
        exec(
            "INSERT INTO downloads (id, original_url, display_url, display_name, status, "
            "created_at, updated_at) VALUES ('" +
            std::string(kId) + "', 'http://a/b', 'http://a/b', 'b', 'downloading', 1, 1)");
        // The fields are start, end, index and next offset. Ends are exclusive and next offsets
        // count from the start of the file, so the untouched second unit stands at 100, not at 0.
        units_ = {{0, 100, 0, 0}, {100, 200, 1, 100}};
        // Saving the plan yields its generation, which every later checkpoint has to present.
        auto gen = store_->run(persistence::save_plan, id_, "\"e\"", 200, to_stored_units(units_));
        ASSERT_TRUE(gen.has_value());
        generation_ = *gen;
        auto file = download_http::create_partial_file(dir_.path() / "f.part");
        ASSERT_TRUE(file.has_value());
        file_.emplace(*file);
    }

    // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
    // goes on to its next line.
    void exec(const std::string& sql) {
        auto done = store_->run([&](Connection& c) { return c.execute(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().message();
    }
    // Gives -1 when no row matches, which no offset or byte count in these tests can be, so a
    // missing row cannot pass for a stored 0.
    std::int64_t value(const std::string& sql) {
        auto v = store_->run([&](Connection& c) {
            return c.query_optional<std::int64_t>(sql, {},
                                                  [](const auto& r) { return r.int64(0); });
        });
        return v.value().value_or(-1);
    }

    // Drives the checkpoint coroutine to its end on io_. A refusal by the store comes back as a
    // StoreError inside the result, so an empty expected is a failure in each of these tests. The
    // time `at` becomes the table's last_checkpoint once something is written.
    CheckpointResult run(UnitWorkTable& table, std::int64_t generation, std::uint64_t at) {
        auto result =
            test_support::run_async(io_, write_unit_checkpoint(table, id_, generation, *store_,
                                                               pool_.get_executor(), *file_, at));
        EXPECT_TRUE(result.has_value());
        return result.value_or(NothingToWrite{});
    }

    // Declared first and so destroyed last: the directory outlives the store and the partial file
    // that live in it.
    test_support::TempDir dir_;
    asio::io_context io_;
    runtime::BlockingPool pool_{1};
    DownloadId id_ = DownloadId::parse(kId).value();
    std::optional<persistence::Store> store_;
    std::vector<PlanUnit> units_;
    std::int64_t generation_ = 0;
    std::optional<download_http::PartFile> file_;
};

TEST_F(CheckpointTest, RecordsWrittenOffsetsAndTheirSum) {
    UnitWorkTable table(units_, 1000);
    // The table starts at the plan's own offsets, so there is nothing to record before the first
    // advance.
    EXPECT_TRUE(std::holds_alternative<NothingToWrite>(run(table, generation_, 0)));
    ASSERT_EQ(file_->write_all_at(0, std::string(40, 'a')), download_http::FileOutcome::Success);
    // The offset moves only after the bytes are in the file, because a checkpoint records whatever
    // offset the table holds.
    table.advance(0, 40);
    ASSERT_EQ(file_->write_all_at(100, std::string(100, 'b')), download_http::FileOutcome::Success);
    table.advance(1, 200);  // the unit's end is accepted
    EXPECT_TRUE(std::holds_alternative<Written>(run(table, generation_, 7)));
    EXPECT_EQ(value("SELECT next_offset FROM download_units WHERE unit_index = 0"), 40);
    EXPECT_EQ(value("SELECT next_offset FROM download_units WHERE unit_index = 1"), 200);
    // The sum counts bytes done, not offsets: 40 from the first unit and 200 - 100 from the second
    // make 140.
    EXPECT_EQ(value("SELECT downloaded_bytes FROM downloads"), 140);
    EXPECT_EQ(table.last_checkpoint(), 7u);
    EXPECT_FALSE(table.has_unflushed());
    // The checkpoint before this one caught up with the table, so with no new bytes there is
    // nothing left to store.
    EXPECT_TRUE(std::holds_alternative<NothingToWrite>(run(table, generation_, 8)));
}

// A lane goes on writing while its checkpoint is under way (here the store
// is kept busy by another connection, as a slow disk keeps a sync): the
// checkpoint still claims only the bytes written before its flush, and
// what came after waits for the next one.
TEST_F(CheckpointTest, BytesWrittenWhileACheckpointIsUnderWayAreNotClaimedByIt) {
    UnitWorkTable table(units_, 1000);
    ASSERT_EQ(file_->write_all_at(0, std::string(40, 'a')), download_http::FileOutcome::Success);
    table.advance(0, 40);
    auto locker = Connection::open(dir_.path() / "downloads.db", persistence::PoolOptions{});
    ASSERT_TRUE(locker.has_value());
    // SQLite admits one writer at a time, so holding the write lock here keeps the checkpoint's
    // own write waiting until the COMMIT below.
    ASSERT_TRUE((*locker)->execute_script("BEGIN IMMEDIATE").has_value());

    std::optional<CheckpointResult> first;
    // Needs its own thread, since run returns only when the checkpoint has ended and that in turn
    // waits for the COMMIT this thread issues.
    std::thread checkpointing([&] { first = run(table, generation_, 3); });
    // By now the checkpoint has flushed and waits for the write lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(file_->write_all_at(40, std::string(30, 'b')), download_http::FileOutcome::Success);
    // Moves the table from 40 to 70 while the checkpoint that took 40 is still waiting.
    table.advance(0, 70);
    ASSERT_TRUE((*locker)->execute_script("COMMIT").has_value());
    // Joining makes `first` readable here and leaves io_ and the table free for the second run.
    checkpointing.join();

    ASSERT_TRUE(first && std::holds_alternative<Written>(*first));
    EXPECT_EQ(value("SELECT next_offset FROM download_units WHERE unit_index = 0"), 40);
    EXPECT_EQ(value("SELECT downloaded_bytes FROM downloads"), 40);
    // The 30 bytes from 40 to 70 are still owed, so the first checkpoint must not have marked the
    // newer offset as stored.
    ASSERT_TRUE(table.has_unflushed());
    EXPECT_TRUE(std::holds_alternative<Written>(run(table, generation_, 4)));
    EXPECT_EQ(value("SELECT next_offset FROM download_units WHERE unit_index = 0"), 70);
    EXPECT_FALSE(table.has_unflushed());
}

TEST_F(CheckpointTest, ADiscardedPlanChangesNothing) {
    UnitWorkTable table(units_, 1000);
    table.advance(0, 50);
    // Clearing the mode is enough to discard the plan: its unit rows are still there, as the 0
    // read below shows, and the checkpoint has to refuse all the same.
    exec("UPDATE downloads SET transfer_mode = NULL");
    auto result = run(table, generation_, 1);
    ASSERT_TRUE(std::holds_alternative<StoreError>(result));
    EXPECT_EQ(value("SELECT next_offset FROM download_units WHERE unit_index = 0"), 0);
    EXPECT_EQ(value("SELECT downloaded_bytes FROM downloads"), 0);
    EXPECT_TRUE(table.has_unflushed());  // durable offsets stay as they were
}

TEST_F(CheckpointTest, AReplacedPlanRefusesTheOldGeneration) {
    UnitWorkTable table(units_, 1000);
    table.advance(0, 50);
    table.advance(1, 150);
    auto newer = store_->run(persistence::save_plan, id_, "\"f\"", 200, to_stored_units(units_));
    // Saving a plan again for the same download raises the generation by one, so the number held
    // by the older table no longer matches.
    ASSERT_EQ(newer.value(), generation_ + 1);
    auto result = run(table, generation_, 1);
    ASSERT_TRUE(std::holds_alternative<StoreError>(result));
    EXPECT_EQ(std::get<StoreError>(result).message(),
              "storage backend error: " + std::string(kRefused));
    // The new units stand at their starts, 0 + 100. Had the old table's 50 and 150 gone through,
    // the sum would be 200.
    EXPECT_EQ(value("SELECT SUM(next_offset) FROM download_units"), 100);
    EXPECT_EQ(value("SELECT downloaded_bytes FROM downloads"), 0);
}

TEST_F(CheckpointTest, AnOffsetPastTheUnitRollsBackTheWholeCheckpoint) {
    // The work table refuses such an offset; a stored unit narrower than
    // the table's (a plan changed underneath) is refused by the statement.
    exec("UPDATE download_units SET end_offset = 150 WHERE unit_index = 1");
    UnitWorkTable table(units_, 1000);
    table.advance(0, 30);
    // 180 lies within the table's end of 200 but past the stored end of 150, so the table accepts
    // it and the database does not.
    table.advance(1, 180);
    ASSERT_TRUE(std::holds_alternative<StoreError>(run(table, generation_, 1)));
    // The first unit's 30 was valid by itself. That it is still 0 shows both units are written in
    // one transaction.
    EXPECT_EQ(value("SELECT next_offset FROM download_units WHERE unit_index = 0"), 0);
}

}  // namespace
}  // namespace segmented::checkpoint
