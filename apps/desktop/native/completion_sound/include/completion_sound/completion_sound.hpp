// The completion chime: after a download completes it plays on a
// short-lived thread of its own when `sound_completed` is "true" and the
// volume is not 0; and the commands that test it and change its two
// settings. Nothing here is reported to anybody: a chime that cannot play
// only writes a debug line.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "contract/requests.hpp"
#include "persistence/store.hpp"
#include "platform/sound.hpp"
#include "runtime/blocking.hpp"
#include "settings_commands/settings_commands.hpp"
#include "settings_commands/settings_state.hpp"

namespace completion_sound {

// What the completion task reaches.
struct SoundServices {
    persistence::Store store;
    asio::any_io_executor executor;
    runtime::BlockingExecutor pool;
    std::shared_ptr<platform::SoundOutput> output;
};
// None while the application's state is not built: no chime.
using SharedSoundServices = std::shared_ptr<const SoundServices>;

// The thread the chime plays on.
inline constexpr const char* kPlayerThreadName = "tavrine-sound";

// The completion task: reads both settings, then starts the player when
// `status` is exactly "completed", the chime is on and the volume is not 0.
asio::awaitable<void> play_on_completion(SharedSoundServices services, std::string status);
// The same, blocking, on the calling thread (a job of the blocking pool).
void chime_on_completion(const SoundServices& services, std::string_view status);

// The two settings the chime depends on.
struct ChimeSettings {
    bool enabled = false;
    std::uint8_t volume = 0;
};
// Both, inside a read the caller has open.
ChimeSettings read_chime_settings(persistence::Connection& connection);
// What chime_on_completion does once the settings are read.
void chime_with(const SoundServices& services, const ChimeSettings& settings,
                std::string_view status);

// Starts the player thread (nothing for volume 0); returns at once.
void spawn_player(std::shared_ptr<platform::SoundOutput> output, std::uint8_t volume);

// The player thread's body: synthesizes and plays the chime, blocking; a
// failure is logged as "the completion sound did not play" at debug level.
void play_wav(platform::SoundOutput& output, std::uint8_t volume);

struct CompletionSoundState {
    std::shared_ptr<const settings_commands::SettingsState> settings;
    std::shared_ptr<platform::SoundOutput> output;
};

// Plays the chime once at the stored volume, also when it is off. A
// success answers no sooner than 580 ms after the start.
command_bus::Result<std::nullptr_t> play_test_sound(const CompletionSoundState& state);
settings_commands::Answer set_completion_sound(const CompletionSoundState& state,
                                               const contract::CompletionSoundRequest& request);
// Clamps to 0..100 and stores the plain decimal.
settings_commands::Answer set_completion_sound_volume(
    const CompletionSoundState& state, const contract::CompletionVolumeRequest& request);

// play_test_sound, set_completion_sound and set_completion_sound_volume.
void register_commands(command_bus::CommandBus& bus,
                       std::shared_ptr<const CompletionSoundState> state);

}  // namespace completion_sound
