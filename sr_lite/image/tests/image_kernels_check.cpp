// Every NEON row kernel against its portable twin,
// bit for bit, on random rows of awkward lengths and extreme values.
#include <gtest/gtest.h>
#include <kernel_check/kernel_check.h>

#include <cmath>
#include <string>

#include "image_constants.h"
#include "srlite_image/image_kernels.h"

namespace {

using kcheck::Buffer;
using srlite_image::ImageKernels;

// The NEON twins, built on every architecture (through SIMDe off aarch64).
const ImageKernels& opt() { return srlite_image::image_kernels_neon(); }
const ImageKernels& ref() { return srlite_image::image_kernels_c(); }

constexpr int kCases = 200;

// Mixes in extra short rows, so that widths too small to fill a vector are tried often, next to
// long rows that end in a remainder.
int length(kcheck::Rng& rng) { return rng.chance(30) ? rng.range(1, 20) : rng.range(1, 300); }

template <class T>
void fill_bytes(Buffer<T>& b, kcheck::Rng& rng) {
  b.fill([&] { return rng.sample<T>(); });
}

// Both twins get the same inputs and write to separate buffers. The checker gathers the
// comparisons of the loop, and its verdict is asserted once at the end.
TEST(ImageKernelsCheck, I420RgbRow) {
  kcheck::Rng rng(kcheck::seed_from_env());
  kcheck::Checker check("i420_rgb_row");
  for (int c = 0; c < kCases; ++c) {
    // The width must be even because each chroma sample covers two pixels: a length of 1 gives 2,
    // and 300 gives 302.
    const int w = 2 * (length(rng) / 2 + 1);
    Buffer<uint8_t> y(w, rng.range(0, 3)), u(w / 2), v(w / 2);
    fill_bytes(y, rng);
    fill_bytes(u, rng);
    fill_bytes(v, rng);
    Buffer<uint8_t> a(3 * w), b(3 * w);
    ref().i420_rgb_row(y.data(), u.data(), v.data(), a.data(), w);
    opt().i420_rgb_row(y.data(), u.data(), v.data(), b.data(), w);
    check.compare(a, b, "width " + std::to_string(w));
  }
  EXPECT_TRUE(check.ok()) << check.report();
}

TEST(ImageKernelsCheck, YuvPackRow) {
  // Each test shifts the common seed by its own amount, so the tests draw different data while one
  // seed still reproduces the whole run.
  kcheck::Rng rng(kcheck::seed_from_env() + 1);
  kcheck::Checker check("yuv_pack_row");
  for (int c = 0; c < kCases; ++c) {
    const int w = 2 * (length(rng) / 2 + 1);
    Buffer<uint8_t> y(w), u(w / 2), v(w / 2);
    fill_bytes(y, rng);
    fill_bytes(u, rng);
    fill_bytes(v, rng);
    Buffer<uint8_t> a(3 * w), b(3 * w);
    ref().yuv_pack_row(y.data(), u.data(), v.data(), a.data(), w);
    opt().yuv_pack_row(y.data(), u.data(), v.data(), b.data(), w);
    check.compare(a, b, "width " + std::to_string(w));
  }
  EXPECT_TRUE(check.ok()) << check.report();
}

TEST(ImageKernelsCheck, ByteAndFloatConversions) {
  kcheck::Rng rng(kcheck::seed_from_env() + 2);
  kcheck::Checker to_float("u8_to_f32"), to_byte("f32_to_u8");
  // Covers values below zero, fractions just under a whole number, and values past the byte,
  // 16-bit and 32-bit ranges, plus NaN. A plain C++ cast of 3e9f or NaN to an integer is
  // undefined, so agreement on these cannot be left to the cast.
  const float specials[] = {-1.0f, -0.5f, 0.0f, 0.99f, 254.99f, 255.0f, 256.0f, 300.5f,
                            32767.0f, 70000.0f, 3e9f, -3e9f, NAN};
  for (int c = 0; c < kCases; ++c) {
    const int n = length(rng);
    Buffer<uint8_t> bytes(n, rng.range(0, 3));
    fill_bytes(bytes, rng);
    Buffer<float> fa(n), fb(n);
    ref().u8_to_f32(bytes.data(), fa.data(), n);
    opt().u8_to_f32(bytes.data(), fb.data(), n);
    to_float.compare(fa, fb, "count " + std::to_string(n));

    Buffer<float> f(n);
    f.fill([&] {
      // The 12 is the last index of the thirteen specials and must follow any change to that list.
      // The other values are sevenths from about -142.9 to 14285.7, so they mostly carry fractions
      // and often exceed 255.
      return rng.chance(20) ? specials[rng.range(0, 12)]
                            : static_cast<float>(rng.range(-1000, 100000)) / 7.0f;
    });
    Buffer<uint8_t> a(n), b(n);
    ref().f32_to_u8(f.data(), a.data(), n);
    opt().f32_to_u8(f.data(), b.data(), n);
    to_byte.compare(a, b, "count " + std::to_string(n));
  }
  EXPECT_TRUE(to_float.ok()) << to_float.report();
  EXPECT_TRUE(to_byte.ok()) << to_byte.report();
}

TEST(ImageKernelsCheck, ResizePasses) {
  kcheck::Rng rng(kcheck::seed_from_env() + 3);
  kcheck::Checker h("hpass"), v("vpass");
  // Taps for even and odd output pixels, each with the offset of its first tap from the source
  // pixel.
  struct TapSet {
    const int32_t* even;
    int even_off;
    const int32_t* odd;
    int odd_off;
  };
  // For source pixel i, the luma taps cover i - 4 to i + 3 for output 2i and i - 3 to i + 4 for
  // output 2i + 1. The chroma taps start at i - 2 for both.
  const TapSet sets[2] = {{srlite_image::kLumaTapsEven, -4, srlite_image::kLumaTapsOdd, -3},
                          {srlite_image::kChromaTapsEven, -2, srlite_image::kChromaTapsOdd, -2}};
  for (int c = 0; c < kCases; ++c) {
    const TapSet& t = sets[c % 2];
    // Widths go down to 1, where the taps reach past both ends of the row and the edge handling
    // alone decides the result.
    const int w = length(rng);
    Buffer<uint8_t> src(w, rng.range(0, 3));
    if (rng.chance(20)) {
      // Alternating extremes: the largest sums of both signs.
      for (int i = 0; i < w; ++i) src[i] = (i % 2) ? 255 : 0;
    } else {
      fill_bytes(src, rng);
    }
    Buffer<int32_t> a(2 * w), b(2 * w);
    ref().hpass(src.data(), a.data(), w, t.even, t.even_off, t.odd, t.odd_off);
    opt().hpass(src.data(), b.data(), w, t.even, t.even_off, t.odd, t.odd_off);
    h.compare(a, b, "width " + std::to_string(w));

    // Eight rows of horizontal-pass results, extremes included.
    const int n = 2 * w;
    std::vector<Buffer<int32_t>> rows;
    const int32_t* ptr[8];
    for (int k = 0; k < 8; ++k) {
      rows.emplace_back(n);
      rows.back().fill([&] {
        switch (rng.range(0, 3)) {
          // 2587 is the sum of the positive luma taps (64 + 579 + 1830 + 114) and 539 that of the
          // negative ones without their sign (8 + 188 + 312 + 31), so these are the limits of a
          // horizontal sum over bytes. The worst vertical sum, 659685 * 2587 + 137445 * 539 =
          // 1780687950, still fits in 32 bits.
          case 0: return 255 * 2587;
          case 1: return -255 * 539;
          default: return rng.range(-255 * 539, 255 * 2587);
        }
      });
      ptr[k] = rows.back().data();
    }
    const int32_t* taps = rng.chance(50) ? t.even : t.odd;
    Buffer<uint8_t> oa(n), ob(n);
    ref().vpass(ptr, taps, oa.data(), n);
    opt().vpass(ptr, taps, ob.data(), n);
    v.compare(oa, ob, "count " + std::to_string(n));
  }
  EXPECT_TRUE(h.ok()) << h.report();
  EXPECT_TRUE(v.ok()) << v.report();
}

TEST(ImageKernelsCheck, SplitAndCombineRows) {
  kcheck::Rng rng(kcheck::seed_from_env() + 4);
  kcheck::Checker split("split_row"), combine("combine_row");
  for (int c = 0; c < kCases; ++c) {
    const int w = length(rng);
    Buffer<uint8_t> rgba(4 * w, rng.range(0, 3));
    fill_bytes(rgba, rng);
    Buffer<float> la(w), lb(w);
    // The differences and alpha have two entries per source pixel, since the split also doubles
    // the row horizontally; luma has one.
    Buffer<int32_t> ra(2 * w), rb(2 * w), ga(2 * w), gb(2 * w), ba(2 * w), bb(2 * w);
    Buffer<uint8_t> aa(2 * w), ab(2 * w);
    ref().split_row(rgba.data(), la.data(), ra.data(), ga.data(), ba.data(), aa.data(), w);
    opt().split_row(rgba.data(), lb.data(), rb.data(), gb.data(), bb.data(), ab.data(), w);
    const std::string what = "width " + std::to_string(w);
    split.compare(la, lb, what);
    split.compare(ra, rb, what);
    split.compare(ga, gb, what);
    split.compare(ba, bb, what);
    split.compare(aa, ab, what);

    // Recombine with luma around and beyond 0..255, halves included, and
    // both interleaved phases.
    const int step = rng.chance(50) ? 1 : 2;
    // With step 2 the luma row holds two output rows interleaved, and the phase says which of them
    // to read. With step 1 there is just one row, so the phase stays 0.
    const int phase = step == 2 ? rng.range(0, 1) : 0;
    Buffer<float> luma(static_cast<size_t>(w) * step);
    // Gives -20 to 300 in halves, so rounding ties and clamping at both ends are exercised.
    luma.fill([&] { return static_cast<float>(rng.range(-40, 600)) / 2.0f; });
    Buffer<uint8_t> alpha(w);
    fill_bytes(alpha, rng);
    Buffer<uint8_t> oa(4 * w), ob(4 * w);
    // Both twins recombine the differences from the portable split, so a fault in the vector split
    // cannot show up as a combine mismatch. Only the first w of the 2 * w differences are used.
    ref().combine_row(oa.data(), luma.data(), step, phase, ra.data(), ga.data(), ba.data(),
                      alpha.data(), w);
    opt().combine_row(ob.data(), luma.data(), step, phase, ra.data(), ga.data(), ba.data(),
                      alpha.data(), w);
    combine.compare(oa, ob, what + " step " + std::to_string(step));
  }
  EXPECT_TRUE(split.ok()) << split.report();
  EXPECT_TRUE(combine.ok()) << combine.report();
}

#if defined(__aarch64__)
TEST(ImageKernelsCheck, HelpersUseTheNeonTwinsOnAarch64) {
  // Compares addresses, not results: the default table must be the very one the tests above have
  // checked.
  EXPECT_EQ(&srlite_image::image_kernels(), &srlite_image::image_kernels_neon());
}
#endif

}  // namespace
