/*
 * Checks block-wise convolution through partitioned FFTs, and the FFT helper below it. Each
 * convolver is built for a block size and kernel length, given its kernel once, then fed
 * consecutive blocks, and its output is compared with a direct time-domain sum or a known delay.
 * The last test takes one signal through the helper's conversions: transform, canonical order,
 * magnitude, and back again.
 */
#include "static_convolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using avs3renderer::FftManager;
using avs3renderer::StaticConvolver;

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Block size and kernel length go in; the other two are expected results. Partitions are the
// kernel length over the block size rounded up, at least 1: 20 / 8 gives 3. The FFT is twice the
// block rounded up to a power of two, at least 32: 1000 gives 2048.
struct Case {
  size_t block, kernel, partitions, fft;
};

class StaticConvolverTest : public ::testing::TestWithParam<Case> {};

// Streamed block by block, the output is the linear convolution (double-precision
// direct sum) with no delay.
TEST_P(StaticConvolverTest, StreamsTheLinearConvolution) {
  const Case c = GetParam();
  StaticConvolver conv(c.block, c.kernel);
  EXPECT_EQ(conv.num_partitions, c.partitions);
  EXPECT_EQ(conv.filter_length, c.partitions * c.block);
  EXPECT_EQ(conv.fft_size, c.fft);
  const std::vector<float> kernel = noise(c.kernel, 9);
  conv.SetKernel(kernel.data(), kernel.size());
  // Three blocks more than the partitions, so the output is also checked once the input history
  // has gone all the way round.
  const size_t blocks = c.partitions + 3;
  const std::vector<float> in = noise(blocks * c.block, 4);
  std::vector<float> out(in.size());
  for (size_t b = 0; b < blocks; ++b) conv.Process(in.data() + b * c.block, out.data() + b * c.block);
  double worst = 0.0;
  for (size_t t = 0; t < in.size(); ++t) {
    double want = 0.0;
    // The bound k <= t treats the input before the first block as silence.
    for (size_t k = 0; k < kernel.size() && k <= t; ++k) want += double(kernel[k]) * in[t - k];
    worst = std::max(worst, std::fabs(want - out[t]));
  }
  // The allowed error grows with the root of the kernel length. For the empty kernel it is 0, so
  // the output must be exactly zero.
  EXPECT_LE(worst, 2e-5 * std::sqrt(double(c.kernel)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, StaticConvolverTest,
                         ::testing::Values(Case{1024, 256, 1, 2048},  // one partition
                                           Case{1000, 256, 1, 2048},  // B not a power of two
                                           Case{8, 20, 3, 32},        // the smallest FFT
                                           Case{128, 300, 3, 256},    // kernel zero-filled to 384
                                           Case{64, 0, 1, 128}));     // no kernel: silence

TEST(StaticConvolverTest2, UnitImpulseReproducesTheInput) {
  auto manager = std::make_shared<FftManager>(256);
  StaticConvolver a(256, 256, manager), b(256, 256, manager);  // one shared FFT
  std::vector<float> impulse(256, 0.0f), delayed(256, 0.0f);
  impulse[0] = 1.0f;
  delayed[5] = 0.5f;
  a.SetKernel(impulse.data(), 256);
  b.SetKernel(delayed.data(), 256);
  const std::vector<float> in = noise(1024, 2);
  std::vector<float> outA(1024), outB(1024);
  // The calls alternate on one FFT manager, so state left there by one convolver would show in the
  // other's output.
  for (size_t i = 0; i < 1024; i += 256) {
    a.Process(in.data() + i, outA.data() + i);
    b.Process(in.data() + i, outB.data() + i);
  }
  for (size_t t = 0; t < 1024; ++t) {
    ASSERT_NEAR(outA[t], in[t], 1e-6) << t;
    ASSERT_NEAR(outB[t], t >= 5 ? 0.5f * in[t - 5] : 0.0f, 1e-6) << t;
  }
}

TEST(FftManagerTest, SizesAndCanonicalConversions) {
  EXPECT_EQ(FftManager(1024).fft_size, 2048u);
  EXPECT_EQ(FftManager(1000).fft_size, 2048u);
  EXPECT_EQ(FftManager(8).fft_size, 32u);
  EXPECT_EQ(FftManager(0).fft_size, 32u);
  // The work buffer is absent up to 16384 points; 8193 doubles to 16386 and rounds up to 32768,
  // where it is present.
  EXPECT_EQ(FftManager(8192).work_buffer, nullptr);  // N = 16384
  EXPECT_NE(FftManager(8193).work_buffer, nullptr);  // N = 32768

  FftManager m(16);  // N = 32
  // 32 real samples give 17 bins, 0 to 16. The canonical form packs them into 32 floats: bin 0
  // first, the Nyquist bin second, then real and imaginary pairs, bin k at 2k and 2k + 1.
  avs3renderer::AlignedFloatVector x(32, 0.0f), freq(32), canonical(32), back(32), mag(17), time(32);
  x[1] = 1.0f;  // a delay of one: bin k = exp(-2 pi i k / 32), magnitude 1
  m.FreqFromTimeDomain(x, &freq);
  m.GetCanonicalFormatFreqBuffer(freq, &canonical);
  EXPECT_NEAR(canonical[0], 1.0f, 1e-6);
  EXPECT_NEAR(canonical[1], -1.0f, 1e-6);  // Nyquist
  EXPECT_NEAR(canonical[2 * 3], std::cos(-2 * M_PI * 3 / 32), 1e-6);
  EXPECT_NEAR(canonical[2 * 3 + 1], std::sin(-2 * M_PI * 3 / 32), 1e-6);
  m.MagnitudeFromCanonicalFreqBuffer(canonical, &mag);
  for (float v : mag) EXPECT_NEAR(v, 1.0f, 1e-6);
  m.GetPffftFormatFreqBuffer(canonical, &back);
  // Exact equality holds because the two conversions must undo each other without any rounding.
  EXPECT_EQ(back, freq);
  m.TimeFromFreqDomain(freq, &time);
  // The inverse transform alone leaves the signal 32 times too large.
  m.ApplyReverseFftScaling(&time);
  for (size_t i = 0; i < 32; ++i) EXPECT_NEAR(time[i], x[i], 1e-6);

  // Magnitude and phase back to a canonical spectrum; the Nyquist term is negated.
  avs3renderer::AlignedFloatVector phase(17), sinp(20), cosp(20), c1(32), c2(32);
  for (size_t k = 0; k < 17; ++k) phase[k] = 0.1f * k;
  for (size_t k = 0; k < 17; ++k) {
    // Sine and cosine start at entry 3 to exercise the offset argument; hence 20 entries, 17 + 3.
    sinp[k + 3] = std::sin(phase[k]);
    cosp[k + 3] = std::cos(phase[k]);
  }
  m.CanonicalFreqBufferFromMagnitudeAndPhase(mag, phase, &c1);
  m.CanonicalFreqBufferFromMagnitudeAndSinCosPhase(3, mag, sinp, cosp, &c2);
  EXPECT_EQ(c1[1], -mag[16]);
  for (size_t i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(c1[i], c2[i]);
  EXPECT_NEAR(c1[2 * 5], mag[5] * std::cos(0.5f), 1e-6);
}

}  // namespace
