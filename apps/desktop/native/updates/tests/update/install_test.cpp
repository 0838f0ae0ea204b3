// Installing the pending update: what is refused before anything stops, and
// what a failed installation leaves (the offer and the dispatch state the
// user had).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scheduler/dispatch_limits.hpp"
#include "support/update_fixture.hpp"

namespace {

using namespace update_testing;
using nlohmann::json;

class Install : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { key_ = std::make_unique<SigningKey>(); }
    static void TearDownTestSuite() { key_.reset(); }

    // h_ is built from channel_, so channel_ must stay declared before it. The key exists by then,
    // because SetUpTestSuite runs before the first fixture is constructed.
    Install() : h_(channel_, *key_) {}

    // Offers `artifact` (signed) whose metadata names `published_digest`.
    void offer(const std::string& artifact, std::optional<std::string> published_digest = {}) {
        channel_.publish_release(*key_, "1.1.0", artifact);
        // The replacement metadata is signed with the right key, so the check still offers the
        // release and the wrong digest shows up only when the artifact is installed.
        if (published_digest) {
            const auto document = metadata_json("1.1.0", *published_digest);
            channel_.publish_metadata("1.1.0", document, key_->sign(document));
        }
        auto answer = updates::check_update(h_.app());
        ASSERT_TRUE(answer);
        // A failed assertion here leaves offer() but not the test that called it; the test goes on
        // with its next statement.
        ASSERT_EQ(h_.app().pending->read_version(), "1.1.0");
    }

    std::expected<std::nullptr_t, commands::CommandError> install() {
        return updates::install_pending_update(h_.app(), steps_);
    }

    // Gives success a text of its own, so that a comparison with an error code fails readably
    // instead of reading the error of a successful result.
    std::string code_of(const std::expected<std::nullptr_t, commands::CommandError>& r) {
        return r ? "answered" : r.error().code;
    }

    std::filesystem::path target() const { return *h_.app().settings.install_target(); }

    static inline std::unique_ptr<SigningKey> key_;
    ReleaseChannel channel_;
    UpdateHarness h_;
    int shutdowns_ = 0;
    std::vector<std::filesystem::path> restarts_;
    // Stands in for the application's side of an install: dispatching starts as running, and
    // shutdowns and restarts are merely recorded. The restart step returns, so install() comes
    // back to the test even after the program was replaced.
    updates::InstallSteps steps_{
        scheduler::new_dispatch_limits(3, true), [this] { ++shutdowns_; },
        [this](const std::filesystem::path& p) { restarts_.push_back(p); }};
};

TEST_F(Install, WithoutAPendingUpdateNothingHappens) {
    const auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), commands::CommandError::make("NO_PENDING_UPDATE",
                                                           "There is no update ready to install."));
    EXPECT_EQ(shutdowns_, 0);
}

TEST_F(Install, AnArtifactThatFailsItsChecksIsRefusedWithNoDownloadStopped) {
    struct Case {
        const char* name;
        std::function<void()> publish;
    };
    const std::string artifact = "new program";
    const Case cases[] = {
        {"a digest that differs (validly signed artifact)",
         [&] { offer(artifact, test_support::sha256_hex(artifact + "!")); }},
        {"a signature that does not match",
         [&] {
             offer(artifact);
             // The last letter differs and the length is the same. The offer was made with the
             // signature of the original bytes, which does not fit these.
             channel_.publish_artifact("1.1.0", "new progran");
         }},
        {"no artifact",
         [&] {
             offer(artifact);
             test_support::Resource missing;
             missing.status = 404;
             channel_.server().set(channel_.artifact_path("1.1.0"), missing);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case calls offer() first, which publishes the good release again and so removes the
        // broken resource of the case before it.
        c.publish();
        const auto result = install();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), commands::CommandError::make("UPDATE_DOWNLOAD_FAILED",
                                                               "Could not download the update."));
        // The counter is not reset between the cases, so zero here covers all those run so far.
        // The checks on the artifact must come before the shutdown step.
        EXPECT_EQ(shutdowns_, 0);
        EXPECT_TRUE(steps_.limits->dispatch_running.load());
        EXPECT_FALSE(std::filesystem::exists(target()));
        // The offer stays: the banner that still shows it can be used again.
        EXPECT_EQ(h_.app().pending->read_version(), "1.1.0");
    }
    EXPECT_TRUE(restarts_.empty());
}

