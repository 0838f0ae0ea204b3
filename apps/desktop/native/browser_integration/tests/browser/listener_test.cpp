// The listener and the connections it serves, seen from a client written
// here: frames at and around their limits, requests that are not records,
// many clients at once, silent clients, clients of another user, a
// runtime folder that is not private, and the stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "browser_testing/service_fixture.hpp"

namespace browser_testing {
namespace {

using namespace std::chrono_literals;

// `version` goes in without quotes, so the default "1" becomes the JSON number 1. `id` and `url`
// are inserted without escaping, so a quote or backslash in either would break the record.
std::string url_request(const std::string& id, const std::string& url,
                        const std::string& version = "1") {
    return R"({"protocolVersion":)" + version + R"(,"requestId":")" + id + R"(","url":")" + url +
           R"("})";
}

class ListenerTest : public ServiceFixture {};

TEST_F(ListenerTest, FramesAtAndAroundTheirLimits) {
    start_service();
    ASSERT_EQ(log_.with("listening").size(), 1u);

    // Exactly 65536 bytes: a request padded with white space.
    std::string largest = url_request("big", "https://example.com/largest.bin");
    // JSON allows white space after a value, so the padding raises the size to 65536 without
    // changing the record. The subtraction is unsigned and relies on the request being shorter
    // than the limit.
    largest.append(65536 - largest.size(), ' ');
    auto whole = client().exchange(frame(largest));
    ASSERT_TRUE(whole.replied);
    EXPECT_EQ(nlohmann::json::parse(whole.reply).at("code"), "ACCEPTED");

    struct Case {
        const char* what;
        std::string bytes;
        // Set for the cases that stop short of a whole frame. Ending the sending side tells the
        // listener that no more bytes will come; otherwise the close would only arrive at the
        // connection's deadline.
        bool end_sending;
    };
    std::string over = url_request("over", "https://example.com/over.bin");
    over.append(65537 - over.size(), ' ');
    // Five of these six fail as frames. "length 1, no record" is a complete frame whose payload,
    // 1, is valid JSON but no request, so it is logged as undecodable instead. The counts of 5 and
    // 1 below follow from that split and must change with this table.
    const Case unanswered[] = {
        {"length 0", length_only(0), false},
        {"length 1, no record", frame("1"), false},
        {"length 65537", frame(over), false},
        {"the length's first two bytes", length_only(10).substr(0, 2), true},
        {"10 declared, 5 sent", length_only(10) + "{\"pro", true},
        {"nothing at all", "", true},
    };
    for (const auto& c : unanswered) {
        auto connection = client();
        ASSERT_TRUE(connection.connected()) << c.what;
        connection.send(c.bytes);
        if (c.end_sending) connection.end_sending();
        auto outcome = connection.receive();
        EXPECT_TRUE(outcome.closed_unanswered) << c.what;
    }
    // Only the padded request has made a download so far.
    EXPECT_EQ(downloads().size(), 1u);
    const auto faults = log_.with("browser integration: unreadable frame");
    EXPECT_EQ(faults.size(), 5u);
    for (const auto& line : faults) EXPECT_EQ(line.level, spdlog::level::debug);
    EXPECT_EQ(log_.with("browser integration: undecodable request").size(), 1u);

    // One request per connection: a second frame is never read.
    auto twice = client();
    // Both frames are handed over in one exchange, so the second is sent without waiting for the
    // first reply.
    auto first = twice.exchange(frame(url_request("one", "https://example.com/1")) +
                                frame(url_request("two", "https://example.com/2")));
    ASSERT_TRUE(first.replied);
    EXPECT_EQ(nlohmann::json::parse(first.reply).at("requestId"), "one");
    EXPECT_TRUE(twice.receive().closed_unanswered);
    // One download from the padded request and one from "one"; "two" adds none.
    EXPECT_EQ(downloads().size(), 2u);
}

