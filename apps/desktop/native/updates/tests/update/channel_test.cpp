// The update check against a release channel on a local HTTPS server whose
// certificate authority is made at run time: the manual check's answers,
// the trust step's refusals, the notice and its choices, and the
// background loop's schedule.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>

#include "support/update_fixture.hpp"
#include "update_runtime/update_loop.hpp"

namespace {

using namespace update_testing;
namespace keys = update_runtime::setting_keys;
using nlohmann::json;

// Folds success and failure into one JSON value, so a test can compare either with the same
// expression. A success passes through contract::serialize, so the tests see the serialized names
// such as currentVersion; a failure becomes an object with code and message and has no status.
json answer_of(const updates::UpdateApp& app) {
    auto answer = updates::check_update(app);
    if (!answer) return json{{"code", answer.error().code}, {"message", answer.error().message}};
    return json::parse(contract::serialize(*answer));
}

// Works out the notice at the moment of the call, so it follows the clock set with set_now. The
// harness's notices() is different: it lists the notices already sent, and the tests look at its
// last entry.
json notice_answer(const updates::UpdateApp& app) {
    return json::parse(contract::serialize(updates::notice_dto(updates::current_notice(app))));
}

const json kNone = json::parse(R"({"state":"none"})");
json available(std::string_view version) { return {{"state", "available"}, {"version", version}}; }

class Channel : public ::testing::Test {
  protected:
    // The two keys are made once and shared by the tests of this suite. channel_ is an ordinary
    // member, so googletest gives each test a new one with nothing published by an earlier test.
    static void SetUpTestSuite() {
        key_ = std::make_unique<SigningKey>();
        other_key_ = std::make_unique<SigningKey>();
    }
    static void TearDownTestSuite() {
        key_.reset();
        other_key_.reset();
    }

