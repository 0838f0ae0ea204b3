// Creating downloads: one address, a renamed batch, the folder picker.
#include "creation/creation.hpp"

#include <algorithm>

#include "command_fixture.hpp"
#include "contract/json_writer.hpp"
#include "listing/listing.hpp"
#include "persistence/listing.hpp"

namespace control_test {
namespace {

// Exercises the commands that create downloads and checks both sides of each call: the JSON that
// comes back and the rows, rename data, folders and files it leaves behind. A test sends a request
// by command name through the fixture, then reads the store again with row, count or a listing.
// The scheduler's wake flag is shared state: take_pending reads and clears it, so a test that
// checks it twice sees only what happened in between. Folder tests script the picker before each
// call, and the last test calls the URL parser directly without a fixture.
class CreationTest : public CommandFixture {
  protected:
    // A batch answers each download as its stored row reads, with its rank.
    void expect_answered_as_stored(const json& outcomes) {
        for (const auto& outcome : outcomes) {
            // Rejected outcomes carry an error and no stored row to compare, so they are skipped.
            if (outcome["outcome"] != "accepted") continue;
            const json& answered = outcome["download"];
            auto stored = listing::download_dto(row(answered["id"]));
            // The rank is copied from the answer, so the comparison below says nothing about its
            // value; tests that care assert the ranks themselves. A null rank leaves the field as
            // download_dto made it.
            if (answered["queueRank"].is_number()) stored.queue_rank = answered["queueRank"];
            contract::JsonWriter out;
            contract::write(out, stored);
            // Both sides are compared as parsed values, so the layout of the written text plays no
            // part.
            EXPECT_EQ(json::parse(out.text()), answered);
        }
    }
};

// The mask is JSON rather than a string because null and "" differ: null asks for no renaming,
// while an empty string is refused as an invalid mask.
json batch(std::vector<json> candidates, const json& mask, std::string_view intent) {
    return {{"request", {{"candidates", candidates}, {"renameMask", mask}, {"intent", intent}}}};
}

// The id is the caller's own label, echoed in the outcome; it is not the id of the download that
// gets created. Without a text the field is sent as null.
json candidate(std::string id, std::string url, const json& text = nullptr) {
    return {{"id", std::move(id)}, {"url", std::move(url)}, {"text", text}};
}

TEST_F(CreationTest, SingleAddressIsQueuedWithoutRankAndWakesTheScheduler) {
    auto answer =
        call("create_queued_download", {{"request", {{"url", "http://127.0.0.1:9/a/report.pdf"}}}});
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"]["status"], "queued");
    EXPECT_TRUE(answer["answer"]["queueRank"].is_null());
    // Taking the flag here also clears it, which lets the check after the refused ftp address
    // prove that a refusal wakes nothing.
    EXPECT_TRUE(state_->limits->wake.take_pending());
    EXPECT_TRUE(events().empty());

    EXPECT_EQ(call("create_queued_download", {{"request", {{"url", "ftp://host/x"}}}})
                  .at("rejection")
                  .at("code"),
              "unsupported_scheme");
    EXPECT_FALSE(state_->limits->wake.take_pending());
}

// The mask joins the candidate's position, counted from 1, with the file name from the address
// without its extension: "files/one.zip" in first place gives "1-one".
TEST_F(CreationTest, BatchWithMaskNumbersEveryCandidateAndRejectsOnlyTheBadAddress) {
    auto answer = call("create_queued_downloads",
                       batch({candidate("a", "http://127.0.0.1:9/files/one.zip", "First"),
                              candidate("b", "not an address"),
                              candidate("c", "http://127.0.0.1:9/files/three.zip", "Third"),
                              candidate("d", "http://127.0.0.1:9/files/four.zip")},
                             "*num*-*name*", "downloadNow"));
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const auto& outcomes = answer["answer"];
    // There is one outcome per candidate in the order given, so index 1 is the bad address and
    // index 3 is "four.zip".
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0]["outcome"], "accepted");
    EXPECT_EQ(outcomes[1]["outcome"], "rejected");
    EXPECT_EQ(outcomes[1]["id"], "b");
    EXPECT_EQ(outcomes[1]["error"]["code"], "malformed_url");
    EXPECT_EQ(outcomes[2]["outcome"], "accepted");
    EXPECT_EQ(outcomes[3]["outcome"], "accepted");
    // The rejected candidate keeps its number: the third renders 3.
    EXPECT_EQ(outcomes[0]["download"]["displayName"], "1-one");
    EXPECT_EQ(outcomes[2]["download"]["displayName"], "3-three");
    EXPECT_EQ(outcomes[3]["download"]["displayName"], "4-four");
    // Ranks count only accepted downloads, unlike the mask's numbers: candidate "c" is named with
    // 3 but ranks 2, and "d" is named with 4 but ranks 3.
    EXPECT_EQ(outcomes[0]["download"]["queueRank"], 1);
    EXPECT_EQ(outcomes[2]["download"]["queueRank"], 2);
    EXPECT_EQ(outcomes[3]["download"]["queueRank"], 3);
    EXPECT_TRUE(state_->limits->wake.take_pending());

