// Download creation on a real database in a temporary folder: free names
// from the recorded destinations and the files on disk, the "created"
// event in the same transaction, admission with the next queue sequence,
// and every refusal storing nothing.
#include "service/create_download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <set>

#include "download_core/status.hpp"
#include "persistence/creation.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "runner/file_name.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "service/destination.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"

namespace service {
namespace {

using download_core::DownloadRecord;
using download_core::DownloadStatus;
using download_core::QueueIntent;
namespace fs = std::filesystem;

using Created = std::expected<DownloadRecord, commands::CommandError>;

// use_future needs a default-constructible result.
asio::awaitable<std::optional<Created>> create_optional(runtime::BlockingExecutor pool,
                                                        DownloadCreation creation) {
    // The inner result is an expected whose record need not be default-constructible; wrapping it
    // in an optional gives the future an empty state to start from.
    co_return co_await create_download(pool, std::move(creation));
}

// One row of download_events as the tests compare it; detail is optional because the column may be
// NULL.
struct Event {
    std::string kind;
    std::int64_t at = 0;
    std::optional<std::string> detail;
};

// Each test gets its own database file, target folder and blocking pool. Creations run through the
// fixture's io_context while their blocking work goes to the pool, so the helpers can be called
// like plain functions.
class CreateDownloadTest : public ::testing::Test {
  protected:
    // The store sits in an optional because opening can fail; it is filled only after the
    // assertion has passed, so a failed open ends the test before its body runs.
    void SetUp() override {
        auto store = persistence::open_database(temp_ / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
    }
    // Joins the pool before the members are destroyed, so no worker can still be using the store
    // or the folder.
    void TearDown() override { pool_.join(); }

    // Runs a single creation to its end. Without a folder argument it uses the fixture's folder,
    // and the result is handed back unchecked, so that tests can inspect refusals as well as
    // records.
    Created create(std::string source, std::optional<RenameInputs> naming = std::nullopt,
                   bool hold = false, std::optional<std::string> folder = std::nullopt) {
        DownloadCreation creation{std::move(source), folder.value_or(folder_.string()),
                                  std::move(naming), hold, *store_};
        auto result = test_support::run_async(
            io_, create_download(pool_.get_executor(), std::move(creation)));
        // Throws because a fatal gtest assertion works only in a function returning void. A
        // missing result means the coroutine did not finish, which is different from a refused
        // creation.
        if (!result) throw std::runtime_error("creation did not finish");
        return std::move(*result);
    }

    // Builds rename inputs with a fixed stamp and the number 1, so a test can compare the stored
    // values exactly. The display name is the requested name; the mask is merely carried along
    // with it.
    static RenameInputs named(std::string display_name) {
        return RenameInputs{std::move(display_name), "*name*", std::nullopt, 1'700'000'000'000, 1};
    }

    // Uses non-fatal checks since it returns a value; a failed query yields an empty list, which
    // then fails the caller's size check. The query sets no order, so callers should not rely on
    // one when several events exist.
    std::vector<Event> events_of(const download_core::DownloadId& id) {
        auto connection = store_->acquire();
        EXPECT_TRUE(connection.has_value());
        auto rows = (*connection)
                        ->query_all<Event>(
                            "SELECT kind, at, detail FROM download_events WHERE download_id = ?",
                            {id.text()}, [](const persistence::Row& row) {
                                return std::expected<Event, persistence::StoreError>(
                                    Event{*row.text(0), *row.int64(1), *row.optional_text(2)});
                            });
        EXPECT_TRUE(rows.has_value());
        return rows.value_or(std::vector<Event>{});
    }

    // Returns 0 when listing fails, which would look like "nothing stored"; the EXPECT above the
    // return is what makes the test fail in that case.
    std::size_t stored_rows() {
        auto all = store_->run(persistence::list_downloads);
        EXPECT_TRUE(all.has_value());
        return all ? all->size() : 0;
    }

    // Creates a one-byte file. The folder must exist already: the stream does not report a failed
    // open, so the file would simply be missing and the test would check nothing.
    void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }

