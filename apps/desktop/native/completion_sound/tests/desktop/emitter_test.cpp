// The "download:update" emitter over a real store, with libnotify talking to
// a stand-in notification service on the test's private session bus: every
// event goes on to the frame, and the end of a download notifies and
// chimes as the preferences say.
#include "completion_sound/emitter.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../../settings_commands/tests/commands_settings/settings_fixture.hpp"
#include "completion_sound/wav.hpp"
#include "contract/events.hpp"
#include "download_core/ids.hpp"
#include "notifications/notifications.hpp"
#include "persistence/creation.hpp"
#include "platform/notifications.hpp"
#include "platform_test/fake_notification_server.hpp"
#include "recording_output.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using contract::DownloadProgressDto;
using download_core::DownloadId;
using download_core::DownloadStatus;
using platform_test::FakeNotificationServer;
using sound_testing::RecordingOutput;

// What the frame's sink was given, in order; it can be told to fail.
class RecordingSink final : public command_bus::EventSink {
  public:
    // Makes emit throw after it has recorded the event, so a failing sink still shows what reached
    // it.
    bool fails = false;
    void emit(std::string_view event, std::string payload) override {
        {
            // The lock covers only the append. Events may arrive from the test's thread or from
            // the blocking pool.
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), std::move(payload));
        }
        if (fails) throw std::runtime_error("the window is gone");
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Wires an emitter to a recording sink, a recording sound output and a private notification
// service, all over one real store. The services are not attached in SetUp: each test calls
// attach() itself, so that one can emit before they exist.
class EmitterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform_test::session_bus_available())
            GTEST_SKIP()
                << "no session bus: run under dbus-run-session (CTest does, label desktop)";
        // With "body-markup" announced, the service reads the body as markup, which is why the
        // tests expect escaped names.
        server_ = FakeNotificationServer::start({"body", "body-markup"});
        ASSERT_TRUE(server_) << "the notification service's name is taken";
        // The chime is off unless this is exactly "true". The notification settings stay unset,
        // and notifications are on without them.
        f_.set("sound_completed", "true");
    }

    // Both services get the same store and the same blocking executor. The emitter's single read
    // on the pool depends on this: with two different stores, or off the pool, it takes the usual
    // way with separate reads.
    void attach() {
        emitter_->attach(
            std::make_shared<const notifications::NotificationServices>(
                notifications::NotificationServices{
                    f_.store(), rt_.executor(), rt_.blocking_executor(),
                    platform::desktop_notifier("Tavrine Download", "")}),
            std::make_shared<const completion_sound::SoundServices>(completion_sound::SoundServices{
                f_.store(), rt_.executor(), rt_.blocking_executor(), output_}));
    }

    // Puts a download into the store and returns its id. A notification takes the name from this
    // record, since the updates built here carry none.
    DownloadId seed(std::string display_name) {
        const auto id = DownloadId::generate();
        download_core::DownloadRecord record(
            id, whatwg::parse("https://files.example.com/a.iso").value());
        record.display_name = std::move(display_name);
        auto done = f_.store().write(
            [&](persistence::Connection& c) { return persistence::insert_download(c, record); });
        EXPECT_TRUE(done.has_value());
        return id;
    }

    // Fills in just the id and the status, the two fields the emitter acts on; the others keep
    // their defaults.
    static DownloadProgressDto update(const DownloadId& id, DownloadStatus status) {
        DownloadProgressDto dto;
        dto.id = id.text();
        dto.status = status;
        return dto;
    }

    // Nothing further arrives meanwhile.
    void settle() { std::this_thread::sleep_for(300ms); }

    // Members are destroyed in reverse order: the emitter goes first, and the store fixture
    // outlives the runtime declared after it.
    settings_test::SettingsFixture f_;
    runtime::Runtime rt_;
    std::unique_ptr<FakeNotificationServer> server_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingOutput> output_ = std::make_shared<RecordingOutput>();
    // Knows only the sink at first; attach() hands it the services later.
    std::shared_ptr<completion_sound::UpdateEmitter> emitter_ =
        std::make_shared<completion_sound::UpdateEmitter>(sink_);
};

