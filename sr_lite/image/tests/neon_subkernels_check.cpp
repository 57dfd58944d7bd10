// The exported vector steps against the portable kernels, bit for bit, on
// random rows of every length split into 16-pixel groups and single pixels,
// with extreme samples; their lanes against the tap formulas; constant rows
// through the passes keep their value.
#include <gtest/gtest.h>
#include <kernel_check/kernel_check.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_constants.h"
#include "srlite_image/image_kernels.h"
#include "srlite_image/neon_subkernels.h"

namespace srlite_subkernels_check {
namespace {

using kcheck::Buffer;

const srlite_image::ImageKernels& ref() { return srlite_image::image_kernels_c(); }

// Gives each test a freshly initialised context. A failed assertion in SetUp keeps the test body
// from running, so no step is called with a context that could not be set up.
class NeonSubkernels : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitLanczos(&ctx_, 16), 0); }
  void TearDown() override { UInitLanczos(&ctx_); }
  _StLanczos ctx_;
};

int row_length(kcheck::Rng& rng) { return rng.chance(30) ? rng.range(1, 40) : rng.range(1, 300); }

void fill_row(Buffer<uint8_t>& b, kcheck::Rng& rng) {
  if (rng.chance(20)) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = (i % 2) ? 255 : 0;  // largest sums of both signs
  } else {
    b.fill([&] { return rng.sample<uint8_t>(); });
  }
}

// Horizontal-pass results, extremes of both signs included.
int32_t pass_value(kcheck::Rng& rng) {
  // The two fixed cases are the largest and smallest sums that the luma taps can make from bytes,
  // 659685 and -137445. They are forced because a uniform draw would hardly ever hit them.
  switch (rng.range(0, 3)) {
    case 0: return 255 * 2587;
    case 1: return -255 * 539;
    default: return rng.range(-255 * 539, 255 * 2587);
  }
}

// Labels a failure by how the row was split: 37 reads "2 groups + 5".
std::string what(int n) { return std::to_string(n / 16) + " groups + " + std::to_string(n % 16); }

TEST_F(NeonSubkernels, HorizontalPassesMatchThePortableKernel) {
  kcheck::Rng rng(kcheck::seed_from_env() + 10);
  kcheck::Checker luma("HResizeLanczos2x_NEON"), chroma("H_uv_NEON");
  for (int c = 0; c < 300; ++c) {
    const int n = row_length(rng);
    Buffer<uint8_t> src(n, rng.range(0, 3));
    fill_row(src, rng);
    Buffer<int32_t> a(2 * n), b(2 * n);
    ref().hpass(src.data(), a.data(), n, srlite_image::kLumaTapsEven, -4, srlite_image::kLumaTapsOdd, -3);
    // The exported step takes the row length as whole 16-pixel groups plus leftover pixels, where
    // the portable kernel takes n. A row under 16 pixels has zero groups and runs through the
    // single-pixel path alone.
    HResizeLanczos2x_NEON(&ctx_, src.data(), b.data(), n / 16, n % 16);
    luma.compare(a, b, what(n));
    Buffer<int32_t> ca(2 * n), cb(2 * n);
    ref().hpass(src.data(), ca.data(), n, srlite_image::kChromaTapsEven, -2, srlite_image::kChromaTapsOdd, -2);
    H_uv_NEON(&ctx_, src.data(), cb.data(), n / 16, n % 16);
    chroma.compare(ca, cb, what(n));
  }
  EXPECT_TRUE(luma.ok()) << luma.report();
  EXPECT_TRUE(chroma.ok()) << chroma.report();
}