    // Must stay declared above the folder path, whose initializer reads it; members are
    // initialized in declaration order.
    test_support::TempDir temp_{"tavrine-create"};
    // Neither "Downloads" nor "new" exists at the start, so the first successful creation has to
    // make both levels.
    fs::path folder_ = temp_.path() / "Downloads" / "new";
    std::optional<persistence::Store> store_;
    asio::io_context io_;
    runtime::BlockingPool pool_{2};
};

TEST_F(CreateDownloadTest, TheSameAddressThreeTimesGetsNumberedNamesEventsAndQueueOrder) {
    std::vector<DownloadRecord> created;
    for (int i = 0; i < 3; ++i) {
        // The spaces around the address must be trimmed and the query must stay out of the file
        // name: the name is "report.pdf", while the stored address keeps "?token=1".
        auto result = create("  https://example.com/files/report.pdf?token=1  ");
        ASSERT_TRUE(result.has_value()) << result.error().code;
        created.push_back(std::move(*result));
    }
    const char* names[] = {"report.pdf", "report (1).pdf", "report (2).pdf"};
    for (int i = 0; i < 3; ++i) {
        const DownloadRecord& record = created[i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(record.display_name, names[i]);
        EXPECT_EQ(record.destination, (folder_ / names[i]).string());
        EXPECT_EQ(record.destination_directory, folder_.string());
        EXPECT_EQ(record.original_url.href(), "https://example.com/files/report.pdf?token=1");
        EXPECT_EQ(record.status, DownloadStatus::Queued);
        EXPECT_EQ(record.queue_intent, QueueIntent::Fresh);
        // The database starts empty, so the numbers are 1, 2 and 3 in order of creation.
        EXPECT_EQ(record.queue_seq, i + 1);
        EXPECT_EQ(record.downloaded_bytes, 0);
        EXPECT_FALSE(record.expected_size.has_value());
        EXPECT_FALSE(record.rename.has_value());
        EXPECT_FALSE(record.last_error.has_value());
        const auto events = events_of(record.id);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, "created");
        EXPECT_EQ(events[0].at, record.created_at);
        EXPECT_FALSE(events[0].detail.has_value());
    }
    EXPECT_TRUE(fs::is_directory(folder_));
    // Nothing is written to disk by creation itself.
    EXPECT_TRUE(fs::is_empty(folder_));
}

// A batch asks the store for recorded names: each name it chooses must still
// count for the rest of the batch, and a refused address in between must
// leave the numbering of the others alone.
TEST_F(CreateDownloadTest, ABatchNumbersRepeatedNamesAfterTheRecordedOnes) {
    // Takes the plain name before the batch starts, so the batch must begin at "report (1).pdf".
    ASSERT_TRUE(create("https://example.com/report.pdf").has_value());
    std::vector<DownloadCreation> batch;
    for (const char* source : {"https://example.com/report.pdf", "not an address",
                               "https://example.com/a/report.pdf", "https://example.com/b.bin"})
        batch.push_back(DownloadCreation{source, folder_.string(), std::nullopt, false, *store_});
    auto results =
        test_support::run_async(io_, create_downloads(pool_.get_executor(), std::move(batch)));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 4u);
    // An empty entry marks the address that must be refused. The paths of the first and third
    // address differ, but both end in report.pdf and so compete for one name.
    const std::optional<std::string> names[] = {"report (1).pdf", std::nullopt, "report (2).pdf",
                                                "b.bin"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& result = (*results)[i];
        if (!names[i]) {
            EXPECT_FALSE(result.has_value());
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().code;
        EXPECT_EQ(result->display_name, *names[i]);
        EXPECT_EQ(result->destination, (folder_ / *names[i]).string());
    }
    // One row from the single creation plus three from the batch; the refused address left none.
    EXPECT_EQ(stored_rows(), 4u);
}

// A batch of one name resumes its numbered search where the last one of
// the batch stopped, and still steps over variants someone left on disk.
TEST_F(CreateDownloadTest, ABatchOfOneNameSkipsEveryTakenVariantOnce) {
    // Records "log.txt" itself. With variant 2 on disk and variant 5 blocked by its partial file,
    // the six log downloads of the batch must get 1, 3, 4, 6, 7 and 8.
    ASSERT_TRUE(create("https://example.com/log.txt").has_value());
    fs::create_directories(folder_);
    touch("log (2).txt");
    touch("log (5).txt.part");
    std::vector<DownloadCreation> batch;
    for (const char* source : {"https://example.com/log.txt", "https://example.com/a/log.txt",
                               "https://example.com/x.txt", "https://example.com/b/log.txt",
                               "https://example.com/c/log.txt", "https://example.com/d/log.txt",
                               "https://example.com/e/log.txt"})
        batch.push_back(DownloadCreation{source, folder_.string(), std::nullopt, false, *store_});
    auto results =
        test_support::run_async(io_, create_downloads(pool_.get_executor(), std::move(batch)));
    ASSERT_TRUE(results.has_value());
    const std::vector<std::string> names = {"log (1).txt", "log (3).txt", "x.txt",
                                            "log (4).txt", "log (6).txt", "log (7).txt",
                                            "log (8).txt"};
    ASSERT_EQ(results->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE((*results)[i].has_value()) << i;
        EXPECT_EQ((*results)[i]->display_name, names[i]) << i;
    }
    // The next creation, a batch of its own, finds the first free name.
    fs::remove(folder_ / "log (2).txt");
    // Proves that the resume point does not outlive its batch. A search resumed after 8 would give
    // 9, while a fresh one passes the recorded plain name and variant 1 and finds variant 2 free
    // again.
    auto later = create("https://example.com/f/log.txt");
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->display_name, "log (2).txt");
}

// A batch reads the claims of its folder at once when they are few and
// looks each name up when they are many: the names come out the same, and
// a claim in a folder below never blocks a name.
TEST_F(CreateDownloadTest, ABatchSeesOtherClaimsInAFolderOfFewOrManyDownloads) {
    // With the three claims added below, the folder holds 3 downloads in the first round and 103
    // in the second; both rounds must produce the same names.
    for (const int filler : {0, 100}) {
        SCOPED_TRACE(filler);
        {
            auto connection = store_->acquire();
            ASSERT_TRUE(connection.has_value());
            // Clears the rows of the previous round, whose claims on "a.bin" and its variants
            // would otherwise shift the expected numbers.
            ASSERT_TRUE((*connection)->execute("DELETE FROM downloads").has_value());
        }
        std::vector<DownloadCreation> setup;
        // Three extra downloads are made on top of the filler; their destinations are then
        // rewritten into the claims under test.
        for (int i = 0; i < filler + 3; ++i)
            setup.push_back(DownloadCreation{"https://example.com/filler-" + std::to_string(i),
                                             folder_.string(), std::nullopt, false, *store_});
        auto made =
            test_support::run_async(io_, create_downloads(pool_.get_executor(), std::move(setup)));
        ASSERT_TRUE(made.has_value());
        const std::string claimed[] = {(folder_ / "a.bin").string(),
                                       (folder_ / "a (1).bin.part").string(),
                                       (folder_ / "sub" / "a (2).bin").string()};
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE((*made)[i].has_value());
            auto connection = store_->acquire();
            ASSERT_TRUE(connection.has_value());
            // Changes the destination and leaves the display name as "filler-0" and so on, so the
            // claims can be noticed only through the recorded path.
            ASSERT_TRUE((*connection)
                            ->execute("UPDATE downloads SET destination = ? WHERE id = ?",
                                      {claimed[i], (*made)[i]->id.text()})
                            .has_value());
        }
        std::vector<DownloadCreation> batch;
        for (const char* source : {"https://example.com/a.bin", "https://example.com/x/a.bin"})
            batch.push_back(
                DownloadCreation{source, folder_.string(), std::nullopt, false, *store_});
        auto results =
            test_support::run_async(io_, create_downloads(pool_.get_executor(), std::move(batch)));
        ASSERT_TRUE(results.has_value());
        ASSERT_EQ(results->size(), 2u);
        ASSERT_TRUE((*results)[0].has_value());
        ASSERT_TRUE((*results)[1].has_value());
        // "a.bin" is claimed outright, and "a (1).bin" falls out because its partial file would be
        // the claimed "a (1).bin.part". The claim on variant 2 lies in "sub", so the batch may use
        // 2 and then 3.
        EXPECT_EQ((*results)[0]->display_name, "a (2).bin");
        EXPECT_EQ((*results)[1]->display_name, "a (3).bin");
    }
}

