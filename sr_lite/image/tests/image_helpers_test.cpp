// The exported helpers against their contracts: colour formulas, the Lanczos
// taps recomputed from the window, resizes against a direct reference, row
// padding and the split/recombine round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "image_constants.h"
#include "srlite_image/image_helpers.h"

namespace {

// Random rows are checked against a floating-point conversion, after two flat frames whose results
// are known exactly.
TEST(CvtColorI420ToRGB, BlackWhiteAndFloatFormula) {
  const int w = 20, h = 4;
  std::vector<uint8_t> src(w * h * 3 / 2);
  std::vector<uint8_t> rgb(w * h * 3);
  // With both chroma planes at 128 the colour terms vanish, so the three channels are equal: luma
  // 16 gives 0, and 235 gives 1.164 * 219 = 254.9, which rounds to 255.
  for (uint8_t y : {16, 235}) {
    std::fill(src.begin(), src.begin() + w * h, y);
    std::fill(src.begin() + w * h, src.end(), 128);
    CvtColorI420ToRGBInterleaved(src.data(), rgb.data(), w, h);
    for (uint8_t v : rgb) ASSERT_EQ(v, y == 16 ? 0 : 255);
  }
  std::mt19937 rng(4);
  for (uint8_t& v : src) v = static_cast<uint8_t>(rng());
  CvtColorI420ToRGBInterleaved(src.data(), rgb.data(), w, h);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      // Luma below 16 counts as 16, so a random sample of 5 contributes 0 rather than a negative
      // brightness.
      const double y = std::max<int>(src[r * w + x], 16) - 16;
      // One chroma sample serves a 2x2 block, and the planes follow each other without gaps. Here
      // U starts at byte 80 and V at byte 100, so the pixel at row 3, column 7 uses bytes 80 + 10
      // + 3 = 93 and 113.
      const double u = src[w * h + (r / 2) * (w / 2) + x / 2] - 128.0;
      const double v = src[w * h + (w / 2) * (h / 2) + (r / 2) * (w / 2) + x / 2] - 128.0;
      const double want[3] = {1.164 * y + 1.596 * v, 1.164 * y - 0.391 * u - 0.813 * v,
                              1.164 * y + 2.018 * u};
      // The Q20 constants are the coefficients to within 2^-21 each, so the
      // fixed-point sum is the exact one to within (239 + 2 * 128) * 2^-21
      // (under 1/4000), and adding a half before the shift rounds it to the
      // nearest level: half a level off at most, plus that.
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(rgb[(r * w + x) * 3 + c], std::min(std::max(want[c], 0.0), 255.0),
                    0.5 + 1.0 / 4000);
    }
}

TEST(LanczosTaps, AreTheLanczos4WindowAtQuarterPositions) {
  auto lanczos = [](double x) {
    // The formula below would divide zero by zero at the centre, where the window's limit is 1.
    if (x == 0) return 1.0;
    const double pi = std::acos(-1.0);
    return 4 * std::sin(pi * x) * std::sin(pi * x / 4) / (pi * pi * x * x);
  };
  // Distances from an even output pixel to its eight source pixels. Output 2i lies at i - 0.25 in
  // source coordinates and its taps start at i - 4, so the first is 3.75 away and the fifth, the
  // nearest, 0.25.
  const double d[8] = {3.75, 2.75, 1.75, 0.75, 0.25, 1.25, 2.25, 3.25};
  double sum = 0;
  for (double x : d) sum += lanczos(x);
  int total = 0;
  for (int i = 0; i < 8; ++i) {
    // Each tap is the nearest integer to the normalised window.
    EXPECT_NEAR(srlite_image::kLumaTapsEven[i], 2048 * lanczos(d[i]) / sum, 0.5) << i;
    // Output 2i + 1 lies at i + 0.25, the mirror image, so the same taps serve it in reverse
    // order.
    EXPECT_EQ(srlite_image::kLumaTapsOdd[i], srlite_image::kLumaTapsEven[7 - i]);
    total += srlite_image::kLumaTapsEven[i];
  }
  // Rounding each tap on its own does not ensure this total. It has to be exact because two passes
  // scale by 2048 * 2048 = 2^22, which the final shift by 22 removes.
  EXPECT_EQ(total, 2048);
  int c4 = 0, c5 = 0;
  for (int i = 0; i < 8; ++i) {
    c4 += srlite_image::kChromaTapsEven[i];
    c5 += srlite_image::kChromaTapsOdd[i];
  }
  EXPECT_EQ(c4, 2048);
  EXPECT_EQ(c5, 2048);
}

