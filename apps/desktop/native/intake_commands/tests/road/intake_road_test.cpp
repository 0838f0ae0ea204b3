// The road of a batch before it is added: the running application verifies
// every candidate of a batch against the test server and the download
// folder, never with more than six probes open at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "headless_process.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace intake_test {
namespace {

namespace fs = std::filesystem;
using test_support::Body;
using test_support::Resource;

// Gives a resource with a generated body and leaves the rest to the caller, who overrides single
// fields such as head_status or content_type before handing it to the server. The delay applies to
// HEAD answers and is only set by the probe limit test.
Resource file(std::uint64_t size, std::chrono::milliseconds delay = {}) {
    Resource r;
    r.body = Body::generated(size);
    r.content_type = "application/zip";
    r.head_delay = delay;
    return r;
}

class IntakeRoad : public ::testing::Test {
  protected:
    // The download folder is created before the child starts and before a test writes into it: an
    // ofstream on a path in a missing folder would fail silently, and the "occupied" rows would
    // then be wrong for no visible reason.
    void SetUp() override {
        folder_ = temp_.path() / "downloads";
        fs::create_directories(folder_);
        app_.emplace(std::vector<std::string>{"--data-dir", (temp_.path() / "data").string(),
                                              "--folder", folder_.string()});
        ASSERT_TRUE(app_->started());
    }

    // Returns the whole answer line, not the rows: a refused call has no "answer" key and a
    // timed-out one is null, so callers assert on that key first. A null mask asks for no
    // renaming.
    json verify(const std::vector<json>& candidates, const json& mask) {
        return app_->call("verify_intake",
                          {{"request", {{"candidates", candidates}, {"renameMask", mask}}}});
    }

    // Members are destroyed in reverse order, so app_ ends the child first, while the server and
    // the folder it may still be using exist; temp_ goes last. app_ is optional because its
    // arguments need the folder that SetUp prepares.
    test_support::TempDir temp_;
    fs::path folder_;
    test_support::HttpServer server_;
    std::optional<HeadlessProcess> app_;
};

// One batch mixes a row of each kind, which also shows that a bad or unreachable row does not
// spoil its neighbours. Whole rows are compared, so a field added to the answer must be added to
// the expected text too.
TEST_F(IntakeRoad, EveryRowOfABatchSaysWhatAddingItWouldDo) {
    Resource named = file(1234);
    named.content_disposition = "attachment; filename=\"Report 2024.pdf\"";
    server_.set("/named", named);
    server_.set("/taken.zip", file(10));
    server_.set("/numbered.zip", file(10));
    Resource refused = file(77);
    // HEAD is refused with 405, yet the row is expected to show 206 and the full 77 bytes. That
    // status belongs to a partial-content answer, so the size has to be learned from a request
    // other than HEAD.
    refused.head_status = 405;
    server_.set("/nohead.bin", refused);
    server_.set("/two%20words.zip", file(10));
    // One byte is enough, and differs from the ten the server offers: a destination counts as
    // occupied by its name, not by its content.
    std::ofstream(folder_ / "taken.zip") << "x";
    // The download decodes the address's name: this is the file it would meet.
    std::ofstream(folder_ / "two words.zip") << "x";
    // Only the numbered sibling exists, not "numbered.zip" itself, so that row must still report a
    // free destination.
    std::ofstream(folder_ / "numbered (1).zip") << "x";

    // The "down" row points at a local port where nothing is expected to listen. It must come back
    // as probed with a null status and no rejection: an address that does not answer is still one
    // that can be added.
    auto answer =
        verify({candidate("named", server_.url("/named?sig=1")),
                candidate("missing", server_.url("/missing%20file")),
                candidate("bad", "not a link"), candidate("down", "http://127.0.0.1:1/x.bin"),
                candidate("taken", server_.url("/taken.zip")),
                candidate("numbered", server_.url("/numbered.zip")),
                candidate("nohead", server_.url("/nohead.bin")),
                candidate("spaced", server_.url("/two%20words.zip"))},
               nullptr);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const auto& rows = answer["answer"]["rows"];
    ASSERT_EQ(rows.size(), 8u);
    // Words in capitals, such as NAMED and MESSAGE, are placeholders that the lines below replace
    // with values from this run. The other fields are compared as written here.
    const json expected = json::parse(R"([
      {"id":"named","url":"NAMED","rejection":null,"probed":true,"status":200,"sizeBytes":1234,
       "filename":"Report 2024.pdf","filenameProvisional":false,"destinationOccupied":false,
       "renamePreview":null,"renameUnavailable":[]},
      {"id":"missing","url":"MISSING","rejection":null,"probed":true,"status":404,"sizeBytes":null,
       "filename":"missing file","filenameProvisional":true,"destinationOccupied":false,
       "renamePreview":null,"renameUnavailable":[]},
      {"id":"bad","url":"not a link",
       "rejection":{"code":"malformed_url","message":"MESSAGE"},"probed":false,"status":null,
       "sizeBytes":null,"filename":null,"filenameProvisional":false,"destinationOccupied":false,
       "renamePreview":null,"renameUnavailable":[]},
      {"id":"down","url":"http://127.0.0.1:1/x.bin","rejection":null,"probed":true,"status":null,
       "sizeBytes":null,"filename":"x.bin","filenameProvisional":true,"destinationOccupied":false,
       "renamePreview":null,"renameUnavailable":[]},
      {"id":"taken","url":"TAKEN","rejection":null,"probed":true,"status":200,"sizeBytes":10,
       "filename":"taken.zip","filenameProvisional":false,"destinationOccupied":true,
       "renamePreview":null,"renameUnavailable":[]},
      {"id":"numbered","url":"NUMBERED","rejection":null,"probed":true,"status":200,"sizeBytes":10,
       "filename":"numbered.zip","filenameProvisional":false,"destinationOccupied":false,
       "renamePreview":null,"renameUnavailable":[]},
      {"id":"nohead","url":"NOHEAD","rejection":null,"probed":true,"status":206,"sizeBytes":77,
       "filename":"nohead.bin","filenameProvisional":false,"destinationOccupied":false,
       "renamePreview":null,"renameUnavailable":[]},
      {"id":"spaced","url":"SPACED","rejection":null,"probed":true,"status":200,"sizeBytes":10,
       "filename":"two words.zip","filenameProvisional":false,"destinationOccupied":true,
       "renamePreview":null,"renameUnavailable":[]}
    ])");
    json want = expected;
    want[0]["url"] = server_.url("/named");  // the display form: no query
    want[1]["url"] = server_.url("/missing%20file");
    // The wording is copied from the answer, so this field always matches itself; the separate
    // check below that it is not empty is what tests it.
    want[2]["rejection"]["message"] = rows[2]["rejection"]["message"];
    want[4]["url"] = server_.url("/taken.zip");
    want[5]["url"] = server_.url("/numbered.zip");
    want[6]["url"] = server_.url("/nohead.bin");
    want[7]["url"] = server_.url("/two%20words.zip");
    // Comparing by index also fixes the order: rows come back in the order of the candidates,
    // whichever probe ends first.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], want[i]) << i;
    EXPECT_FALSE(rows[2]["rejection"]["message"].get<std::string>().empty());
    EXPECT_EQ(answer["answer"]["provisional"], json::array());
    // Nothing was stored.
    EXPECT_EQ(app_->call("list_downloads")["answer"], json::array());
}