TEST_F(CreateDownloadTest, FilesOnDiskPushTheNameOn) {
    // The folder has to be made by hand here, because the files must be in place before the first
    // creation.
    fs::create_directories(folder_);
    touch("data.bin.part");
    touch("photo.jpg");
    touch("photo (1).jpg.part");
    // The target does not exist, so a check that follows links would report the name as free.
    ASSERT_EQ(::symlink("/nonexistent/target", (folder_ / "link.txt").c_str()), 0);

    // Only the partial file is on disk, yet "data.bin" is refused: this download's own partial
    // file would have the same path.
    auto data = create("https://example.com/data.bin");
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->display_name, "data (1).bin");
    // Both ways of being taken in a row: the plain name exists as a file, variant 1 is blocked by
    // its partial file, so 2 is the first free number.
    auto photo = create("https://example.com/photo.jpg");
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(photo->display_name, "photo (2).jpg");
    // A dangling link is something on disk too: links are not followed.
    auto link = create("https://example.com/link.txt");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->display_name, "link (1).txt");
}

// Two spellings of one folder are one folder: the destination is recorded
// under its canonical form, which the store's exact lookups then find.
TEST_F(CreateDownloadTest, ARecordedDestinationIsComparedAsAPath) {
    // The trailing slashes must be gone from both stored paths, since the folder is canonicalized
    // before the name is joined to it.
    auto first = create("https://example.com/a.zip", std::nullopt, false, folder_.string() + "//");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->destination, folder_.string() + "/a.zip");
    EXPECT_EQ(first->destination_directory, folder_.string());
    // Nothing is on disk, so the number 1 can come only from recognizing the recorded path despite
    // the "/./" spelling.
    auto second =
        create("https://example.com/a.zip", std::nullopt, false, folder_.string() + "/./");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->display_name, "a (1).zip");
    std::vector<DownloadCreation> batch;
    // The batch goes through its own recorded lookup, so it gets a third spelling, with a doubled
    // leading slash and a trailing dot.
    for (int i = 0; i < 2; ++i)
        batch.push_back(DownloadCreation{"https://example.com/a.zip", "/" + folder_.string() + "/.",
                                         std::nullopt, false, *store_});
    auto results =
        test_support::run_async(io_, create_downloads(pool_.get_executor(), std::move(batch)));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 2u);
    ASSERT_TRUE((*results)[0].has_value() && (*results)[1].has_value());
    EXPECT_EQ((*results)[0]->display_name, "a (2).zip");
    EXPECT_EQ((*results)[1]->display_name, "a (3).zip");
    // Empty and "." components vanish, and the root stays "/" instead of becoming an empty string.
    EXPECT_EQ(canonical_folder("//d/./e//"), "/d/e");
    EXPECT_EQ(canonical_folder("/"), "/");
    // Separators and the case of a drive letter do not matter, but the case of the remaining path
    // does.
    EXPECT_EQ(RecordedDestinations::key("C:/d//a.zip"), RecordedDestinations::key("c:\\d\\a.zip"));
    EXPECT_NE(RecordedDestinations::key("/d/A.zip"), RecordedDestinations::key("/d/a.zip"));
    // The ".." must not be folded away: if "d" is a symbolic link, "/d/.." need not be the root
    // folder.
    EXPECT_NE(RecordedDestinations::key("/d/../a.zip"), RecordedDestinations::key("/a.zip"));
}

