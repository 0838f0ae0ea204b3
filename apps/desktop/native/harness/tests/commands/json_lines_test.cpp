// The JSON-lines loop over the command bus, in process and through the
// tavrine_headless executable on a real database.
#include "harness/json_lines.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "listing/listing.hpp"
#include "persistence/creation.hpp"
#include "test_support/temp_dir.hpp"

namespace harness {
namespace {

using nlohmann::json;

std::vector<json> lines_of(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
}

TEST(JsonLinesTest, AnswersRejectionsAndEventsOneLineEach) {
    auto events = std::make_shared<QueuedSink>();
    command_bus::CommandBus bus(events);
    bus.add_request<contract::DownloadIdRequest>(
        "pause_download",
        [&bus](contract::DownloadIdRequest request) -> command_bus::Result<std::nullptr_t> {
            if (request.id != "known") {
                return std::unexpected(
                    commands::CommandError::make("invalid_id", "invalid download id"));
            }
            bus.events().emit("download:update", R"({"id":"known"})");
            return nullptr;
        });
    std::istringstream in(
        "{\"cmd\":\"pause_download\",\"args\":{\"request\":{\"id\":\"known\"}},\"id\":7}\n"
        "\n"
        "{\"cmd\":\"pause_download\",\"args\":{\"request\":{\"id\":\"other\"}}}\n"
        "{\"cmd\":\"Pause_Download\",\"args\":{}}\n"
        "{\"cmd\":\"pause_download\"}\n"
        "not json\n"
        "{\"args\":{}}\n");
    std::ostringstream out;
    run(bus, *events, in, out);
    const auto lines = lines_of(out.str());
    ASSERT_EQ(lines.size(), 7u) << out.str();
    EXPECT_EQ(lines[0], json::parse(R"({"event":"download:update","payload":{"id":"known"}})"));
    EXPECT_EQ(lines[1], json::parse(R"({"id":7,"answer":null})"));
    EXPECT_EQ(
        lines[2],
        json::parse(R"({"rejection":{"code":"invalid_id","message":"invalid download id"}})"));
    EXPECT_TRUE(lines[3].at("rejection").is_string());
    EXPECT_TRUE(lines[4].at("rejection").is_string());
    EXPECT_TRUE(lines[5].at("rejection").is_string());
    EXPECT_TRUE(lines[6].at("rejection").is_string());
}

// A caller matches answers to calls by the id it sent: every number comes
// back as it was written.
TEST(JsonLinesTest, EchoesEveryNumericIdAsSent) {
    auto events = std::make_shared<QueuedSink>();
    command_bus::CommandBus bus(events);
    bus.add_plain("ping", [] { return command_bus::Result<std::nullptr_t>(nullptr); });
    for (const char* id : {"7", "-3", "2.5", "18446744073709551615", "\"a\""}) {
        const auto answer = answer_line(bus, std::string(R"({"cmd":"ping","id":)") + id + "}");
        EXPECT_EQ(json::parse(answer),
                  json::parse(std::string(R"({"answer":null,"id":)") + id + "}"))
            << answer;
    }
}

TEST(HeadlessExecutableTest, ListsASeededDatabase) {
    test_support::TempDir temp;
    const auto db = temp.path() / "downloads.db";
    {
        auto store = persistence::open_database(db);
        ASSERT_TRUE(store.has_value());
        download_core::DownloadRecord record(download_core::DownloadId::generate(),
                                             whatwg::parse("https://example.com/a.mp3").value());
        record.display_name = "a.mp3";
        ASSERT_TRUE(store->run(persistence::insert_download, record).has_value());
    }
    const auto input = temp.path() / "in.jsonl";
    const auto output = temp.path() / "out.jsonl";
    std::ofstream(input)
        << "{\"cmd\":\"list_downloads\",\"args\":{}}\n"
        << "{\"cmd\":\"get_download_details\",\"args\":{\"request\":{\"id\":\"x\"}}}\n"
        << "{\"cmd\":\"LIST_DOWNLOADS\"}\n";
    const std::string command = std::string(TAVRINE_HEADLESS) + " --db '" + db.string() + "' < '" +
                                input.string() + "' > '" + output.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    const auto lines = lines_of(text.str());
    ASSERT_EQ(lines.size(), 3u) << text.str();
    ASSERT_EQ(lines[0].at("answer").size(), 1u);
    EXPECT_EQ(lines[0].at("answer")[0].at("displayName"), "a.mp3");
    EXPECT_EQ(lines[0].at("answer")[0].at("presentationKind"), "audio");
    EXPECT_EQ(lines[1].at("rejection").at("code"), "invalid_id");
    EXPECT_TRUE(lines[2].at("rejection").is_string());
}

}  // namespace
}  // namespace harness