TEST_F(ListenerTest, RequestsThatAreNoRecordCloseWithoutAReply) {
    start_service();
    // Each payload differs from a valid request in one respect where it can. A repeated key is
    // refused even when both values are equal, 1.0 does not pass for 1, and keys and actions are
    // matched with their case.
    const std::string unanswered[] = {
        R"({"protocolVersion":1,"requestId":"a","url":"https://e/x","extra":true})",
        R"({"protocolVersion":1,"requestId":"a","url":"https://e/x","requestId":"b"})",
        R"({"protocolVersion":1,"requestId":"a","url":"https://e/x","url":"https://e/x"})",
        R"({"protocolVersion":"1","requestId":"a","url":"https://e/x"})",
        R"({"protocolVersion":1.0,"requestId":"a","url":"https://e/x"})",
        R"({"protocolVersion":1,"requestId":5,"url":"https://e/x"})",
        R"({"protocolVersion":1,"requestId":null,"url":"https://e/x"})",
        R"({"protocolVersion":1,"requestId":"a","url":{"href":"https://e/x"}})",
        R"({"protocolVersion":1,"requestId":"a"})",
        R"({"protocolVersion":1,"requestId":"a","url":"https://e/x"} trailing)",
        R"({"protocolversion":1,"requestId":"a","url":"https://e/x"})",
        // A capture step of another version is neither kind.
        R"({"protocolVersion":3,"requestId":"r","captureId":"c","action":"capture_status","browser":"b"})",
        R"({"protocolVersion":4,"requestId":"r","captureId":"c","action":"capture_status","browser":"b","x":1})",
        R"({"protocolVersion":4,"requestId":"r","captureId":"c","action":"CAPTURE_STATUS","browser":"b"})",
        "not json",
    };
    for (const auto& payload : unanswered) {
        // A connection serves one request, so each payload needs a new client.
        auto outcome = client().exchange(frame(payload));
        EXPECT_TRUE(outcome.closed_unanswered) << payload;
    }
    EXPECT_TRUE(downloads().empty());
    // The expected count is taken from the array, so a payload added above is covered without
    // editing a number here.
    EXPECT_EQ(log_.with("browser integration: undecodable request").size(), std::size(unanswered));
}

TEST_F(ListenerTest, ThreeHundredClientsAtOnceAreServedOrRefusedAndTheListenerGoesOn) {
    start_service();
    std::vector<RawClient> clients;
    // The clients stay open in the vector and send nothing, so those accepted first keep their
    // places. With 255 places, 300 - 255 = 45 must be turned away, though their connect succeeds
    // too.
    for (int i = 0; i < 300; ++i) {
        clients.emplace_back(endpoint());
        ASSERT_TRUE(clients.back().connected()) << i << ": " << std::strerror(clients.back().error);
    }
    // Those beyond the 255 being served are closed unanswered at once.
    std::vector<bool> refused(clients.size(), false);
    std::size_t refused_count = 0;
    // `refused` outlives each pass, so a client is counted once however often the condition is
    // polled. Silent clients are also closed at their deadline, so the polling has to finish
    // before that or the count would pass 45.
    eventually([&] {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (refused[i]) continue;
            // With no time to wait, a client that is still being served does not hold up the pass
            // over the others.
            auto outcome = clients[i].receive(0ms);
            if (outcome.closed_unanswered) {
                refused[i] = true;
                ++refused_count;
            }
        }
        return refused_count >= 45;
    });
    // The polling stops at 45 or more, and one pass can find several closed clients, so the exact
    // number is checked separately.
    EXPECT_EQ(refused_count, 45u);

    // Every one of the others is answered.
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (refused[i]) continue;
        // `i` is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because every thread is joined before those locals end. Each
        // thread uses only its own client, and `answered` is atomic.
        senders.emplace_back([&, i] {
            auto outcome = clients[i].exchange(
                frame(url_request("many-" + std::to_string(i), "https://example.com/f.bin")));
            if (outcome.replied && nlohmann::json::parse(outcome.reply).at("code") == "ACCEPTED")
                ++answered;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(answered.load(), 255u);
    EXPECT_EQ(downloads().size(), 255u);

    clients.clear();
    auto later = client().exchange(frame(url_request("later", "https://example.com/later.bin")));
    ASSERT_TRUE(later.replied);
    EXPECT_TRUE(log_.with("stopped accepting").empty());
}

TEST_F(ListenerTest, AClientThatSendsNothingIsClosedAtItsDeadline) {
    start_service();
    auto silent = client();
    auto halfway = client();
    // Ten bytes are declared and three sent, so the listener has a length but an unfinished
    // payload.
    ASSERT_TRUE(halfway.send(length_only(10) + "{\"a"));
    // The clock starts after both clients have connected, so the measured wait can come out
    // slightly under the deadline; the 100ms below allows for that.
    const auto began = std::chrono::steady_clock::now();
    auto silent_outcome = silent.receive(20s);
    // Both deadlines run side by side, so this second wait should add little to the first.
    auto halfway_outcome = halfway.receive(20s);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(silent_outcome.closed_unanswered);
    EXPECT_TRUE(halfway_outcome.closed_unanswered);
    EXPECT_GE(waited, browser_integration::kConnectionDeadline - 100ms);
    EXPECT_LT(waited, browser_integration::kConnectionDeadline + 3s);

    // The deadline covers one connection; the next one is served.
    auto next = client().exchange(frame(url_request("next", "https://example.com/n")));
    EXPECT_TRUE(next.replied);
}

// Runs `body` in a child switched to an unprivileged user; its exit code.
template <class F>
int as_other_user(F body) {
    // The child must leave through `_exit`: returning would run the rest of the test and its
    // teardown a second time, on a copy of the parent's state.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because once root is given up `setgid` is no longer
        // permitted. Exit code 90 tells a failed switch apart from the codes `body` returns.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 99 means the child did not exit by itself, for example because a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ListenerTest, AClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root; run as root to check the peer test";
    start_service();
    const auto path = endpoint();

    // The folder and the socket let nobody else in.
    EXPECT_EQ(as_other_user([&] {
                  RawClient other(path);
                  // 0 is the expected refusal for lack of permission, 1 means the connection was
                  // made, and 2 means it failed for some other reason.
                  return other.connected() ? 1 : (other.error == EACCES ? 0 : 2);
              }),
              0);

    // Opened up by hand, the socket still answers nobody else: the peer's
    // user is checked on every connection.
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0711), 0);
    // Connecting needs search permission on the folder, which 0711 gives, and write permission on
    // the socket, which 0666 gives. With both open, only the listener's own check is left to
    // refuse the client.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(as_other_user([&] {
                  RawClient other(path);
                  // 3 means the connection itself failed, so the peer check was never reached; 4
                  // means the other user was not simply closed without an answer.
                  if (!other.connected()) return 3;
                  auto outcome = other.exchange(
                      frame(url_request("foreign", "https://example.com/foreign.bin")), 10s);
                  return outcome.closed_unanswered ? 0 : 4;
              }),
              0);
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
    EXPECT_TRUE(downloads().empty());

    // Refusing a foreign peer must not stop the listener from serving its own user.
    auto own = client().exchange(frame(url_request("own", "https://example.com/own.bin")));
    EXPECT_TRUE(own.replied);
}