// Direct two-pass reference in 64-bit integers.
std::vector<uint8_t> reference_resize(const std::vector<uint8_t>& s, int w, int h, const int32_t* even,
                                      int eo, const int32_t* odd, int oo) {
  // Coordinates outside the plane are clamped, so the border pixels repeat outwards: column -4
  // reads column 0.
  auto at = [&](int x, int y) {
    x = std::min(std::max(x, 0), w - 1);
    y = std::min(std::max(y, 0), h - 1);
    return int64_t{s[y * w + x]};
  };
  std::vector<uint8_t> out(4 * w * h);
  for (int Y = 0; Y < 2 * h; ++Y)
    for (int X = 0; X < 2 * w; ++X) {
      // The parity of the output coordinate picks both the taps and where they start. For luma, X
      // = 5 takes the odd taps from column 2 - 3 = -1 up to 6, and column -1 is then clamped to 0.
      const int32_t* ty = Y % 2 ? odd : even;
      const int32_t* tx = X % 2 ? odd : even;
      const int oy = Y % 2 ? oo : eo, ox = X % 2 ? oo : eo;
      int64_t sum = 0;
      for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b) sum += ty[a] * tx[b] * at(X / 2 + ox + b, Y / 2 + oy + a);
      // Negative sums, which the negative taps can produce, become 0 before the shift. The others
      // are rounded by adding half of 2^22 and capped at 255, so that overshoot cannot wrap in the
      // cast.
      out[Y * 2 * w + X] = sum < 0 ? 0 : static_cast<uint8_t>(std::min<int64_t>((sum + (1 << 21)) >> 22, 255));
    }
  return out;
}

// Size of the source plane; the output has twice the width and height.
struct ResizeCase {
  int w, h;
  bool chroma;
};

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeTest, MatchesDirectReferenceAndKeepsConstants) {
  const ResizeCase c = GetParam();
  _StLanczos ctx;
  ASSERT_EQ(InitLanczos(&ctx, c.chroma ? 2 * c.w : c.w), 0);
  std::mt19937 rng(c.w * 31 + c.h);
  std::vector<uint8_t> src(c.w * c.h);
  for (uint8_t& v : src) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> dst(4 * c.w * c.h);
  if (c.chroma) {
    // The chroma call takes the doubled size, which is that of its output plane, while the luma
    // call below takes the source size. Both put height before width.
    Lanczos2x_uv(&ctx, src.data(), dst.data(), 2 * c.h, 2 * c.w);
    EXPECT_EQ(dst, reference_resize(src, c.w, c.h, srlite_image::kChromaTapsEven, -2,
                                    srlite_image::kChromaTapsOdd, -2));
  } else {
    Lanczos2x_SingleChannel(&ctx, src.data(), dst.data(), c.h, c.w);
    EXPECT_EQ(dst, reference_resize(src, c.w, c.h, srlite_image::kLumaTapsEven, -4,
                                    srlite_image::kLumaTapsOdd, -3));
  }
  // The same context is used again after the random image, so rows left from an earlier call would
  // show up as a value other than k.
  for (uint8_t k : {0, 77, 255}) {
    std::fill(src.begin(), src.end(), k);
    if (c.chroma) {
      Lanczos2x_uv(&ctx, src.data(), dst.data(), 2 * c.h, 2 * c.w);
    } else {
      Lanczos2x_SingleChannel(&ctx, src.data(), dst.data(), c.h, c.w);
    }
    for (uint8_t v : dst) ASSERT_EQ(v, k);
  }
  UInitLanczos(&ctx);
  EXPECT_EQ(ctx.row_buffer, nullptr);
}

// Widths 37 and 21 are not multiples of 16. With a height of 3 the window overruns both edges at
// once: around source row 1 the five chroma taps reach from row -1 to row 3.
INSTANTIATE_TEST_SUITE_P(Sizes, ResizeTest,
                         ::testing::Values(ResizeCase{8, 8, false}, ResizeCase{37, 11, false},
                                           ResizeCase{64, 9, false}, ResizeCase{4, 4, true},
                                           ResizeCase{21, 13, true}, ResizeCase{40, 3, true}));