// One download's file must never be another's ".part": cancelling or
// cleaning up the one would delete the other's file, and the one's rename
// into place would find its name taken.
TEST_F(CreateDownloadTest, ANameNeverMeetsAnotherDownloadsPartialFile) {
    // The first download's file is itself called "x.bin.part", exactly the partial path that
    // "x.bin" would use, so the second download has to move on to 1.
    auto long_named = create("https://example.com/x.bin.part");
    ASSERT_TRUE(long_named.has_value());
    EXPECT_EQ(long_named->display_name, "x.bin.part");
    auto short_named = create("https://example.com/x.bin");
    ASSERT_TRUE(short_named.has_value());
    EXPECT_EQ(short_named->display_name, "x (1).bin");

    // The same clash in the other order: "y.bin" is recorded first and claims its partial path.
    // The number goes before the last extension, which gives "y.bin (1).part".
    auto first = create("https://example.com/y.bin");
    ASSERT_TRUE(first.has_value());
    auto second = create("https://example.com/y.bin.part");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->display_name, "y.bin (1).part");

    // Four downloads with a file and a partial file each make eight paths, and an insert fails as
    // soon as two of them are equal.
    std::set<std::string> paths;
    for (const auto& created : {*long_named, *short_named, *first, *second}) {
        EXPECT_TRUE(paths.insert(*created.destination).second) << *created.destination;
        EXPECT_TRUE(paths.insert(runner::part_path(*created.destination)).second)
            << *created.destination;
    }
}