TEST_F(ListenerTest, ARuntimeFolderThatIsNotPrivateKeepsTheListenerOff) {
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0755), 0);
    start_service();
    auto disabled = log_.with("listener disabled: the endpoint is unavailable");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].level, spdlog::level::warn);
    EXPECT_EQ(disabled[0].field("label"), "browser integration");
    EXPECT_EQ(disabled[0].field("error"), "the runtime folder has mode 0755, not 0700");
    // `symlink_status` looks at the path itself without following it, so even a dangling link left
    // there would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint())));
    EXPECT_TRUE(log_.with("listening").empty());
    stop_service();
    EXPECT_TRUE(log_.with("stopped").empty());
}

TEST_F(ListenerTest, ARuntimeFolderOfAnotherUserKeepsTheListenerOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    // Root can still write in a folder it does not own, so the error expected below must come from
    // an ownership check and not from a failed bind.
    ASSERT_EQ(::chown(runtime_.path().c_str(), 65534, 65534), 0);
    start_service();
    auto disabled = log_.with("listener disabled: the endpoint is unavailable");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].field("error"), "the runtime folder belongs to another user");
    EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint())));
    ASSERT_EQ(::chown(runtime_.path().c_str(), 0, 0), 0);
}

TEST_F(ListenerTest, NoRuntimeFolderMeansNoEndpointAndNothingElseChanges) {
    ::unsetenv("XDG_RUNTIME_DIR");
    // The variable is removed before the start, so the endpoint has no per-user folder to be
    // placed in.
    start_service();
    auto disabled = log_.with("listener disabled: no endpoint");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].level, spdlog::level::warn);
    EXPECT_EQ(disabled[0].field("error"), "no per-user runtime directory is available");
    EXPECT_EQ(disabled[0].field("label"), "browser integration");
    // Nothing falls back to a shared folder.
    EXPECT_FALSE(fs::exists(endpoint_in("/tmp")));
    stop_service();
}

TEST_F(ListenerTest, StopEndsTheListenerButNotAConnectionInProgress) {
    start_service();
    auto in_progress = client();
    ASSERT_TRUE(in_progress.connected());
    // Accepted before the stop: its task runs on.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(browser_integration::stop(*integration_));
    EXPECT_EQ(log_.with("stopped").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint()))) << "the socket is removed";
    EXPECT_FALSE(client().connected());

    // The request is sent only now, after the stop, so the reply shows that the connection's task
    // outlived the listener.
    auto answered = in_progress.exchange(frame(url_request("late", "https://example.com/late")));
    EXPECT_TRUE(answered.replied);
    // A second stop finds nothing to wait for.
    const auto began = std::chrono::steady_clock::now();
    // Stopping again still reports success, and the count below stays at 1 because nothing is
    // logged twice.
    EXPECT_TRUE(browser_integration::stop(*integration_));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
    EXPECT_EQ(log_.with("stopped").size(), 1u);
}

TEST_F(ListenerTest, StopRightAfterStartStillBindsThenStops) {
    // Calls `start` directly and stops at once, with no wait for the listener to come up. Both log
    // lines are still expected, so the stop may not overtake the bind and leave a socket behind.
    integration_.emplace(browser_integration::start(context()));
    EXPECT_TRUE(browser_integration::stop(*integration_));
    EXPECT_EQ(log_.with("listening").size(), 1u);
    EXPECT_EQ(log_.with("stopped").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint())));
}

}  // namespace
}  // namespace browser_testing