    auto first = row(outcomes[0]["download"]["id"]);
    auto third = row(outcomes[2]["download"]["id"]);
    ASSERT_TRUE(first.rename.has_value());
    ASSERT_TRUE(third.rename.has_value());
    EXPECT_EQ(first.rename->num, 1u);
    EXPECT_EQ(third.rename->num, 3u);
    // The text is stored with the rename data even though this mask does not use it: the shown
    // name came from the address, not from "Third".
    EXPECT_EQ(third.rename->text, std::optional<std::string>("Third"));
    EXPECT_EQ(first.rename->mask, "*num*-*name*");
    // Downloads of one batch share a single time stamp, so a batch must not read the clock anew
    // for each candidate.
    EXPECT_EQ(first.rename->stamp_ms, third.rename->stamp_ms);
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 3);
    expect_answered_as_stored(outcomes);
}

// The list is newest first, and the interface puts a batch's first link on
// top: a re-read of the list must show the batch in the order it was given,
// between what was added before and after it.
TEST_F(CreationTest, ABatchListsInTheOrderItWasGivenBetweenEarlierAndLaterDownloads) {
    const auto before = add("http://127.0.0.1:9/before.bin");
    std::vector<json> links;
    for (int i = 0; i < 6; ++i)
        links.push_back(
            candidate(std::to_string(i), "http://127.0.0.1:9/b" + std::to_string(i) + ".bin"));
    // The bad link goes between links 1 and 2, making seven candidates of which six are accepted.
    // It must leave no gap and not disturb the order of its neighbours.
    links.insert(links.begin() + 2, candidate("bad", "not an address"));
    auto answer = call("create_queued_downloads", batch(links, nullptr, "addOnly"));
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const auto after = add("http://127.0.0.1:9/after.bin");

    // The expected list is newest first: the later download, then links 0 to 5 as given, then the
    // earlier one, eight ids in all. Plain newest-first order inside the batch would give 5 to 0
    // and fail.
    std::vector<std::string> expected{after};
    for (const auto& outcome : answer["answer"])
        if (outcome["outcome"] == "accepted") expected.push_back(outcome["download"]["id"]);
    expected.push_back(before);
    auto listed = store_->run(persistence::list_downloads);
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> ids;
    for (const auto& download : *listed) ids.push_back(download.id.text());
    EXPECT_EQ(ids, expected);
}

