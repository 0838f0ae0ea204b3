// The URL hand-off through the endpoint: its table of response codes, the
// queued download it creates with its update event and wake-up, the
// answers remembered by requestId, and what the log shows of a request.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "browser_testing/service_fixture.hpp"
#include "download_core/status.hpp"

namespace browser_testing {
namespace {

using download_core::DownloadStatus;
using download_core::QueueIntent;
using nlohmann::json;

class HandOffTest : public ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        start_service();
        ASSERT_EQ(log_.with("listening").size(), 1u);
    }

    // The reply to one request on a connection of its own; null when the
    // connection was closed without one.
    json send(const json& request) { return send_raw(request.dump()); }
    json send_raw(const std::string& payload) {
        auto text = reply_text(payload);
        return text ? json::parse(*text) : json(nullptr);
    }
    std::optional<std::string> reply_text(const std::string& payload) {
        auto outcome = client().exchange(frame(payload));
        if (!outcome.replied) return std::nullopt;
        return outcome.reply;
    }
    static json request(const std::string& id, const std::string& url, std::uint32_t version = 1) {
        return json{{"protocolVersion", version}, {"requestId", id}, {"url", url}};
    }
    std::string code_of(const std::string& id, const std::string& url) {
        auto reply = send(request(id, url));
        return reply.is_null() ? "(no reply)" : reply.at("code").get<std::string>();
    }
};

TEST_F(HandOffTest, AnswersEachCaseWithItsCode) {
    const std::string long_id(129, 'x');
    struct Case {
        json request;
        const char* code;
    };
    const Case cases[] = {
        {request("ok-1", "https://example.com/files/report.pdf?sig=1#part"), "ACCEPTED"},
        // Three faults at once: the protocol's comes first.
        {request("bad id!", "ftp://example.com/", 2), "UNSUPPORTED_PROTOCOL_VERSION"},
        {request("capture-version", "https://example.com/x", 4), "UNSUPPORTED_PROTOCOL_VERSION"},
        {request(long_id, "https://example.com/x"), "INVALID_MESSAGE"},
        {request("", "https://example.com/x"), "INVALID_MESSAGE"},
        {request("sp ace", "https://example.com/x"), "INVALID_MESSAGE"},
        {request("ftp", "ftp://example.com/file"), "UNSUPPORTED_SCHEME"},
        {request("file", "file:///etc/passwd"), "UNSUPPORTED_SCHEME"},
        {request("user", "https://user@example.com/x"), "INVALID_URL"},
        {request("password", "https://:pw@example.com/x"), "INVALID_URL"},
        {request("relative", "/only/a/path"), "INVALID_URL"},
        {request("no-host", "https://"), "INVALID_URL"},
    };
    for (const auto& c : cases) {
        auto reply = reply_text(c.request.dump());
        ASSERT_TRUE(reply.has_value()) << c.request.dump();
        // The reply: protocol 1, the requestId as received, the code; in that order.
        const std::string expected = R"({"protocolVersion":1,"requestId":")" +
                                     c.request.at("requestId").get<std::string>() +
                                     R"(","code":")" + c.code + R"("})";
        EXPECT_EQ(*reply, expected) << c.request.dump();
    }
    EXPECT_EQ(downloads().size(), 1u);

    // Refused by the service: the folder cannot be created.
    std::ofstream(data_.path() / "occupied") << "a file";
    set_folder((data_.path() / "occupied" / "Downloads").string());
    EXPECT_EQ(code_of("no-folder", "https://example.com/y"), "APP_REJECTED");
    auto refusal = log_.with("browser integration: the service refused a URL");
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(refusal[0].field("code"), "destination_unavailable");
    EXPECT_EQ(downloads().size(), 1u);

    // Every request reached the "handled" event with its code's variant name.
    auto handled = log_.with("browser integration handled a request");
    ASSERT_EQ(handled.size(), std::size(cases) + 1);
    EXPECT_EQ(handled[0].field("code"), "Accepted");
    EXPECT_EQ(handled[1].field("code"), "UnsupportedProtocolVersion");
    EXPECT_EQ(handled.back().field("code"), "AppRejected");
    for (const auto& line : log_.lines())
        EXPECT_EQ(line.text.find("example.com"), std::string::npos)
            << "no event carries an address";
}

