// Storing a new segment plan and moving its units' durable offsets.
#include <gtest/gtest.h>

#include "persistence/plans.hpp"
#include "raw_rows.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using download_core::DownloadId;
using download_core::DownloadUnit;
using testing::insert_download_row;
using testing::kIdA;

class PlanWritesTest : public testing::StoreTest {
  protected:
    void SetUp() override {
        store_.emplace(open());
        db_.emplace(raw());
        insert_download_row(*db_, kIdA);
    }
    std::int64_t count(const std::string& sql) { return db_->execAndGet(sql).getInt64(); }
    const DownloadId id = DownloadId::parse(kIdA).value();
    std::optional<Store> store_;
    std::optional<SQLite::Database> db_;
};

const std::vector<DownloadUnit> kUnits = {{0, 0, 10'000'000, 0},
                                          {1, 10'000'000, 20'000'000, 10'000'000}};

TEST_F(PlanWritesTest, FirstPlanIsGenerationOneAndMarksTheDownload) {
    auto generation = store_->run(save_plan, id, "\"e\"", 20'000'000, kUnits);
    ASSERT_TRUE(generation.has_value()) << generation.error().message();
    EXPECT_EQ(*generation, 1);
    auto plan = store_->read(load_plan, id).value();
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->etag, "\"e\"");
    EXPECT_EQ(plan->units, kUnits);
    EXPECT_TRUE(store_->run(is_segmented, id).value());
}

TEST_F(PlanWritesTest, NextGenerationReplacesEveryUnitAndKeepsCreatedAt) {
    db_->exec("INSERT INTO download_plans VALUES ('" + std::string(kIdA) +
              "', 4, '\"old\"', 30, 111, 111);"
              "INSERT INTO download_units VALUES ('" +
              kIdA + "', 3, 0, 0, 30, 5);");
    EXPECT_EQ(store_->run(save_plan, id, "\"e\"", 20'000'000, kUnits).value(), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_units WHERE generation <> 5"), 0);
    EXPECT_EQ(count("SELECT created_at FROM download_plans"), 111);
    EXPECT_GT(count("SELECT updated_at FROM download_plans"), 111);
}

TEST_F(PlanWritesTest, AllOrNothing) {
    auto empty = store_->run(save_plan, id, "\"e\"", 20, std::vector<DownloadUnit>{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(),
              "storage backend error: a segment plan must have at least one unit");
    // A duplicate unit index fails the insert: nothing of the plan stays.
    const std::vector<DownloadUnit> twice = {{0, 0, 10, 0}, {0, 10, 20, 10}};
    EXPECT_FALSE(store_->run(save_plan, id, "\"e\"", 20, twice).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_plans"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_units"), 0);
    EXPECT_FALSE(store_->run(is_segmented, id).value());
}

TEST_F(PlanWritesTest, CheckpointMovesOnlyForwardWithinTheUnitAndGeneration) {
    ASSERT_EQ(store_->run(save_plan, id, "\"e\"", 20'000'000, kUnits).value(), 1);
    const std::string text = id.text();
    struct Case {
        std::int64_t generation;
        std::uint32_t unit;
        std::int64_t next;
        std::int64_t rows;
    };
    const Case cases[] = {
        {1, 0, 4'000, 1},       // forward
        {1, 0, 3'000, 0},       // backwards
        {1, 0, 4'000, 1},       // the same offset again
        {2, 0, 5'000, 0},       // another generation
        {1, 0, 10'000'000, 1},  // the unit's end
        {1, 1, 20'000'001, 0},  // past the end
        {1, 1, 9'999'999, 0},   // before the start
        {1, 7, 1, 0},           // no such unit
    };
    for (const auto& c : cases) {
        auto rows =
            store_->run(checkpoint_unit, std::string_view(text), c.generation, c.unit, c.next);
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(*rows, c.rows) << c.unit << " " << c.next;
    }
    EXPECT_EQ(count("SELECT next_offset FROM download_units WHERE unit_index = 0"), 10'000'000);
}

}  // namespace
}  // namespace persistence
