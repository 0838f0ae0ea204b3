// The capture steps over the endpoint, with the whole application running
// in-process: the result of every action in every state of a capture, the
// store's failures, the revalidating prepare and the preflight against the
// test server, and the expiry sweeps.
#include "browser_integration/capture_steps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "browser_testing/app_fixture.hpp"
#include "browser_testing/capture_client.hpp"
#include "persistence/captures.hpp"
#include "persistence/clock.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "test_support/http_server.hpp"
#include "test_support/run_async.hpp"

namespace browser_testing {
namespace {

using namespace std::chrono_literals;

class CaptureStepsTest : public AppFixture {
  protected:
    StepAnswer step(const json& request, std::chrono::milliseconds wait = 15s) {
        return send_step(endpoint(), request, wait);
    }
    StepAnswer prepare(const std::string& id, const std::string& url, json extra = json::object()) {
        extra["url"] = url;
        return step(capture_request("capture_prepare", id, extra));
    }
    StepAnswer commit(const std::string& id, const std::string& url) {
        return step(capture_request("capture_commit", id, {{"url", url}}));
    }
    StepAnswer act(const std::string& action, const std::string& id) {
        return step(capture_request(action, id));
    }
    void sql(const std::string& statement) {
        auto connection = state_->store.acquire();
        ASSERT_TRUE(connection.has_value());
        auto done = (*connection)->execute(statement);
        ASSERT_TRUE(done.has_value()) << done.error().message();
    }
    std::optional<persistence::CaptureRecord> stored(const std::string& id) {
        auto record = state_->store.run(persistence::get_capture, id);
        EXPECT_TRUE(record.has_value());
        return record ? *record : std::nullopt;
    }

