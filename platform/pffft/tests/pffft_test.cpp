/*
 * Checks the FFT library against slow reference sums computed in double precision. The
 * real-transform tests run once per listed size and cover the ordered layout, the reordering, the
 * round trip and convolution through spectra. The complex tests vary length, buffer alignment and
 * placement, and the last test covers refused sizes and the allocator. Signals come from fixed
 * seeds, so a failure can be repeated, and tolerances for whole spectra grow with the length.
 */
#include "pffft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sums the definition directly, in n * n steps. The product k * t is reduced modulo n first, which
// keeps the angle within one turn and so precise: for n = 32, k = 5 and t = 7, 35 becomes 3.
std::vector<std::complex<double>> dft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> X(n);
  for (size_t k = 0; k < n; ++k) {
    for (size_t t = 0; t < n; ++t) X[k] += double(x[t]) * std::polar(1.0, -2 * kPi * double(k * t % n) / n);
  }
  return X;
}

std::vector<float> randomSignal(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  return x;
}

// The parameter is the transform length N.
class PffftRealTest : public ::testing::TestWithParam<int> {};

// The ordered layout is DC, Nyquist, then re/im of bins 1 .. N/2-1, against a
// double-precision DFT; the backward transform is unscaled.
TEST_P(PffftRealTest, OrderedLayoutAndRoundTrip) {
  const int n = GetParam();
  PFFFT_Setup* s = pffft_new_setup(n, PFFFT_REAL);
  ASSERT_NE(s, nullptr);
  const std::vector<float> x = randomSignal(static_cast<size_t>(n), 5);
  const auto X = dft(x);
  std::vector<float> ordered(static_cast<size_t>(n)), internal(static_cast<size_t>(n));
  pffft_transform_ordered(s, x.data(), ordered.data(), nullptr, PFFFT_FORWARD);
  // Rounding error grows with the number of terms: the bound is 3.2e-4 for n = 32 and about 0.02
  // for 2048.
  const double tol = 1e-5 * n;
  EXPECT_NEAR(ordered[0], X[0].real(), tol);
  EXPECT_NEAR(ordered[1], X[static_cast<size_t>(n / 2)].real(), tol);
  // Bins 0 and n/2 are left out because their real parts fill the first two slots. For n = 32 the
  // last bin here is 15, at indices 30 and 31.
  for (int k = 1; k < n / 2; ++k) {
    ASSERT_NEAR(ordered[static_cast<size_t>(2 * k)], X[static_cast<size_t>(k)].real(), tol) << k;
    ASSERT_NEAR(ordered[static_cast<size_t>(2 * k + 1)], X[static_cast<size_t>(k)].imag(), tol) << k;
  }
  // Unordered transform + reorder gives the same; reorder back restores it.
  pffft_transform(s, x.data(), internal.data(), nullptr, PFFFT_FORWARD);
  std::vector<float> reordered(static_cast<size_t>(n)), back(static_cast<size_t>(n));
  pffft_zreorder(s, internal.data(), reordered.data(), PFFFT_FORWARD);
  // Exact equality is right here: both spectra come from the same input, and reordering moves
  // floats without arithmetic.
  EXPECT_EQ(reordered, ordered);
  pffft_zreorder(s, reordered.data(), back.data(), PFFFT_BACKWARD);
  EXPECT_EQ(back, internal);
  // Backward: N times the signal, in place and from the ordered layout alike.
  std::vector<float> y = internal;
  pffft_transform(s, y.data(), y.data(), nullptr, PFFFT_BACKWARD);
  std::vector<float> z(static_cast<size_t>(n));
  pffft_transform_ordered(s, ordered.data(), z.data(), nullptr, PFFFT_BACKWARD);
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_NEAR(y[i] / n, x[i], 1e-5) << i;
    ASSERT_NEAR(z[i] / n, x[i], 1e-5) << i;
  }
  pffft_destroy_setup(s);
}

// Multiplying spectra convolves circularly: zero-padded inputs give the linear
// convolution, checked against the direct sum.
TEST_P(PffftRealTest, ConvolveAccumulateIsConvolution) {
  const int n = GetParam();
  PFFFT_Setup* s = pffft_new_setup(n, PFFFT_REAL);
  std::vector<float> a = randomSignal(static_cast<size_t>(n), 1), b = randomSignal(static_cast<size_t>(n), 2);
  // Each input keeps n/2 samples, so the result spans n - 1 and cannot wrap around: 16 + 16 - 1 =
  // 31 for n = 32.
  for (int i = n / 2; i < n; ++i) a[static_cast<size_t>(i)] = b[static_cast<size_t>(i)] = 0.0f;
  std::vector<float> A(static_cast<size_t>(n)), B(static_cast<size_t>(n)), AB(static_cast<size_t>(n), 0.0f);
  pffft_transform(s, a.data(), A.data(), nullptr, PFFFT_FORWARD);
  pffft_transform(s, b.data(), B.data(), nullptr, PFFFT_FORWARD);
  // The factor 1/n cancels the gain of n from the unscaled backward transform. AB has to start at
  // zero, since the call adds to it.
  pffft_zconvolve_accumulate(s, A.data(), B.data(), AB.data(), 1.0f / n);
  pffft_zconvolve_accumulate(s, A.data(), B.data(), AB.data(), 1.0f / n);  // accumulates
  pffft_transform(s, AB.data(), AB.data(), nullptr, PFFFT_BACKWARD);
  for (int t = 0; t < n; ++t) {
    double want = 0.0;
    for (int i = 0; i <= t; ++i) want += double(a[static_cast<size_t>(i)]) * b[static_cast<size_t>(t - i)];
    // Two accumulations of the same product give twice the convolution.
    ASSERT_NEAR(AB[static_cast<size_t>(t)], 2.0 * want, 1e-4) << t;
  }
  pffft_destroy_setup(s);
}

