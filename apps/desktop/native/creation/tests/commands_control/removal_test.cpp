// Removing finished downloads: all chosen or none, files left on disk.
#include "command_fixture.hpp"

namespace control_test {
namespace {

using RemovalTest = CommandFixture;

json ids_request(const std::vector<std::string>& ids) { return {{"request", {{"ids", ids}}}}; }

TEST_F(RemovalTest, AnUnfinishedDownloadAmongTheChosenRemovesNothing) {
    std::vector<std::string> ids{add(), add(), add(), add()};
    // Three rows could be removed on their own; the single paused one must hold all four back.
    for (int i = 0; i < 3; ++i) set_row(ids[i], "completed");
    set_row(ids[3], "paused");
    auto answer = call("remove_downloads", ids_request(ids));
    ASSERT_TRUE(answer.contains("rejection")) << answer.dump();
    EXPECT_EQ(answer["rejection"]["code"], "not_removable");
    const std::string message = answer["rejection"]["message"];
    // Searching backwards from position 0 can match only at the start, so this checks the
    // message's beginning and leaves its ending free.
    EXPECT_EQ(message.rfind("nothing was removed: 1 of the chosen downloads are not finished", 0),
              0u)
        << message;
    EXPECT_NE(message.find("(one of them is paused)"), std::string::npos) << message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 4);

    // The repeated id counts once: three entries remove two rows, leaving 2 of the 4.
    EXPECT_EQ(call("remove_downloads", ids_request({ids[0], ids[1], ids[0]})),
              json({{"answer", 2}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 2);
}

TEST_F(RemovalTest, LimitsAndSingleRemoval) {
    // An empty choice is answered with zero, not rejected.
    EXPECT_EQ(call("remove_downloads", ids_request({})), json({{"answer", 0}}));
    // None of these entries is a valid id, so getting the size rejection instead of invalid_id
    // shows that the limit is checked before the ids are.
    std::vector<std::string> many(10'001, "not an id");
    EXPECT_EQ(call("remove_downloads", ids_request(many)),
              rejection("too_many_downloads",
                        "that is more downloads than one removal can take at once"));
    auto id = add();
    // One malformed id refuses the whole request, and the valid one beside it keeps its row for
    // the single removal below.
    EXPECT_EQ(call("remove_downloads", ids_request({id, "nope"})),
              rejection("invalid_id", "invalid download id"));

    const fs::path partial = folder_ / "kept.bin.part";
    write_file(partial, 4);
    // A canceled download counts as finished here. Its removal deletes the row but leaves the
    // partial file beside the stored destination, and pushes no event.
    set_row(id, "canceled", "destination = '" + (folder_ / "kept.bin").string() + "'");
    EXPECT_EQ(call_id("remove_download", id), json({{"answer", nullptr}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 0);
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace control_test
