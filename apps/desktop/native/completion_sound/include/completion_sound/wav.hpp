// The completion chime as a WAV image: two tones (880 Hz, then 1318.5 Hz,
// 90 ms each, 12 ms linear fades) as 16-bit mono PCM at 44.1 kHz, peak at
// 35 % of full scale at volume 100. Built anew for every playback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace completion_sound {

inline constexpr std::size_t kWavBytes = 15'920;
inline constexpr std::size_t kToneSamples = 3'969;

// Volume 0..100 (higher is taken as 100); single-precision arithmetic
// throughout, each sample cut towards zero.
std::vector<std::uint8_t> synthesize_wav(std::uint8_t volume);

}  // namespace completion_sound