TEST_F(NeonSubkernels, VerticalPassesMatchThePortableKernel) {
  kcheck::Rng rng(kcheck::seed_from_env() + 11);
  kcheck::Checker luma("VResizeLanczos2x_NEON"), chroma("V_uv_NEON");
  for (int c = 0; c < 300; ++c) {
    const int n = row_length(rng);
    std::vector<Buffer<int32_t>> rows;
    const int32_t* ptr[8];
    for (int k = 0; k < 8; ++k) {
      rows.emplace_back(n);
      rows.back().fill([&] { return pass_value(rng); });
      ptr[k] = rows.back().data();
    }
    const bool odd = rng.chance(50);
    const int32_t* taps = odd ? srlite_image::kLumaTapsOdd : srlite_image::kLumaTapsEven;
    int16_t taps16[8];
    // The exported step takes 16-bit taps while the table holds 32-bit ones. Narrowing loses
    // nothing, as the largest luma tap is 1830.
    for (int k = 0; k < 8; ++k) taps16[k] = static_cast<int16_t>(taps[k]);
    Buffer<uint8_t> a(n), b(n);
    ref().vpass(ptr, taps, a.data(), n);
    VResizeLanczos2x_NEON(&ctx_, ptr, taps16, b.data(), n / 16, n % 16);
    luma.compare(a, b, what(n));

    // Both chroma rows into one buffer, the second `gap` bytes after the
    // first one's end: the gap stays as it was.
    const int gap = rng.range(0, 5), second = n + gap;
    Buffer<uint8_t> ca(second + n), cb(second + n);
    // Both buffers start with the same filler, so comparing them whole also covers the gap. With n
    // = 20 and a gap of 3, the second row starts at byte 23 and bytes 20 to 22 must still hold
    // 0x5A.
    std::memset(ca.data(), 0x5A, ca.size());
    std::memset(cb.data(), 0x5A, cb.size());
    // The vector step below gets the real rows 5 to 7 while the reference gets row 0 in their
    // place. The two agree only if those three rows have no influence on the chroma result.
    const int32_t* five[8] = {ptr[0], ptr[1], ptr[2], ptr[3], ptr[4], ptr[0], ptr[0], ptr[0]};  // zero taps 5-7
    ref().vpass(five, srlite_image::kChromaTapsEven, ca.data(), n);
    ref().vpass(five, srlite_image::kChromaTapsOdd, ca.data() + second, n);
    // A single call writes both output rows, the even-phase one at the start and the odd-phase one
    // at offset `second`, where the reference needs two calls.
    V_uv_NEON(&ctx_, ptr, cb.data(), n / 16, n % 16, second);
    chroma.compare(ca, cb, what(n) + ", second row " + std::to_string(second));
  }
  EXPECT_TRUE(luma.ok()) << luma.report();
  EXPECT_TRUE(chroma.ok()) << chroma.report();
}

// Lane j of each sum is the tap formula at position j, computed here in
// 64 bits from the bytes.
TEST_F(NeonSubkernels, LoadsAndTapSumsFollowTheFormulas) {
  kcheck::Rng rng(kcheck::seed_from_env() + 12);
  const int32_t* t = srlite_image::kLumaTapsEven;
  for (int c = 0; c < 100; ++c) {
    // Four lanes of eight taps reach index 3 + 7 = 10, hence eleven bytes.
    uint8_t s[11];
    for (uint8_t& b : s) b = rng.chance(20) ? (rng.chance(50) ? 0 : 255) : rng.sample<uint8_t>();
    int32x4_t v[8], even, odd;
    NEON_LOAD(&ctx_, s, v);
    NEON_CAL(&ctx_, v, &even, &odd);
    int32_t e[4], o[4];
    vst1q_s32(e, even);
    vst1q_s32(o, odd);
    for (int j = 0; j < 4; ++j) {
      int64_t we = 0, wo = 0;
      for (int k = 0; k < 8; ++k) {
        we += int64_t{t[k]} * s[j + k];
        // The odd sum uses the even taps reversed, so one table is enough to check both phases.
        wo += int64_t{t[7 - k]} * s[j + k];
      }
      ASSERT_EQ(e[j], we) << "lane " << j;
      ASSERT_EQ(o[j], wo) << "lane " << j;
    }
    int32x4_t u[5];
    NEON_LOAD_UV(&ctx_, s, u);
    NEON_CAL_UV(&ctx_, u, &even, &odd);
    vst1q_s32(e, even);
    vst1q_s32(o, odd);
    for (int j = 0; j < 4; ++j) {
      int64_t we = 0, wo = 0;
      // Chroma uses five taps, so the highest index read here is 3 + 4 = 7. Its two phases have
      // tables of their own rather than a reversed one.
      for (int k = 0; k < 5; ++k) {
        we += int64_t{srlite_image::kChromaTapsEven[k]} * s[j + k];
        wo += int64_t{srlite_image::kChromaTapsOdd[k]} * s[j + k];
      }
      ASSERT_EQ(e[j], we) << "lane " << j;
      ASSERT_EQ(o[j], wo) << "lane " << j;
    }
  }
}

