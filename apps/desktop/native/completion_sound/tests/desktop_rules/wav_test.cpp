// The chime's WAV image: its header byte for byte, and its samples against
// the two tones, the fades and the gain they are made of.
#include "completion_sound/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using completion_sound::kToneSamples;
using completion_sound::kWavBytes;
using completion_sound::synthesize_wav;

// Each byte is widened to 32 unsigned bits before the shift: as a plain int, a top byte of 0x80 or
// more moved up by 24 would reach the sign bit. Indexing is unchecked, so at + 3 must lie inside
// the image.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string tag(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + 4));
}
std::vector<int> samples_of(const std::vector<std::uint8_t>& wav) {
    std::vector<int> out;
    // Samples follow the 44 header bytes, two bytes each. The int16_t cast restores the sign that
    // le16 leaves out: 0xFFC3 reads as 65475 and becomes -61. The bound keeps an odd last byte
    // from being read as half a sample.
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        out.push_back(static_cast<std::int16_t>(le16(wav, at)));
    return out;
}

// The ideal sample, in double precision: the image differs from it by the
// cut towards zero (under one step) and by single-precision rounding, which
// grows with the phase (up to about 0.6 at volume 100).
double ideal(std::size_t index, int volume) {
    const bool second = index >= kToneSamples;
    const double n = static_cast<double>(second ? index - kToneSamples : index);
    const double frequency = second ? 1318.5 : 880.0;
    // Both fades span 529 samples, 12 ms at 44100 Hz. At n = 3440 the fall gives 529 / 529 = 1, so
    // it meets the flat part without a step; the last sample, n = 3968, still has 1 / 529.
    const double envelope = n < 529 ? n / 529 : n >= 3440 ? (3969 - n) / 529 : 1.0;
    const double pi = std::acos(-1.0);
    return std::sin(2 * pi * frequency * n / 44100) * envelope * (volume * 0.35 / 100) * 32767;
}

TEST(WavImage, HeaderAtEveryVolume) {
    for (int volume : {0, 1, 60, 100, 255}) {
        const auto wav = synthesize_wav(static_cast<std::uint8_t>(volume));
        // Fatal on a wrong size, because the reads below do not check their offsets.
        ASSERT_EQ(wav.size(), kWavBytes) << volume;
        EXPECT_EQ(tag(wav, 0), "RIFF");
        // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus 15876 of data.
        EXPECT_EQ(le32(wav, 4), 15'912u);
        EXPECT_EQ(tag(wav, 8), "WAVE");
        EXPECT_EQ(tag(wav, 12), "fmt ");
        EXPECT_EQ(le32(wav, 16), 16u);
        EXPECT_EQ(le16(wav, 20), 1u);  // PCM
        EXPECT_EQ(le16(wav, 22), 1u);  // mono
        EXPECT_EQ(le32(wav, 24), 44'100u);
        EXPECT_EQ(le32(wav, 28), 88'200u);
        EXPECT_EQ(le16(wav, 32), 2u);
        EXPECT_EQ(le16(wav, 34), 16u);
        EXPECT_EQ(tag(wav, 36), "data");
        EXPECT_EQ(le32(wav, 40), 15'876u);
    }
}

TEST(WavImage, SamplesFollowTheTwoTones) {
    for (int volume : {1, 37, 60, 100}) {
        const auto samples = samples_of(synthesize_wav(static_cast<std::uint8_t>(volume)));
        ASSERT_EQ(samples.size(), 7'938u);
        EXPECT_EQ(samples[0], 0) << "each tone starts at phase 0";
        EXPECT_EQ(samples[kToneSamples], 0);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The cut (under 1) and the rounding (about 0.6) add up to 1.6, so 2.0 leaves a little
            // room. The assert ends the test at the first bad sample.
            ASSERT_LE(std::abs(samples[i] - ideal(i, volume)), 2.0)
                << "sample " << i << " at volume " << volume;
        }
    }
}

// For index 1 at volume 100, sin(0.1254) is about 0.125; times 1 / 529 and 11468 that is 2.71, cut
// to 2.
TEST(WavImage, ExactSamplesCutTowardsZero) {
    // Single-precision values chosen away from whole numbers; the negative
    // ones show the cut goes towards zero (-61.77 gives -61).
    const struct {
        int volume;
        std::size_t index;
        int value;
    } cases[] = {
        {100, 1, 2},
        {100, 100, -61},
        {100, 529, -3953},
        {100, 2000, -6187},
        {100, 3000, -8652},
        {100, 3968, 19},
        {100, 3969 + 10, 206},
        {100, 3969 + 529, -10495},
        {100, 3969 + 1000, -6859},
        {100, 3969 + 3440, -9321},
        {100, 3969 + 3968, -16},
        {60, 10, 123},
        {60, 3000, -5191},
        {60, 3969 + 700, -2985},
        {60, 3969 + 2000, -6596},
    };
    std::vector<int> at60 = samples_of(synthesize_wav(60));
    std::vector<int> at100 = samples_of(synthesize_wav(100));
    for (const auto& c : cases) {
        // Any volume but 100 is looked up in the image for 60, so a new row needs one of these two
        // volumes.
        const auto& samples = c.volume == 100 ? at100 : at60;
        EXPECT_EQ(samples[c.index], c.value) << "sample " << c.index << " at " << c.volume;
    }
}

TEST(WavImage, LoudnessFollowsTheVolume) {
    const auto peak = [](std::uint8_t volume) {
        int most = 0;
        for (int s : samples_of(synthesize_wav(volume))) most = std::max(most, std::abs(s));
        return most;
    };
    EXPECT_EQ(peak(0), 0);
    // Full scale is 0.35 * 32767 = 11468.45, which the cut brings to 11468.
    EXPECT_LE(peak(100), 11'468);
    EXPECT_GE(peak(100), 11'400);
    EXPECT_EQ(peak(255), peak(100)) << "above 100 counts as 100";
    EXPECT_NEAR(peak(50), 11'468 / 2, 40);
}

}  // namespace