// Real lengths must be multiples of 32; 32 is the smallest, and 96 is not a power of two.
INSTANTIATE_TEST_SUITE_P(Sizes, PffftRealTest, ::testing::Values(32, 64, 96, 2048));

// Complex transforms on interleaved re/im pairs against a double-precision
// DFT (unscaled both ways: e^-i forward, e^+i backward), on buffers aligned
// as the allocator gives them and one float off, in place and out of place.
TEST(PffftTest, ComplexTransformsOnAnyBuffer) {
  struct Case {
    int n;
    size_t offset;  // floats past an aligned start
    bool inPlace;
  };
  // An offset of 1 puts the data 4 bytes past a 64-byte boundary. The length 16 is the smallest a
  // complex setup accepts, while 1280 and 1536 bring in the factors 5 and 3.
  for (const Case k : {Case{16, 0, false}, Case{16, 1, true}, Case{1280, 0, false}, Case{1280, 0, true},
                       Case{1280, 1, false}, Case{1280, 1, true}, Case{1536, 0, true}}) {
    PFFFT_Setup* s = pffft_new_setup(k.n, PFFFT_COMPLEX);
    ASSERT_NE(s, nullptr) << k.n;
    const size_t floats = 2u * static_cast<size_t>(k.n);
    const std::vector<float> x = randomSignal(floats, static_cast<unsigned>(k.n) + 3);
    // The 16 spare floats leave room for the offset.
    auto* in = static_cast<float*>(pffft_aligned_malloc((floats + 16) * sizeof(float)));
    auto* out = static_cast<float*>(pffft_aligned_malloc((floats + 16) * sizeof(float)));
    float* src = in + k.offset;
    float* dst = k.inPlace ? src : out + k.offset;
    for (int dir = 0; dir < 2; ++dir) {
      // The input is refilled for each direction because an in-place transform has overwritten it.
      std::copy(x.begin(), x.end(), src);
      pffft_transform(s, src, dst, nullptr, dir == 0 ? PFFFT_FORWARD : PFFFT_BACKWARD);
      const double sign = dir == 0 ? -1.0 : 1.0;
      double worst = 0;
      for (int f = 0; f < k.n; ++f) {
        std::complex<double> want;
        for (int t = 0; t < k.n; ++t) {
          const std::complex<double> v(x[2u * static_cast<size_t>(t)], x[2u * static_cast<size_t>(t) + 1]);
          // Widening to long before multiplying avoids int overflow for larger lengths, and the
          // remainder keeps the angle within one turn.
          want += v * std::polar(1.0, sign * 2 * kPi * double(static_cast<long>(f) * t % k.n) / k.n);
        }
        worst = std::max({worst, std::fabs(dst[2 * f] - want.real()), std::fabs(dst[2 * f + 1] - want.imag())});
      }
      EXPECT_LT(worst, 2e-6 * k.n) << k.n << " offset " << k.offset << " in place " << k.inPlace << " dir " << dir;
    }
    pffft_aligned_free(in);
    pffft_aligned_free(out);
    pffft_destroy_setup(s);
  }
}

TEST(PffftTest, RefusesSizesItCannotDo) {
  EXPECT_EQ(pffft_new_setup(0, PFFFT_REAL), nullptr);
  // 48 is a multiple of 16 but not of 32, so it is refused for real transforms only.
  EXPECT_EQ(pffft_new_setup(48, PFFFT_REAL), nullptr);
  EXPECT_EQ(pffft_new_setup(8, PFFFT_COMPLEX), nullptr);
  PFFFT_Setup* c = pffft_new_setup(16, PFFFT_COMPLEX);
  ASSERT_NE(c, nullptr);
  std::vector<float> x(32, 0.0f), X(32);
  // Index 2 is the real part of sample 1. At k = 4 the expected value is exp(-i pi / 2), so X[8]
  // is near 0 and X[9] near -1.
  x[2] = 1.0f;  // a delay of one sample: X[k] = exp(-2 pi i k / 16)
  pffft_transform_ordered(c, x.data(), X.data(), nullptr, PFFFT_FORWARD);
  for (int k = 0; k < 16; ++k) {
    EXPECT_NEAR(X[static_cast<size_t>(2 * k)], std::cos(-2 * kPi * k / 16), 1e-6);
    EXPECT_NEAR(X[static_cast<size_t>(2 * k + 1)], std::sin(-2 * kPi * k / 16), 1e-6);
  }
  pffft_destroy_setup(c);
  // 100 is not a multiple of 64, so this shows that the alignment does not depend on a rounded
  // size.
  void* p = pffft_aligned_malloc(100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  pffft_aligned_free(p);
}

}  // namespace