// Taps sum to 2048 per pass: a constant row gives 2048 times its value in
// both phases, and constant rows of that come back as the value.
TEST_F(NeonSubkernels, ConstantRowsKeepTheirValue) {
  for (int value : {0, 1, 128, 255}) {
    // These lengths give single pixels only, one short of a group, exactly one group, and two
    // groups with five left over.
    for (int n : {1, 15, 16, 37}) {
      std::vector<uint8_t> src(static_cast<size_t>(n), static_cast<uint8_t>(value));
      std::vector<int32_t> h(static_cast<size_t>(2 * n)), huv(h.size());
      HResizeLanczos2x_NEON(&ctx_, src.data(), h.data(), n / 16, n % 16);
      H_uv_NEON(&ctx_, src.data(), huv.data(), n / 16, n % 16);
      for (size_t i = 0; i < h.size(); ++i) {
        ASSERT_EQ(h[i], 2048 * value) << n << " " << i;
        ASSERT_EQ(huv[i], 2048 * value) << n << " " << i;
      }
      const int32_t* rows[8];
      // All eight row pointers share one row, which makes the image constant vertically too. The
      // chroma pass can use it as well, because huv was just shown to hold the same values.
      for (auto& r : rows) r = h.data();
      // These taps add up to 2048, and the test depends on that: for 255 the vertical sum is 2048
      // * 2048 * 255, which the scaling by 2^22 brings back to exactly 255.
      const int16_t taps[8] = {-8, 64, -188, 579, 1830, -312, 114, -31};
      std::vector<uint8_t> out(static_cast<size_t>(2 * n)), uv(static_cast<size_t>(4 * n));
      // The rows are now 2 * n wide, so the split is worked out anew: n = 37 gives 74 columns, or
      // 4 groups and 10 single ones. The product is taken before the division and the remainder.
      VResizeLanczos2x_NEON(&ctx_, rows, taps, out.data(), 2 * n / 16, 2 * n % 16);
      // The second chroma row starts at 2 * n, directly after the first, so the 4 * n bytes are
      // filled without a gap and can all be checked.
      V_uv_NEON(&ctx_, rows, uv.data(), 2 * n / 16, 2 * n % 16, 2 * n);
      for (uint8_t o : out) ASSERT_EQ(o, value);
      for (uint8_t o : uv) ASSERT_EQ(o, value);
    }
  }
}

TEST_F(NeonSubkernels, RgbaStepsMatchThePortableSplit) {
  kcheck::Rng rng(kcheck::seed_from_env() + 13);
  for (int c = 0; c < 200; ++c) {
    uint8_t rgba[32];
    for (uint8_t& b : rgba) b = rng.chance(20) ? (rng.chance(50) ? 0 : 255) : rng.sample<uint8_t>();
    float luma[8];
    int32_t dr[16], dg[16], db[16];
    uint8_t alpha[16];
    // The reference splits all eight pixels in one call; the vector steps then rebuild its results
    // piece by piece, four pixels at a time.
    ref().split_row(rgba, luma, dr, dg, db, alpha, 8);

    int32x4x2_t r, g, b;
    uint8x8_t a;
    u8_4x_to_RGBs32_Au8_NEON_8LEN(rgba, &r, &g, &b, &a);
    uint8_t got_a[8];
    vst1_u8(got_a, a);
    // Each unpacked colour is a pair of four-lane vectors: h = 0 holds pixels 0 to 3, h = 1 holds
    // pixels 4 to 7.
    for (int h = 0; h < 2; ++h) {
      int32_t rr[4], gg[4], bb[4];
      vst1q_s32(rr, r.val[h]);
      vst1q_s32(gg, g.val[h]);
      vst1q_s32(bb, b.val[h]);
      float32x4_t y;
      int32x4_t d[3];
      RGBA2RGBA_CAL_dY_NEON(&ctx_, &y, r.val[h], g.val[h], b.val[h]);
      // The difference steps take the colours themselves, not the luma computed just above, so
      // they do not depend on the order of these calls.
      RGBA2RGBA_CAL_dR_NEON(&ctx_, &d[0], r.val[h], g.val[h], b.val[h]);
      RGBA2RGBA_CAL_dG_NEON(&ctx_, &d[1], r.val[h], g.val[h], b.val[h]);
      RGBA2RGBA_CAL_dB_NEON(&ctx_, &d[2], r.val[h], g.val[h], b.val[h]);
      float yy[4];
      int32_t dd[3][4];
      vst1q_f32(yy, y);
      for (int k = 0; k < 3; ++k) vst1q_s32(dd[k], d[k]);
      for (int j = 0; j < 4; ++j) {
        // Maps a lane back to its pixel. For h = 1 and j = 2 that is pixel 6, with its colours at
        // bytes 24 to 26 and its differences at index 12, because the reference stores two entries
        // per pixel.
        const int x = 4 * h + j;
        ASSERT_EQ(rr[j], rgba[4 * x]);
        ASSERT_EQ(gg[j], rgba[4 * x + 1]);
        ASSERT_EQ(bb[j], rgba[4 * x + 2]);
        ASSERT_EQ(got_a[x], alpha[2 * x]);
        ASSERT_EQ(yy[j], luma[x]) << "pixel " << x;
        ASSERT_EQ(dd[0][j], dr[2 * x]) << "pixel " << x;
        ASSERT_EQ(dd[1][j], dg[2 * x]) << "pixel " << x;
        ASSERT_EQ(dd[2][j], db[2 * x]) << "pixel " << x;
      }
    }
  }
}

}  // namespace
}  // namespace srlite_subkernels_check
