#include "ambisonic_binaural_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <random>
#include <vector>

#include "vivid_renderer/spherical_harmonics.h"

namespace binaural_decoder_test {
namespace {

using avs3renderer::AmbisonicBinauralDecoderImpl;
using avs3renderer::HrtfAssets;
using avs3renderer::SadieSphericalHarmonicHrir;

TEST(ShHrirTest, SetsAndResampling) {
  for (int order = 1; order <= 7; ++order) {
    const auto& set = HrtfAssets::kAssetMap.at("Order" + std::to_string(order) + ".hrir");
    ASSERT_EQ(set.size(), static_cast<size_t>((order + 1) * (order + 1)));
    // Channel 0 peaks about 2 ms in.
    size_t peak = 0;
    for (size_t i = 0; i < 256; ++i) {
      if (std::fabs(set[0][i]) > std::fabs(set[0][peak])) peak = i;
    }
    EXPECT_GE(peak, 96u) << order;
    EXPECT_LE(peak, 104u) << order;
  }
  EXPECT_NE(HrtfAssets::kAssetMap.at("Order1.hrir")[0], HrtfAssets::kAssetMap.at("Order7.hrir")[0]);

  struct Case {
    size_t order, rate, channels, samples;
  };
  for (const Case c : {Case{3, 48000, 16, 256}, Case{1, 44100, 4, 235}, Case{2, 96000, 9, 512}}) {
    SadieSphericalHarmonicHrir h(c.order, c.rate);
    EXPECT_EQ(h.GetNumChannels(), c.channels);
    EXPECT_EQ(h.GetNumSamples(), c.samples);
    if (c.rate == 48000) {
      const auto& stored = HrtfAssets::kAssetMap.at("Order3.hrir")[5];
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), h.GetHrirOfChannel(5).begin()));
    }
    EXPECT_THROW(h.GetHrirOfChannel(c.channels), std::out_of_range);
  }
  // Resampling keeps the signal: the 96 kHz set's energy is twice the stored one
  // (twice the samples for the same waveform).
  SadieSphericalHarmonicHrir h96(1, 96000);
  double e48 = 0, e96 = 0;
  for (float v : HrtfAssets::kAssetMap.at("Order1.hrir")[0]) e48 += double(v) * v;
  for (float v : h96.GetHrirOfChannel(0)) e96 += double(v) * v;
  EXPECT_NEAR(e96 / e48, 2.0, 0.1);
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Left is the sum of each channel convolved with its HRIR (direct double sum);
// right mirrors the channels of negative m. Blocks of a power of two, of
// other lengths (transforms of 2^a 3^b 5^c points) and of the playback
// block; the responses are 256 taps, so every block here convolves in one
// piece.
TEST(BinauralDecoderTest, EarsAreTheSignedSumOfConvolvedChannels) {
  struct Case {
    size_t frames, order, blocks;
  };
  for (const Case k : {Case{256, 1, 3}, Case{300, 3, 3}, Case{1000, 2, 2}, Case{1024, 7, 2}}) {
    const size_t channels = (k.order + 1) * (k.order + 1);
    AmbisonicBinauralDecoderImpl dec(48000, k.frames, k.order);
    const auto& set = HrtfAssets::kAssetMap.at("Order" + std::to_string(k.order) + ".hrir");
    ASSERT_EQ(set[0].size(), 256u);
    std::vector<std::vector<float>> in(channels);
    for (size_t c = 0; c < channels; ++c) in[c] = noise(k.frames * k.blocks, static_cast<unsigned>(c + 1));
    std::vector<float> inter(2 * k.frames);
    double worst = 0, peak = 0;
    for (size_t b = 0; b < k.blocks; ++b) {
      std::vector<float> planar(channels * k.frames);
      for (size_t c = 0; c < channels; ++c)
        std::copy_n(in[c].begin() + b * k.frames, k.frames, planar.begin() + c * k.frames);
      dec.Process(planar.data(), k.frames, inter.data(), false);
      for (size_t i = 0; i < k.frames; i += 7) {
        const size_t t = b * k.frames + i;
        double l = 0, r = 0;
        for (size_t c = 0; c < channels; ++c) {
          double y = 0;
          for (size_t j = 0; j <= t && j < 256; ++j) y += double(set[c][j]) * in[c][t - j];
          l += y;
          r += avs3renderer::isMirrorOdd(c) ? -y : y;
        }
        worst = std::max({worst, std::fabs(inter[2 * i] - l), std::fabs(inter[2 * i + 1] - r)});
        peak = std::max({peak, std::fabs(l), std::fabs(r)});
      }
    }
    // Single-precision transforms: a few parts in a million of the level.
    EXPECT_LT(worst, 1e-5 * std::max(peak, 1.0)) << k.frames << " frames, order " << k.order;
    EXPECT_GT(peak, 0.1);
  }
}