TEST(Yuvcpy, PacksAndPadsAtMostThreeRows) {
  // The destination is 9 rows of 56 bytes for a picture of 4 rows of 54, leaving two spare bytes
  // per row and five spare rows.
  const int w = 18, h = 4, dh = h + 5, ds = 3 * w + 2;
  std::vector<uint8_t> y(w * h), u(w / 2 * h / 2), v(w / 2 * h / 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(100 + i), v[i] = static_cast<uint8_t>(200 + i);
  std::vector<uint8_t> dst(ds * dh, 0xEE);
  yuvcpy(y.data(), u.data(), v.data(), dst.data(), w, h, w, w / 2, w / 2, 0, dh, ds);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(dst[r * ds + 3 * x], y[r * w + x]);
      EXPECT_EQ(dst[r * ds + 3 * x + 1], u[(r / 2) * (w / 2) + x / 2]);
      EXPECT_EQ(dst[r * ds + 3 * x + 2], v[(r / 2) * (w / 2) + x / 2]);
    }
  // Rows 4 to 6 must repeat row 3, the last picture row, while rows 7 and 8 keep the 0xEE filler.
  for (int r = h; r < h + 3; ++r)
    EXPECT_TRUE(std::equal(dst.begin() + r * ds, dst.begin() + r * ds + 3 * w, dst.begin() + (h - 1) * ds));
  for (int r = h + 3; r < dh; ++r) EXPECT_EQ(dst[r * ds], 0xEE) << "row " << r;
}

TEST(FloatToByte, GroupsSaturateSingleValuesKeepLowBits) {
  // The first eight values form a group and the last two are converted singly. So 300 becomes 255
  // at index 0 but 300 - 256 = 44 at index 8, while 12.9 is cut to 12 in both places.
  std::vector<float> f = {300.0f, -5.0f, 12.9f, 255.5f, 1000.0f, 0.0f, 7.0f, 32767.0f, 300.0f, 12.9f};
  std::vector<uint8_t> b(10);
  CvtFloat32ToUInt8(f.data(), b.data(), 10, 1, 10);
  EXPECT_EQ(b, (std::vector<uint8_t>{255, 0, 12, 255, 255, 0, 7, 255, 300 & 255, 12}));
  std::vector<uint8_t> bytes = {0, 1, 128, 255, 9};
  std::vector<float> back(5);
  CvtUInt8ToFloat32(bytes.data(), back.data(), 5);
  EXPECT_EQ(back, (std::vector<float>{0, 1, 128, 255, 9}));
}

TEST(RgbaSplit, NearestDoubledLumaGivesBackTheColours) {
  const int w = 13, h = 6;
  std::mt19937 rng(8);
  std::vector<uint8_t> rgba(4 * w * h);
  for (uint8_t& v : rgba) v = static_cast<uint8_t>(rng());
  _StLanczos ctx;
  ASSERT_EQ(InitLanczos(&ctx, 16), 0);
  std::vector<float> luma(w * h);
  // The three difference planes and the alpha plane are already at the doubled size after the
  // split; only luma stays at source size and has to be enlarged before the recombination.
  std::vector<int32_t> diff(3 * 4 * w * h);
  std::vector<uint8_t> alpha(4 * w * h);
  RGBA2RGBA_Y_RGBR_NEON(&ctx, rgba.data(), luma.data(), diff.data(), alpha.data(), h, w);
  for (float l : luma) ASSERT_TRUE(l >= 16 && l <= 235 && l == std::floor(l));
  // Luma doubled by nearest neighbour, plainly and in row-pair order.
  std::vector<float> big(4 * w * h), pairs(4 * w * h);
  for (int Y = 0; Y < 2 * h; ++Y)
    for (int X = 0; X < 2 * w; ++X) {
      big[Y * 2 * w + X] = luma[(Y / 2) * w + X / 2];
      // Row-pair order interleaves two output rows column by column. With w = 13, the pixel at Y =
      // 3, X = 5 goes to 52 + 10 + 1 = 63 here and to 3 * 26 + 5 = 83 in the plain layout.
      pairs[(Y / 2) * 4 * w + 2 * X + Y % 2] = luma[(Y / 2) * w + X / 2];
    }
  std::vector<uint8_t> out(16 * w * h), out_pairs(16 * w * h);
  RGBA2RGBA_F_NEON(out.data(), big.data(), diff.data(), alpha.data(), 2 * h, 2 * w);
  RGBA2RGBA_YPS_F_NEON(out_pairs.data(), pairs.data(), diff.data(), alpha.data(), 2 * h, 2 * w);
  EXPECT_EQ(out, out_pairs);
  for (int Y = 0; Y < 2 * h; ++Y)
    for (int X = 0; X < 2 * w; ++X)
      for (int c = 0; c < 4; ++c) {
        const int got = out[(Y * 2 * w + X) * 4 + c], want = rgba[((Y / 2) * w + X / 2) * 4 + c];
        if (c == 3) {
          ASSERT_EQ(got, want);
        } else {
          // Colours may come back up to two levels off after the trip through whole-number luma
          // and differences; alpha has to be exact.
          ASSERT_NEAR(got, want, 2) << X << "," << Y << " channel " << c;
        }
      }
  UInitLanczos(&ctx);
}

}  // namespace