TEST_F(CreateDownloadTest, NamesComeFromTheRequestOrTheAddress) {
    // A requested name of nothing but spaces counts as no request, so the last part of the address
    // is used.
    auto spaces = create("https://example.com/dir/file.iso", named("   "));
    ASSERT_TRUE(spaces.has_value());
    EXPECT_EQ(spaces->display_name, "file.iso");
    // The path ends in a slash and offers no file name, so the host name stands in.
    auto host = create("https://files.example.com/dir/");
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->display_name, "files.example.com");
    // Percent escapes are kept as written: "%20" does not become a space in the name.
    auto encoded = create("https://example.com/my%20file.pdf");
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->display_name, "my%20file.pdf");

    // The colon and the question mark are dropped from the requested name. The text and the number
    // are set to values other than the helper's, to show that they are stored and not replaced by
    // defaults.
    RenameInputs naming = named("Episode: 1?.mkv");
    naming.text = "link text";
    naming.num = 7;
    auto renamed = create("https://example.com/video.mkv", naming);
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(renamed->display_name, "Episode 1.mkv");
    ASSERT_TRUE(renamed->rename.has_value());
    // The mask is stored as given, not as a rendered name, next to the inputs it was used with.
    EXPECT_EQ(renamed->rename->mask, "*name*");
    EXPECT_EQ(renamed->rename->num, 7u);
    EXPECT_EQ(renamed->rename->stamp_ms, 1'700'000'000'000);
    EXPECT_EQ(renamed->rename->text, "link text");
}

// A held download draws from the same sequence as queued ones: it comes second, so it gets 2, and
// differs from the queued one in its status.
TEST_F(CreateDownloadTest, AnAddOnlyCreationIsHeldWithASequenceNumber) {
    auto queued = create("https://example.com/one");
    auto held = create("https://example.com/two", std::nullopt, true);
    ASSERT_TRUE(queued.has_value() && held.has_value());
    EXPECT_EQ(held->status, DownloadStatus::Held);
    EXPECT_EQ(held->queue_intent, QueueIntent::Fresh);
    EXPECT_EQ(held->queue_seq, 2);
}

// Requested names that try to leave the folder or break the file system.
TEST_F(CreateDownloadTest, HostileRequestedNamesStayInsideTheFolder) {
    // One such character takes four bytes in UTF-8 and two units in UTF-16, so 80 of them make 320
    // bytes but 160 units. That tells a limit on bytes apart from a limit on units.
    const std::string emoji = "\U0001F600";
    std::string long_wide;
    for (int i = 0; i < 80; ++i) long_wide += emoji;
    // Covers climbing out with either separator, absolute paths, device names with and without
    // extension, control characters and names that are too long.
    const std::vector<std::string> hostile = {
        "../../escape.txt",
        "..",
        "/etc/passwd",
        "..\\..\\x.txt",
        "CON",
        "nul.txt",
        "a\x01\x1f b",
        std::string(300, 'n'),
        long_wide,
        long_wide + ".tar.gz",
        "COM\u00B9",
        "",
    };
    std::set<std::string> destinations;
    // In the second round each name is already recorded, so a number has to be added. For the
    // overlong names this shows that the suffix still fits within the limit.
    for (int round = 0; round < 2; ++round) {
        for (const auto& name : hostile) {
            auto result = create("https://example.com/x", named(name));
            ASSERT_TRUE(result.has_value()) << name;
            SCOPED_TRACE(result->display_name);
            const fs::path destination = *result->destination;
            // Comparing the parent shows that no separator survived in the name, and the next
            // check that the shown name is the real last component.
            EXPECT_EQ(destination.parent_path(), folder_);
            EXPECT_EQ(destination.filename().string(), result->display_name);
            // Both lengths are checked, in bytes and in UTF-16 units, because file systems differ
            // in which of the two they count.
            EXPECT_LE(result->display_name.size(), runner::kFileNameLimit);
            EXPECT_LE(runner::utf16_length(result->display_name), runner::kFileNameLimit);
            EXPECT_FALSE(runner::is_reserved_device_name(result->display_name));
            // Twelve names in two rounds must give 24 different destinations, even where several
            // inputs are reduced to the same cleaned name.
            EXPECT_TRUE(destinations.insert(*result->destination).second);
        }
    }
    // Every chosen name can really be created with its partial suffix.
    for (const auto& destination : destinations) {
        std::ofstream part(runner::part_path(destination));
        EXPECT_TRUE(part.good()) << destination;
    }
}