TEST(BinauralDecoderTest, MirrorRuleAndAccumulation) {
  const size_t frames = 128;
  struct Case {
    size_t channel;
    float rightSign;
  };
  for (const Case c : {Case{0, 1.0f}, Case{1, -1.0f}, Case{3, 1.0f}, Case{4, -1.0f}, Case{8, 1.0f}}) {
    AmbisonicBinauralDecoderImpl dec(48000, frames, 2), acc(48000, frames, 2);
    std::vector<float> planar(9 * frames, 0.0f);
    const std::vector<float> sig = noise(frames, 3);
    std::copy(sig.begin(), sig.end(), planar.begin() + c.channel * frames);
    std::vector<float> l(frames, 7.0f), r(frames, 7.0f), la(frames, 1.0f), ra(frames, 1.0f);
    float* out[2] = {l.data(), r.data()};
    float* outAcc[2] = {la.data(), ra.data()};
    dec.Process(planar.data(), frames, out, false);  // cleared first
    acc.Process(planar.data(), frames, outAcc, true);  // added onto 1.0
    double energy = 0;
    for (size_t i = 0; i < frames; ++i) {
      EXPECT_EQ(r[i], c.rightSign * l[i]) << c.channel;
      EXPECT_EQ(la[i], 1.0f + l[i]) << c.channel;
      EXPECT_EQ(ra[i], 1.0f + r[i]) << c.channel;
      energy += double(l[i]) * l[i];
    }
    EXPECT_GT(energy, 0.0) << c.channel;
  }
  // The single-channel form with one output adds even a channel of negative m.
  AmbisonicBinauralDecoderImpl a(48000, frames, 1), b(48000, frames, 1);
  const std::vector<float> sig = noise(frames, 8);
  std::vector<float> one(frames, 0.5f), l(frames, 0.0f), r(frames, 0.0f);
  float* single[1] = {one.data()};
  float* pair[2] = {l.data(), r.data()};
  a.Process(sig.data(), frames, 1, single, 1);
  b.Process(sig.data(), frames, 1, pair, 2);
  for (size_t i = 0; i < frames; ++i) {
    EXPECT_EQ(one[i], 0.5f + l[i]);
    EXPECT_EQ(r[i], -l[i]);
  }
}

// The whole chain on the measured head: a source encoded on the listener's left
// is louder in the left ear, one on the right in the right ear, at every order.
TEST(BinauralDecoderTest, ALeftSourceIsLouderInTheLeftEar) {
  const size_t frames = 512;
  for (size_t order = 1; order <= 7; ++order) {
    const size_t channels = (order + 1) * (order + 1);
    for (float side : {1.0f, -1.0f}) {
      AmbisonicBinauralDecoderImpl dec(48000, frames, order);
      std::vector<float> coeff(channels);
      avs3renderer::RealSphericalHarmonics(static_cast<int>(order), 0.0f, side, 0.0f, coeff.data());
      const std::vector<float> sig = noise(frames, 5);
      std::vector<float> planar(channels * frames), out(2 * frames);
      double el = 0, er = 0;
      for (int block = 0; block < 2; ++block) {
        for (size_t c = 0; c < channels; ++c) {
          for (size_t i = 0; i < frames; ++i) planar[c * frames + i] = coeff[c] * sig[i];
        }
        dec.Process(planar.data(), frames, out.data(), false);
        for (size_t i = 0; i < frames; ++i) {
          el += double(out[2 * i]) * out[2 * i];
          er += double(out[2 * i + 1]) * out[2 * i + 1];
        }
      }
      const double db = 10 * std::log10(el / er);
      if (side > 0) EXPECT_GT(db, 6.0) << "order " << order;
      else EXPECT_LT(db, -6.0) << "order " << order;
    }
  }
}

}  // namespace
}  // namespace binaural_decoder_test