// Emitted from the test's own thread, not from the pool, so this covers the usual way, in which
// the notification and the chime are handled separately.
TEST_F(EmitterTest, ACompletedDownloadNotifiesWithItsNameShownLiterallyAndChimes) {
    attach();
    const auto id = seed("<b>&.pdf");
    emitter_->emit_download_update(update(id, DownloadStatus::Completed));
    const auto got = server_->wait_for(1, 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "Download complete");
    EXPECT_EQ(got[0].body, "&lt;b&gt;&amp;.pdf") << "the service reads markup: escaped";
    const auto plays = output_->wait_for(1, 10s);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].image, completion_sound::synthesize_wav(60));
    const auto events = sink_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "download:update");
    // The frame gets the whole update in serialized form, whatever the desktop does with it.
    EXPECT_EQ(events[0].second, contract::serialize(update(id, DownloadStatus::Completed)));
}

// A download's end is recorded on the blocking pool, where the emitter reads
// both preferences, the name and the chime's settings in one read without
// handing them on: the end still notifies and chimes, each as its own
// setting says.
TEST_F(EmitterTest, AnEndRecordedOnTheBlockingPoolNotifiesAndChimesToo) {
    attach();
    const auto id = seed("pool.bin");
    // Posted so that the emitter finds itself on the blocking pool and the parsed id leads to the
    // single read. The id is captured by value because the job runs later.
    asio::post(rt_.blocking_executor(), [this, id] {
        emitter_->emit_download_update(update(id, DownloadStatus::Completed));
    });
    const auto got = server_->wait_for(1, 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "Download complete");
    EXPECT_EQ(got[0].body, "pool.bin");
    EXPECT_EQ(output_->wait_for(1, 10s).size(), 1u);

    // The counts are running totals that include the completion above, which gave one of each. For
    // example, "true" with "false" raises the notifications from 1 to 2 and leaves the plays at 1.
    struct Case {
        const char* notify;
        const char* sound;
        std::size_t notifications;  // so far
        std::size_t plays;          // so far
    };
    for (const Case c : {Case{"false", "false", 1, 1}, Case{"true", "false", 2, 1},
                         Case{"false", "true", 2, 2}, Case{"true", "true", 3, 3}}) {
        // Changed between completions without attaching again, so a setting remembered from an
        // earlier read would give wrong counts.
        f_.set("notify_completed", c.notify);
        f_.set("sound_completed", c.sound);
        asio::post(rt_.blocking_executor(), [this, id] {
            emitter_->emit_download_update(update(id, DownloadStatus::Completed));
        });
        (void)server_->wait_for(c.notifications, 10s);
        (void)output_->wait_for(c.plays, 10s);
        // The waits above return as soon as the totals are reached, at once where nothing new is
        // due. Only this pause gives an unwanted extra the time to show up.
        settle();
        EXPECT_EQ(server_->received().size(), c.notifications)
            << "notify " << c.notify << ", sound " << c.sound
            << ": the preferences are read when the end comes";
        EXPECT_EQ(output_->plays().size(), c.plays)
            << "notify " << c.notify << ", sound " << c.sound;
    }
}

TEST_F(EmitterTest, EveryEventGoesOnUnchangedAndOnlyTheEndsReachTheDesktop) {
    attach();
    const auto id = seed("a.iso");
    // None of these may count as an end: the first has another event name, two have a status that
    // ends nothing, one has the matching text only with escaped quotes inside a name, and
    // "Completed" differs in case.
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"update:notice", R"({"status":"available","version":"2.0.0"})"},
        {"download:update", contract::serialize(update(id, DownloadStatus::Downloading))},
        {"download:update", contract::serialize(update(id, DownloadStatus::Verifying))},
        // A name that spells a completion does not make one.
        {"download:update",
         R"({"id":")" + id.text() +
             R"(","status":"downloading","displayName":"\"status\":\"completed\""})"},
        {"download:update", R"({"id":")" + id.text() + R"(","status":"Completed"})"},
    };
    for (const auto& [event, payload] : sent) emitter_->emit(event, payload);
    // Compares names, payloads and order in one go, so a payload that was parsed and written anew
    // with any difference would fail.
    EXPECT_EQ(sink_->events(), sent);
    settle();
    EXPECT_TRUE(server_->received().empty());
    EXPECT_TRUE(output_->plays().empty());
}

