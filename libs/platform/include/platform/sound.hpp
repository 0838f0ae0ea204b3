// Playing a short sound from a WAV image in memory, and the short-lived
// named threads such a sound plays on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform {

enum class SoundError : std::uint8_t {
    Unsupported,  // nothing on this system can play it (no sound server)
    Refused,      // the sound system was there but did not play it
};

class SoundOutput {
  public:
    virtual ~SoundOutput() = default;
    // Plays a RIFF/WAVE image of PCM samples (8 or 16 bits, one or two
    // channels) and returns once it has been played. Blocking: call it off
    // the event loop. An image this layer cannot read is Refused.
    virtual std::expected<void, SoundError> play_wav(std::span<const std::uint8_t> image) = 0;
};

// PulseAudio's simple API (also served by PipeWire); no reachable server is
// Unsupported. `app_name` is the name the sound server shows.
std::shared_ptr<SoundOutput> pulse_sound_output(std::string app_name);

// Starts `body` on a thread of its own named `name` (Linux keeps the first
// 15 bytes) that nobody joins. False when no thread could be started.
bool start_detached_thread(std::string name, std::move_only_function<void()> body);

}  // namespace platform