// A download named like another's partial file gets a name of its own:
// cancelling the other must not delete its finished file.
TEST_F(CreationTest, CancellingOneDownloadNeverDeletesAnothersFinishedFile) {
    // The order of these two calls matters. The download whose own name ends in ".part" comes
    // first and takes "x.bin.part"; the second must then avoid that path for its partial data.
    const auto finished = add("http://127.0.0.1:9/x.bin.part");
    const auto other = add("http://127.0.0.1:9/x.bin");
    // If the first download had been given another name, the two could not collide and the rest of
    // the test would prove nothing.
    ASSERT_EQ(row(finished).destination, (folder_ / "x.bin.part").string());
    // The file and the row are set by hand to look like a finished download of 10 bytes, so no
    // transfer has to run.
    write_file(folder_ / "x.bin.part", 10);
    set_row(finished, "completed", "downloaded_bytes = 10");
    EXPECT_EQ(call_id("cancel_download", other), json({{"answer", nullptr}}));
    EXPECT_EQ(row(other).status, download_core::DownloadStatus::Canceled);
    ASSERT_TRUE(fs::exists(folder_ / "x.bin.part"));
    EXPECT_EQ(fs::file_size(folder_ / "x.bin.part"), 10u);
}

TEST_F(CreationTest, RefusedBatchesCreateNothing) {
    std::vector<json> many;
    // With 201 links the whole batch is refused, not just the surplus, although each address would
    // be acceptable alone.
    for (int i = 0; i < 201; ++i)
        many.push_back(candidate(std::to_string(i), "http://127.0.0.1:9/f" + std::to_string(i)));
    EXPECT_EQ(call("create_queued_downloads", batch(many, nullptr, "downloadNow")),
              rejection("batch_too_large", "too many links to add at once"));
    auto bad_mask = call("create_queued_downloads",
                         batch({candidate("a", "http://127.0.0.1:9/x")}, "", "downloadNow"));
    EXPECT_EQ(bad_mask.at("rejection").at("code"), "invalid_rename_mask");
    // Checked after both refusals, so neither the oversized batch nor the bad mask may leave a row
    // or a wake behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 0);
    EXPECT_FALSE(state_->limits->wake.take_pending());
}

TEST_F(CreationTest, AddOnlyBatchIsHeldRankedAndWakesNothing) {
    // Both candidates use the id "a" on purpose: ids need not be unique, and each outcome simply
    // repeats the one it was given.
    auto answer =
        call("create_queued_downloads", batch({candidate("a", "http://127.0.0.1:9/a.bin", "kept?"),
                                               candidate("a", "http://127.0.0.1:9/b.bin")},
                                              nullptr, "addOnly"));
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"][0]["id"], "a");
    EXPECT_EQ(answer["answer"][1]["id"], "a");
    EXPECT_EQ(answer["answer"][0]["download"]["status"], "held");
    // Held downloads take their place in the queue too, so the second one ranks 2 although nothing
    // is started.
    EXPECT_EQ(answer["answer"][1]["download"]["queueRank"], 2);
    // Without a mask no rename data is stored, even when the candidate came with a text.
    EXPECT_FALSE(row(answer["answer"][0]["download"]["id"]).rename.has_value());
    EXPECT_FALSE(state_->limits->wake.take_pending());
    expect_answered_as_stored(answer["answer"]);
}

TEST_F(CreationTest, BatchWhoseQueueReadFailsStillAnswersItsDownloadsWithoutRanks) {
    // A queued row whose identifier the reader refuses makes every queue
    // read fail, while creation itself never reads it.
    auto broken = add("http://127.0.0.1:9/broken.bin");
    // The event rows refer to the download by its old id, so they are removed before that id is
    // overwritten.
    sql("DELETE FROM download_events WHERE download_id = '" + broken + "'");
    // The last argument holds further column assignments, here used to replace the id itself. Any
    // wake left by this preparation is then taken, so the final check sees only the batch's own.
    set_row(broken, "queued", "id = 'not-an-identifier'");
    (void)state_->limits->wake.take_pending();

    auto answer = call("create_queued_downloads",
                       batch({candidate("a", "http://127.0.0.1:9/a.bin")}, nullptr, "downloadNow"));
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"][0]["outcome"], "accepted");
    // Ranks come from a queue read after creation. When it fails the rank is null, but the
    // download still counts as accepted and the scheduler is still woken, because the row exists
    // and has to be served.
    EXPECT_TRUE(answer["answer"][0]["download"]["queueRank"].is_null());
    EXPECT_TRUE(state_->limits->wake.take_pending());
}