TEST_F(Install, AFailedInstallKeepsTheOfferAndTheDispatchStateThatWasInForce) {
    const auto folder = target().parent_path();
    const auto moved = folder.string() + ".moved";
    struct Case {
        const char* name;
        bool folder_exists;
        bool shutdown_moves_folder;
        int shutdowns;
    };
    const Case cases[] = {
        // The new program cannot be written beside the old one (a folder the
        // user cannot write, or none): nothing is stopped.
        {"no folder to write into", false, false, 0},
        // The program's folder goes while the downloads stop: the rename
        // fails after the shutdown, which is undone.
        {"the folder gone after the shutdown", true, true, 1},
    };
    for (const auto& c : cases) {
        // Both starting states are tried, because a failed install has to restore the earlier
        // state: setting dispatch to running unconditionally would resume downloads the user had
        // paused.
        for (const bool running : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (running ? ", dispatch running" : ", paused"));
            // The previous round may have left the folder in place or moved it away, so both are
            // removed before the case sets up its own.
            std::filesystem::remove_all(folder);
            std::filesystem::remove_all(moved);
            if (c.folder_exists) {
                std::filesystem::create_directories(folder);
                write_file(target(), "old program");
            }
            // Replaces the fixture's step for this round. It captures c by reference, so it must
            // not be called after the round ends.
            steps_.graceful_shutdown = [&] {
                ++shutdowns_;
                // Moving the folder here makes the failure fall after the new program was written
                // beside the old one and before the rename, which then finds no folder.
                if (c.shutdown_moves_folder) std::filesystem::rename(folder, moved);
            };
            offer("new program");
            steps_.limits->dispatch_running.store(running);
            (void)steps_.limits->wake.take_pending();
            shutdowns_ = 0;
            const auto result = install();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(),
                      commands::CommandError::make("UPDATE_INSTALL_FAILED",
                                                   "Could not install the update."));
            EXPECT_EQ(shutdowns_, c.shutdowns);
            EXPECT_EQ(steps_.limits->dispatch_running.load(), running);
            // The wake was drained before the install, so one found here was raised by it. A
            // dispatcher that went idle during the shutdown needs it to look at the queue again.
            if (c.shutdowns > 0) {
                EXPECT_TRUE(steps_.limits->wake.take_pending());
            }
            EXPECT_TRUE(restarts_.empty());
            EXPECT_EQ(h_.app().pending->read_version(), "1.1.0");
            EXPECT_EQ(json::parse(contract::serialize(
                          updates::notice_dto(updates::current_notice(h_.app())))),
                      json::parse(R"({"state":"available","version":"1.1.0"})"));
            if (c.shutdown_moves_folder) {
                // The old program moved along with its folder and must still have its old content,
                // which shows that the failed install did not write over it.
                EXPECT_EQ(read_file(std::filesystem::path(moved) / target().filename()),
                          "old program");
            }
        }
    }
    std::filesystem::remove_all(moved);
}

TEST_F(Install, AnAcceptedInstallReplacesTheProgramInOneStepAndRestartsIntoIt) {
    std::filesystem::create_directories(target().parent_path());
    write_file(target(), "old program");
    ::chmod(target().c_str(), 0750);
    offer("new program");
    (void)install();
    // Comparing the whole list checks two things: the restart was asked for exactly once, and with
    // the path of the replaced program.
    ASSERT_EQ(restarts_, std::vector<std::filesystem::path>{target()});
    EXPECT_EQ(shutdowns_, 1);
    EXPECT_EQ(read_file(target()), "new program");
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The new file must take over 0750
    // from the program it replaces, or the user might be unable to start it.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Nothing is left beside it.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(target().parent_path())) {
        (void)e;
        ++entries;
    }
    // The one entry is the program itself, so the file written beside it during the install is
    // gone.
    EXPECT_EQ(entries, 1u);
}

TEST_F(Install, ASecondInstallWhileTheFirstRunsFindsNothingPending) {
    std::filesystem::create_directories(target().parent_path());
    write_file(target(), "old program");
    offer("new program");
    steps_.graceful_shutdown = [this] {
        ++shutdowns_;
        // Runs a second install from inside the first one's shutdown step. The first has already
        // taken the pending update, so the second is turned away before its own shutdown step,
        // which would otherwise call itself again.
        EXPECT_EQ(code_of(install()), "NO_PENDING_UPDATE");
    };
    // The outer install replaced the program, but its restart step returned, and a restart that
    // comes back is answered as a failed install.
    EXPECT_EQ(code_of(install()), "UPDATE_INSTALL_FAILED");
    EXPECT_EQ(shutdowns_, 1);
}

}  // namespace

namespace {

// The channel is reached directly (a loopback host) while the policy sends
// the artifact's host through a proxy: the artifact would not come the way
// the update was found, so nothing is fetched.
TEST(InstallRoute, AnArtifactThatWouldGoAnotherWayIsRefusedAndStaysOffered) {
    SigningKey key;
    ReleaseChannel channel;
    proxy::ProxyConfig config;
    config.https = proxy::ProxyEndpoint{"127.0.0.1", 9};
    UpdateHarness h(channel, key, proxy::ProxySetup::manual(config));
    channel.publish_release(key, "1.1.0", "new program");
    // Publishes the latest document again with the artifact on another host. The signature still
    // fits the artifact, so the route is the only ground for refusal.
    channel.publish_latest("1.1.0", key.sign("new program"), "Fixes.",
                           "https://downloads.example/tavrine-download");
    ASSERT_EQ(updates::check_update(h.app())->arm.index(), 1u);
    int shutdowns = 0;
    updates::InstallSteps steps{scheduler::new_dispatch_limits(3, true), [&] { ++shutdowns; }, {}};
    // The second attempt must get the same refusal and not NO_PENDING_UPDATE, which shows that the
    // first one left the offer in place.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto result = updates::install_pending_update(h.app(), steps);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "UPDATE_ROUTE_REFUSED");
        EXPECT_EQ(result.error().message,
                  "The update could not be fetched through the configured proxy. Check the proxy "
                  "configuration.");
    }
    EXPECT_EQ(shutdowns, 0);
    // The channel has the same artifact at its own path; it must not be fetched from there as a
    // fallback either.
    EXPECT_EQ(channel.requests_for(channel.artifact_path("1.1.0")), 0u);
}

}  // namespace