    test_support::HttpServer server_;
};

TEST_F(CaptureStepsTest, EveryActionInEveryStateOfACapture) {
    scheduler::pause_dispatch(*state_->limits);  // nothing needs to run here
    const std::string url = "https://files.example/get/setup.exe?token=abc";
    const std::string other = "https://files.example/get/other.exe";

    enum class State { Missing, Prepared, Committed, Aborted, CommittedThenRemoved };
    auto bring = [&](State state, const std::string& id) {
        if (state == State::Missing) return;
        ASSERT_EQ(prepare(id, url).code, "CAPTURE_PREPARED");
        if (state == State::Aborted) {
            ASSERT_EQ(act("capture_abort", id).code, "CAPTURE_ABORTED");
        }
        if (state == State::Committed || state == State::CommittedThenRemoved) {
            ASSERT_EQ(commit(id, url).code, "ACCEPTED");
        }
        if (state == State::CommittedThenRemoved)
            sql("DELETE FROM downloads WHERE id = (SELECT download_id FROM browser_captures "
                "WHERE capture_id = '" +
                id + "')");
    };
    struct Action {
        const char* name;
        std::function<StepAnswer(const std::string&)> send;
    };
    const Action actions[] = {
        {"prepare", [&](const std::string& id) { return prepare(id, url); }},
        {"prepare elsewhere", [&](const std::string& id) { return prepare(id, other); }},
        {"commit", [&](const std::string& id) { return commit(id, url); }},
        {"commit elsewhere", [&](const std::string& id) { return commit(id, other); }},
        {"abort", [&](const std::string& id) { return act("capture_abort", id); }},
        {"status", [&](const std::string& id) { return act("capture_status", id); }},
        {"revoke", [&](const std::string& id) { return act("capture_revoke_credentials", id); }},
    };
    using Want = std::pair<const char*, const char*>;  // code, status
    const Want conflict{"CAPTURE_CONFLICT", "unknown"}, committed{"ACCEPTED", "committed"},
        aborted{"CAPTURE_ABORTED", "aborted"}, prepared{"CAPTURE_PREPARED", "prepared"},
        missing{"CAPTURE_UNKNOWN", "unknown"};
    const std::pair<State, std::vector<Want>> table[] = {
        {State::Missing, {prepared, prepared, missing, missing, missing, missing, committed}},
        {State::Prepared, {prepared, conflict, committed, conflict, aborted, prepared, committed}},
        {State::Committed,
         {committed, conflict, committed, conflict, committed, committed, committed}},
        {State::Aborted, {aborted, conflict, aborted, conflict, aborted, aborted, committed}},
        {State::CommittedThenRemoved,
         {committed, conflict, committed, conflict, committed, committed, committed}},
    };
    int n = 0;
    for (const auto& [state, wants] : table) {
        for (std::size_t a = 0; a < std::size(actions); ++a) {
            const std::string id = "cell-" + std::to_string(++n);
            bring(state, id);
            const std::size_t before = downloads().size();
            auto answer = actions[a].send(id);
            SCOPED_TRACE(std::string(actions[a].name) + " in state " +
                         std::to_string(static_cast<int>(state)));
            ASSERT_TRUE(answer.replied);
            EXPECT_EQ(answer.code, wants[a].first);
            EXPECT_EQ(answer.status, wants[a].second);
            EXPECT_FALSE(answer.preflight.has_value());
            // Only the commit of a prepared capture creates a download.
            const bool creates = state == State::Prepared && a == 2;
            EXPECT_EQ(downloads().size(), before + (creates ? 1 : 0));
        }
    }
    // A repeated prepare keeps the first one's row as it was.
    auto first = prepare("repeat", url, {{"observed", {{"mime", "application/x-first"}}}});
    ASSERT_EQ(first.code, "CAPTURE_PREPARED");
    auto again = prepare("repeat", url, {{"observed", {{"mime", "application/x-second"}}}});
    EXPECT_EQ(again.code, "CAPTURE_PREPARED");
    auto connection = state_->store.acquire();
    ASSERT_TRUE(connection.has_value());
    auto mime =
        (*connection)
            ->query_optional<std::string>(
                "SELECT observed_media_type FROM browser_captures WHERE capture_id = 'repeat'", {},
                [](const persistence::Row& row) { return row.text(0); });
    ASSERT_TRUE(mime && *mime);
    EXPECT_EQ(**mime, "application/x-first");
}

TEST_F(CaptureStepsTest, RequestsTheStepsRefuseBeforeLookingAtAnything) {
    const std::string long_id(129, 'c');
    for (auto action : {"capture_prepare", "capture_commit", "capture_abort", "capture_status",
                        "capture_revoke_credentials", "capture_preflight"}) {
        for (const std::string& id : {long_id, std::string("with space"), std::string("")}) {
            auto answer = step(capture_request(action, id, {{"url", server_.url("/x")}}));
            ASSERT_TRUE(answer.replied);
            EXPECT_EQ(answer.code, "INVALID_MESSAGE") << action;
            EXPECT_EQ(answer.status, "unknown");
            // The reply echoes both identifiers as received, in the fixed order.
            EXPECT_TRUE(answer.raw.starts_with(R"({"protocolVersion":4,"requestId":")"));
            EXPECT_NE(answer.raw.find(R"(","captureId":")" + id +
                                      R"(","status":"unknown","code":"INVALID_MESSAGE"})"),
                      std::string::npos)
                << answer.raw;
        }
    }
    for (auto action : {"capture_prepare", "capture_commit", "capture_preflight"}) {
        EXPECT_EQ(act(action, "no-url").code, "INVALID_MESSAGE") << action;
        for (auto bad : {"ftp://example.com/f", "https://user@example.com/f", "not a url"}) {
            auto answer = step(capture_request(action, "bad-url", {{"url", bad}}));
            EXPECT_EQ(answer.code, "INVALID_URL") << action << " " << bad;
            EXPECT_EQ(answer.status, "unknown");
        }
    }
    EXPECT_TRUE(downloads().empty());
    auto handled = log_.with("browser integration handled a capture step");
    ASSERT_FALSE(handled.empty());
    EXPECT_EQ(handled[0].field("code"), "InvalidMessage");
    EXPECT_EQ(handled[0].field("status"), "Unknown");
}

TEST_F(CaptureStepsTest, StoreFailuresAnswerInternalError) {
    ASSERT_EQ(prepare("before", server_.url("/f")).code, "CAPTURE_PREPARED");
    sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON browser_captures "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
    auto refused = prepare("new-one", server_.url("/f"));
    EXPECT_EQ(refused.code, "INTERNAL_ERROR");
    EXPECT_EQ(refused.status, "unknown");
    EXPECT_EQ(log_.with("capture prepare failed").size(), 1u);

    sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON browser_captures "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
    auto abort = act("capture_abort", "before");
    EXPECT_EQ(abort.code, "INTERNAL_ERROR");
    EXPECT_EQ(log_.with("capture abort failed").size(), 1u);
    ASSERT_TRUE(stored("before"));
    EXPECT_EQ(stored("before")->state.kind, persistence::CaptureState::Kind::Prepared);

    // Without the table even the sweep fails; the preflight needs no store.
    sql("DROP TABLE browser_captures");
    for (auto action : {"capture_prepare", "capture_commit", "capture_abort", "capture_status",
                        "capture_revoke_credentials"}) {
        auto answer = step(capture_request(action, "any", {{"url", server_.url("/f")}}));
        EXPECT_EQ(answer.code, "INTERNAL_ERROR") << action;
        EXPECT_EQ(answer.status, "unknown");
    }
    auto sweeps = log_.with("capture expiry sweep failed");
    ASSERT_EQ(sweeps.size(), 5u);
    EXPECT_EQ(sweeps[0].field("code"), "storage_error");
    server_.set("/f", test_support::Resource{});
    EXPECT_EQ(step(capture_request("capture_preflight", "any", {{"url", server_.url("/f")}})).code,
              "ACCEPTED");
}

// A browser's final address may carry a login; only its origin without one
// is kept, since the reservation lies in the store in the clear.
TEST_F(CaptureStepsTest, TheObservedOriginIsKeptWithoutItsLogin) {
    scheduler::pause_dispatch(*state_->limits);
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"login", "https://User:S3cret@Files.Example:8443/get/setup.exe?sig=1",
         "https://files.example:8443"},
        {"at-in-path", "https://files.example/a@b/setup.exe", "https://files.example"},
        {"plain", "https://cdn.files.example/x", "https://cdn.files.example"}};
    for (const auto& [id, final_url, kept] : cases) {
        const std::string url = "https://files.example/get/" + id + ".exe";
        ASSERT_EQ(prepare(id, url, {{"observed", {{"finalUrl", final_url}}}}).code,
                  "CAPTURE_PREPARED");
        ASSERT_EQ(commit(id, url).code, "ACCEPTED");
        auto record = stored(id);
        ASSERT_TRUE(record && record->state.download_id);
        auto seen = state_->store.run(persistence::capture_identity_for_download,
                                      *record->state.download_id);
        ASSERT_TRUE(seen && *seen);
        EXPECT_EQ((*seen)->observed_authority, kept) << id;
    }
}