TEST_F(CreationTest, FolderPickerChecksTheAddressFirstAndTheChosenFolder) {
    auto request = json{{"request", {{"url", "http://127.0.0.1:9/p.iso"}}}};
    const std::string name = "create_queued_download_with_folder_picker";
    using Kind = platform::FolderChoice::Kind;

    EXPECT_EQ(call(name, {{"request", {{"url", "nothing here"}}}}).at("rejection").at("code"),
              "malformed_url");
    // A bad address is refused before any dialog opens, so the user is never asked for a folder
    // that could not be used.
    EXPECT_EQ(picker_->shown, 0);

    // Each assignment to next scripts what the picker returns for the following call. Cancelling
    // is a normal end with a null answer, whereas a picker that closes by itself is an error.
    picker_->next = {Kind::Cancelled, {}};
    EXPECT_EQ(call(name, request), json({{"answer", nullptr}}));
    picker_->next = {Kind::Closed, {}};
    EXPECT_EQ(call(name, request),
              rejection("dialog_error", "the folder picker closed unexpectedly"));
    picker_->next = {Kind::Path, "relative/folder"};
    EXPECT_EQ(call(name, request),
              rejection("invalid_path", "the selected folder is not an absolute path"));
    write_file(temp_.path() / "a-file", 3);
    picker_->next = {Kind::Path, (temp_.path() / "a-file").string()};
    EXPECT_EQ(call(name, request),
              rejection("invalid_path", "the selection is a file, not a folder"));
    // A path below a regular file cannot be created as a folder, which gives a different message
    // from choosing the file itself.
    picker_->next = {Kind::Path, (temp_.path() / "a-file" / "below").string()};
    EXPECT_EQ(call(name, request), rejection("invalid_path", "could not use that folder"));
    // A URL that names no local path is treated like a cancelled choice: a null answer and no
    // rejection.
    picker_->next = {Kind::Url, "https://example.invalid/folder"};
    EXPECT_EQ(call(name, request), json({{"answer", nullptr}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 0);

    // Neither of the two levels exists yet, so the command has to create the parent as well.
    const fs::path chosen = temp_.path() / "new folder" / "deeper";
    picker_->next = {Kind::Path, chosen.string()};
    auto answer = call(name, request);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_TRUE(answer["answer"]["queueRank"].is_null());
    EXPECT_EQ(row(answer["answer"]["id"]).destination_directory,
              std::optional<std::string>(chosen.string()));

    picker_->next = {Kind::Url, "file:///" + (temp_.path() / "new%20folder").string().substr(1)};
    auto by_url = call(name, request);
    ASSERT_TRUE(by_url.contains("answer")) << by_url.dump();
    EXPECT_EQ(row(by_url["answer"]["id"]).destination_directory,
              std::optional<std::string>((temp_.path() / "new folder").string()));
}

// An empty host and "localhost" both mean this machine; another host or scheme gives no path. An
// encoded zero byte is refused too, since it would end the path early in C interfaces.
TEST(FileUrlPath, OnlyLocalFileUrlsGiveAPath) {
    EXPECT_EQ(creation::file_url_path("file:///home/a%20b"),
              std::optional<std::string>("/home/a b"));
    EXPECT_EQ(creation::file_url_path("file://localhost/tmp"), std::optional<std::string>("/tmp"));
    EXPECT_EQ(creation::file_url_path("file://server/share"), std::nullopt);
    EXPECT_EQ(creation::file_url_path("http://host/tmp"), std::nullopt);
    EXPECT_EQ(creation::file_url_path("file:///a%00b"), std::nullopt);
}

}  // namespace
}  // namespace control_test