TEST_F(CreateDownloadTest, RefusalsStoreNothing) {
    auto malformed = create("not a url");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().code, "malformed_url");
    auto ftp = create("ftp://example.com/file");
    // Compares the whole error, so the wording with the refused scheme in it is fixed by this test
    // as well as the code.
    ASSERT_FALSE(ftp.has_value());
    EXPECT_EQ(ftp.error(), commands::CommandError::make(
                               "unsupported_scheme",
                               "unsupported URL scheme `ftp`; only http and https are accepted"));

    fs::create_directories(temp_.path() / "blocked");
    // A regular file in the middle of the path makes it impossible to create "sub" below it,
    // whatever the permissions are.
    std::ofstream(temp_.path() / "blocked" / "file") << "x";
    // The relative and the empty folder must be refused outright, not resolved against the working
    // directory of the process.
    for (const std::string& folder : {(temp_.path() / "blocked" / "file" / "sub").string(),
                                      std::string("relative/folder"), std::string()}) {
        auto refused = create("https://example.com/a", std::nullopt, false, folder);
        ASSERT_FALSE(refused.has_value()) << folder;
        EXPECT_EQ(refused.error(), commands::destination_unavailable());
    }
    // Checks that the relative folder was refused before any directory was made in the working
    // directory.
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_EQ(stored_rows(), 0u);
}

