// The completion-sound commands and the completion task on a real store:
// the settings they write and read, the chime they ask for, and the
// answers for a system without sound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "../../../settings_commands/tests/commands_settings/settings_fixture.hpp"
#include "command_bus/command_bus.hpp"
#include "completion_sound/completion_sound.hpp"
#include "completion_sound/wav.hpp"
#include "platform/sound.hpp"
#include "recording_output.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test/captured_log.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sound_testing::RecordingOutput;

class CompletionSoundTest : public ::testing::Test {
  protected:
    // The commands and the test share output_ and the fixture's store, so a setting that a command
    // writes can be read back through f_, and a play shows up in output_.
    CompletionSoundTest() {
        state_ = std::make_shared<const completion_sound::CompletionSoundState>(
            completion_sound::CompletionSoundState{f_.shared(), output_});
        completion_sound::register_commands(bus_, state_);
    }

    // Either outcome comes back as a JSON object with one key, "answer" or "rejection". Looking up
    // the key that is not there gives null, so a wrong outcome fails the comparison and the test
    // goes on.
    json call(std::string_view name, std::string_view args = "") {
        auto answer = bus_.invoke(name, args);
        if (!answer)
            return json{{"rejection", json::parse(command_bus::rejection_json(answer.error()))}};
        return json{{"answer", json::parse(*answer)}};
    }

    // Runs the completion task to its end.
    void complete(std::string status) {
        // Each call has a runtime of its own, and block_on returns once the task has ended. The
        // sound is played from another thread, so a test that expects one waits on output_ instead
        // of reading it straight away.
        runtime::Runtime rt;
        auto services =
            std::make_shared<const completion_sound::SoundServices>(completion_sound::SoundServices{
                f_.store(), rt.executor(), rt.blocking_executor(), output_});
        rt.block_on(completion_sound::play_on_completion(services, std::move(status)));
    }

    settings_test::SettingsFixture f_;
    std::shared_ptr<RecordingOutput> output_ = std::make_shared<RecordingOutput>();
    std::shared_ptr<const completion_sound::CompletionSoundState> state_;
    command_bus::CommandBus bus_;
};

TEST_F(CompletionSoundTest, SwitchingTheChimeStoresTrueOrFalse) {
    auto on = call("set_completion_sound", R"({"request":{"enabled":true}})");
    ASSERT_TRUE(on.contains("answer")) << on.dump();
    // Read from the store rather than from the answer: the setting is kept as the text "true".
    EXPECT_EQ(f_.setting("sound_completed"), "true");
    EXPECT_EQ(on["answer"]["completionSound"], true);
    EXPECT_EQ(on["answer"]["completionSoundSupported"], true);
    auto off = call("set_completion_sound", R"({"request":{"enabled":false}})");
    EXPECT_EQ(f_.setting("sound_completed"), "false");
    EXPECT_EQ(off["answer"]["completionSound"], false);
}

// A volume out of range moves to the nearer end of 0 to 100, even at the limits of a signed 64-bit
// integer: 250 is stored as "100", -5 as "0". The answer must report the clamped number, not the
// one sent.
TEST_F(CompletionSoundTest, TheVolumeIsClampedAndStoredInPlainDigits) {
    const struct {
        const char* volume;
        const char* stored;
    } cases[] = {{"250", "100"},
                 {"-5", "0"},
                 {"42", "42"},
                 {"0", "0"},
                 {"100", "100"},
                 {"-9223372036854775808", "0"},
                 {"9223372036854775807", "100"}};
    for (const auto& c : cases) {
        auto answer = call("set_completion_sound_volume",
                           std::string(R"({"request":{"volume":)") + c.volume + "}}");
        ASSERT_TRUE(answer.contains("answer")) << c.volume << ": " << answer.dump();
        EXPECT_EQ(f_.setting("sound_volume"), c.stored) << c.volume;
        EXPECT_EQ(answer["answer"]["completionSoundVolume"], std::stoi(c.stored)) << c.volume;
    }
    // A fraction is refused before the body runs: nothing changes.
    auto fraction = call("set_completion_sound_volume", R"({"request":{"volume":42.5}})");
    EXPECT_TRUE(fraction["rejection"].is_string()) << fraction.dump();
    // The last case of the table left 100 here, so finding it again shows that the refused request
    // wrote nothing.
    EXPECT_EQ(f_.setting("sound_volume"), "100");
}

// Both commands have to report a refused write with the same code and the same general message,
// without details of the store.
TEST_F(CompletionSoundTest, AFailedWriteIsAStorageError) {
    f_.fail_writes_of("sound_completed");
    f_.fail_writes_of("sound_volume");
    const json storage = {{"code", "storage_error"}, {"message", "a storage error occurred"}};
    EXPECT_EQ(call("set_completion_sound", R"({"request":{"enabled":true}})")["rejection"],
              storage);
    EXPECT_EQ(call("set_completion_sound_volume", R"({"request":{"volume":5}})")["rejection"],
              storage);
    // Nothing stored the switch before, so after the failed write it must still be absent, not
    // "false".
    EXPECT_EQ(f_.setting("sound_completed"), std::nullopt);
}

