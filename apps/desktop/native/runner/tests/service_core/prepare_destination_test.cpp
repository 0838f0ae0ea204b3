// Destination preparation before a fresh transfer, on a real database and
// folder: the download's own leftovers, names other downloads record, the
// cap on numbered names, and what is recorded.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/listing.hpp"
#include "runner/destination.hpp"
#include "runner/file_name.hpp"
#include "runtime/blocking_pool.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"

namespace runner {
namespace {

namespace fs = std::filesystem;
using download_core::DownloadId;

// Each test gets its own database and a download folder that does not exist yet, so preparation
// has to create it unless the test does. io_ drives the coroutine while pool_ runs its blocking
// part on other threads.
class PrepareDestinationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = persistence::open_database(temp_ / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
    }
    // Waits for the pool's threads while the store they work with still exists.
    void TearDown() override { pool_.join(); }

    // A stored download, optionally already recording `destination`.
    DownloadId add_download(std::optional<std::string> destination = std::nullopt) {
        download_core::NewDownload request{*download_core::parse_source_url("https://e.com/f"),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        // Creation takes a list of candidate destinations, so an empty text is passed when none is
        // wanted and the column is set to NULL afterwards.
        std::vector<std::string> candidates = {destination.value_or("")};
        auto record = store_->run(persistence::create_download, request,
                                  std::span<const std::string>(candidates));
        EXPECT_TRUE(record.has_value());
        if (!destination) {
            auto connection = store_->acquire();
            EXPECT_TRUE((*connection)
                            ->execute("UPDATE downloads SET destination = NULL WHERE id = ?",
                                      {record->id.text()})
                            .has_value());
        }
        return record->id;
    }

    // Two optionals are nested: the outer one says whether the coroutine finished, the inner one
    // is its result. An empty outer one throws, so that an unfinished run is not mistaken for "no
    // destination".
    std::optional<std::string> prepare(const DownloadId& id, std::string name,
                                       std::optional<std::int64_t> size = std::nullopt) {
        auto result = test_support::run_async(
            io_, prepare_destination(*store_, pool_.get_executor(), id, folder_.string(),
                                     std::move(name), size));
        if (!result) throw std::runtime_error("preparation did not finish");
        return *result;
    }

    void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }

    test_support::TempDir temp_{"tavrine-prepare"};
    // Initialised from temp_, so it must be declared after it.
    fs::path folder_ = temp_.path() / "dl";
    std::optional<persistence::Store> store_;
    asio::io_context io_;
    runtime::BlockingPool pool_{2};
};

TEST_F(PrepareDestinationTest, OwnLeftoverPartialFileMovesToTheNextNameAndIsRecorded) {
    const DownloadId id = add_download();
    fs::create_directories(folder_);
    // Only the partial file exists, yet the plain name counts as in use; preparation does not ask
    // whose file it is.
    touch("report.pdf.part");
    auto destination = prepare(id, "report.pdf", 1234);
    ASSERT_TRUE(destination.has_value());
    EXPECT_EQ(*destination, (folder_ / "report (1).pdf").string());
    auto record = store_->run(persistence::get_download, id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->destination, *destination);
    EXPECT_EQ(record->expected_size, 1234);
    EXPECT_EQ(record->display_name, "report (1).pdf");
}

TEST_F(PrepareDestinationTest, ItsOwnRecordDoesNotBlockButAnotherDownloadsDoes) {
    const std::string wanted = (folder_ / "a.zip").string();
    const DownloadId self = add_download(wanted);
    // Neither the folder nor a file exists here, so only the record could stand in the way, and it
    // carries this download's own id.
    EXPECT_EQ(prepare(self, "a.zip"), wanted);
    const DownloadId other = add_download();
    // The call before created the folder but no file; the stored record alone turns this one to
    // the next number.
    EXPECT_EQ(prepare(other, "a.zip"), (folder_ / "a (1).zip").string());
    EXPECT_TRUE(fs::is_directory(folder_));
}

// Neither file of a download may be the other file of another: its
// ".part" would be the other's final file, or the reverse.
TEST_F(PrepareDestinationTest, ANameNeverMeetsAnotherDownloadsPartialFile) {
    add_download((folder_ / "x.bin.part").string());
    const DownloadId short_named = add_download();
    // The partial file of "x.bin" would be the recorded "x.bin.part".
    EXPECT_EQ(prepare(short_named, "x.bin"), (folder_ / "x (1).bin").string());

    add_download((folder_ / "y.bin").string());
    const DownloadId long_named = add_download();
    // Here the suffix is stripped to find "y.bin"; the number then goes before the last dot.
    EXPECT_EQ(prepare(long_named, "y.bin.part"), (folder_ / "y.bin (1).part").string());
}

TEST_F(PrepareDestinationTest, GivesUpAfterTenThousandNumberedNames) {
    const DownloadId id = add_download();
    fs::create_directories(folder_);
    touch("f");
    // With the plain name this occupies all 10,001 names that preparation tries.
    for (int n = 1; n <= 10'000; ++n) touch(candidate_name("f", n));
    EXPECT_EQ(prepare(id, "f"), std::nullopt);
    auto record = store_->run(persistence::get_download, id);
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->destination.has_value());
    // Freeing the last number shows that the limit itself is still tried.
    fs::remove(folder_ / candidate_name("f", 10'000));
    EXPECT_EQ(prepare(id, "f"), (folder_ / "f (10000)").string());
}

TEST_F(PrepareDestinationTest, AFolderThatCannotBeMadeOrAMissingRowGivesNothing) {
    const DownloadId id = add_download();
    fs::create_directories(temp_.path());
    // A regular file where a folder is needed makes creating "file/sub" fail.
    std::ofstream(temp_.path() / "file") << "x";
    auto blocked = test_support::run_async(
        io_, prepare_destination(*store_, pool_.get_executor(), id,
                                 (temp_.path() / "file" / "sub").string(), "a", std::nullopt));
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(*blocked, std::nullopt);
    // The name is free, but recording it changes no row for an unknown id, so nothing is returned.
    EXPECT_EQ(prepare(DownloadId::generate(), "a"), std::nullopt);
}

}  // namespace
}  // namespace runner
