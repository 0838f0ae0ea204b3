/*
 * Plays the completion chime and serves the commands around it. On a completed download, a job on
 * the blocking pool reads both settings, decides, and leaves synthesis and playback to a detached
 * thread, where a playback error ends as a debug line. The test command instead plays on its
 * caller's thread and returns failures as errors. The setters write one row and answer with a new
 * settings snapshot. The two sides meet only in the store: the next chime reads what a setter
 * wrote.
 */
#include "completion_sound/completion_sound.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "commands/command_error.hpp"
#include "commands/settings_readers.hpp"
#include "completion_sound/wav.hpp"
#include "persistence/settings.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

namespace completion_sound {
namespace {

namespace keys = commands::setting_keys;
using commands::CommandError;

constexpr std::string_view kTarget = "qel_desktop_lib::completion_sound";
// How long the test sound's answer waits from its start: the chime lasts
// 180 ms, and the answer comes once it has surely been heard.
constexpr auto kPlaybackWait = std::chrono::milliseconds(580);

std::string_view error_name(platform::SoundError error) {
    return error == platform::SoundError::Unsupported ? "Unsupported" : "Refused";
}

// The snapshot is taken only after the write succeeded, so it is read with the new value in place.
// A failed write returns the translated store error and no snapshot.
settings_commands::Answer store_then_snapshot(const CompletionSoundState& state,
                                              std::string_view key, std::string_view text) {
    const auto& settings = *state.settings;
    if (auto written = settings.store.run(persistence::set_setting, key, text); !written)
        return std::unexpected(commands::from_store_error(written.error()));
    return settings_commands::settings_snapshot(settings);
}

}  // namespace

ChimeSettings read_chime_settings(persistence::Connection& connection) {
    const bool enabled = commands::read_completion_sound_enabled(connection);
    return ChimeSettings{enabled, commands::read_sound_volume(connection)};
}

// The status match is exact and case-sensitive. With volume 60 and the chime on, "completed"
// starts a player, while "failed" does nothing.
void chime_with(const SoundServices& services, const ChimeSettings& settings,
                std::string_view status) {
    if (status == "completed" && settings.volume != 0 && settings.enabled)
        spawn_player(services.output, settings.volume);
}

void chime_on_completion(const SoundServices& services, std::string_view status) {
    // Both are read, whatever the first answers, in one read of the store;
    // a store that cannot be read plays nothing.
    auto settings = services.store.read(
        [](persistence::Connection& c) -> std::expected<ChimeSettings, persistence::StoreError> {
            // The setting readers fall back to defaults by themselves, so this callback returns no
            // error of its own. A missing sound_completed row reads as off and therefore stays
            // silent.
            return read_chime_settings(c);
        });
    if (!settings) return;
    chime_with(services, *settings, status);
}

// Both parameters are taken by value because a coroutine may outlive its caller's arguments;
// references could dangle after the first suspension.
asio::awaitable<void> play_on_completion(SharedSoundServices services, std::string status) {
    if (!services) co_return;
    // The job owns its own share of the services and its own status text, so neither depends on
    // the coroutine frame while the pool runs it.
    auto chime = [services, status = std::move(status)] { chime_on_completion(*services, status); };
    co_await runtime::spawn_blocking(services->pool, std::move(chime));
}

// The thread is never joined, so its callback holds a share of the output, which keeps the object
// alive until playback ends.
void spawn_player(std::shared_ptr<platform::SoundOutput> output, std::uint8_t volume) {
    if (volume == 0 || !output) return;
    // A thread that cannot start is dropped silently.
    (void)platform::start_detached_thread(kPlayerThreadName,
                                          [output, volume] { play_wav(*output, volume); });
}

void play_wav(platform::SoundOutput& output, std::uint8_t volume) {
    // Checked again because this function is public and can be called without going through
    // spawn_player.
    if (volume == 0) return;
    const auto image = synthesize_wav(volume);
    if (auto played = output.play_wav(image); !played) {
        runtime::log::Event(kTarget, runtime::log::Level::Debug,
                            "the completion sound did not play")
            .field("error", error_name(played.error()))
            .emit();
    }
}

command_bus::Result<std::nullptr_t> play_test_sound(const CompletionSoundState& state) {
    const auto refused = [] {
        return std::unexpected(
            CommandError::make("sound_failed", "The sound could not be played."));
    };
    // Taken before the settings read and the playback, so their time counts towards the wait. If
    // they take 180 ms, about 400 ms remain to sleep; past 580 ms there is no further wait.
    const auto started = std::chrono::steady_clock::now();
    const auto volume = commands::read_sound_volume(state.settings->store);
    // Volume 0 is a success that returns at once, without building an image or waiting. Whether
    // the chime is switched on is not asked here.
    if (volume == 0) return nullptr;
    try {
        const auto image = synthesize_wav(volume);
        auto played = state.output->play_wav(image);
        if (!played) {
            // Both failures carry the code "sound_failed", so only the message tells an
            // unsupported system from a refused playback.
            if (played.error() == platform::SoundError::Unsupported) {
                return std::unexpected(CommandError::make(
                    "sound_failed", "Tavrine cannot play a sound on this system yet."));
            }
            return refused();
        }
    } catch (const std::exception&) {
        // An exception from synthesis or playback, such as a failed allocation, becomes the same
        // refusal. The volume read above is outside this try block.
        return refused();
    }
    std::this_thread::sleep_until(started + kPlaybackWait);
    return nullptr;
}

settings_commands::Answer set_completion_sound(const CompletionSoundState& state,
                                               const contract::CompletionSoundRequest& request) {
    // The texts have to be exactly these lower-case words, because the reader takes only "true" as
    // on.
    return store_then_snapshot(state, keys::kSoundCompleted, request.enabled ? "true" : "false");
}

settings_commands::Answer set_completion_sound_volume(
    const CompletionSoundState& state, const contract::CompletionVolumeRequest& request) {
    // Clamping comes before the conversion to text, so 150 is stored as "100" and -5 as "0", and
    // the stored number is in range for every reader.
    const std::int64_t volume = std::clamp<std::int64_t>(request.volume, 0, 100);
    return store_then_snapshot(state, keys::kSoundVolume, std::to_string(volume));
}

void register_commands(command_bus::CommandBus& bus,
                       std::shared_ptr<const CompletionSoundState> state) {
    // Each handler holds its own share of the state, so the state lives as long as any of them
    // does.
    bus.add_plain("play_test_sound", [state] { return play_test_sound(*state); });
    bus.add_request<contract::CompletionSoundRequest>(
        "set_completion_sound",
        [state](contract::CompletionSoundRequest r) { return set_completion_sound(*state, r); });
    bus.add_request<contract::CompletionVolumeRequest>(
        "set_completion_sound_volume", [state](contract::CompletionVolumeRequest r) {
            return set_completion_sound_volume(*state, r);
        });
}

}  // namespace completion_sound