TEST_F(CaptureStepsTest, ARevalidatingPrepareProbesWithItsCookiesWithinItsDeadline) {
    test_support::Resource file;
    file.body = test_support::Body::generated(12345);
    file.content_disposition = "attachment; filename=\"f.bin\"";
    server_.set("/rv/f.bin", file);
    auto answer = prepare("rv-ok", server_.url("/rv/f.bin?sig=secret"),
                          {{"revalidateResponse", true},
                           {"cookies", json::array({cookie("sid", "s1", "/rv", false),
                                                    cookie("other", "o1", "/elsewhere", false)})}});
    EXPECT_EQ(answer.code, "CAPTURE_PREPARED");
    ASSERT_TRUE(answer.preflight.has_value());
    EXPECT_EQ(answer.preflight->dump(), json({{"ok", true},
                                              {"status", 200},
                                              {"finalUrl", server_.url("/rv/f.bin")},
                                              {"contentType", "application/octet-stream"},
                                              {"contentDisposition", "attachment"},
                                              {"totalBytes", 12345}})
                                            .dump());
    auto probes = server_.requests("/rv/f.bin");
    ASSERT_FALSE(probes.empty());
    for (const auto& r : probes) EXPECT_EQ(r.header("Cookie"), "sid=s1");

    test_support::Resource stalled;
    stalled.stall = test_support::Stall::BeforeHead;
    server_.set("/rv/stalled", stalled);
    const auto began = std::chrono::steady_clock::now();
    auto slow = prepare("rv-slow", server_.url("/rv/stalled"), {{"revalidateResponse", true}});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(slow.code, "CAPTURE_PREPARED");
    EXPECT_FALSE(slow.preflight.has_value());
    EXPECT_GE(took, browser_integration::kRevalidationDeadline - 50ms);
    EXPECT_LT(took, browser_integration::kRevalidationDeadline + 1s);
    EXPECT_EQ(act("capture_status", "rv-slow").code, "CAPTURE_PREPARED");

    // Without asking for it, nothing is probed.
    server_.clear_log();
    EXPECT_FALSE(prepare("rv-none", server_.url("/rv/f.bin")).preflight.has_value());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CaptureStepsTest, ThePreflightSendsOneBareRangedGetAndFollowsOnlyHttpRedirects) {
    test_support::Resource file;
    file.body = test_support::Body::generated(5000);
    file.content_type = "video/mp4";
    server_.set("/pf/file", file);
    test_support::Resource missing;
    missing.status = 404;
    missing.body = test_support::Body::text("no");
    server_.set("/pf/missing", missing);
    test_support::Resource odd = file;
    odd.content_type = "text/plain; name=\xc3\xa9";
    server_.set("/pf/odd", odd);
    server_.set("/pf/to-ftp", test_support::redirect(302, "ftp://127.0.0.1/file"));
    server_.set("/pf/to-file", test_support::redirect(301, "file:///etc/passwd"));
    for (int i = 0; i < 6; ++i)
        server_.set("/pf/hop" + std::to_string(i),
                    test_support::redirect(302, "/pf/hop" + std::to_string(i + 1)));
    server_.set("/pf/hop6", file);
    test_support::Resource stalled;
    stalled.stall = test_support::Stall::BeforeHead;
    server_.set("/pf/stalled", stalled);

    auto preflight = [&](const std::string& path, json extra = json::object()) {
        extra["url"] = server_.url(path);
        return step(capture_request("capture_preflight", "pf", extra));
    };
    auto ranged = preflight("/pf/file?q=1#frag",
                            {{"cookies", json::array({cookie("sid", "s", "/", false)})}});
    EXPECT_EQ(ranged.code, "ACCEPTED");
    EXPECT_EQ(ranged.status, "unknown");
    ASSERT_TRUE(ranged.preflight.has_value());
    EXPECT_EQ(ranged.preflight->dump(), json({{"ok", true},
                                              {"status", 206},
                                              {"finalUrl", server_.url("/pf/file?q=1")},
                                              {"contentType", "video/mp4"},
                                              {"totalBytes", 5000}})
                                            .dump());
    auto sent = server_.requests("/pf/file");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("Range"), "bytes=0-0");
    EXPECT_FALSE(sent[0].header("Cookie").has_value());
    EXPECT_FALSE(sent[0].header("User-Agent").has_value());

    auto not_found = preflight("/pf/missing");
    EXPECT_EQ(not_found.code, "ACCEPTED");
    ASSERT_TRUE(not_found.preflight.has_value());
    EXPECT_EQ(not_found.preflight->at("ok"), false);
    EXPECT_EQ(not_found.preflight->at("status"), 404);

    auto unreadable = preflight("/pf/odd");
    ASSERT_TRUE(unreadable.preflight.has_value());
    EXPECT_FALSE(unreadable.preflight->contains("contentType"));

    // Five redirects are followed, a sixth is one too many.
    auto five = preflight("/pf/hop1");
    EXPECT_EQ(five.code, "ACCEPTED");
    ASSERT_TRUE(five.preflight.has_value());
    EXPECT_EQ(five.preflight->at("finalUrl"), server_.url("/pf/hop6"));
    EXPECT_EQ(preflight("/pf/hop0").code, "APP_UNAVAILABLE");

    // Never on to another scheme.
    EXPECT_EQ(preflight("/pf/to-ftp").code, "APP_UNAVAILABLE");
    EXPECT_EQ(preflight("/pf/to-file").code, "APP_UNAVAILABLE");

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(preflight("/pf/stalled").code, "APP_UNAVAILABLE");
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              browser_integration::kPreflightDeadline + 1s);
    // A preflight records nothing.
    EXPECT_FALSE(stored("pf").has_value());
}