TEST_F(HandOffTest, AnAcceptedAddressBecomesAQueuedDownloadAnnouncedAndWoken) {
    ASSERT_FALSE(limits_->wake.take_pending());
    EXPECT_EQ(code_of("new-one", "  HTTPS://Example.COM:443/a/../files/setup.exe?x=1#frag "),
              "ACCEPTED");
    auto stored = downloads();
    ASSERT_EQ(stored.size(), 1u);
    const auto row = stored[0];
    EXPECT_EQ(row.original_url.href(), "https://example.com/files/setup.exe?x=1");
    EXPECT_EQ(row.display_name, "setup.exe");
    EXPECT_EQ(row.destination, (fs::path(folder_) / "setup.exe").string());
    EXPECT_EQ(row.status, DownloadStatus::Queued);
    EXPECT_EQ(row.queue_intent, QueueIntent::Fresh);
    EXPECT_EQ(row.queue_seq, 1);

    // The window learns of it at once, and the scheduler is woken.
    auto events = events_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "download:update");
    EXPECT_EQ(events[0].payload.at("id"), row.id.text());
    EXPECT_EQ(events[0].payload.at("status"), "queued");
    EXPECT_EQ(events[0].payload.at("downloadedBytes"), 0);
    EXPECT_TRUE(limits_->wake.take_pending());

    // A second address joins the end of the queue like any other.
    EXPECT_EQ(code_of("new-two", "https://example.com/files/setup.exe"), "ACCEPTED");
    stored = downloads();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& r : stored)
        if (!(r.id == row.id)) {
            EXPECT_EQ(r.display_name, "setup (1).exe");
            EXPECT_EQ(r.queue_seq, 2);
        }
}

TEST_F(HandOffTest, ARepeatedRequestIdCreatesNothingAndGetsTheFirstAnswer) {
    EXPECT_EQ(code_of("same", "https://example.com/a.zip"), "ACCEPTED");
    EXPECT_EQ(code_of("same", "https://example.com/a.zip"), "ACCEPTED");
    // Differing only in the fragment: the same address.
    EXPECT_EQ(code_of("same", "https://EXAMPLE.com/a.zip#again"), "ACCEPTED");
    EXPECT_EQ(downloads().size(), 1u);
    EXPECT_EQ(events_->events().size(), 1u);

    // Another address under the same id: refused, and the first pair stays.
    EXPECT_EQ(code_of("same", "https://example.com/b.zip"), "APP_REJECTED");
    EXPECT_EQ(code_of("same", "https://example.com/a.zip"), "ACCEPTED");
    EXPECT_EQ(downloads().size(), 1u);

    // A refused creation is remembered as refused; a new id tries again.
    const std::string good_folder = folder_;
    std::ofstream(data_.path() / "occupied") << "a file";
    set_folder((data_.path() / "occupied" / "sub").string());
    EXPECT_EQ(code_of("refused", "https://example.com/c.zip"), "APP_REJECTED");
    set_folder(good_folder);
    EXPECT_EQ(code_of("refused", "https://example.com/c.zip"), "APP_REJECTED");
    EXPECT_EQ(log_.with("browser integration: the service refused a URL").size(), 1u);
    EXPECT_EQ(code_of("refused-again", "https://example.com/c.zip"), "ACCEPTED");
    EXPECT_EQ(downloads().size(), 2u);

    // Rules 1 to 3 are not remembered: the same id may come back right.
    EXPECT_EQ(code_of("fixed", "ftp://example.com/d.zip"), "UNSUPPORTED_SCHEME");
    EXPECT_EQ(code_of("fixed", "https://example.com/d.zip"), "ACCEPTED");
    EXPECT_EQ(downloads().size(), 3u);
}

TEST_F(HandOffTest, TheOldestOf256AnswersIsForgotten) {
    EXPECT_EQ(code_of("first", "https://example.com/first.bin"), "ACCEPTED");
    // 255 more fill the memory (refused ones count as well); "first" stays.
    std::ofstream(data_.path() / "occupied") << "a file";
    const std::string good_folder = folder_;
    set_folder((data_.path() / "occupied" / "sub").string());
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(code_of("other-" + std::to_string(i), "https://example.com/o.bin"),
                  "APP_REJECTED");
    set_folder(good_folder);
    EXPECT_EQ(code_of("first", "https://example.com/first.bin"), "ACCEPTED");
    EXPECT_EQ(downloads().size(), 1u);
    // The 257th pushes it out: sending it again creates a second download.
    EXPECT_EQ(code_of("one-more", "https://example.com/more.bin"), "ACCEPTED");
    EXPECT_EQ(code_of("first", "https://example.com/first.bin"), "ACCEPTED");
    EXPECT_EQ(downloads().size(), 3u);
}

TEST_F(HandOffTest, AnInvalidRequestIdIsLoggedCutAndEscaped) {
    std::string id = "evil\nfake log line\x1b[31m \"quoted\" \xe2\x80\xae";
    id += std::string(60000, 'A');
    auto reply = send(request(id, "https://example.com/x"));
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply.at("code"), "INVALID_MESSAGE");
    EXPECT_EQ(reply.at("requestId"), id) << "echoed exactly as received";

    auto handled = log_.with("browser integration handled a request");
    ASSERT_EQ(handled.size(), 1u);
    const std::string logged = handled[0].field("request_id").value_or("");
    EXPECT_LE(logged.size(), 64u * 4 + 3);
    EXPECT_EQ(logged.rfind("evil\\x0afake log line\\x1b[31m \"quoted\" \\xe2\\x80\\xae", 0), 0u)
        << logged;
    EXPECT_TRUE(logged.ends_with("\u2026"));
    for (char c : handled[0].text)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20) << "no control byte reaches the log";
}

}  // namespace
}  // namespace browser_testing
