/*
 * Plays a WAVE image from memory through PulseAudio's simple API, and starts named, detached
 * threads. play_wav checks the whole header before it contacts the sound server, then opens a
 * stream in the format found, writes the samples and waits until they are played. It therefore
 * blocks for as long as the sound lasts. No stream is kept between calls.
 */
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sound.hpp"

namespace platform {
namespace {

// Joins the bytes by hand, so the host's byte order and the pointer's alignment do not matter: 44
// AC 00 00 in hex gives 44100.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

struct Pcm {
    pa_sample_spec spec{};
    // A view into the caller's image, not a copy: the image must outlive it.
    std::span<const std::uint8_t> samples;
};

// The format and sample chunks of a RIFF/WAVE image; nothing for anything
// but plain PCM of 8 or 16 bits in one or two channels.
std::optional<Pcm> read_wave(std::span<const std::uint8_t> image) {
    if (image.size() < 12 || std::memcmp(image.data(), "RIFF", 4) != 0 ||
        std::memcmp(image.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::optional<pa_sample_spec> spec;
    std::size_t at = 12;
    // `at` never passes the image's size here, so the subtraction cannot wrap around.
    while (image.size() - at >= 8) {
        const std::uint8_t* head = image.data() + at;
        const std::size_t length = le32(head + 4);
        at += 8;
        if (length > image.size() - at) return std::nullopt;
        const std::uint8_t* body = image.data() + at;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            // The fields read below end at byte 16, and format tag 1 is plain PCM.
            if (length < 16 || le16(body) != 1) return std::nullopt;
            const auto channels = le16(body + 2);
            const auto rate = le32(body + 4);
            const auto bits = le16(body + 14);
            if (channels < 1 || channels > 2 || rate == 0 || (bits != 8 && bits != 16))
                return std::nullopt;
            // WAVE stores 8-bit samples unsigned and 16-bit samples signed, low byte first.
            spec = pa_sample_spec{bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE, rate,
                                  static_cast<std::uint8_t>(channels)};
        } else if (std::memcmp(head, "data", 4) == 0) {
            // The format chunk has to come before the samples; without it their layout is unknown.
            if (!spec || !pa_sample_spec_valid(&*spec)) return std::nullopt;
            return Pcm{*spec, image.subspan(at, length)};
        }
        // A chunk of 5 bytes moves `at` by 6.
        at += length + (length & 1);  // chunks are padded to even lengths
        // An odd last chunk without its padding byte would put `at` one past the end, and the
        // loop's subtraction would wrap to a huge size.
        if (at > image.size()) return std::nullopt;
    }
    return std::nullopt;
}

class PulseOutput final : public SoundOutput {
  public:
    explicit PulseOutput(std::string app_name) : app_name_(std::move(app_name)) {}

    std::expected<void, SoundError> play_wav(std::span<const std::uint8_t> image) override {
        auto pcm = read_wave(image);
        if (!pcm) return std::unexpected(SoundError::Refused);
        int error = 0;
        // The null arguments choose the default server, device, channel map and buffering.
        pa_simple* stream = pa_simple_new(nullptr, app_name_.c_str(), PA_STREAM_PLAYBACK, nullptr,
                                          "completion sound", &pcm->spec, nullptr, nullptr, &error);
        if (!stream) {
            // No server to talk to is a system without sound; a server that
            // turned the stream down refused this sound.
            const bool no_server = error == PA_ERR_CONNECTIONREFUSED ||
                                   error == PA_ERR_INVALIDSERVER || error == PA_ERR_NOTSUPPORTED;
            return std::unexpected(no_server ? SoundError::Unsupported : SoundError::Refused);
        }
        // The write returns once the samples are handed over, so the drain is what waits for them
        // to be heard. An image without samples skips the write.
        const bool played =
            (pcm->samples.empty() ||
             pa_simple_write(stream, pcm->samples.data(), pcm->samples.size(), &error) == 0) &&
            pa_simple_drain(stream, &error) == 0;
        pa_simple_free(stream);
        if (!played) return std::unexpected(SoundError::Refused);
        return {};
    }

  private:
    std::string app_name_;
};

}  // namespace

std::shared_ptr<SoundOutput> pulse_sound_output(std::string app_name) {
    return std::make_shared<PulseOutput>(std::move(app_name));
}

// True means only that the thread was started; nothing reports how the body ended.
bool start_detached_thread(std::string name, std::move_only_function<void()> body) {
    try {
        // The lambda is mutable because calling a move_only_function<void()> needs it non-const.
        std::thread([name = std::move(name), body = std::move(body)]() mutable {
            // The kernel keeps 15 bytes of a thread's name.
            const std::string shown = name.substr(0, 15);
            pthread_setname_np(pthread_self(), shown.c_str());
            // An exception that left the thread's function would end the whole process.
            try {
                body();
            } catch (...) {
                // Nobody waits for this thread: what it could not do is dropped.
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        // std::thread throws this when the system cannot start another thread.
        return false;
    }
}

}  // namespace platform