TEST_F(CaptureStepsTest, ThePreflightSendsNothingUnderAnUnusablePolicy) {
    auto context = this->context();
    context.network = std::make_shared<const proxy::NetworkPolicy>(proxy::ProxySetup::unusable());
    server_.set("/pf/file", test_support::Resource{});
    browser_native_host::ipc::IpcCaptureRequest request;
    request.protocol_version = 4;
    request.capture_id = "pf";
    request.action = browser_native_host::ipc::CaptureAction::Preflight;
    request.url = server_.url("/pf/file");
    asio::io_context io;
    auto answer =
        test_support::run_async(io, browser_integration::run_capture_step(context, request));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, browser_native_host::ipc::ResponseCode::AppRejected);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CaptureStepsTest, AnExpiredReservationIsSweptAtTheNextStep) {
    const std::int64_t now = persistence::now_ms();
    sql("INSERT INTO browser_captures (capture_id, url, browser, state, created_at, expires_at) "
        "VALUES ('old', 'https://e.example/f', 'b', 'prepared', 1, " +
        std::to_string(now - 1) + "), ('young', 'https://e.example/f', 'b', 'prepared', 1, " +
        std::to_string(now + 3'600'000) + ")");
    EXPECT_EQ(act("capture_status", "someone-else").code, "CAPTURE_UNKNOWN");
    EXPECT_FALSE(stored("old").has_value());
    EXPECT_TRUE(stored("young").has_value());
    // A commit after expiry finds nothing and creates nothing.
    EXPECT_EQ(commit("old", "https://e.example/f").code, "CAPTURE_UNKNOWN");
    EXPECT_TRUE(downloads().empty());

    // A fresh prepare is recorded for 24 hours.
    const std::int64_t before = persistence::now_ms();
    ASSERT_EQ(prepare("fresh", "https://e.example/f").code, "CAPTURE_PREPARED");
    auto connection = state_->store.acquire();
    ASSERT_TRUE(connection.has_value());
    auto expires = (*connection)
                       ->query_optional<std::int64_t>(
                           "SELECT expires_at FROM browser_captures WHERE capture_id = 'fresh'", {},
                           [](const persistence::Row& row) { return row.int64(0); });
    ASSERT_TRUE(expires && *expires);
    EXPECT_GE(**expires, before + browser_integration::kReservationLifetimeMs);
    EXPECT_LE(**expires, persistence::now_ms() + browser_integration::kReservationLifetimeMs);
}

