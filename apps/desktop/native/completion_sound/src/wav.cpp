/*
 * Builds a mono 16-bit PCM WAV image in memory: a RIFF header, then two tones of equal length, 880
 * Hz followed by 1318.5 Hz. The header goes out first with sizes taken from constants, so these
 * must agree with the samples appended after it. Header fields and samples pass through the same
 * low-byte-first writers.
 */
#include "completion_sound/wav.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace completion_sound {
namespace {

constexpr std::uint32_t kRate = 44'100;
constexpr std::uint32_t kRamp = 529;  // samples, about 12 ms
// Two tones, two bytes for each mono sample.
constexpr std::uint32_t kDataBytes = 2 * 2 * kToneSamples;

void put(std::vector<std::uint8_t>& out, std::string_view tag) {
    out.insert(out.end(), tag.begin(), tag.end());
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Starts at 0 and climbs to 1 over kRamp samples, then falls again at the end, so a tone neither
// begins nor stops with a click.
float envelope(std::uint32_t n) {
    if (n < kRamp) return static_cast<float>(n) / static_cast<float>(kRamp);
    if (n >= 3'440) return static_cast<float>(kToneSamples - n) / static_cast<float>(kRamp);
    return 1.0f;
}

void tone(std::vector<std::uint8_t>& out, float frequency, float gain) {
    for (std::uint32_t n = 0; n < kToneSamples; ++n) {
        const float t = static_cast<float>(n) / static_cast<float>(kRate);
        const float phase = (t * frequency) * 6.2831855f;
        const float s = std::sin(phase);
        float v = ((s * envelope(n)) * gain) * 32767.0f;
        v = std::clamp(v, -32768.0f, 32767.0f);
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    }
}

}  // namespace

std::vector<std::uint8_t> synthesize_wav(std::uint8_t volume) {
    // Volumes above 100 count as 100, and full volume reaches 0.35 of full scale: 60 gives 60 *
    // 0.35 / 100 = 0.21.
    const float gain = (static_cast<float>(std::min<std::uint8_t>(volume, 100)) * 0.35f) / 100.0f;
    std::vector<std::uint8_t> out;
    out.reserve(kWavBytes);
    put(out, "RIFF");
    put32(out, kWavBytes - 8);
    put(out, "WAVE");
    put(out, "fmt ");
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, kRate);
    put32(out, kRate * 2);
    put16(out, 2);
    put16(out, 16);
    put(out, "data");
    put32(out, kDataBytes);
    tone(out, 880.0f, gain);
    tone(out, 1318.5f, gain);
    return out;
}

}  // namespace completion_sound