TEST_F(CompletionSoundTest, TheTestSoundPlaysAtTheStoredVolumeEvenWhenTheChimeIsOff) {
    f_.set("sound_completed", "false");
    const auto started = std::chrono::steady_clock::now();
    auto answer = call("play_test_sound");
    EXPECT_EQ(answer, json({{"answer", nullptr}}));
    // RecordingOutput returns at once, so these 580 ms or more are spent by the command itself
    // before it answers.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 580ms);
    auto plays = output_->plays();
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].image, completion_sound::synthesize_wav(60)) << "volume 60 by default";

    // Spaces around the stored number are ignored, and the setting is read again for the second
    // call: " 25 " plays as 25.
    f_.set("sound_volume", " 25 ");
    call("play_test_sound");
    plays = output_->plays();
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1].image, completion_sound::synthesize_wav(25));
}

// Volume zero counts as success without reaching the output. It also skips the wait: the limit of
// 500 ms lies below the 580 ms that an audible test sound takes at least.
TEST_F(CompletionSoundTest, TheTestSoundAtVolumeZeroSucceedsSilentlyAtOnce) {
    f_.set("sound_volume", "0");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("play_test_sound"), json({{"answer", nullptr}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_TRUE(output_->plays().empty());
}

TEST_F(CompletionSoundTest, TheTestSoundsFailures) {
    const json refused = {{"code", "sound_failed"}, {"message", "The sound could not be played."}};
    output_->answer = std::unexpected(platform::SoundError::Refused);
    EXPECT_EQ(call("play_test_sound")["rejection"], refused);
    // Back to success, so that only the exception can cause the next rejection.
    output_->answer = {};
    output_->throws = true;
    EXPECT_EQ(call("play_test_sound")["rejection"], refused);
    output_->throws = false;
    // Unsupported shares the code sound_failed and differs in its message.
    output_->answer = std::unexpected(platform::SoundError::Unsupported);
    EXPECT_EQ(call("play_test_sound")["rejection"],
              json({{"code", "sound_failed"},
                    {"message", "Tavrine cannot play a sound on this system yet."}}));
}

TEST_F(CompletionSoundTest, WithoutASoundServerTheTestSoundIsUnsupported) {
    // The real PulseAudio client, pointed at a server that is not there.
    ASSERT_EQ(setenv("PULSE_SERVER", ("unix:" + (f_.root() / "no-server").string()).c_str(), 1), 0);
    // Built after PULSE_SERVER is set, and called directly because the state behind bus_ holds the
    // recording output.
    auto real = std::make_shared<const completion_sound::CompletionSoundState>(
        completion_sound::CompletionSoundState{f_.shared(),
                                               platform::pulse_sound_output("Tavrine Download")});
    EXPECT_EQ(completion_sound::play_test_sound(*real).error().message,
              "Tavrine cannot play a sound on this system yet.");
    unsetenv("PULSE_SERVER");
}

TEST_F(CompletionSoundTest, TheChimeAfterACompletion) {
    // Off unless exactly "true".
    complete("completed");
    f_.set("sound_completed", "TRUE");
    complete("completed");
    EXPECT_TRUE(output_->plays().empty());

    f_.set("sound_completed", "true");
    // The setting is on now, so only the status can hold these two back: its comparison is
    // case-sensitive, and a failure has no chime.
    complete("Completed");
    complete("failed");
    EXPECT_TRUE(output_->plays().empty()) << "only exactly \"completed\" plays";

    complete("completed");
    auto plays = output_->wait_for(1, 10s);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].image, completion_sound::synthesize_wav(60));
    EXPECT_EQ(plays[0].thread_name, "tavrine-sound");

    // The completion at volume 0 comes before the one at 80, so the second play on record must be
    // the one at 80.
    f_.set("sound_volume", "0");
    complete("completed");
    f_.set("sound_volume", "80");
    complete("completed");
    plays = output_->wait_for(2, 10s);
    ASSERT_EQ(plays.size(), 2u) << "volume 0 starts no player";
    EXPECT_EQ(plays[1].image, completion_sound::synthesize_wav(80));
}

// Calls play_wav directly, without settings or a runtime. A play that fails raises nothing to the
// caller and shows only as a debug line with the error's name.
TEST_F(CompletionSoundTest, AChimeThatDoesNotPlayOnlyLogs) {
    runtime_test::CapturedLog log;
    output_->answer = std::unexpected(platform::SoundError::Refused);
    completion_sound::play_wav(*output_, 60);
    output_->answer = std::unexpected(platform::SoundError::Unsupported);
    completion_sound::play_wav(*output_, 60);
    const auto lines = log.with("the completion sound did not play");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].target, "qel_desktop_lib::completion_sound");
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_EQ(lines[0].field("error"), "Refused");
    EXPECT_EQ(lines[1].field("error"), "Unsupported");
}

}  // namespace