// Seeds the store before the application starts.
class StartupSweepTest : public AppFixture {
  protected:
    void before_setup() override {
        auto store = persistence::open_database(data_.path() / "downloads.db");
        ASSERT_TRUE(store.has_value());
        auto connection = store->acquire();
        ASSERT_TRUE(connection.has_value());
        const std::string now = std::to_string(persistence::now_ms());
        auto seeded =
            (*connection)
                ->execute(
                    "INSERT INTO browser_captures (capture_id, url, browser, state, created_at, "
                    "resolved_at, expires_at) VALUES "
                    "('expired', 'https://e.example/f', 'b', 'prepared', 1, NULL, " +
                    now +
                    " - 1000), "
                    "('aborted-long-ago', 'https://e.example/f', 'b', 'aborted', 1, 2, 3), "
                    "('waiting', 'https://e.example/f', 'b', 'prepared', 1, NULL, " +
                    now + " + 60000)");
        ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
    }
};

TEST_F(StartupSweepTest, ExpiredReservationsAreGoneBeforeTheFirstStep) {
    auto connection = state_->store.acquire();
    ASSERT_TRUE(connection.has_value());
    auto ids =
        (*connection)
            ->query_all<std::string>("SELECT capture_id FROM browser_captures ORDER BY capture_id",
                                     {}, [](const persistence::Row& row) { return row.text(0); });
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::string>{"aborted-long-ago", "waiting"}));
}

}  // namespace
}  // namespace browser_testing