// A NUL ends the path the system sees: every name in such a folder would
// be the folder itself, found taken, and the uncapped search never ends.
TEST_F(CreateDownloadTest, AFolderWithANulByteIsRefused) {
    // The length argument is needed: built from the literal alone, the string would end at the NUL
    // and be empty, and the test would use an ordinary folder.
    const std::string folder = folder_.string() + std::string("\0", 1) + "/x";
    auto refused = create("https://example.com/a", std::nullopt, false, folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), commands::destination_unavailable());
    EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(CreateDownloadTest, ADatabaseThatRefusesTheInsertStoresNothing) {
    {
        auto connection = store_->acquire();
        ASSERT_TRUE(connection.has_value());
        // The trigger fires on the event, after the download's row has been inserted. RAISE(ABORT)
        // undoes just the failing statement and leaves the transaction open, so the row disappears
        // only if the code rolls back.
        ASSERT_TRUE((*connection)
                        ->execute("CREATE TRIGGER refuse_events BEFORE INSERT ON download_events "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                        .has_value());
    }
    auto refused = create("https://example.com/a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), commands::destination_unavailable());
    // The row went with the event: one transaction.
    EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(CreateDownloadTest, AFailedAdmissionLeavesNoUndispatchableRow) {
    {
        auto connection = store_->acquire();
        ASSERT_TRUE(connection.has_value());
        // Inserting the row and its event succeeds here; the refusal comes when admission updates
        // the status. This hits the last step, when the other writes are already done.
        ASSERT_TRUE(
            (*connection)
                ->execute("CREATE TRIGGER refuse_queue BEFORE UPDATE OF status ON downloads "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                .has_value());
    }
    auto refused = create("https://example.com/a");
    ASSERT_FALSE(refused.has_value());
    // A failed admission has to be told apart from a folder that cannot be used, so the error must
    // be a different one.
    EXPECT_NE(refused.error(), commands::destination_unavailable());
    // A row that is never queued would hold its name and never run.
    EXPECT_EQ(stored_rows(), 0u);
}

// A batch commits once, with no savepoint per download: a download whose
// row or "created" event is refused takes only its own rows back, and the
// others of the batch stay, queued in order, each with its event.
TEST_F(CreateDownloadTest, ARefusedDownloadInABatchUndoesOnlyThatDownload) {
    // The first trigger stops the download's own row. The second lets the row in and stops its
    // event, so the row has to be removed again; it finds the address by reading that row, which
    // must therefore be inserted before the event.
    const char* triggers[] = {
        "CREATE TRIGGER refuse BEFORE INSERT ON downloads WHEN NEW.original_url LIKE "
        "'%/refused.bin' BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE TRIGGER refuse BEFORE INSERT ON download_events WHEN (SELECT original_url FROM "
        "downloads WHERE id = NEW.download_id) LIKE '%/refused.bin' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
    };
    for (const char* trigger : triggers) {
        SCOPED_TRACE(trigger);
        {
            auto connection = store_->acquire();
            ASSERT_TRUE(connection.has_value());
            // Starts each round with free names and an empty queue. Both triggers share one name,
            // so the old one must be dropped before the next can be created.
            ASSERT_TRUE((*connection)->execute("DELETE FROM downloads").has_value());
            ASSERT_TRUE((*connection)->execute("DROP TRIGGER IF EXISTS refuse").has_value());
            ASSERT_TRUE((*connection)->execute(trigger).has_value());
        }
        std::vector<DownloadCreation> batch;
        for (const char* source : {"https://example.com/a.bin", "https://example.com/refused.bin",
                                   "https://example.com/b.bin"})
            batch.push_back(
                DownloadCreation{source, folder_.string(), std::nullopt, false, *store_});
        auto results =
            test_support::run_async(io_, create_downloads(pool_.get_executor(), std::move(batch)));
        ASSERT_TRUE(results.has_value());
        ASSERT_EQ(results->size(), 3u);
        ASSERT_TRUE((*results)[0].has_value()) << (*results)[0].error().code;
        ASSERT_FALSE((*results)[1].has_value());
        // Both kinds of refusal must look the same to the caller, whether the row or its event was
        // rejected.
        EXPECT_EQ((*results)[1].error(), commands::destination_unavailable());
        ASSERT_TRUE((*results)[2].has_value()) << (*results)[2].error().code;
        EXPECT_EQ(stored_rows(), 2u);
        const auto queue = store_->run(persistence::list_queue);
        ASSERT_TRUE(queue.has_value());
        ASSERT_EQ(queue->size(), 2u);
        // Results keep the positions of the requests, so the kept downloads are at 0 and 2, while
        // in the queue they directly follow each other.
        EXPECT_EQ((*queue)[0].id, (*results)[0]->id);
        EXPECT_EQ((*queue)[1].id, (*results)[2]->id);
        for (const auto& created : {*(*results)[0], *(*results)[2]}) {
            EXPECT_EQ(created.status, download_core::DownloadStatus::Queued);
            EXPECT_EQ(created.queue_intent, download_core::QueueIntent::Fresh);
            // The answer is the row as stored.
            auto stored = store_->run(persistence::get_download, created.id);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->queue_seq, created.queue_seq);
            EXPECT_EQ(stored->status, created.status);
            const auto events = events_of(created.id);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, "created");
            EXPECT_EQ(events[0].at, stored->created_at);
        }
    }
}

// When a refused event's row cannot be taken back either, nothing of that
// transaction may commit (a row without its "created" event would stay);
// the rest of the batch goes on in a transaction of its own.
TEST_F(CreateDownloadTest, ARowThatCannotBeTakenBackFailsItsWholeTransaction) {
    {
        auto connection = store_->acquire();
        ASSERT_TRUE(connection.has_value());
        // Refuses the event of one address only, so the downloads around it fail or succeed
        // because of the transaction and not because of this trigger.
        ASSERT_TRUE((*connection)
                        ->execute("CREATE TRIGGER refuse_event BEFORE INSERT ON download_events "
                                  "WHEN (SELECT original_url FROM downloads WHERE id = "
                                  "NEW.download_id) LIKE '%/refused.bin' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                        .has_value());
        // Blocks the clean-up as well: removing the refused download's row now fails, and undoing
        // the whole transaction is the way left to get rid of it.
        ASSERT_TRUE((*connection)
                        ->execute("CREATE TRIGGER keep_rows BEFORE DELETE ON downloads "
                                  "BEGIN SELECT RAISE(ABORT, 'kept'); END")
                        .has_value());
    }
    std::vector<DownloadCreation> batch;
    for (const char* source : {"https://example.com/a.bin", "https://example.com/refused.bin",
                               "https://example.com/b.bin"})
        batch.push_back(DownloadCreation{source, folder_.string(), std::nullopt, false, *store_});
    auto results =
        test_support::run_async(io_, create_downloads(pool_.get_executor(), std::move(batch)));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 3u);
    // "a.bin" had no fault of its own, but it shares the transaction that had to be given up.
    // "b.bin" comes after it and succeeds in a new one.
    EXPECT_FALSE((*results)[0].has_value());
    EXPECT_FALSE((*results)[1].has_value());
    ASSERT_TRUE((*results)[2].has_value()) << (*results)[2].error().code;
    const auto all = store_->run(persistence::list_downloads);
    ASSERT_TRUE(all.has_value());
    // A single row with its event shows that the given-up transaction left nothing and the later
    // one was committed completely.
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().id, (*results)[2]->id);
    EXPECT_EQ(events_of((*results)[2]->id).size(), 1u);
}

// A batch reads the queue's end once per transaction and numbers its
// downloads on from there: one number per kept download, none for one whose
// admission was undone, and the largest number repeated once reached, just
// as downloads admitted one at a time get them.
TEST_F(CreateDownloadTest, ABatchNumbersItsDownloadsOnFromTheQueuesEnd) {
    // The largest value the queue number can hold; adding one to it would overflow, so numbering
    // has to stop there.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // One scenario: the queue's last number before the batch, the numbers expected within it, and
    // the number a single creation gets next.
    struct Case {
        std::int64_t last;
        std::vector<std::int64_t> batch;  // the three kept downloads
        std::int64_t after;               // one created alone afterwards
    };
    // From 10 the batch gets 11, 12 and 13 and the single one 14, with no gap for the refused
    // address. From two below the maximum it gets the last two numbers, then the maximum again,
    // and so does the single one.
    for (const Case& c :
         {Case{10, {11, 12, 13}, 14}, Case{kMax - 2, {kMax - 1, kMax, kMax}, kMax}}) {
        SCOPED_TRACE(c.last);
        // The cases share the store, each raising the queue's end further.
        auto first = create("https://example.com/first.bin");
        ASSERT_TRUE(first.has_value());
        {
            auto connection = store_->acquire();
            ASSERT_TRUE(connection.has_value());
            // Writes the wanted end of the queue straight into the row. The second case needs this
            // too, as the first one left the queue at 14.
            ASSERT_TRUE((*connection)
                            ->execute("UPDATE downloads SET queue_seq = ? WHERE id = ?",
                                      {c.last, first->id.text()})
                            .has_value());
            // The trigger outlives the first case because the store is shared, so creating it
            // again must not fail.
            ASSERT_TRUE((*connection)
                            ->execute("CREATE TRIGGER IF NOT EXISTS refuse_event BEFORE INSERT ON "
                                      "download_events WHEN (SELECT original_url FROM downloads "
                                      "WHERE id = NEW.download_id) LIKE '%/refused.bin' "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                            .has_value());
        }
        std::vector<DownloadCreation> batch;
        for (const char* source : {"https://example.com/a.bin", "https://example.com/refused.bin",
                                   "https://example.com/b.bin", "https://example.com/c.bin"})
            batch.push_back(
                DownloadCreation{source, folder_.string(), std::nullopt, false, *store_});
        auto results =
            test_support::run_async(io_, create_downloads(pool_.get_executor(), std::move(batch)));
        ASSERT_TRUE(results.has_value());
        ASSERT_EQ(results->size(), 4u);
        EXPECT_FALSE((*results)[1].has_value());
        std::vector<std::int64_t> numbers;
        // Index 1 is the refused address and has no record to read a number from.
        for (std::size_t i : {0u, 2u, 3u}) {
            ASSERT_TRUE((*results)[i].has_value()) << i;
            // A missing number becomes -1, which no case expects, so it shows up as a mismatch
            // instead of reading an empty optional.
            numbers.push_back((*results)[i]->queue_seq.value_or(-1));
        }
        EXPECT_EQ(numbers, c.batch);
        // Checks that the batch left the stored queue's end where a creation on its own picks it
        // up.
        auto alone = create("https://example.com/d.bin");
        ASSERT_TRUE(alone.has_value());
        EXPECT_EQ(alone->queue_seq, c.after);
    }
}

TEST_F(CreateDownloadTest, ConcurrentCreationsNeverShareAName) {
    // Uses a runtime of its own, since the fixture's helper waits for each creation before the
    // next can start and would never let two overlap.
    runtime::Runtime rt(runtime::Runtime::Options{4, 4});
    std::vector<std::future<std::optional<Created>>> pending;
    for (int i = 0; i < 12; ++i) {
        DownloadCreation creation{"https://example.com/same.bin", folder_.string(), std::nullopt,
                                  false, *store_};
        // All twelve are started before any is waited for, so their searches for the same name
        // compete.
        pending.push_back(runtime::spawn(
            rt.executor(), create_optional(rt.blocking_executor(), std::move(creation)),
            asio::use_future));
    }
    std::set<std::string> names;
    std::set<std::int64_t> sequences;
    for (auto& f : pending) {
        // The wait is bounded, so a deadlock between creations fails the test instead of hanging
        // it.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto finished = f.get();
        ASSERT_TRUE(finished.has_value());
        auto& result = *finished;
        ASSERT_TRUE(result.has_value()) << result.error().code;
        names.insert(result->display_name);
        // Queue numbers are collected as well: two creations reading the same end of the queue
        // would show up as a set smaller than twelve.
        sequences.insert(*result->queue_seq);
    }
    EXPECT_EQ(names.size(), 12u);
    EXPECT_EQ(sequences.size(), 12u);
    EXPECT_TRUE(names.contains("same.bin"));
    // With twelve creations the names should run from the plain one through 1 to 11, so the
    // highest number shows that none was skipped.
    EXPECT_TRUE(names.contains("same (11).bin"));
}

}  // namespace
}  // namespace service