    static inline std::unique_ptr<SigningKey> key_;
    static inline std::unique_ptr<SigningKey> other_key_;
    ReleaseChannel channel_;
};

TEST_F(Channel, NothingNewerAnswersUpToDateAndClearsAnEarlierOffer) {
    UpdateHarness h(channel_, *key_);
    channel_.publish_release(*key_, "1.1.0", "new program");
    // An offer has to exist first; without it the checks below that the pending version and the
    // notice are cleared would pass trivially.
    ASSERT_EQ(answer_of(h.app())["status"], "update_available");
    channel_.publish_nothing();
    EXPECT_EQ(answer_of(h.app()),
              json::parse(R"({"status":"no_update","currentVersion":"1.0.2"})"));
    EXPECT_EQ(h.app().pending->read_version(), std::nullopt);
    EXPECT_EQ(h.notices().back(), kNone);
    // The same release as the running one is not newer either.
    channel_.publish_release(*key_, "1.0.2", "same program");
    // Equal versions count as not newer: 1.0.2 is published with a valid signature and still
    // answers no_update.
    EXPECT_EQ(answer_of(h.app())["status"], "no_update");
}

TEST_F(Channel, ASignedNewerReleaseIsOfferedWithItsNotesAsBoundedPlainText) {
    UpdateHarness h(channel_, *key_);
    // The notes mix a CRLF, an escape character, markup and a right-to-left override, followed by
    // 5000 letters to exceed the length bound.
    const std::string notes = "Faster.\r\n\x1b[2J<b>bold</b>\u202E" + std::string(5000, 'x');
    channel_.publish_release(*key_, "1.1.0", "new program", false, notes);
    const auto answer = answer_of(h.app());
    EXPECT_EQ(answer["status"], "update_available");
    EXPECT_EQ(answer["currentVersion"], "1.0.2");
    EXPECT_EQ(answer["availableVersion"], "1.1.0");
    const auto shown = answer["notes"].get<std::string>();
    // The carriage return, the escape character and the override are gone, so the x's follow </b>
    // directly. The printable rest of the escape sequence, [2J, and the tags stay as literal text.
    EXPECT_TRUE(shown.starts_with("Faster.\n[2J<b>bold</b>xxx")) << shown;
    // The ellipsis marks the cut; the input ends in x, so this character can come only from the
    // shortening.
    EXPECT_TRUE(shown.ends_with("\u2026"));
    EXPECT_EQ(h.notices().back(), available("1.1.0"));
    EXPECT_EQ(notice_answer(h.app()), available("1.1.0"));
    // Both requests of the trust step went out, the metadata first.
    const auto requests = channel_.server().requests();
    // An assertion rather than an expectation, because the next lines index the first three
    // requests.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, channel_.latest_path());
    EXPECT_EQ(requests[1].path, channel_.metadata_path("1.1.0"));
    EXPECT_EQ(requests[2].path, channel_.metadata_path("1.1.0") + ".sig");

    channel_.publish_release(*key_, "1.1.0", "new program", false, std::nullopt);
    // Without notes the value read here is null. Reading a missing key from a non-const json value
    // gives null too, so this line does not tell a null member from an absent one.
    EXPECT_EQ(answer_of(h.app())["notes"], nullptr);
}

TEST_F(Channel, UntrustedCandidatesAreNotOfferedAndClearTheOffer) {
    const std::string artifact = "new program";
    const auto good = metadata_json("1.1.0", test_support::sha256_hex(artifact));
    auto padded = good;
    // Spaces go in before the last character until the text is 8193 bytes long: size + (8193 -
    // size). The JSON stays valid and is signed as padded, so the length is the one thing that can
    // get it refused.
    padded.insert(padded.size() - 1, 8193 - padded.size(), ' ');
    auto extra = json::parse(good);
    // The document is signed again with this member in it, so its signature matches and the
    // refusal must come from the unexpected member.
    extra["notes"] = "unsigned members are not allowed";
    auto tampered = good;
    // Turns x86_64 into X86_64 without changing the length. The case publishes it with the
    // signature of the untouched text, so the signature no longer covers the bytes served.
    tampered[tampered.find("x86_64")] = 'X';
    struct Case {
        const char* name;
        // The functions capture the documents above by reference and run later, in the loop, while
        // those locals are still alive.
        std::function<void()> publish;
    };
    const Case cases[] = {
        {"signed by another key",
         [&] { channel_.publish_metadata("1.1.0", good, other_key_->sign(good)); }},
        {"one byte tampered",
         [&] { channel_.publish_metadata("1.1.0", tampered, key_->sign(good)); }},
        {"one byte over the limit",
         [&] { channel_.publish_metadata("1.1.0", padded, key_->sign(padded)); }},
        {"one byte over the limit, no length announced",
         [&] {
             channel_.publish_metadata("1.1.0", padded, key_->sign(padded));
             // Replaces the document just published with the same bytes sent chunked. With no
             // length in the response head, the limit has to be applied to the bytes as they
             // arrive. The signature published one line earlier stays in place.
             auto r = json_resource(padded);
             r.chunked = true;
             channel_.server().set(channel_.metadata_path("1.1.0"), r);
         }},
        {"an extra member",
         [&] { channel_.publish_metadata("1.1.0", extra.dump(), key_->sign(extra.dump())); }},
        {"no signature file",
         [&] {
             // Document and signature are both published correctly first, then the signature alone
             // is replaced by a 404. A missing signature must count as untrusted, not as an
             // unavailable service.
             channel_.publish_metadata("1.1.0", good, key_->sign(good));
             test_support::Resource missing;
             missing.status = 404;
             channel_.server().set(channel_.metadata_path("1.1.0") + ".sig", missing);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h(channel_, *key_);
        // Publishing the good release again undoes what the previous case left on the shared
        // channel, and the check after it gives the new harness an offer that the bad candidate
        // must clear.
        channel_.publish_release(*key_, "1.1.0", artifact);
        ASSERT_EQ(answer_of(h.app())["status"], "update_available");
        c.publish();
        // All six cases give the same answer. It still names version 1.1.0 but has a single
        // reason, so the caller cannot tell a bad signature from an oversized document.
        EXPECT_EQ(answer_of(h.app()), json::parse(R"({"status":"update_not_offered",
            "currentVersion":"1.0.2","availableVersion":"1.1.0",
            "reason":"untrusted_candidate_metadata"})"));
        EXPECT_EQ(h.app().pending->read_version(), std::nullopt);
        EXPECT_EQ(h.notices().back(), kNone);
    }
}

TEST_F(Channel, AVersionThatIsNoReleaseTextIsRefusedBeforeAnyRequest) {
    UpdateHarness h(channel_, *key_);
    // The signature is made over unrelated text, which does not matter: the version text is
    // refused before an artifact or its signature is looked at.
    channel_.publish_latest("v1.1.0", key_->sign("x"));
    const auto answer = answer_of(h.app());
    EXPECT_EQ(answer["status"], "update_not_offered");
    EXPECT_EQ(answer["availableVersion"], "v1.1.0");
    // The one request is for the latest document itself. The metadata path is built from the
    // version, so a text that is no release must not lead to a second request.
    EXPECT_EQ(channel_.server().requests().size(), 1u);
}

TEST_F(Channel, AnUnusablePolicySendsNothingAndAnUnreachableServiceKeepsTheOffer) {
    {
        // With an unusable proxy policy the check fails before it connects: no request reaches the
        // server and no notice goes out, not even one with state none.
        UpdateHarness h(channel_, *key_, proxy::ProxySetup::unusable());
        channel_.publish_release(*key_, "1.1.0", "new program");
        EXPECT_EQ(answer_of(h.app()), json::parse(R"({"code":"UPDATE_CHECK_FAILED",
            "message":"The update service is currently unavailable. Try again later."})"));
        EXPECT_TRUE(channel_.server().requests().empty());
        EXPECT_TRUE(h.notices().empty());
    }
    UpdateHarness h(channel_, *key_);
    // The release published in the block above is still on the channel, since channel_ outlives
    // the first harness.
    ASSERT_EQ(answer_of(h.app())["status"], "update_available");
    // Neither status says anything about releases, so the offer stays. This differs from a
    // no_update answer or an untrusted candidate, which both clear it.
    for (int status : {500, 404}) {
        test_support::Resource down;
        down.status = status;
        channel_.server().set(channel_.latest_path(), down);
        EXPECT_EQ(answer_of(h.app())["code"], "UPDATE_CHECK_FAILED");
        EXPECT_EQ(h.app().pending->read_version(), "1.1.0");
    }
    // The manual check leaves the background schedule alone.
    EXPECT_EQ(h.setting(keys::kLastCheckMs), std::nullopt);
    EXPECT_EQ(h.setting(keys::kBackoffStep), std::nullopt);
    EXPECT_EQ(h.setting(keys::kLastResult), std::nullopt);
}

TEST_F(Channel, SkipAndRemindLaterAreStoredForTheOfferedVersion) {
    UpdateHarness h(channel_, *key_);
    channel_.publish_release(*key_, "1.1.0", "new program");
    ASSERT_EQ(answer_of(h.app())["status"], "update_available");
    const std::int64_t t = 1'750'000'000'000;
    // A fixed clock makes the stored reminder time predictable: 1750000000000 plus the 86400000
    // milliseconds of a day gives 1750086400000.
    h.set_now(t);
    EXPECT_EQ(updates::record_notice_choice(h.app(), updates::NoticeChoice::RemindLater),
              std::nullopt);
    EXPECT_EQ(h.setting(keys::kSnoozedVersion), "1.1.0");
    EXPECT_EQ(h.setting(keys::kRemindAfterMs), std::to_string(t + 86'400'000));
    // Reminding later also writes the skipped version as empty, so the two choices do not stand
    // side by side. Skip does the reverse below and empties both snooze settings.
    EXPECT_EQ(h.setting(keys::kSkippedVersion), "");
    // The reminder time is inclusive: one millisecond earlier the notice is still hidden, and at
    // exactly that time it is shown again.
    h.set_now(t + 86'400'000 - 1);
    EXPECT_EQ(notice_answer(h.app()), kNone);
    h.set_now(t + 86'400'000);
    EXPECT_EQ(notice_answer(h.app()), available("1.1.0"));

    EXPECT_EQ(updates::record_notice_choice(h.app(), updates::NoticeChoice::Skip), std::nullopt);
    EXPECT_EQ(h.setting(keys::kSkippedVersion), "1.1.0");
    EXPECT_EQ(h.setting(keys::kSnoozedVersion), "");
    EXPECT_EQ(h.setting(keys::kRemindAfterMs), "");
    EXPECT_EQ(h.notices().back(), kNone);
    // A manual check still answers the release; its banner stays hidden. A
    // newer one is announced.
    EXPECT_EQ(answer_of(h.app())["status"], "update_available");
    EXPECT_EQ(h.notices().back(), kNone);
    // Skipping holds for the stored version 1.1.0 alone, so 1.2.0 is announced although the skip
    // is still recorded.
    channel_.publish_release(*key_, "1.2.0", "newer program");
    EXPECT_EQ(answer_of(h.app())["availableVersion"], "1.2.0");
    EXPECT_EQ(h.notices().back(), available("1.2.0"));
}

TEST_F(Channel, UpdaterRequestsHaveATotalTimeLimit) {
    UpdateHarness h(channel_, *key_);
    test_support::Resource silent;
    // The server accepts the request but sends no response head, so the check can end only through
    // its time limit.
    silent.stall = test_support::Stall::BeforeHead;
    channel_.server().set(channel_.latest_path(), silent);
    // The test builds its own updater because it needs a limit of 400 milliseconds.
    updates::UpdaterConfig config;
    config.endpoint = channel_.server().url(channel_.latest_path());
    config.public_key = key_->public_key();
    config.running_version = "1.0.2";
    config.platform_key = "linux-x86_64";
    config.check_time_limit = std::chrono::milliseconds(400);
    config.ca_file_for_tests = channel_.server().ca_file();
    // Pins the default here, because the updater under test runs with a shortened limit and would
    // not show a change to it.
    EXPECT_EQ(updates::UpdaterConfig{}.check_time_limit, std::chrono::seconds(30));
    auto updater = updates::Updater::build(h.runtime().executor(), config);
    ASSERT_TRUE(updater);
    const auto started = std::chrono::steady_clock::now();
    auto checked = h.runtime().block_on(updater->check());
    EXPECT_EQ(checked.error(), updates::UpdaterFailure::Transport);
    // Ten seconds lies between the configured 400 milliseconds and the default of 30 seconds, so
    // passing shows that the configured value was used, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(Channel, AnInstallerDownloadThatStopsSendingFailsWellBeforeItsTimeLimit) {
    UpdateHarness h(channel_, *key_);
    const std::string artifact(256 * 1024, 'x');
    channel_.publish_release(*key_, "1.1.0", artifact);
    updates::UpdaterConfig config;
    config.endpoint = channel_.server().url(channel_.latest_path());
    config.public_key = key_->public_key();
    config.running_version = "1.0.2";
    config.platform_key = "linux-x86_64";
    config.stall_time_limit = std::chrono::milliseconds(300);
    config.ca_file_for_tests = channel_.server().ca_file();
    EXPECT_EQ(updates::UpdaterConfig{}.stall_time_limit, std::chrono::seconds(60));
    auto updater = updates::Updater::build(h.runtime().executor(), config);
    ASSERT_TRUE(updater);
    auto handle = h.runtime().block_on(updater->check());
    // Two levels are checked: the check did not fail, and it found an update. download() below is
    // called through both.
    ASSERT_TRUE(handle && *handle);

    // A slow body that keeps coming is no stall: about a second at 256 KiB/s.
    test_support::Resource slow;
    slow.body = test_support::Body::text(artifact);
    // 262144 bytes at 262144 bytes per second take about a second, over three times the 300
    // millisecond stall limit. The download succeeds only if arriving data restarts that limit.
    slow.rate_limit = 256 * 1024;
    channel_.server().set(channel_.artifact_path("1.1.0"), slow);
    auto whole = h.runtime().block_on((*handle)->download());
    ASSERT_TRUE(whole) << updates::as_str(whole.error());
    EXPECT_EQ(whole->size(), artifact.size());

    // A head and then nothing.
    test_support::Resource stalled = slow;
    // The copy keeps the body and drops the rate limit, so the stall after the head is the one
    // obstacle left.
    stalled.rate_limit = 0;
    stalled.stall = test_support::Stall::AfterHead;
    channel_.server().set(channel_.artifact_path("1.1.0"), stalled);
    const auto started = std::chrono::steady_clock::now();
    auto cut = h.runtime().block_on((*handle)->download());
    EXPECT_EQ(cut.error(), updates::UpdaterFailure::Transport);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Release channels behind a download host answer with redirects: a secure
// one is followed, for the release document and for the installer alike; a
// move to plain http, one without a destination and a loop are refused.
TEST_F(Channel, TheUpdaterFollowsSecureRedirectsOnly) {
    UpdateHarness h(channel_, *key_);
    const std::string artifact(64 * 1024, 'y');
    channel_.publish_release(*key_, "1.1.0", artifact);
    auto& server = channel_.server();
    // Passing nullopt as location gives a redirect without a destination, which the refusal cases
    // below need.
    auto redirect = [](int status, std::optional<std::string> location) {
        test_support::Resource r;
        r.status = status;
        r.location = std::move(location);
        r.body = test_support::Body::text("moved");
        return r;
    };
    updates::UpdaterConfig config;
    config.public_key = key_->public_key();
    config.running_version = "1.0.2";
    config.platform_key = "linux-x86_64";
    config.ca_file_for_tests = server.ca_file();
    // Builds a new updater for the given path. config is captured by reference, so its endpoint is
    // overwritten on each call while the key, the version and the CA file stay the same.
    auto check_at = [&](const std::string& path) {
        config.endpoint = server.url(path);
        auto updater = updates::Updater::build(h.runtime().executor(), config);
        EXPECT_TRUE(updater);
        return h.runtime().block_on(updater->check());
    };

    // The first hop has a relative location and the second an absolute one, so both forms must be
    // resolved before the release document is reached.
    server.set("/hop1", redirect(301, "/hop2"));
    server.set("/hop2", redirect(307, server.url(channel_.latest_path())));
    auto checked = check_at("/hop1");
    ASSERT_TRUE(checked && *checked) << (checked ? "none" : updates::as_str(checked.error()));
    EXPECT_EQ((*checked)->version(), "1.1.0");

    // The installer's address moves too (a 302 to the download host).
    const std::string moved_artifact = "/downloads/artifact.bin";
    test_support::Resource moved;
    moved.body = test_support::Body::text(artifact);
    server.set(moved_artifact, moved);
    server.set(channel_.artifact_path("1.1.0"), redirect(302, moved_artifact));
    auto whole = h.runtime().block_on((*checked)->download());
    ASSERT_TRUE(whole) << updates::as_str(whole.error());
    EXPECT_EQ(whole->size(), artifact.size());

    server.set("/to-plain", redirect(302, "http://127.0.0.1:9/latest.json"));
    server.set("/nowhere", redirect(302, std::nullopt));
    server.set("/loop", redirect(308, "/loop"));
    for (const char* path : {"/to-plain", "/nowhere", "/loop"}) {
        SCOPED_TRACE(path);
        auto refused = check_at(path);
        ASSERT_FALSE(refused);
        // The failure is Status, not Transport: the redirect itself is refused, and no connection
        // to the plain http address is tried and lost.
        EXPECT_EQ(refused.error(), updates::UpdaterFailure::Status);
    }
    // Eleven requests are the first one and ten followed redirects; the eleventh redirect answer
    // ends the check.
    EXPECT_EQ(server.requests("/loop").size(), 11u);
}

// The background loop, run on the harness's runtime until the test ends it.
class LoopRun {
  public:
    explicit LoopRun(UpdateHarness& h) : h_(h) {
        // use_future makes done_ ready when the coroutine ends, and the bound slot lets signal_
        // cancel it. signal_ is declared before done_ and has to outlive the coroutine, so the
        // destructor waits for it.
        done_ = asio::co_spawn(h.runtime().executor(),
                               update_runtime::run_update_loop(h.store(), h.shared_app()),
                               asio::bind_cancellation_slot(signal_.slot(), asio::use_future));
    }
    ~LoopRun() {
        // A cancellation signal is not safe to emit from another thread while the loop runs, so
        // the emit is posted to the loop's executor. Declare a LoopRun after its harness, so that
        // it is destroyed first and the store and the runtime still exist.
        asio::post(h_.runtime().executor(),
                   [this] { signal_.emit(asio::cancellation_type::terminal); });
        done_.wait_for(std::chrono::seconds(10));
    }

  private:
    UpdateHarness& h_;
    asio::cancellation_signal signal_;
    std::future<void> done_;
};

// Polls from the test's thread while the loop works on the runtime. The condition is tried once
// more after the deadline, so a result that arrives during the last sleep still counts.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST_F(Channel, AFirstStartChecksAtOnceAndRecordsTheSchedule) {
    channel_.publish_nothing();
    {
        UpdateHarness h(channel_, *key_);
        h.set_now(1'750'000'000'000);
        LoopRun loop(h);
        // The result is the signal to go on: the settings and the notice are read right after it,
        // so they have to be in place by the time it appears.
        ASSERT_TRUE(eventually([&] { return h.setting(keys::kLastResult).has_value(); }));
        EXPECT_EQ(h.setting(keys::kLastResult), "up_to_date");
        EXPECT_EQ(h.setting(keys::kLastCheckMs), "1750000000000");
        EXPECT_EQ(h.setting(keys::kBackoffStep), "0");
        EXPECT_EQ(h.notices().back(), kNone);
        // The next check is a day away.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(channel_.requests_for(channel_.latest_path()), 1u);
    }
    {
        channel_.server().clear_log();
        channel_.publish_release(*key_, "1.1.0", "new program");
        UpdateHarness h(channel_, *key_);
        h.put_setting(keys::kLastCheckMs, "1750000000000x");  // malformed: due at once
        // A stored step of 6 must fall back to 0 once the channel has answered.
        h.put_setting(keys::kBackoffStep, "6");
        LoopRun loop(h);
        ASSERT_TRUE(eventually([&] { return h.setting(keys::kLastResult) == "update_found"; }));
        EXPECT_EQ(h.setting(keys::kBackoffStep), "0");
        EXPECT_EQ(h.app().pending->read_version(), "1.1.0");
        EXPECT_EQ(h.notices().back(), available("1.1.0"));
    }
    {
        // The empty object carries a valid signature, so it is refused for its content. The
        // channel did answer, so the backoff step is 0 here as well.
        channel_.publish_metadata("1.1.0", "{}", key_->sign("{}"));
        UpdateHarness h(channel_, *key_);
        LoopRun loop(h);
        ASSERT_TRUE(eventually(
            [&] { return h.setting(keys::kLastResult) == "not_offered_untrusted_candidate"; }));
        EXPECT_EQ(h.setting(keys::kBackoffStep), "0");
    }
}

TEST_F(Channel, AnUnreachableChannelCountsTheBackoffStep) {
    {
        // No updater at all: nothing is sent and nothing is told.
        UpdateHarness h(channel_, *key_, proxy::ProxySetup::unusable());
        // One failed check raises the stored step by one, from 2 to 3, so counting continues from
        // the stored value after a restart.
        h.put_setting(keys::kBackoffStep, "2");
        LoopRun loop(h);
        ASSERT_TRUE(eventually([&] { return h.setting(keys::kLastResult) == "unreachable"; }));
        EXPECT_EQ(h.setting(keys::kBackoffStep), "3");
        EXPECT_TRUE(h.notices().empty());
        EXPECT_TRUE(channel_.server().requests().empty());
    }
    test_support::Resource down;
    down.status = 503;
    channel_.server().set(channel_.latest_path(), down);
    UpdateHarness h(channel_, *key_);
    // This is the largest unsigned 32-bit value. The step must stay there; wrapping round to 0
    // would erase the backoff.
    h.put_setting(keys::kBackoffStep, "4294967295");
    LoopRun loop(h);
    ASSERT_TRUE(eventually([&] { return h.setting(keys::kLastResult) == "unreachable"; }));
    EXPECT_EQ(h.setting(keys::kBackoffStep), "4294967295");
    // Here a request was sent and failed, and a notice with state none went out, unlike the block
    // above, where the list of notices stayed empty.
    EXPECT_EQ(h.notices().back(), kNone);
}

TEST_F(Channel, ASettingsTableThatCannotBeReadDoesNotMakeTheLoopCheckOnEveryPass) {
    channel_.publish_nothing();
    UpdateHarness h(channel_, *key_);
    auto drop = [](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
        auto dropped = c.execute("DROP TABLE app_settings");
        if (!dropped) return std::unexpected(dropped.error());
        return {};
    };
    // Dropping the table before the loop starts means that neither the time of the last check nor
    // the backoff step can be read or stored.
    ASSERT_TRUE(h.store().write(drop));
    LoopRun loop(h);
    ASSERT_TRUE(channel_.server().wait_for_requests(1, std::chrono::seconds(20)));
    // Without a stored time a check looks due on each pass. Half a second gives a loop that relies
    // on the table alone time to send more than the one request allowed below.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(channel_.requests_for(channel_.latest_path()), 1u);
}

}  // namespace