// What the check calls a row is what its download is saved as: both name
// the answer by one rule, whatever the server says of the name.
TEST_F(IntakeRoad, EachRowNamesTheFileItsDownloadSaves) {
    Resource named = file(12);
    named.content_disposition = "attachment; filename=\"Report 2024.pdf\"";
    server_.set("/named", named);
    server_.set("/two%20words.zip", file(12));
    Resource page = file(12);
    page.content_type = "text/html";  // a page, which only a browser hand-off renames
    server_.set("/page", page);
    Resource inline_pdf = file(12);
    inline_pdf.content_type = "application/pdf";
    server_.set("/paper", inline_pdf);
    // The address ends in "old" while the redirect leads to "moved%20here.bin". The test does not
    // spell out which name wins, only that the check and the download settle on the same one.
    server_.set("/old", test_support::redirect(302, "/moved%20here.bin"));
    server_.set("/moved%20here.bin", file(12));

    const std::vector<std::string> paths = {"/named?sig=1", "/two%20words.zip", "/page", "/paper",
                                            "/old"};
    std::vector<json> candidates;
    for (std::size_t i = 0; i < paths.size(); ++i)
        candidates.push_back(candidate("c" + std::to_string(i), server_.url(paths[i])));
    // The check runs while the folder is still empty, which is why every row must report a free
    // destination further down. After the downloads the same question would have another answer.
    auto checked = verify(candidates, nullptr);
    ASSERT_TRUE(checked.contains("answer")) << checked.dump();
    const auto& rows = checked["answer"]["rows"];
    ASSERT_EQ(rows.size(), paths.size());

    // The very same candidates are sent, unchanged, so any difference between the shown and the
    // saved name comes from the application and not from the input.
    auto added = app_->call(
        "create_queued_downloads",
        {{"request",
          {{"candidates", candidates}, {"renameMask", nullptr}, {"intent", "downloadNow"}}}});
    ASSERT_TRUE(added.contains("answer")) << added.dump();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Answers are matched to candidates by position; the id found here ties the later events
        // to that path.
        const std::string id = added["answer"][i]["download"]["id"];
        // Downloads may finish in any order. A completion met while waiting for another id stays
        // in the process's line buffer and is found when its own turn comes.
        auto done = app_->wait_event(
            [&](const json& line) {
                // The event name is compared first because other events need not carry a payload
                // with these keys, and reading a missing key of a const json object is not
                // allowed.
                return line["event"] == "download:update" && line["payload"]["id"] == id &&
                       line["payload"]["status"] == "completed";
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(done.has_value()) << paths[i];
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string shown = rows[i]["filename"];
        EXPECT_TRUE(fs::exists(folder_ / shown)) << paths[i] << " shown as " << shown;
        EXPECT_FALSE(rows[i]["destinationOccupied"].get<bool>()) << paths[i];
    }
    // An exact count catches what the loop above cannot: two rows pointing at one file, or
    // leftovers beside the five saved files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(paths.size()));
}

// Covers masks: how each row's name is rendered, which parts could not be filled, and that
// occupancy is tested on the rendered name instead of the server's.
TEST_F(IntakeRoad, AMaskRendersEachRowAndTestsTheRenderedName) {
    server_.set("/a.zip", file(10));
    server_.set("/b.zip", file(10));
    // A near miss on purpose: the second row has no text, so its mask gives "2-b-.zip" with the
    // hyphen kept, and this file must not count as its destination.
    std::ofstream(folder_ / "2-b.zip") << "x";
    auto answer = verify(
        {candidate("a", server_.url("/a.zip"), "Alpha"), candidate("b", server_.url("/b.zip")),
         candidate("bad", "ftp://127.0.0.1/c.zip", "Gamma")},
        "*num*-*name*-*text*.*ext*");
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const auto& rows = answer["answer"]["rows"];
    // Traced through the mask: *num* is 1 for the first row, *name* is "a" without its extension,
    // *text* is "Alpha" and *ext* is "zip".
    EXPECT_EQ(rows[0]["renamePreview"], "1-a-Alpha.zip");
    EXPECT_EQ(rows[0]["renameUnavailable"], json::array());
    EXPECT_EQ(rows[1]["renamePreview"], "2-b-.zip");
    EXPECT_EQ(rows[1]["renameUnavailable"], json::array({"*text*"}));
    EXPECT_FALSE(rows[1]["destinationOccupied"].get<bool>());  // "2-b-.zip" is free
    EXPECT_EQ(rows[2]["rejection"]["code"], "unsupported_scheme");
    EXPECT_TRUE(rows[2]["renamePreview"].is_null());
    // Only *name* and *ext* are listed. The values of *num* and *text* are settled by the batch
    // itself, here the row's position and the candidate's text.
    EXPECT_EQ(answer["answer"]["provisional"], json::array({"*name*", "*ext*"}));

    // Now the rendered name exists while "a.zip" still does not. The batch has a single row, so
    // *num* is 1 again and the mask leads to exactly this file.
    std::ofstream(folder_ / "1-a-Alpha.zip") << "x";
    answer = verify({candidate("a", server_.url("/a.zip"), "Alpha")}, "*num*-*name*-*text*.*ext*");
    EXPECT_TRUE(answer["answer"]["rows"][0]["destinationOccupied"].get<bool>());
}

TEST_F(IntakeRoad, ABatchNeverHasMoreThanSixProbesInFlight) {
    std::vector<json> candidates;
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/slow" + std::to_string(i) + ".zip";
        // The delay keeps probes open long enough to overlap. With instant answers the peak could
        // stay below six and the equality at the end would fail. Twenty probes, six at a time,
        // need at least four rounds, so about one second.
        server_.set(path, file(100, std::chrono::milliseconds(250)));
        candidates.push_back(candidate(std::to_string(i), server_.url(path)));
    }
    const int first = app_->next_id();
    app_->send("verify_intake",
               {{"request", {{"candidates", candidates}, {"renameMask", nullptr}}}}, first);
    auto answer = app_->wait_answer(first);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const auto& rows = answer["answer"]["rows"];
    ASSERT_EQ(rows.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(rows[i]["id"], std::to_string(i));
        EXPECT_EQ(rows[i]["status"], 200);
    }
    // Equality checks both sides: a seventh open probe breaks the limit, and a lower peak would
    // mean the slots are not used in full.
    EXPECT_EQ(server_.peak_in_flight(), 6u);
    // Twenty requests for twenty candidates: a HEAD that succeeds is not followed by a second
    // request.
    EXPECT_EQ(server_.requests().size(), 20u);
}

}  // namespace
}  // namespace intake_test