TEST_F(EmitterTest, AFailureNotifiesUnlessSwitchedOffAndNeverChimes) {
    attach();
    const auto id = seed("movie.mkv");
    emitter_->emit_download_update(update(id, DownloadStatus::Failed));
    auto got = server_->wait_for(1, 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "Download failed");
    EXPECT_EQ(got[0].body, "movie.mkv\nOpen Tavrine Download for details.");

    // The total must stay at 1 after this second failure. The chime is switched on throughout, so
    // the empty list of plays shows that a failure does not chime.
    f_.set("notify_failed", "false");
    emitter_->emit_download_update(update(id, DownloadStatus::Failed));
    settle();
    EXPECT_EQ(server_->received().size(), 1u);
    EXPECT_TRUE(output_->plays().empty());
}

TEST_F(EmitterTest, SoundAndNotificationAreIndependent) {
    attach();
    f_.set("notify_completed", "false");
    const auto id = seed("a.iso");
    // Two updates, two chimes; a bad identifier still chimes.
    emitter_->emit_download_update(update(id, DownloadStatus::Completed));
    // Goes in as JSON text, so the emitter has to parse it. The id is no use for finding a name,
    // but the chime needs only the status.
    emitter_->emit("download:update", R"({"id":"not-an-id","status":"completed"})");
    EXPECT_EQ(output_->wait_for(2, 10s).size(), 2u);
    settle();
    EXPECT_TRUE(server_->received().empty());

    // The switches are now the other way round: of the two completions only the one with a real id
    // notifies, and the plays stay at the 2 from before.
    f_.set("notify_completed", "true");
    f_.set("sound_completed", "false");
    emitter_->emit("download:update", R"({"id":"not-an-id","status":"completed"})");
    emitter_->emit_download_update(update(id, DownloadStatus::Completed));
    EXPECT_EQ(server_->wait_for(1, 10s).size(), 1u);
    settle();
    EXPECT_EQ(server_->received().size(), 1u) << "no notification for an identifier that is none";
    EXPECT_EQ(output_->plays().size(), 2u);
}

// Without attached services the emitter passes the update to the sink and does nothing on the
// desktop. Once they are attached, the next completion notifies; the earlier one is not made up
// for.
TEST_F(EmitterTest, BeforeTheStateIsBuiltUpdatesOnlyGoOn) {
    const auto id = seed("a.iso");
    emitter_->emit_download_update(update(id, DownloadStatus::Completed));
    EXPECT_EQ(sink_->events().size(), 1u);
    settle();
    EXPECT_TRUE(server_->received().empty());
    EXPECT_TRUE(output_->plays().empty());
    attach();
    emitter_->emit_download_update(update(id, DownloadStatus::Completed));
    EXPECT_EQ(server_->wait_for(1, 10s).size(), 1u);
}

TEST_F(EmitterTest, AFrameThatCannotSendStillLetsTheDesktopKnow) {
    attach();
    // The sink now throws on each event. The emitter catches that while forwarding, so the
    // notification and the chime still follow.
    sink_->fails = true;
    const auto id = seed("a.iso");
    emitter_->emit_download_update(update(id, DownloadStatus::Completed));
    EXPECT_EQ(server_->wait_for(1, 10s).size(), 1u);
    EXPECT_EQ(output_->wait_for(1, 10s).size(), 1u);
}

}  // namespace
