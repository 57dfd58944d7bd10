// Motion compensation against H.266's fractional sample interpolation
// (filters read from the H.266 data files, reference samples clamped into
// the picture per sample) and weighted sample prediction, in 64-bit
// arithmetic; plus the identities of the prediction paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "h266_data.h"
#include "inter_mc.h"
#include "kernel_check/kernel_check.h"

namespace {

using kcheck::Rng;

// The chroma planes are half of this in both directions, 48 by 32, and motion stored per 8x8 block
// needs a field of 12 by 8 entries. The largest random luma block, 64 wide, still fits.
constexpr int kW = 96, kH = 64;  // luma picture

// Three planes of owned samples with the views that the prediction code reads or writes. The views
// hold raw pointers into the vectors, so a test that assigns a whole plane from another picture
// points the view's origin at its own storage again, and a copied Picture would still view the
// source's samples.
template <class Pixel>
struct Picture {
  std::vector<Pixel> plane[3];
  int stride[3];
  VVCD_InterRefPic ref{};
  // The stride is five samples wider than the plane by default, 101 for luma and 53 for chroma, so
  // code that steps rows by the width instead of the stride reads or writes the wrong samples and
  // fails the comparison.
  explicit Picture(int pad = 5) {
    for (int c = 0; c < 3; ++c) {
      const int w = c ? kW / 2 : kW, h = c ? kH / 2 : kH;
      stride[c] = w + pad;
      plane[c].assign(static_cast<size_t>(stride[c]) * h, 0);
      ref.plane[c] = {plane[c].data(), stride[c], w, h};
    }
  }
  // Does no range check or clamping; callers that may leave the picture clamp the position first.
  Pixel& at(int c, int x, int y) { return plane[c][static_cast<size_t>(y) * stride[c] + x]; }
  VVCD_PlaneView view(int c) { return ref.plane[c]; }
};

// Fills whole rows including the padding right of the picture. A read past the right edge
// therefore meets random values instead of the replicated edge sample, which makes a missing clamp
// visible.
template <class Pixel>
void fill(Picture<Pixel>& p, Rng& rng, int bd) {
  for (int c = 0; c < 3; ++c)
    for (Pixel& v : p.plane[c]) v = static_cast<Pixel>(rng.sample<uint16_t>(bd));
}

// H.266 prediction of one component block (14-bit predSamples).
template <class Pixel>
std::vector<int64_t> reference_pred(Picture<Pixel>& ref, int c, VVCD_Mv mv, int x, int y, int w,
                                    int h, bool hpel, int bd, bool affine = false) {
  // Works per sample from the definition: split the vector into whole and fractional parts, pick
  // one of four filter cases, and clamp each reference position on its own. It is slow but shares
  // no code with the kernels it judges. The result stays at 14 bits without rounding to the sample
  // depth, so the callers can apply the average or weights they test.
  const bool luma = c == 0;
  const std::vector<int>& fL = h266::table("fL", 128);
  const std::vector<int>& fLh = h266::table("fL_hpelIfIdx1", 128);
  const std::vector<int>& fC = h266::table("fC_inter", 128);
  const std::vector<int>& fLa = h266::table("fL_affine", 128);
  const int pw = luma ? kW : kW / 2, ph = luma ? kH : kH / 2;
  // The same vector counts 1/16 samples in luma and 1/32 samples in the half-size chroma planes,
  // hence four or five fraction bits. The filter starts three samples before the position for
  // eight taps and one before it for four taps.
  const int fb = luma ? 4 : 5, taps = luma ? 8 : 4, lead = luma ? 3 : 1;
  const int fx = mv.x & ((1 << fb) - 1), fy = mv.y & ((1 << fb) - 1);
  // The arithmetic shift rounds down, so the fraction is never negative. A luma component of -21
  // gives whole part -2 and phase 11, as -32 + 11 = -21; in chroma it gives -1 and phase 11 of 32.
  const int xi = x + (mv.x >> fb), yi = y + (mv.y >> fb);
  // These bring both depths to 14 bits. At 8 bits the first filter pass does not shift and a whole
  // sample is shifted left by 6; at 10 bits the values are 2 and 4. A sample of 1023 becomes 16368
  // either way: 1023 * 64 >> 2 or 1023 << 4.
  const int shift1 = std::min(4, bd - 8), shift2 = 6, shift3 = std::max(2, 14 - bd);
  // The tables are flat, with eight luma or four chroma coefficients per phase. The affine table
  // takes precedence, and the alternative half-sample filter replaces phase 8 only; other phases
  // read the normal table even when the flag is set.
  auto coef = [&](int phase, int i) -> int64_t {
    if (luma) return (affine ? fLa : (hpel && phase == 8 ? fLh : fL))[phase * 8 + i];
    return fC[phase * 4 + i];
  };
  // Clamping each position separately is what replicates the picture edge, however far outside the
  // block lies.
  auto s = [&](int xx, int yy) -> int64_t {
    return ref.at(c, std::clamp(xx, 0, pw - 1), std::clamp(yy, 0, ph - 1));
  };
  std::vector<int64_t> out(static_cast<size_t>(w) * h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      int64_t v;
      if (fx == 0 && fy == 0) {
        v = s(xi + i, yi + j) << shift3;
      } else if (fy == 0) {
        v = 0;
        for (int t = 0; t < taps; ++t) v += coef(fx, t) * s(xi + i + t - lead, yi + j);
        v >>= shift1;
      } else if (fx == 0) {
        v = 0;
        for (int t = 0; t < taps; ++t) v += coef(fy, t) * s(xi + i, yi + j + t - lead);
        v >>= shift1;
      } else {
        v = 0;
        // Rows are filtered first and shifted by the depth-dependent amount, then the column
        // filter runs over those shifted sums with a fixed shift of 6. The order and the shift in
        // between affect the low bits, so swapping the passes would no longer give the same
        // values.
        for (int t = 0; t < taps; ++t) {
          int64_t row = 0;
          for (int u = 0; u < taps; ++u) row += coef(fx, u) * s(xi + i + u - lead, yi + j + t - lead);
          v += coef(fy, t) * (row >> shift1);
        }
        v >>= shift2;
      }
      out[static_cast<size_t>(j) * w + i] = v;
    }
  return out;
}

// Limits a value to the sample range, 0 to 255 at 8 bits and 0 to 1023 at 10 bits.
int64_t clip_bd(int64_t v, int bd) { return std::clamp<int64_t>(v, 0, (1 << bd) - 1); }

// Draws random blocks, cycling through the three components, and checks both output forms of the
// block predictor for the same vector: the 16-bit intermediate and the final samples. The pixel
// type must fit the depth, which is why the tests pair uint8_t with 8 and uint16_t with 10.
template <class Pixel>
void mc_against_reference(int bd) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2101 + bd);
  Picture<Pixel> ref;
  fill(ref, rng, bd);
  Picture<Pixel> dst;
  const int shiftW = 14 - bd;
  for (int n = 0; n < 400; ++n) {
    const int c = n % 3;
    // Luma blocks range from 4x4 to 64x32, and chroma takes half of that, so widths down to 2 are
    // covered.
    const int lw = 4 << rng.range(0, 4), lh = 4 << rng.range(0, 3);
    const int w = c ? lw / 2 : lw, h = c ? lh / 2 : lh;
    const int pw = c ? kW / 2 : kW, ph = c ? kH / 2 : kH;
    if (w > pw || h > ph) continue;
    // Blocks lie on a grid of four luma or two chroma samples. For a 16-wide luma block x runs
    // from 0 to 80 in steps of 4.
    const int x = rng.range(0, (pw - w) / (c ? 2 : 4)) * (c ? 2 : 4);
    const int y = rng.range(0, (ph - h) / (c ? 2 : 4)) * (c ? 2 : 4);
    // Vectors near and far beyond the edges, every phase.
    VVCD_Mv mv{rng.range(-16 * 80, 16 * 80) + rng.range(0, 15), rng.range(-16 * 60, 16 * 60) + rng.range(0, 15)};
    // Random vectors rarely have a zero fraction, so some are forced to reach the copy and the
    // single-direction filters. In luma this clears the whole fraction; in chroma the fifth bit
    // survives, which leaves phase 0 or 16.
    if (n % 7 == 0) mv.x &= ~15;
    if (n % 5 == 0) mv.y &= ~15;
    // One block in four passes the half-sample flag. Luma vectors are then set to phase 8, the
    // phase where the flag matters. Chroma keeps its vector, and the reference is called without
    // the flag, so the predictor has to ignore it there.
    const bool hpel = n % 4 == 0;
    if (hpel && c == 0) mv.x = (mv.x & ~15) | 8;
    const std::vector<int64_t> want = reference_pred(ref, c, mv, x, y, w, h, hpel && c == 0, bd);
    // Intermediate output.
    std::vector<int16_t> buf(static_cast<size_t>(w) * h + 8, 0x5555);
    VVCD_INTER_McBlock(&mc, ref.view(c), c, mv, x, y, w, h, hpel, buf.data(), nullptr);
    // The intermediate is stored 8192 below the 14-bit value so that it fits a signed 16-bit word:
    // 255 at 8 bits is 16320 and is stored as 8128.
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(buf[i] + 8192, want[i]) << "comp " << c << " " << w << "x" << h << " mv " << mv.x
                                        << "," << mv.y << " at " << i;
    // The first element behind the block still has its fill pattern, so the last row was not
    // written wider than the block.
    EXPECT_EQ(buf[want.size()], 0x5555);
    // Final samples: the default uni-prediction rounding.
    const VVCD_PlaneView dv = dst.view(c);
    // The null buffer together with a destination view selects the final samples. They are the
    // same prediction rounded back to the sample depth: add 32 and shift by 6 at 8 bits, add 8 and
    // shift by 4 at 10 bits.
    VVCD_INTER_McBlock(&mc, ref.view(c), c, mv, x, y, w, h, hpel, nullptr, &dv);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        ASSERT_EQ(dst.at(c, x + i, y + j),
                  clip_bd((want[static_cast<size_t>(j) * w + i] + (1 << (shiftW - 1))) >> shiftW, bd))
            << "comp " << c << " final at " << i << "," << j;
  }
  VVCD_INTER_McFree(&mc);
}

TEST(InterMc, EightBitAgainstStandard) { mc_against_reference<uint8_t>(8); }
TEST(InterMc, TenBitAgainstStandard) { mc_against_reference<uint16_t>(10); }

// The in-place read and the padded fetch agree at the switch-over: windows
// one sample inside (read in place) and touching the edge (fetched).
// The padded window fetch against the per-sample clamp of positions into the
// picture, for windows inside, across every edge and wholly outside.
template <class Pixel>
void fetch_against_clamp(int bd) {
  Rng rng(kcheck::seed_from_env() ^ static_cast<uint64_t>(bd));
  Picture<Pixel> pic;
  fill(pic, rng, bd);
  // Wider than the largest window of 150, so there is always a column right of the window to
  // inspect.
  constexpr int kStride = 160;
  std::vector<Pixel> got(static_cast<size_t>(kStride) * 150);
  for (int n = 0; n < 400; ++n) {
    const int c = rng.range(0, 2);
    const int pw = c ? kW / 2 : kW, ph = c ? kH / 2 : kH;
    const int w = rng.range(1, 150), h = rng.range(1, 150);
    // Start positions go 20 samples beyond both sides, so a window can lie fully outside. With x0
    // = -w - 20 its last column is at -21, and a full row then repeats the sample of column 0.
    const int x0 = rng.range(-w - 20, pw + 20), y0 = rng.range(-h - 20, ph + 20);
    // Cleared before each case, because the check right of the window relies on zeros that an
    // earlier, wider window would have overwritten.
    std::fill(got.begin(), got.end(), Pixel(0));
    VVCD_INTER_FetchPadded(got.data(), pic.view(c), kStride, w, h, x0, y0, bd);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const Pixel want = pic.at(c, std::clamp(x0 + i, 0, pw - 1), std::clamp(y0 + j, 0, ph - 1));
        ASSERT_EQ(got[static_cast<size_t>(j) * kStride + i], want)
            << "case " << n << " plane " << c << " window " << w << "x" << h << " at (" << x0
            << ", " << y0 << ") sample (" << i << ", " << j << ")";
      }
    // Nothing right of the window is written.
    for (int j = 0; j < h; ++j)
      if (w < kStride) {
        ASSERT_EQ(got[static_cast<size_t>(j) * kStride + w], Pixel(0));
      }
  }
}

TEST(InterMc, FetchedWindowIsTheClampedPicture) {
  fetch_against_clamp<uint8_t>(8);
  fetch_against_clamp<uint16_t>(10);
}

TEST(InterMc, InPlaceAndFetchedWindowsAgree) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, 8, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2111);
  Picture<uint8_t> ref;
  fill(ref, rng, 8);
  const int w = 16, h = 8;
  // The eight-tap filter reads from ix - 3 to ix + w + 3. On the left, 3 makes the window start at
  // column 0 and 2 makes it start one outside. On the right, kW - w - 4 = 76 ends at column 95,
  // the last one, and 75 ends one before it. The rows are chosen in the same way.
  for (int ix : {2, 3, kW - w - 4, kW - w - 5})
    for (int iy : {2, 3, kH - h - 4, kH - h - 5}) {
      // Turns the wanted whole position into a vector from the block at (32, 24) and adds
      // fractions 5 and 11, so both filter passes run. For ix = 2 the x component is -475, which
      // splits back into -30 samples and phase 5.
      const VVCD_Mv mv{(ix - 32) * 16 + 5, (iy - 24) * 16 + 11};
      std::vector<int16_t> got(static_cast<size_t>(w) * h);
      VVCD_INTER_McBlock(&mc, ref.view(0), 0, mv, 32, 24, w, h, false, got.data(), nullptr);
      const std::vector<int64_t> want = reference_pred(ref, 0, mv, 32, 24, w, h, false, 8);
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i] + 8192, want[i]) << ix << "," << iy;
    }
  VVCD_INTER_McFree(&mc);
}

TEST(InterMc, ZeroVectorIsACopyAndClampKeepsEdgeReplication) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, 10, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2121);
  Picture<uint16_t> ref, dst;
  fill(ref, rng, 10);
  const VVCD_PlaneView dv = dst.view(0);
  // With no fraction the sample is shifted left by 4 at 10 bits and then rounded back by (v + 8)
  // >> 4, which returns it unchanged.
  VVCD_INTER_McBlock(&mc, ref.view(0), 0, {0, 0}, 8, 16, 32, 16, false, nullptr, &dv);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 32; ++i) ASSERT_EQ(dst.at(0, 8 + i, 16 + j), ref.at(0, 8 + i, 16 + j));
  // A vector far beyond the top-left is clamped to S + 7 samples outside; the
  // block is then all top-left corner sample.
  const VVCD_Mv far = VVCD_INTER_ClampMv({-100000, -100000}, 8, 16, kW, kH, 64);
  EXPECT_EQ(far, (VVCD_Mv{-16 * (8 + 64 + 7), -16 * (16 + 64 + 7)}));
  // The right and bottom limits depend on the picture size, not on the last argument: 16 * (96 - 8
  // + 7) = 1520 puts the block's left column at 103, seven samples beyond the last valid start of
  // 96.
  const VVCD_Mv farRight = VVCD_INTER_ClampMv({100000, 100000}, 8, 16, kW, kH, 64);
  EXPECT_EQ(farRight, (VVCD_Mv{16 * (kW - 8 + 7), 16 * (kH - 16 + 7)}));
  // The clamped vector moves the block to columns -71 to -40 and rows -71 to -56, so each read is
  // clamped to the corner sample.
  VVCD_INTER_McBlock(&mc, ref.view(0), 0, far, 8, 16, 32, 16, false, nullptr, &dv);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 32; ++i) ASSERT_EQ(dst.at(0, 8 + i, 16 + j), ref.at(0, 0, 0));
  VVCD_INTER_McFree(&mc);
}

// Bi-prediction averaged straight from whole-sample positions against the
// standard's average of the two 14-bit intermediates; fractional vectors and
// blocks reaching outside the plane are declined and leave the output alone.
template <class Pixel>
void whole_sample_average_against_reference(int bd) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2141 + bd);
  Picture<Pixel> a, b, dst;
  fill(a, rng, bd);
  fill(b, rng, bd);
  // Two 14-bit values are summed, hence one bit more than for a single list. For whole 8-bit
  // samples p and q this is (64p + 64q + 64) >> 7, the plain rounded average (p + q + 1) >> 1.
  const int shift2 = 15 - bd;
  int taken = 0, declined = 0;
  for (int n = 0; n < 600; ++n) {
    const int c = n % 3;
    const int lw = 4 << rng.range(0, 4), lh = 4 << rng.range(0, 3);
    const int w = c ? lw / 2 : lw, h = c ? lh / 2 : lh;
    const int pw = c ? kW / 2 : kW, ph = c ? kH / 2 : kH;
    if (w > pw || h > ph) continue;
    const int unit = c ? 32 : 16;
    // Each list has its own start position, and the destination position is drawn separately
    // below, so the function cannot get away with assuming that they coincide.
    int x[2], y[2];
    VVCD_Mv mv[2];
    for (int l = 0; l < 2; ++l) {
      x[l] = rng.range(0, pw - w);
      y[l] = rng.range(0, ph - h);
      // Mostly whole samples inside the plane, some just across an edge,
      // some fractional.
      mv[l] = {unit * rng.range(-x[l] - 2, pw - w - x[l] + 2), unit * rng.range(-y[l] - 2, ph - h - y[l] + 2)};
      // The two lists get their fractions in different cases, remainder 1 for list 0 and 2 for
      // list 1, so one fractional vector alone has to be enough for a refusal. The other modulus
      // does the same for the vertical component.
      if (n % 9 == l + 1) mv[l].x += rng.range(1, unit - 1);
      if (n % 11 == l + 1) mv[l].y += rng.range(1, unit - 1);
    }
    const int dx = rng.range(0, pw - w), dy = rng.range(0, ph - h);
    const VVCD_PlaneView planes[2] = {a.view(c), b.view(c)};
    // A constant fill lets the refusal branch prove that the whole plane, row padding included,
    // was left untouched.
    std::fill(dst.plane[c].begin(), dst.plane[c].end(), Pixel(7));
    const bool took = VVCD_INTER_AverageWholeSamples(&mc, planes, c, mv, x, y, w, h, dst.view(c), dx, dy);
    bool inside = true, whole = true;
    for (int l = 0; l < 2; ++l) {
      whole = whole && mv[l].x % unit == 0 && mv[l].y % unit == 0;
      // The division truncates toward zero, which is exact for whole vectors. For fractional ones
      // it may be off, but the expected answer is then already a refusal.
      const int ix = x[l] + mv[l].x / unit, iy = y[l] + mv[l].y / unit;
      inside = inside && ix >= 0 && iy >= 0 && ix + w <= pw && iy + h <= ph;
    }
    // Equality rather than an implication: a refusal that was not needed fails just like an
    // acceptance that was wrong.
    ASSERT_EQ(took, whole && inside) << "case " << n;
    if (!took) {
      ++declined;
      for (const Pixel v : dst.plane[c]) ASSERT_EQ(v, Pixel(7)) << "case " << n;
      continue;
    }
    ++taken;
    const std::vector<int64_t> p0 = reference_pred(a, c, mv[0], x[0], y[0], w, h, false, bd);
    const std::vector<int64_t> p1 = reference_pred(b, c, mv[1], x[1], y[1], w, h, false, bd);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const size_t k = static_cast<size_t>(j) * w + i;
        ASSERT_EQ(dst.at(c, dx + i, dy + j), clip_bd((p0[k] + p1[k] + (1 << (shift2 - 1))) >> shift2, bd))
            << "case " << n << " comp " << c << " at " << i << "," << j;
      }
  }
  // These minimums guard the test itself, so a change in the random ranges cannot leave one of the
  // two outcomes almost unchecked.
  EXPECT_GT(taken, 100);
  EXPECT_GT(declined, 50);
  VVCD_INTER_McFree(&mc);
}

TEST(InterMc, WholeSampleAverageAgainstStandard) {
  whole_sample_average_against_reference<uint8_t>(8);
  whole_sample_average_against_reference<uint16_t>(10);
}

// A CU of the given motion.
VVCD_CuEntry cu_at(int x, int y, int w, int h, int bcw = 2) {
  // Position and size are stored in units of four samples, so arguments have to be multiples of 4.
  // The default weight index 2 stands for the equal weights 4 and 4, which leaves the plain
  // average in force.
  VVCD_CuEntry cu{};
  cu.posX4 = static_cast<uint16_t>(x / 4);
  cu.posY4 = static_cast<uint16_t>(y / 4);
  VVCD_SetBits(cu.modeBits, vvcd_mode::width4, w / 4);
  VVCD_SetBits(cu.modeBits, vvcd_mode::height4, h / 4);
  VVCD_SetBits(cu.modeBits, vvcd_mode::bcwIdx, bcw);
  return cu;
}

// Bi-prediction from two pictures of identical content (different POCs, so
// the average path runs) equals the uni-prediction; equal POCs and vectors
// take list 0 alone with the same result.
TEST(InterMc, BiPredictionOfIdenticalReferencesIsUniPrediction) {
  for (int bd : {8, 10}) {
    VVCD_InterMc mc;
    ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
    Rng rng(kcheck::seed_from_env() + 2131 + bd);
    Picture<uint16_t> a16, b16, u16, d16;
    Picture<uint8_t> a8, b8, u8, d8;
    VVCD_InterPredSlice s{};
    s.sliceIsB = 1;
    s.pictureWidth = kW;
    s.pictureHeight = kH;
    auto run = [&](auto& a, auto& b, auto& uni, auto& bi) {
      fill(a, rng, bd);
      b.plane[0] = a.plane[0];
      b.plane[1] = a.plane[1];
      b.plane[2] = a.plane[2];
      // The plane assignment copied samples only. The view is pointed at this picture's own vector
      // again in case the assignment gave it new storage.
      for (int c = 0; c < 3; ++c) b.ref.plane[c].origin = b.plane[c].data();
      a.ref.poc = 4;
      b.ref.poc = 12;
      s.ref[0][0] = &a.ref;
      s.ref[1][0] = &b.ref;
      // List 1 holds the other picture at index 0 and the picture of list 0 at index 1, so
      // changing one reference index below switches between different and equal references.
      s.ref[1][1] = &a.ref;
      const VVCD_PlaneView ud[3] = {uni.view(0), uni.view(1), uni.view(2)};
      const VVCD_PlaneView bdv[3] = {bi.view(0), bi.view(1), bi.view(2)};
      const VVCD_CuEntry cu = cu_at(16, 8, 32, 16);
      // A reference index of -1 marks the list as unused, so this entry is uni-predicted from list
      // 0 although both vectors are filled in.
      VVCD_MotionEntry e{{{37, -21}, {37, -21}}, {0, -1}};
      VVCD_INTER_PredictTranslational(&mc, s, cu, e, ud);
      e.refIdx[1] = 0;
      VVCD_INTER_PredictTranslational(&mc, s, cu, e, bdv);
      // The average of two equal values v rounds like the single value: at 10 bits (2v + 16) >> 5
      // equals (v + 8) >> 4. Whole planes are compared, so a write outside the CU by either path
      // would show as well.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(uni.plane[c], bi.plane[c]) << "depth " << bd << " plane " << c;
      EXPECT_FALSE(VVCD_INTER_SameMotionBothLists(s, e));
      e.refIdx[1] = 1;  // same picture, same vector
      EXPECT_TRUE(VVCD_INTER_SameMotionBothLists(s, e));
      // Without clearing, the samples left by the averaging run would satisfy the next comparison
      // even if nothing were written.
      for (int c = 0; c < 3; ++c) std::fill(bi.plane[c].begin(), bi.plane[c].end(), 0);
      VVCD_INTER_PredictTranslational(&mc, s, cu, e, bdv);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(uni.plane[c], bi.plane[c]);
    };
    if (bd == 8) run(a8, b8, u8, d8);
    else run(a16, b16, u16, d16);
    VVCD_INTER_McFree(&mc);
  }
}

// A B slice of the test picture size at POC 8 between references a (POC 4,
// list 0) and b (POC 12, list 1): equal and opposite distances.
template <class Pixel>
VVCD_InterPredSlice symmetric_slice(Picture<Pixel>& a, Picture<Pixel>& b) {
  // Sets the POCs on the pictures themselves and stores pointers to their reference records. The
  // pictures therefore have to outlive the slice, and a later change of a POC is seen through it.
  a.ref.poc = 4;
  b.ref.poc = 12;
  VVCD_InterPredSlice s{};
  s.sliceIsB = 1;
  s.pictureWidth = kW;
  s.pictureHeight = kH;
  s.currentPoc = 8;
  s.ref[0][0] = &a.ref;
  s.ref[1][0] = &b.ref;
  return s;
}

// CU weights and explicit weights against H.266's weighted sample
// prediction on the standard's predictions of each list.
template <class Pixel>
void weighted_against_reference(int bd) {
  {
    VVCD_InterMc mc;
    ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
    Rng rng(kcheck::seed_from_env() + 2141 + bd);
    Picture<Pixel> a, b, out;
    fill(a, rng, bd);
    fill(b, rng, bd);
    VVCD_InterPredSlice s = symmetric_slice(a, b);
    const int x = 24, y = 16, w = 16, h = 8;
    const VVCD_MotionEntry e{{{-45, 19}, {70, -3}}, {0, 0}};
    const int64_t shift1 = 14 - bd;
    const VVCD_PlaneView dv[3] = {out.view(0), out.view(1), out.view(2)};
    // Predicts the CU once, then recomputes both lists for the three planes and hands the 14-bit
    // values to the formula given. It captures the slice by reference, so the explicit weights
    // switched on further down take effect in later calls.
    auto check = [&](const VVCD_CuEntry& cu, auto&& formula, const std::string& what) {
      VVCD_INTER_PredictTranslational(&mc, s, cu, e, dv);
      for (int c = 0; c < 3; ++c) {
        const int sh = c ? 1 : 0;
        const std::vector<int64_t> p0 = reference_pred(a, c, e.mv[0], x >> sh, y >> sh, w >> sh, h >> sh, false, bd);
        const std::vector<int64_t> p1 = reference_pred(b, c, e.mv[1], x >> sh, y >> sh, w >> sh, h >> sh, false, bd);
        for (int j = 0; j < (h >> sh); ++j)
          for (int i = 0; i < (w >> sh); ++i) {
            const size_t k = static_cast<size_t>(j) * (w >> sh) + i;
            ASSERT_EQ(out.at(c, (x >> sh) + i, (y >> sh) + j), formula(c, p0[k], p1[k]))
                << what << " depth " << bd << " plane " << c;
          }
      }
    };
    // BCW: w1 = {-2, 3, 4, 5, 10}[idx], w0 = 8 - w1.
    for (int idx : {0, 1, 3, 4}) {
      static const int kW1[5] = {-2, 3, 4, 5, 10};
      const int w1 = kW1[idx];
      check(cu_at(x, y, w, h, idx),
            [&](int, int64_t q0, int64_t q1) {
              // The weights add up to 8, which costs three more bits of shift. With weights 10 and
              // -2 and 8-bit samples 200 and 100 the sum is 128000 - 12800 + 256, and >> 9 gives
              // 225. A negative weight can push the result out of range, so it is clipped.
              return clip_bd(((8 - w1) * q0 + w1 * q1 + (int64_t{4} << shift1)) >> (shift1 + 3), bd);
            },
            "bcw " + std::to_string(idx));
    }
    // Explicit weighted bi-prediction.
    s.wpBi = 1;
    // Both lists get the same denominators, 5 for luma and 3 for chroma, while weights and offsets
    // are random and may be negative. Offsets are scaled to the sample depth, so they are
    // multiplied by 4 at 10 bits.
    for (int l = 0; l < 2; ++l) {
      VVCD_WeightEntry& we = s.weights[l][0];
      we.log2DenomLuma = 5;
      we.log2DenomChroma = 3;
      for (int c = 0; c < 3; ++c) {
        we.weight[c] = rng.range(-100, 100);
        we.offset[c] = rng.range(-128, 127) * (1 << (bd - 8));
      }
    }
    check(cu_at(x, y, w, h),
          [&](int c, int64_t q0, int64_t q1) {
            const VVCD_WeightEntry& A = s.weights[0][0];
            const VVCD_WeightEntry& B = s.weights[1][0];
            const int64_t log2WD = (c ? A.log2DenomChroma : A.log2DenomLuma) + shift1;
            // The offsets go into the sum before the shift, and the extra 1 beside them is the
            // rounding term. For 8-bit luma log2WD is 5 + 6 = 11, so the sum of offsets plus 1 is
            // scaled by 2048 and the total is shifted by 12.
            return clip_bd((q0 * A.weight[c] + q1 * B.weight[c] +
                            ((int64_t{A.offset[c]} + B.offset[c] + 1) * (int64_t{1} << log2WD))) >> (log2WD + 1),
                           bd);
          },
          "weighted bi");
    // Weighted uni-prediction (list 1 only) in a B slice: the bi-prediction
    // switch applies to it too.
    s.wpBi = 1;
    s.wpUni = 0;
    const VVCD_MotionEntry e1{{{0, 0}, {70, -3}}, {-1, 0}};
    VVCD_INTER_PredictTranslational(&mc, s, cu_at(x, y, w, h), e1, dv);
    for (int c = 0; c < 3; ++c) {
      const int sh = c ? 1 : 0;
      const std::vector<int64_t> q = reference_pred(b, c, e1.mv[1], x >> sh, y >> sh, w >> sh, h >> sh, false, bd);
      const VVCD_WeightEntry& B = s.weights[1][0];
      // Here the offset is added after the rounded shift, unlike in the two-list formula. The
      // rounding term needs log2WD to be at least 1; the smallest value used is 3 + 4 = 7, for
      // 10-bit chroma.
      const int64_t log2WD = (c ? B.log2DenomChroma : B.log2DenomLuma) + shift1;
      for (int j = 0; j < (h >> sh); ++j)
        for (int i = 0; i < (w >> sh); ++i)
          ASSERT_EQ(out.at(c, (x >> sh) + i, (y >> sh) + j),
                    clip_bd(((q[static_cast<size_t>(j) * (w >> sh) + i] * B.weight[c] +
                              (int64_t{1} << (log2WD - 1))) >> log2WD) + B.offset[c], bd))
              << "weighted uni plane " << c;
    }
    VVCD_INTER_McFree(&mc);
  }
}

TEST(InterMc, WeightedPredictionAgainstStandardEightBit) { weighted_against_reference<uint8_t>(8); }
TEST(InterMc, WeightedPredictionAgainstStandardTenBit) { weighted_against_reference<uint16_t>(10); }

}  // namespace

// ---------------------------------------------------------------------------
// BDOF path, enabling tests, CIIP, history reset

#include "inter_refine.h"

namespace {

int64_t sgn(int64_t v) { return (v > 0) - (v < 0); }
// Counts the shifts until the value is 0, so 20 gives 4. The argument has to be positive: 0 gives
// -1, and a negative value would never shift down to 0. Callers test their sums first.
int64_t floor_log2(int64_t v) {
  int64_t n = -1;
  while (v) {
    v >>= 1;
    ++n;
  }
  return n;
}

// H.266 BDOF of one subblock from its extended 14-bit predictions p[y][x]
// ((w + 2) x (h + 2), the block at (1, 1)).
std::vector<int64_t> bdof_reference(const std::vector<int64_t>& p0, const std::vector<int64_t>& p1,
                                    int w, int h, int bd) {
  // The arrays carry a ring of one sample around the block, so block sample (0, 0) is at (1, 1)
  // and the gradients can read a neighbour on all four sides. The flow is solved per 4x4 group and
  // added to the average of the two lists.
  const int aw = w + 2;
  auto at = [aw](const std::vector<int64_t>& p, int x, int y) { return p[static_cast<size_t>(y) * aw + x]; };
  // Each neighbour is shifted before the subtraction. Shifting the difference instead would round
  // differently and no longer match.
  auto gh = [&](const std::vector<int64_t>& p, int x, int y) { return (at(p, x + 1, y) >> 6) - (at(p, x - 1, y) >> 6); };
  auto gv = [&](const std::vector<int64_t>& p, int x, int y) { return (at(p, x, y + 1) >> 6) - (at(p, x, y - 1) >> 6); };
  const int shift4 = 15 - bd;
  std::vector<int64_t> out(static_cast<size_t>(w) * h);
  for (int yi = 0; yi < h / 4; ++yi)
    for (int xi = 0; xi < w / 4; ++xi) {
      const int xSb = 4 * xi + 1, ySb = 4 * yi + 1;
      int64_t sGx2 = 0, sGy2 = 0, sGxGy = 0, sGxdI = 0, sGydI = 0;
      for (int y = ySb - 1; y <= ySb + 4; ++y)
        for (int x = xSb - 1; x <= xSb + 4; ++x) {
          // The sums run over a 6x6 window that overlaps the neighbouring groups. Positions are
          // held inside the block, because the gradient of a ring sample would need data beyond
          // the ring; at the border the outermost block values are counted again.
          const int hx = std::clamp(x, 1, w), vy = std::clamp(y, 1, h);
          const int64_t tH = (gh(p0, hx, vy) + gh(p1, hx, vy)) >> 1, tV = (gv(p0, hx, vy) + gv(p1, hx, vy)) >> 1;
          const int64_t diff = (at(p0, hx, vy) >> 4) - (at(p1, hx, vy) >> 4);
          sGx2 += std::llabs(tH);
          sGy2 += std::llabs(tV);
          sGxGy += sgn(tV) * tH;
          sGxdI += -sgn(tH) * diff;
          sGydI += -sgn(tV) * diff;
        }
      // A shift by the logarithm of the gradient sum stands in for a division: with a sum of 36
      // the shift is 5, so a correlation of 40 gives 160 >> 5 = 5. The result is limited to 15
      // either way, and a zero sum gives 0. The vertical flow uses the horizontal one, so this has
      // to come first.
      const int64_t vx = sGx2 > 0 ? std::clamp<int64_t>((sGxdI * 4) >> floor_log2(sGx2), -15, 15) : 0;
      const int64_t vy = sGy2 > 0 ? std::clamp<int64_t>((sGydI * 4 - ((vx * sGxGy) >> 1)) >> floor_log2(sGy2), -15, 15) : 0;
      for (int y = ySb; y < ySb + 4; ++y)
        for (int x = xSb; x < xSb + 4; ++x) {
          const int64_t b = vx * (gh(p0, x, y) - gh(p1, x, y)) + vy * (gv(p0, x, y) - gv(p1, x, y));
          out[static_cast<size_t>(y - 1) * w + x - 1] =
              clip_bd((at(p0, x, y) + at(p1, x, y) + b + (int64_t{1} << (shift4 - 1))) >> shift4, bd);
        }
    }
  return out;
}

template <class Pixel>
std::vector<int64_t> extended_reference(Picture<Pixel>& ref, VVCD_Mv mv, int sx, int sy, int w, int h, int bd) {
  const std::vector<int64_t> inner = reference_pred(ref, 0, mv, sx, sy, w, h, false, bd);
  std::vector<int64_t> e(static_cast<size_t>(w + 2) * (h + 2));
  // The ring is not interpolated but taken from the nearest whole sample, moved up to 14 bits. The
  // fraction's top bit does the rounding: -37 splits into -3 and phase 11, and 11 >> 3 adds 1,
  // giving -2. The inner samples come from the full filter.
  const int ix = sx + (mv.x >> 4) + ((mv.x & 15) >> 3), iy = sy + (mv.y >> 4) + ((mv.y & 15) >> 3);
  for (int j = -1; j <= h; ++j)
    for (int i = -1; i <= w; ++i) {
      int64_t v;
      if (i >= 0 && i < w && j >= 0 && j < h)
        v = inner[static_cast<size_t>(j) * w + i];
      else
        v = int64_t{ref.at(0, std::clamp(ix + i, 0, kW - 1), std::clamp(iy + j, 0, kH - 1))} << (14 - bd);
      e[static_cast<size_t>(j + 1) * (w + 2) + i + 1] = v;
    }
  return e;
}

// Calls the BDOF path directly, without the enabling test, and compares luma with the plain
// reference and chroma with the ordinary average.
template <class Pixel>
void bdof_cu_against_reference(int bd) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2151 + bd);
  Picture<Pixel> a, b, out;
  // Smooth content so that the flow is non-trivial.
  for (int c = 0; c < 3; ++c) {
    const int pw = c ? kW / 2 : kW, ph = c ? kH / 2 : kH;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        // A sawtooth over the full sample range. The second picture holds the same pattern five
        // steps further along, so the lists differ by something that looks like motion; the first
        // one also gets slight noise.
        const int base = ((x * 7 + y * 3) % 97) * ((1 << bd) - 1) / 97;
        a.at(c, x, y) = static_cast<Pixel>(std::clamp(base + rng.range(-3, 3), 0, (1 << bd) - 1));
        b.at(c, x, y) = static_cast<Pixel>(std::clamp(((x * 7 + y * 3 + 5) % 97) * ((1 << bd) - 1) / 97, 0, (1 << bd) - 1));
      }
  }
  const VVCD_InterPredSlice s = symmetric_slice(a, b);
  const VVCD_PlaneView dv[3] = {out.view(0), out.view(1), out.view(2)};
  struct Case { int x, y, w, h; VVCD_Mv m0, m1; };
  const Case cases[] = {{16, 16, 32, 16, {-37, 21}, {40, -19}},
                        {0, 0, 8, 16, {-5 * 16 - 9, -3 * 16 - 8}, {9, 8}},      // at the picture corner
                        {80, 48, 16, 16, {16 * 20 + 7, 16 * 9 + 1}, {-3, 2}},  // beyond the bottom-right
                        {32, 0, 16, 8, {0, 0}, {16, -32}}};
  for (const Case& t : cases) {
    VVCD_CuEntry cu = cu_at(t.x, t.y, t.w, t.h);
    const VVCD_MotionEntry e{{t.m0, t.m1}, {0, 0}};
    VVCD_INTER_PredictBdof(&mc, s, cu, e, dv);
    // The path works in subblocks of at most 16x16, so the 32x16 CU is checked as two and the 8x16
    // CU as one. The gradient window stops at the subblock border, which makes the split matter
    // for the result.
    const int sbW = std::min(16, t.w), sbH = std::min(16, t.h);
    for (int sy = t.y; sy < t.y + t.h; sy += sbH)
      for (int sx = t.x; sx < t.x + t.w; sx += sbW) {
        // Vectors are clamped at the subblock's position and not the CU's, since the limits depend
        // on where the block lies.
        const VVCD_Mv v0 = VVCD_INTER_ClampMv(t.m0, sx, sy, kW, kH, 64), v1 = VVCD_INTER_ClampMv(t.m1, sx, sy, kW, kH, 64);
        const std::vector<int64_t> want =
            bdof_reference(extended_reference(a, v0, sx, sy, sbW, sbH, bd), extended_reference(b, v1, sx, sy, sbW, sbH, bd), sbW, sbH, bd);
        for (int j = 0; j < sbH; ++j)
          for (int i = 0; i < sbW; ++i)
            ASSERT_EQ(out.at(0, sx + i, sy + j), want[static_cast<size_t>(j) * sbW + i])
                << "depth " << bd << " CU " << t.x << "," << t.y << " at " << sx + i << "," << sy + j;
        // Chroma gets no flow correction, only the rounded average of both lists.
        for (int c = 1; c < 3; ++c) {
          const std::vector<int64_t> q0 = reference_pred(a, c, v0, sx / 2, sy / 2, sbW / 2, sbH / 2, false, bd);
          const std::vector<int64_t> q1 = reference_pred(b, c, v1, sx / 2, sy / 2, sbW / 2, sbH / 2, false, bd);
          for (int j = 0; j < sbH / 2; ++j)
            for (int i = 0; i < sbW / 2; ++i) {
              const size_t k = static_cast<size_t>(j) * (sbW / 2) + i;
              ASSERT_EQ(out.at(c, sx / 2 + i, sy / 2 + j),
                        clip_bd((q0[k] + q1[k] + (int64_t{1} << (14 - bd))) >> (15 - bd), bd));
            }
        }
      }
  }
  VVCD_INTER_McFree(&mc);
}

TEST(InterBdofPath, EightBitAgainstStandard) { bdof_cu_against_reference<uint8_t>(8); }
TEST(InterBdofPath, TenBitAgainstStandard) { bdof_cu_against_reference<uint16_t>(10); }

// BDOF on two references of identical content changes nothing: the result
// equals the uni-prediction.
TEST(InterBdofPath, IdenticalReferencesGiveTheUniPrediction) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, 10, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2161);
  Picture<uint16_t> a, b, uni, bi;
  fill(a, rng, 10);
  for (int c = 0; c < 3; ++c) {
    b.plane[c] = a.plane[c];
    b.ref.plane[c].origin = b.plane[c].data();
  }
  const VVCD_InterPredSlice s = symmetric_slice(a, b);
  const VVCD_PlaneView ud[3] = {uni.view(0), uni.view(1), uni.view(2)};
  const VVCD_PlaneView bdv[3] = {bi.view(0), bi.view(1), bi.view(2)};
  const VVCD_CuEntry cu = cu_at(16, 16, 32, 32);
  VVCD_INTER_PredictTranslational(&mc, s, cu, {{{27, -13}, {0, 0}}, {0, -1}}, ud);
  // With equal predictions the difference between the lists is 0 throughout, so both flow
  // components are 0 and the correction vanishes. What remains is the average of two equal values.
  VVCD_INTER_PredictBdof(&mc, s, cu, {{{27, -13}, {27, -13}}, {0, 0}}, bdv);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(uni.plane[c], bi.plane[c]) << "plane " << c;
  VVCD_INTER_McFree(&mc);
}

// Starts from a CU for which both refinements are allowed and then breaks one condition at a time.
// Conditions are restored before the next step where they would hide its effect.
TEST(InterRefine, EnablingTests) {
  VVCD_InterRefPic r[4];
  r[0].poc = 4;
  r[1].poc = 12;
  r[2].poc = 14;
  VVCD_InterPredSlice s{};
  s.sliceIsB = 1;
  s.currentPoc = 8;
  s.ref[0][0] = &r[0];
  s.ref[1][0] = &r[1];
  s.ref[1][1] = &r[2];
  VVCD_InterRefineFlags f{1, 1, 1, 0, 0};
  VVCD_CuEntry cu = cu_at(0, 0, 8, 16);
  VVCD_SetBits(cu.flagBits, vvcd_flag::merge, 1);
  const VVCD_MotionEntry e{{{0, 0}, {0, 0}}, {0, 0}};
  EXPECT_TRUE(VVCD_INTER_DmvrAllowed(f, s, cu, e));
  EXPECT_TRUE(VVCD_INTER_BdofAllowed(f, s, cu, e));
  // 8x8: too small for both.
  const VVCD_CuEntry small = cu_at(0, 0, 8, 8);
  EXPECT_FALSE(VVCD_INTER_BdofAllowed(f, s, small, e));
  // Unequal distances (-4 and +6).
  const VVCD_MotionEntry far{{{0, 0}, {0, 0}}, {0, 1}};
  // The POC distances are 8 - 4 = 4 and 14 - 8 = 6. Lying on opposite sides of the current picture
  // is not enough; the distances have to be equal.
  EXPECT_FALSE(VVCD_INTER_DmvrAllowed(f, s, cu, far));
  EXPECT_FALSE(VVCD_INTER_BdofAllowed(f, s, cu, far));
  // A long-term reference turns both off.
  s.refLongTerm[1][0] = 1;
  EXPECT_FALSE(VVCD_INTER_DmvrAllowed(f, s, cu, e));
  EXPECT_FALSE(VVCD_INTER_BdofAllowed(f, s, cu, e));
  s.refLongTerm[1][0] = 0;
  // CU weights: DMVR off; BDOF off only when BCW is enabled in the SPS.
  VVCD_CuEntry weighted = cu;
  VVCD_SetBits(weighted.modeBits, vvcd_mode::bcwIdx, 3);
  EXPECT_FALSE(VVCD_INTER_DmvrAllowed(f, s, weighted, e));
  EXPECT_FALSE(VVCD_INTER_BdofAllowed(f, s, weighted, e));
  // Stays off for the rest of the test. The CUs used below have the equal-weight index, so their
  // results do not hinge on it.
  f.bcwEnabled = 0;
  EXPECT_TRUE(VVCD_INTER_BdofAllowed(f, s, weighted, e));
  // MMVD and the predictor mode: no DMVR, BDOF still.
  VVCD_CuEntry mmvd = cu;
  VVCD_SetBits(mmvd.modeBits, vvcd_mode::mmvd, 1);
  EXPECT_FALSE(VVCD_INTER_DmvrAllowed(f, s, mmvd, e));
  VVCD_CuEntry amvp = cu_at(0, 0, 8, 16);
  EXPECT_FALSE(VVCD_INTER_DmvrAllowed(f, s, amvp, e));
  EXPECT_TRUE(VVCD_INTER_BdofAllowed(f, s, amvp, e));
  // Weighted uni-prediction in a P slice: no BDOF.
  s.sliceIsB = 0;
  s.wpUni = 1;
  EXPECT_FALSE(VVCD_INTER_BdofAllowed(f, s, amvp, e));
  s.sliceIsB = 1;
  s.wpUni = 0;
  // Explicit weight flags on a used reference turn both off.
  s.weights[1][0].flag[2] = 1;
  // A flag on one chroma component of one list is enough; luma and the other list have none set.
  EXPECT_FALSE(VVCD_INTER_DmvrAllowed(f, s, cu, e));
  EXPECT_FALSE(VVCD_INTER_BdofAllowed(f, s, cu, e));
}

TEST(InterCiip, WeightsAndBlend) {

  // Two CTUs of 64x64 side by side with 256 units of 4x4 each, which is why the index and motion
  // arrays below have 512 entries.
  VVCD_ParseState ps{};
  ps.ctuSize = 64;
  ps.ctuLog2Size = 6;
  ps.widthInCtus = 2;
  ps.heightInCtus = 1;
  ps.pictureWidth = 128;
  ps.pictureHeight = 64;
  ps.unitsPerCtu = 256;
  std::vector<int32_t> index(512, -1);
  std::vector<VVCD_CuEntry> cus(2);
  VVCD_SetBits(cus[0].modeBits, vvcd_mode::predMode, 1);  // intra left
  VVCD_SetBits(cus[1].modeBits, vvcd_mode::predMode, 1);  // intra above
  // For the 16x16 CU at (16, 16) the left neighbour is looked up beside its last row and the upper
  // one above its last column. These two units alone are mapped to a CU; the others stay at -1.
  index[VVCD_UnitIndexAt(&ps, 12, 28)] = 0;
  index[VVCD_UnitIndexAt(&ps, 28, 12)] = 1;
  std::vector<VVCD_MotionEntry> motion(512);
  const VVCD_InterMotionView v{&ps, index.data(), cus.data(), motion.data(), nullptr};
  VVCD_CuEntry cu = cu_at(16, 16, 16, 16);
  VVCD_SetBits(cu.flagBits, vvcd_flag::availLeft, 1);
  VVCD_SetBits(cu.flagBits, vvcd_flag::availAbove, 1);
  EXPECT_EQ(VVCD_INTER_CiipIntraWeight(v, cu), 3);
  // The weight is 1 plus the number of neighbours that are both available and intra coded.
  // Dropping the left availability lowers it from 3 to 2 although that CU is still intra, and
  // turning the upper CU into inter lowers it to 1.
  VVCD_SetBits(cu.flagBits, vvcd_flag::availLeft, 0);
  EXPECT_EQ(VVCD_INTER_CiipIntraWeight(v, cu), 2);
  VVCD_SetBits(cus[1].modeBits, vvcd_mode::predMode, 0);
  EXPECT_EQ(VVCD_INTER_CiipIntraWeight(v, cu), 1);
  // Blend: (3 intra + inter + 2) >> 2; a 2-wide chroma block is left alone.
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, 8, 64), 0);
  std::vector<uint8_t> pic(32 * 8, 10), intra(8 * 8, 200);
  const VVCD_PlaneView dst{pic.data(), 32, 32, 8};
  // The block covers columns 4 to 11, so samples 3 and 12 are its direct neighbours and have to
  // keep the value 10. Inside, 3 * 200 + 10 + 2 = 612, and 612 >> 2 is 153.
  VVCD_INTER_CiipBlend(mc, intra.data(), 8, dst, 4, 0, 8, 8, 3);
  EXPECT_EQ(pic[4], (3 * 200 + 10 + 2) >> 2);
  EXPECT_EQ(pic[3], 10);
  EXPECT_EQ(pic[12], 10);
  VVCD_INTER_CiipBlend(mc, intra.data(), 8, dst, 20, 0, 2, 4, 3);
  EXPECT_EQ(pic[20], 10);
  VVCD_INTER_McFree(&mc);
  // History reset.
  VVCD_HmvpLut a{}, b{};
  a.count = 3;
  b.count = 2;
  // The last argument decides whether the second table is emptied too; the first is emptied in
  // both cases here.
  VVCD_INTER_InitLut(&a, &b, false);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(b.count, 2);
  VVCD_INTER_InitLut(&a, &b, true);
  EXPECT_EQ(b.count, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// GPM prediction

#include "inter_gpm.h"

namespace {

// H.266 weighted sample prediction of GPM: wValue per sample from the
// partition's angle and distance, luma positions for chroma samples.
template <class Pixel>
void gpm_against_reference(int bd) {
  // Runs through all 64 partitions with random CU sizes from 8x8 to 64x64. The blend weight is
  // worked out per sample from the partition line, so nothing depends on the precomputed masks of
  // the code under test.
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2171 + bd);
  Picture<Pixel> a, b, out;
  fill(a, rng, bd);
  fill(b, rng, bd);
  VVCD_InterPredSlice s = symmetric_slice(a, b);
  // Gives the second picture a place in list 0 as well. Odd partitions then take part B from list
  // 0 at index 1 and even ones from list 1 at index 0, and the same reference samples are expected
  // in both cases.
  s.ref[0][1] = &b.ref;
  const std::vector<int>& angles = h266::table("angleIdx", 64);
  const std::vector<int>& dists = h266::table("distanceIdx", 64);
  const std::vector<int>& disLut = h266::table("disLut", 32);
  const VVCD_PlaneView dv[3] = {out.view(0), out.view(1), out.view(2)};
  // The two weights add up to 8, so three bits come on top of the usual 14 - bd: shift 9 at 8 bits
  // and 7 at 10 bits.
  const int shift1 = std::max(5, 17 - bd);
  for (int part = 0; part < 64; ++part) {
    const int cw = 8 << rng.range(0, 3), ch = 8 << rng.range(0, 3);
    if (cw > kW || ch > kH) continue;
    const int x = rng.range(0, (kW - cw) / 8) * 8, y = rng.range(0, (kH - ch) / 8) * 8;
    VVCD_CuEntry cu = cu_at(x, y, cw, ch);
    cu.gpmPartitionIdx = static_cast<uint8_t>(part);
    cu.refIdxL0 = 0;
    cu.refIdxL1 = static_cast<int8_t>(part & 1);
    VVCD_SetBits(cu.flagBits, vvcd_flag::gpmPartAList0, 1);
    VVCD_SetBits(cu.flagBits, vvcd_flag::gpmPartBList0, part & 1);  // both from list 0 when set
    const int32_t slot[4] = {rng.range(-300, 300), rng.range(-300, 300), rng.range(-300, 300), rng.range(-300, 300)};
    VVCD_INTER_GpmPredict(&mc, s, cu, slot, dv);
    const int angle = angles[part], dist = dists[part];
    // The circle has 32 angle steps, so 8 steps further is a quarter turn. One table thus gives
    // both components of the line's normal.
    const int dX = angle, dY = (angle + 8) % 32;
    const bool partFlip = !(angle >= 13 && angle <= 27);
    // The partition distance moves the line along one axis only. Angle 8 and its opposite 24 move
    // it vertically, angles 0 and 16 horizontally, and the rest follow the longer side, with a
    // square counted as tall.
    const bool shiftHor = !(angle % 16 == 8 || (angle % 16 != 0 && ch >= cw));
    int offX = (-cw) >> 1, offY = (-ch) >> 1;
    // The distance counts eighths of the side, so distance 2 on a height of 16 moves the line by 4
    // samples. From angle 16 on the direction is reversed.
    if (!shiftHor) offY += angle < 16 ? (dist * ch) >> 3 : -((dist * ch) >> 3);
    else offX += angle < 16 ? (dist * cw) >> 3 : -((dist * cw) >> 3);
    Picture<Pixel>& refB = b;  // list 0 index 1 and list 1 index 0 both name b
    for (int c = 0; c < 3; ++c) {
      const int sh = c ? 1 : 0;
      const VVCD_Mv mA = VVCD_INTER_ClampMv({slot[0], slot[1]}, x, y, kW, kH, 64);
      const VVCD_Mv mB = VVCD_INTER_ClampMv({slot[2], slot[3]}, x, y, kW, kH, 64);
      const std::vector<int64_t> pA = reference_pred(a, c, mA, x >> sh, y >> sh, cw >> sh, ch >> sh, false, bd);
      const std::vector<int64_t> pB = reference_pred(refB, c, mB, x >> sh, y >> sh, cw >> sh, ch >> sh, false, bd);
      for (int j = 0; j < (ch >> sh); ++j)
        for (int i = 0; i < (cw >> sh); ++i) {
          // Chroma samples take the weight of the luma sample at twice their position, so both
          // planes share one partition line.
          const int xL = i << sh, yL = j << sh;
          // Twice the position plus 1 is the sample centre in half-sample units relative to the
          // shifted block centre; the table values project it onto the line's normal.
          const int wIdx = ((xL + offX) * 2 + 1) * disLut[dX] + ((yL + offY) * 2 + 1) * disLut[dY];
          const int wIdxL = partFlip ? 32 + wIdx : 32 - wIdx;
          // On the line itself the index is 32, and (32 + 4) >> 3 = 4 mixes both parts equally.
          // Away from it the weight runs to 0 or 8, where a single part remains.
          const int64_t wv = std::clamp((wIdxL + 4) >> 3, 0, 8);
          const size_t k = static_cast<size_t>(j) * (cw >> sh) + i;
          ASSERT_EQ(out.at(c, (x >> sh) + i, (y >> sh) + j),
                    clip_bd((pA[k] * wv + pB[k] * (8 - wv) + (int64_t{1} << (shift1 - 1))) >> shift1, bd))
              << "partition " << part << " (angle " << angle << ") " << cw << "x" << ch << " plane " << c
              << " at " << i << "," << j;
        }
    }
  }
  VVCD_INTER_McFree(&mc);
}

TEST(InterGpmPredict, EightBitAgainstStandard) { gpm_against_reference<uint8_t>(8); }
TEST(InterGpmPredict, TenBitAgainstStandard) { gpm_against_reference<uint16_t>(10); }

}  // namespace

// ---------------------------------------------------------------------------
// Affine (with PROF) and subblock-temporal prediction

#include "inter_affine.h"
#include "inter_motion_fixture.h"
#include "inter_subblock_pred.h"

namespace {

// An affine uni-predicted CU: 4x4 luma subblocks with the affine filter and
// PROF, chroma 4x4 subblocks from the average of two luma vectors, against
// H.266 in 64 bits.
template <class Pixel>
void affine_against_reference(int bd, bool profOn, bool sixParam) {
  // Derives the subblock vectors with the production code, then recomputes the prediction and the
  // PROF correction from the control points. The loops check luma per 4x4 and chroma per 4x4
  // block, which covers 8x8 luma samples.
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2181 + bd + 2 * profOn + 4 * sixParam);
  Picture<Pixel> a, out;
  fill(a, rng, bd);
  a.ref.poc = 4;
  inter_test::World w(kW, kH);
  VVCD_InterPredSlice s{};
  s.sliceIsB = 1;
  s.pictureWidth = kW;
  s.pictureHeight = kH;
  s.ref[0][0] = &a.ref;
  const VVCD_PlaneView dv[3] = {out.view(0), out.view(1), out.view(2)};
  const VVCD_ProfFlags prof{static_cast<uint8_t>(profOn), 0};
  struct Case { int x, y, cw, ch; };
  const Case cases[] = {{16, 16, 16, 16}, {0, 0, 32, 8}, {64, 32, 32, 32}, {80, 48, 16, 16}};
  const int shiftW = 14 - bd;
  int refined = 0;
  for (const Case& t : cases) {
    VVCD_CuEntry cu = inter_test::current(t.x, t.y, t.cw, t.ch);
    VVCD_SetBits(cu.modeBits, vvcd_mode::predList, 1);
    VVCD_SetBits(cu.flagBits, vvcd_flag::affine, 1);
    VVCD_SetBits(cu.flagBits, vvcd_flag::affine6Param, sixParam);
    const VVCD_Mv cp[3] = {{rng.range(-200, 200), rng.range(-200, 200)},
                           {rng.range(-200, 200), rng.range(-200, 200)},
                           {rng.range(-200, 200), rng.range(-200, 200)}};
    // Small spreads keep the subblock grid (no fallback).
    VVCD_Mv c2[3] = {cp[0], {cp[0].x + (cp[1].x - cp[0].x) / 8, cp[0].y + (cp[1].y - cp[0].y) / 8},
                     {cp[0].x + (cp[2].x - cp[0].x) / 8, cp[0].y + (cp[2].y - cp[0].y) / 8}};
    // Writes one vector per 4x4 subblock into the motion array behind the view. It has to run
    // before the prediction, which is given the same view, and the reference below reads the
    // vectors back from there.
    VVCD_INTER_DeriveAffineSubblockMv(w.view(), &cu, 0, c2, 0, false);
    ASSERT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::affineFallbackL0), 0u);
    int32_t slot[12] = {};
    for (int k = 0; k < 3; ++k) {
      // Four numbers per control point, the list 0 vector followed by the list 1 vector. List 1 is
      // unused here and stays 0.
      slot[k * 4] = c2[k].x;
      slot[k * 4 + 1] = c2[k].y;
    }
    VVCD_INTER_AffinePredict(&mc, s, w.view(), cu, slot, prof, dv);
    // Model steps and PROF offsets from the control points.
    const int lw = 31 - __builtin_clz(t.cw), lh = 31 - __builtin_clz(t.ch);
    // Vector change per luma sample, scaled by 128. For a width of 16 the logarithm is 4, so the
    // difference between the control points is multiplied by 8, the same as dividing by 16 and
    // multiplying by 128.
    const int64_t dHorX = (int64_t{c2[1].x} - c2[0].x) * (1 << (7 - lw)), dHorY = (int64_t{c2[1].y} - c2[0].y) * (1 << (7 - lw));
    // With two control points the model can only rotate and zoom, so the vertical steps follow
    // from the horizontal ones; the third control point supplies them in the six-parameter case.
    const int64_t dVerX = sixParam ? (int64_t{c2[2].x} - c2[0].x) * (1 << (7 - lh)) : -dHorY;
    const int64_t dVerY = sixParam ? (int64_t{c2[2].y} - c2[0].y) * (1 << (7 - lh)) : dHorX;
    // Rounds to the nearest unit with halves going toward zero: 128 and -128 both give 0, while
    // 129 gives 1 and -129 gives -1.
    auto rnd8 = [](int64_t v) { return std::clamp<int64_t>((v + 128 - (v >= 0 ? 1 : 0)) >> 8, -31, 31); };
    for (int ys = t.y; ys < t.y + t.ch; ys += 4)
      for (int xs = t.x; xs < t.x + t.cw; xs += 4) {
        const VVCD_Mv mv = VVCD_INTER_ClampMv(w.at(xs, ys).mv[0], xs, ys, kW, kH, 64);
        const std::vector<int64_t> p = reference_pred(a, 0, mv, xs, ys, 4, 4, false, bd, true);
        // Inside the subblock this is the filtered prediction. One sample outside it is the
        // nearest whole reference sample at 14 bits, which the gradients at the subblock's border
        // need.
        auto ext = [&](int i, int j) -> int64_t {
          if (i >= 0 && i < 4 && j >= 0 && j < 4) return p[j * 4 + i];
          const int rx = xs + (mv.x >> 4) + ((mv.x & 15) >> 3) + i, ry = ys + (mv.y >> 4) + ((mv.y & 15) >> 3) + j;
          return int64_t{a.at(0, std::clamp(rx, 0, kW - 1), std::clamp(ry, 0, kH - 1))} << (14 - bd);
        };
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) {
            int64_t v = p[j * 4 + i];
            if (profOn) {
              const int64_t gH = (ext(i + 1, j) >> 6) - (ext(i - 1, j) >> 6);
              const int64_t gV = (ext(i, j + 1) >> 6) - (ext(i, j - 1) >> 6);
              // Measures from the centre of the 4x4 subblock: 4i - 6 is -6, -2, 2 and 6 for the
              // four columns, so the offsets balance out around the vector that the whole subblock
              // shares.
              const int64_t mx = rnd8(i * (dHorX * 4) + j * (dVerX * 4) - 6 * (dHorX + dVerX));
              const int64_t my = rnd8(i * (dHorY * 4) + j * (dVerY * 4) - 6 * (dHorY + dVerY));
              const int64_t dI = std::clamp<int64_t>(gH * mx + gV * my, -8192, 8191);
              refined += dI != 0;
              v += dI;
            }
            ASSERT_EQ(out.at(0, xs + i, ys + j), clip_bd((v + (1 << (shiftW - 1))) >> shiftW, bd))
                << "depth " << bd << " prof " << profOn << " CU " << t.x << "," << t.y << " at " << xs + i << ","
                << ys + j;
          }
      }
    for (int c = 1; c < 3; ++c)
      for (int ys = t.y; ys < t.y + t.ch; ys += 8)
        for (int xs = t.x; xs < t.x + t.cw; xs += 8) {
          const VVCD_Mv m0 = w.at(xs, ys).mv[0], m1 = w.at(xs + 4, ys + 4).mv[0];
          // The sum is halved toward zero, so -3 gives -1 where a shift would give -2. The inputs
          // are the vectors of the upper-left and lower-right luma subblocks, and the clamp is
          // applied after averaging.
          auto avg = [](int64_t p, int64_t q) { return static_cast<int32_t>(p + q >= 0 ? (p + q) / 2 : -((-(p + q)) / 2)); };
          const VVCD_Mv mv = VVCD_INTER_ClampMv({avg(m0.x, m1.x), avg(m0.y, m1.y)}, xs, ys, kW, kH, 64);
          const std::vector<int64_t> p = reference_pred(a, c, mv, xs / 2, ys / 2, 4, 4, false, bd);
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
              ASSERT_EQ(out.at(c, xs / 2 + i, ys / 2 + j), clip_bd((p[j * 4 + i] + (1 << (shiftW - 1))) >> shiftW, bd))
                  << "chroma " << c << " CU " << t.x << "," << t.y;
        }
  }
  // Makes sure the correction was not zero everywhere, in which case the comparison would say
  // nothing about PROF.
  if (profOn) {
    EXPECT_GT(refined, 0);
  }
  VVCD_INTER_McFree(&mc);
}

TEST(InterAffinePredict, EightBitWithProf) { affine_against_reference<uint8_t>(8, true, false); }
TEST(InterAffinePredict, TenBitWithProfSixParameter) { affine_against_reference<uint16_t>(10, true, true); }
TEST(InterAffinePredict, EightBitWithoutProfSixParameter) { affine_against_reference<uint8_t>(8, false, true); }

// A bi-predicted affine CU with the same control points in both lists: the
// list-0-only shortcut (equal POCs) and the two-list combine (different
// POCs, same content) agree.
TEST(InterAffinePredict, EqualListsShortcutMatchesTheCombine) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, 10, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2191);
  Picture<uint16_t> a, b, o1, o2;
  fill(a, rng, 10);
  for (int c = 0; c < 3; ++c) {
    b.plane[c] = a.plane[c];
    b.ref.plane[c].origin = b.plane[c].data();
  }
  a.ref.poc = 4;
  // The two pictures are separate arrays with equal content, and equal POCs are what makes the
  // code treat them as the same reference. Raising this one to 12 between the two runs is seen
  // through the pointer in the slice and leads to the combining path.
  b.ref.poc = 4;
  inter_test::World w(kW, kH);
  VVCD_InterPredSlice s{};
  s.sliceIsB = 1;
  s.pictureWidth = kW;
  s.pictureHeight = kH;
  s.ref[0][0] = &a.ref;
  s.ref[1][0] = &b.ref;
  VVCD_CuEntry cu = inter_test::current(32, 16, 32, 16);
  VVCD_SetBits(cu.modeBits, vvcd_mode::predList, 3);
  VVCD_SetBits(cu.flagBits, vvcd_flag::affine, 1);
  const VVCD_Mv cp[3] = {{37, -11}, {45, 3}, {0, 0}};
  VVCD_INTER_DeriveAffineSubblockMv(w.view(), &cu, 0, cp, 0, false);
  VVCD_INTER_DeriveAffineSubblockMv(w.view(), &cu, 1, cp, 0, false);
  int32_t slot[12] = {cp[0].x, cp[0].y, cp[0].x, cp[0].y, cp[1].x, cp[1].y, cp[1].x, cp[1].y, 0, 0, 0, 0};
  const VVCD_ProfFlags prof{1, 0};
  const VVCD_PlaneView d1[3] = {o1.view(0), o1.view(1), o1.view(2)};
  const VVCD_PlaneView d2[3] = {o2.view(0), o2.view(1), o2.view(2)};
  VVCD_INTER_AffinePredict(&mc, s, w.view(), cu, slot, prof, d1);
  b.ref.poc = 12;
  VVCD_INTER_AffinePredict(&mc, s, w.view(), cu, slot, prof, d2);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(o1.plane[c], o2.plane[c]) << "plane " << c;
  VVCD_INTER_McFree(&mc);
}

// Offsets 4x dHorX + 4y dVerX - 6 (dHorX + dVerX), rounded by (v + 128 - (v >= 0)) >> 8,
// clipped to [-31, 31].
TEST(InterAffinePredict, ProfOffsetsRoundAndClipAt31) {
  int16_t dx[16], dy[16];
  // dHorX 2048: -12288, -4096, 4096, 12288 -> -48 (clipped -31), -16, 16, 48 (31).
  VVCD_INTER_ProfOffsets(2048, 0, 0, 2048, dx, dy);
  const int want[4] = {-31, -16, 16, 31};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(dx[4 + x], want[x]) << x;
  EXPECT_EQ(dy[0], -31);
  EXPECT_EQ(dy[12], 31);
  // dHorX 64: -384, -128, 128, 384 -> -1, 0, 0, 1.
  VVCD_INTER_ProfOffsets(64, 0, 0, 0, dx, dy);
  const int small[4] = {-1, 0, 0, 1};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(dx[x], small[x]) << x;
}

// Subblock-temporal CU: per 8x8 subblock the translational prediction of its
// motion (uni or bi average), against H.266 per subblock.
TEST(InterSbTmvpPredict, RunsEqualPerSubblockPrediction) {
  for (int bd : {8, 10}) {
    VVCD_InterMc mc;
    ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
    Rng rng(kcheck::seed_from_env() + 2201 + bd);
    Picture<uint16_t> a16, b16, o16;
    Picture<uint8_t> a8, b8, o8;
    auto run = [&](auto& a, auto& b, auto& out) {
      fill(a, rng, bd);
      fill(b, rng, bd);
      a.ref.poc = 4;
      b.ref.poc = 12;
      inter_test::World w(kW, kH);
      VVCD_InterPredSlice s{};
      s.sliceIsB = 1;
      s.pictureWidth = kW;
      s.pictureHeight = kH;
      s.ref[0][0] = &a.ref;
      s.ref[1][0] = &b.ref;
      for (const int cw : {32, 16}) {
        const int ch = cw == 32 ? 16 : 32, x = 32, y = 16;
        VVCD_CuEntry cu = inter_test::current(x, y, cw, ch);
        // Two motions: runs of equal motion and a uni-predicted subblock.
        // m3 has m1's list-0 motion but no list 1: a run must stop there too.
        const VVCD_MotionEntry m1{{{-21, 13}, {40, -7}}, {0, 0}}, m2{{{5, 70}, {0, 0}}, {0, -1}},
            m3{{{-21, 13}, {40, -7}}, {0, -1}};
        for (int yy = y; yy < y + ch; yy += 4)
          for (int xx = x; xx < x + cw; xx += 4) {
            // Numbers the 8x8 subblocks row by row. In the 32x16 CU the rows are m1 m3 m2 m1 and
            // m1 m2 m1 m1, so there is one run of two equal subblocks; in the 16x32 CU the last
            // row is m1 m1.
            const int sb = ((yy - y) / 8) * (cw / 8) + (xx - x) / 8;
            w.at(xx, yy) = (sb % 3 == 2) ? m2 : (sb % 4 == 1 ? m3 : m1);
          }
        const VVCD_PlaneView dv[3] = {out.view(0), out.view(1), out.view(2)};
        VVCD_INTER_SbTmvpPredict(&mc, s, w.view(), cu, dv);
        for (int c = 0; c < 3; ++c) {
          const int sh = c ? 1 : 0;
          for (int sy = y; sy < y + ch; sy += 8)
            for (int sx = x; sx < x + cw; sx += 8) {
              const VVCD_MotionEntry& e = w.at(sx, sy);
              const VVCD_Mv v0 = VVCD_INTER_ClampMv(e.mv[0], sx, sy, kW, kH, 64);
              const std::vector<int64_t> p0 = reference_pred(a, c, v0, sx >> sh, sy >> sh, 8 >> sh, 8 >> sh, false, bd);
              std::vector<int64_t> p1;
              // A negative index leaves the second prediction empty, and that emptiness selects
              // the one-list rounding below. The vector stored for list 1 in m3 must have no
              // influence.
              if (e.refIdx[1] >= 0)
                p1 = reference_pred(b, c, VVCD_INTER_ClampMv(e.mv[1], sx, sy, kW, kH, 64), sx >> sh, sy >> sh, 8 >> sh,
                                    8 >> sh, false, bd);
              for (int j = 0; j < (8 >> sh); ++j)
                for (int i = 0; i < (8 >> sh); ++i) {
                  const size_t k = static_cast<size_t>(j) * (8 >> sh) + i;
                  const int64_t want = p1.empty()
                                           ? clip_bd((p0[k] + (1 << (13 - bd))) >> (14 - bd), bd)
                                           : clip_bd((p0[k] + p1[k] + (1 << (14 - bd))) >> (15 - bd), bd);
                  ASSERT_EQ(out.at(c, (sx >> sh) + i, (sy >> sh) + j), want)
                      << "depth " << bd << " " << cw << "x" << ch << " plane " << c << " subblock " << sx << "," << sy;
                }
            }
        }
      }
    };
    if (bd == 8) run(a8, b8, o8);
    else run(a16, b16, o16);
    VVCD_INTER_McFree(&mc);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-CU dispatch

#include "inter_predict.h"

namespace {

TEST(InterPredictCu, DispatchStoresMotionAndMapsLuma) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, 8, 64), 0);
  Rng rng(kcheck::seed_from_env() + 2211);
  Picture<uint8_t> a, b, out, want;
  fill(a, rng, 8);
  fill(b, rng, 8);
  inter_test::World w(kW, kH);
  const VVCD_InterPredSlice s = symmetric_slice(a, b);
  std::vector<VVCD_StoredMotion> field(static_cast<size_t>(kW / 8) * (kH / 8));
  const VVCD_InterMotionView view = w.view();
  uint8_t lut[256];
  // An inverting table makes the mapping easy to see: a sample left unmapped, or mapped twice,
  // differs from 255 minus the prediction.
  for (int i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(255 - i);
  VVCD_InterCuJob job{&s, {1, 1, 1, 0, 0}, {1, 0}, &view, {out.view(0), out.view(1), out.view(2)},
                      field.data(), kW / 8, lut};
  // A merge CU with symmetric references goes through DMVR (with BDOF where
  // its costs allow), then the mapping.
  VVCD_CuEntry& cu = w.add(16, 16, 16, 16, 0, {20, -4}, 0, {-20, 4}, 0);
  VVCD_SetBits(cu.flagBits, vvcd_flag::merge, 1);
  const VVCD_PlaneView wd[3] = {want.view(0), want.view(1), want.view(2)};
  ASSERT_EQ(VVCD_INTER_PredictCu(&mc, job, cu), 0);
  std::vector<VVCD_StoredMotion> refinedField(field.size());
  // The expected samples come from calling the DMVR path directly with BDOF permitted, into a
  // picture and motion field of their own, so the dispatcher's choice of path is tested and not
  // the path itself.
  VVCD_INTER_PredictDmvr(&mc, s, cu, w.at(16, 16), true, wd, refinedField.data(), kW / 8, nullptr);
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 32; ++x) ASSERT_EQ(out.at(0, x, y), 255 - want.at(0, x, y));
  EXPECT_EQ(field[(16 / 8) * (kW / 8) + 16 / 8].list[0].mvx,
            refinedField[(16 / 8) * (kW / 8) + 16 / 8].list[0].mvx);
  // Not merge: BDOF, then the motion store and the mapping.
  VVCD_SetBits(cu.flagBits, vvcd_flag::merge, 0);
  ASSERT_EQ(VVCD_INTER_PredictCu(&mc, job, cu), 0);
  VVCD_INTER_PredictBdof(&mc, s, cu, w.at(16, 16), wd);
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 32; ++x) ASSERT_EQ(out.at(0, x, y), 255 - want.at(0, x, y));
  EXPECT_EQ(out.at(1, 8, 8), want.at(1, 8, 8));  // chroma is not mapped
  const VVCD_StoredMotion& m = field[(16 / 8) * (kW / 8) + 16 / 8];
  EXPECT_EQ(m.list[0].mvx, VVCD_MvToStored(20));
  EXPECT_EQ(m.list[1].mvx, VVCD_MvToStored(-20));
  EXPECT_EQ(m.list[1].refIdx, 0);
  // A missing context is reported by an error code, not by a crash.
  EXPECT_EQ(VVCD_INTER_PredictCu(nullptr, job, cu), -3);
  VVCD_INTER_McFree(&mc);
}

}  // namespace

#include "inter_predict.h"

namespace {

// Forward luma mapping of a 10-bit prediction: in-range samples take their
// table entry; a sample past the table (a damaged stream) takes the last
// entry instead of reading beyond the 1024-entry table.
TEST(LumaForwardMap, TenBitSamplesIndexOnlyTheTable) {
  // A falling table, so the last entry is 0 and differs from the result of sample 5, which is
  // 1018. Samples 1023, 4000 and 65535 should all come out as that last entry.
  std::vector<uint16_t> table(1024);
  for (int i = 0; i < 1024; ++i) table[i] = static_cast<uint16_t>(1023 - i);
  // A 4x4 block at (4, 0) of a 12-sample-wide plane: its first row holds the
  // cases, the columns beside it stay as they are.
  std::vector<uint16_t> plane(12 * 4, 7);
  const uint16_t firstRow[4] = {5, 1023, 4000, 65535};
  for (int i = 0; i < 4; ++i) plane[4 + i] = firstRow[i];
  VVCD_PlaneView luma{};
  luma.origin = plane.data();
  luma.stride = 12;
  luma.width = 12;
  luma.height = 4;
  VVCD_INTER_Kernels k;
  ASSERT_TRUE(VVCD_INTER_InitKernels(&k, 10));
  VVCD_INTER_LumaForwardMap(k, luma, 4, 0, 4, 4, table.data(), 10);
  // Samples outside the 4x4 block keep 7, while the 7s inside turn into 1023 - 7 = 1016. Comparing
  // the whole plane checks both at once.
  std::vector<uint16_t> expected(12 * 4, 7);
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 8; ++x) expected[y * 12 + x] = 1016;
  expected[4] = 1018;
  expected[5] = expected[6] = expected[7] = 0;
  EXPECT_EQ(plane, expected);
}

}  // namespace

namespace {

// DMVR search outcome (the refined vectors of every subblock) against the
// search written out plainly here: bilinear search areas at 10-bit
// precision per list (horizontal pass, then vertical; reference samples
// clamped into the picture), sums of absolute differences over every second
// row at the mirrored offsets, the lowered centre cost and its early stop,
// the smallest cost in scan order and the parametric sub-sample offset as a
// truncated division. Content includes pictures of only 0 and the largest
// sample value, the widest differences the search arithmetic meets.
template <class Pixel>
std::vector<int64_t> dmvr_search_area(Picture<Pixel>& ref, VVCD_Mv mv, int sx, int sy, int w, int h, int bd) {
  // The area starts two samples up and left of the block and is four larger in both directions,
  // enough to read the block at offsets from -2 to 2. Block sample (0, 0) at offset 0 is therefore
  // at index (2, 2).
  const int ix = sx + (mv.x >> 4) - 2, iy = sy + (mv.y >> 4) - 2, fx = mv.x & 15, fy = mv.y & 15;
  // The two weights add up to 16, four more bits, and the result should have 10 bits. At 8 bits
  // that means add 2 and shift by 2, at 10 bits add 8 and shift by 4.
  const int shift1 = bd - 6;
  const int64_t off1 = int64_t{1} << (bd - 7);
  auto s = [&](int x, int y) -> int64_t { return ref.at(0, std::clamp(ix + x, 0, kW - 1), std::clamp(iy + y, 0, kH - 1)); };
  std::vector<int64_t> out(static_cast<size_t>(w + 4) * (h + 4));
  for (int y = 0; y < h + 4; ++y)
    for (int x = 0; x < w + 4; ++x) {
      int64_t v;
      if (fx == 0 && fy == 0) {
        v = s(x, y) << (10 - bd);
      } else if (fy == 0) {
        v = ((16 - fx) * s(x, y) + fx * s(x + 1, y) + off1) >> shift1;
      } else if (fx == 0) {
        v = ((16 - fy) * s(x, y) + fy * s(x, y + 1) + off1) >> shift1;
      } else {
        const int64_t t0 = ((16 - fx) * s(x, y) + fx * s(x + 1, y) + off1) >> shift1;
        const int64_t t1 = ((16 - fx) * s(x, y + 1) + fx * s(x + 1, y + 1) + off1) >> shift1;
        // The horizontal results already have 10 bits, so the vertical pass removes just the four
        // weight bits, whatever the sample depth.
        v = ((16 - fy) * t0 + fy * t1 + 8) >> 4;
      }
      out[static_cast<size_t>(y) * (w + 4) + x] = v;
    }
  return out;
}

// Places the minimum of a parabola through three costs, in 1/16 samples. Costs 30, 10 and 20 give
// a denominator of 30 and 160 / 60 = 2, positive because the right side is cheaper. A neighbour
// equal to the centre puts it halfway, at 8, and a flat line gives 0.
int dmvr_subsample(int64_t left, int64_t centre, int64_t right) {
  const int64_t den = left + right - 2 * centre;
  if (den == 0) return 0;
  if (left == centre) return -8;
  if (right == centre) return 8;
  const int64_t q = std::min<int64_t>(7, 16 * std::abs(left - right) / (2 * den));
  return static_cast<int>(left > right ? q : -q);
}

template <class Pixel>
void dmvr_search_against_reference(int bd) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
  Rng rng(kcheck::seed_from_env() + 3307 + bd);
  Picture<Pixel> a, b, out;
  const VVCD_InterPredSlice s = symmetric_slice(a, b);
  const VVCD_PlaneView dv[3] = {out.view(0), out.view(1), out.view(2)};
  std::vector<VVCD_StoredMotion> field(static_cast<size_t>(kW / 8) * (kH / 8));
  const int maxVal = (1 << bd) - 1;
  struct Shape { int w, h; };
  const Shape shapes[] = {{8, 16}, {16, 8}, {16, 16}, {32, 16}, {16, 32}, {8, 32}};
  // Noise and extremes stress the cost sums, while the ramp and the shifted copy have a real
  // displacement for the search to find. The cases cycle through the four kinds evenly.
  enum Content { kNoise, kExtremes, kRamp, kShiftedCopy };
  int refinedSome = 0, stoppedSome = 0;
  for (int n = 0; n < 240; ++n) {
    const Content content = static_cast<Content>(n % 4);
    for (int c = 0; c < 3; ++c) {
      const int pw = c ? kW / 2 : kW, ph = c ? kH / 2 : kH;
      const int gx = rng.range(-40, 40), gy = rng.range(-40, 40), base = rng.range(0, maxVal);
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          int va, vb;
          switch (content) {
            case kNoise: va = rng.range(0, maxVal); vb = rng.range(0, maxVal); break;
            case kExtremes: va = rng.chance(50) ? 0 : maxVal; vb = rng.chance(50) ? 0 : maxVal; break;
            case kRamp: va = base + gx * x + gy * y; vb = base + gx * (x + 1) + gy * (y - 1) + rng.range(-2, 2); break;
            default: va = ((x * 13 + y * 7) % 31) * maxVal / 30; vb = (((x + 1) * 13 + y * 7) % 31) * maxVal / 30; break;
          }
          a.at(c, x, y) = static_cast<Pixel>(std::clamp(va, 0, maxVal));
          b.at(c, x, y) = static_cast<Pixel>(std::clamp(vb, 0, maxVal));
        }
    }
    const Shape sh = shapes[rng.range(0, 5)];
    // Blocks anywhere, vectors reaching past the picture edges at times.
    const int x = 8 * rng.range(0, (kW - sh.w) / 8), y = 8 * rng.range(0, (kH - sh.h) / 8);
    const VVCD_Mv m0{rng.range(-160, 160), rng.range(-160, 160)}, m1{rng.range(-160, 160), rng.range(-160, 160)};
    const VVCD_CuEntry cu = cu_at(x, y, sh.w, sh.h);
    const VVCD_MotionEntry e{{m0, m1}, {0, 0}};
    VVCD_Mv refined[16][2];
    // BDOF is turned off by the false argument. The last argument receives one pair of vectors per
    // subblock in row order, which is the order the index below follows.
    VVCD_INTER_PredictDmvr(&mc, s, cu, e, false, dv, field.data(), kW / 8, refined);
    const int sbW = std::min(16, sh.w), sbH = std::min(16, sh.h);
    int index = 0;
    for (int sy = y; sy < y + sh.h; sy += sbH)
      for (int sx = x; sx < x + sh.w; sx += sbW, ++index) {
        const std::vector<int64_t> p0 = dmvr_search_area(a, m0, sx, sy, sbW, sbH, bd);
        const std::vector<int64_t> p1 = dmvr_search_area(b, m1, sx, sy, sbW, sbH, bd);
        // The offset is applied to list 0 and mirrored for list 1, since the two references are
        // taken to be equally far away in opposite directions. Only even rows are summed.
        auto sad = [&](int dx, int dy) {
          int64_t sum = 0;
          for (int r = 0; r < sbH; r += 2)
            for (int i = 0; i < sbW; ++i)
              sum += std::abs(p0[static_cast<size_t>(2 + dy + r) * (sbW + 4) + 2 + dx + i] -
                              p1[static_cast<size_t>(2 - dy + r) * (sbW + 4) + 2 - dx + i]);
          return sum;
        };
        int64_t cost[5][5];
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) cost[dy + 2][dx + 2] = sad(dx, dy);
        // The unrefined position gets a quarter off, so 100 counts as 75. This comes before both
        // the stop test and the comparison, and the parabola uses the lowered value too.
        cost[2][2] -= cost[2][2] >> 2;
        int bx = 0, by = 0;
        VVCD_Mv delta{0, 0};
        // Less than one unit of cost per subblock sample, 256 for 16x16, ends the search with the
        // vectors unchanged.
        if (cost[2][2] >= sbW * sbH) {
          for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
              if (cost[dy + 2][dx + 2] < cost[by + 2][bx + 2]) bx = dx, by = dy;
          delta = {16 * bx, 16 * by};
          // The parabola needs a cost on both sides of the minimum, which does not exist on the
          // rim of the 5x5 field; there the whole-sample offset stands alone.
          if (std::abs(bx) < 2 && std::abs(by) < 2) {
            delta.x += dmvr_subsample(cost[by + 2][bx + 1], cost[by + 2][bx + 2], cost[by + 2][bx + 3]);
            delta.y += dmvr_subsample(cost[by + 1][bx + 2], cost[by + 2][bx + 2], cost[by + 3][bx + 2]);
          }
          ++refinedSome;
        } else {
          ++stoppedSome;
        }
        const std::string what = "depth " + std::to_string(bd) + " case " + std::to_string(n) + " subblock " +
                                 std::to_string(sx) + "," + std::to_string(sy);
        ASSERT_EQ(refined[index][0].x, m0.x + delta.x) << what;
        ASSERT_EQ(refined[index][0].y, m0.y + delta.y) << what;
        ASSERT_EQ(refined[index][1].x, m1.x - delta.x) << what;
        ASSERT_EQ(refined[index][1].y, m1.y - delta.y) << what;
      }
  }
  // Both outcomes of the centre test occur.
  EXPECT_GT(refinedSome, 20);
  EXPECT_GT(stoppedSome, 5);
  VVCD_INTER_McFree(&mc);
}

TEST(InterDmvrSearch, EightBitRefinedVectorsAsPlainSearch) { dmvr_search_against_reference<uint8_t>(8); }
TEST(InterDmvrSearch, TenBitRefinedVectorsAsPlainSearch) { dmvr_search_against_reference<uint16_t>(10); }

}  // namespace

namespace {

// The reference-padding and extension-row slots (178-184) as the block
// decoder reaches them: counting stand-ins forward to the table's kernels.
VVCD_INTER_RefPadFn gPadKernel[4];
VVCD_INTER_ToIntermediateFn gRowKernel[3];
// Shared by the tests in this part of the code, so a test resets them before it starts to count.
int gPadCalls[4], gRowCalls[3];

// The table holds plain function pointers, which cannot carry a slot number. Making the number a
// template argument gives each slot its own function.
template <int I>
void counted_pad(const void* src, int srcStride, void* dst, int dstStride, int width, int height) {
  ++gPadCalls[I];
  gPadKernel[I](src, srcStride, dst, dstStride, width, height);
}

template <int I>
void counted_row(const void* src, int16_t* tmp, int count, unsigned shift, int bitDepth) {
  ++gRowCalls[I];
  gRowKernel[I](src, tmp, count, shift, bitDepth);
}

// Saves the real kernels before replacing them. It may run just once per initialised context: a
// second run would save the counting functions as their own targets, and a call would never end.
// The saved pointers serve one context at a time.
void count_slots(VVCD_InterMc& mc) {
  VVCD_INTER_Kernels& k = mc.kernels;
  std::copy(k.dmvrRefPad, k.dmvrRefPad + 4, gPadKernel);
  std::copy(k.toIntermediate, k.toIntermediate + 3, gRowKernel);
  k.dmvrRefPad[0] = counted_pad<0>;
  k.dmvrRefPad[1] = counted_pad<1>;
  k.dmvrRefPad[2] = counted_pad<2>;
  k.dmvrRefPad[3] = counted_pad<3>;
  k.toIntermediate[0] = counted_row<0>;
  k.toIntermediate[1] = counted_row<1>;
  k.toIntermediate[2] = counted_row<2>;
}

// Calls of slots 178 to 184 since the last reset, in slot order.
std::vector<int> slot_calls(bool reset = true) {
  std::vector<int> n = {gPadCalls[0], gPadCalls[1], gPadCalls[2], gPadCalls[3],
                        gRowCalls[0], gRowCalls[1], gRowCalls[2]};
  if (reset) {
    std::fill(gPadCalls, gPadCalls + 4, 0);
    std::fill(gRowCalls, gRowCalls + 3, 0);
  }
  return n;
}

// Per DMVR subblock of width W, each list pads its luma window through slot
// 178 + (W == 16) where the window reaches past the picture or the refined
// vector's integer offset from the initial integer position is not 0 (the
// final filters would read past the window; else they read the picture in
// place), and its two chroma windows through 180 + (W == 16) on the same rule
// at chroma precision; per BDOF subblock each list converts its top and
// bottom extension rows through 182 (16 wide) or 183 (8 wide); per 4x4 PROF
// subblock the rows above and below go through 184.
template <class Pixel>
void extension_slots_per_block(int bd) {
  VVCD_InterMc mc;
  ASSERT_EQ(VVCD_INTER_McInit(&mc, bd, 64), 0);
  count_slots(mc);
  Rng rng(kcheck::seed_from_env() + 3411 + bd);
  Picture<Pixel> a, b, out;
  fill(a, rng, bd);
  fill(b, rng, bd);
  const VVCD_InterPredSlice s = symmetric_slice(a, b);
  const VVCD_PlaneView dv[3] = {out.view(0), out.view(1), out.view(2)};
  std::vector<VVCD_StoredMotion> field(static_cast<size_t>(kW / 8) * (kH / 8));
  // Throws away counts left by an earlier test that shares the counters.
  slot_calls();
  // The DMVR padding follows from each subblock's refined vectors (below).
  struct Case { int x, y, w, h; VVCD_Mv m0, m1; std::vector<int> bdof; };
  const Case cases[] = {
      {16, 16, 16, 16, {37, -21}, {-40, 19}, {0, 0, 0, 0, 4, 0, 0}},
      {32, 8, 8, 16, {-5, 70}, {5, -70}, {0, 0, 0, 0, 0, 4, 0}},
      {0, 0, 32, 16, {-90, -75}, {13, 29}, {0, 0, 0, 0, 8, 0, 0}},  // corner
      {80, 32, 16, 32, {200, 150}, {-3, 8}, {0, 0, 0, 0, 8, 0, 0}}};
  // The windows each subblock pads, from its refined vectors.
  auto padded = [&](const Case& t, const VVCD_Mv (*refined)[2]) {
    std::vector<int> n(7, 0);
    const int sbW = std::min(16, t.w), sbH = std::min(16, t.h);
    // The comparison is strict, so a window that ends exactly on the last column or row counts as
    // outside and is padded: a 23-wide window starting at 73 reaches 96 and does not qualify.
    auto inside = [](int x0, int y0, int bw, int bh, int width, int height) {
      return x0 >= 0 && y0 >= 0 && x0 + bw < width && y0 + bh < height;
    };
    int index = 0;
    for (int sy = t.y; sy < t.y + t.h; sy += sbH)
      for (int sx = t.x; sx < t.x + t.w; sx += sbW, ++index)
        for (int l = 0; l < 2; ++l) {
          const VVCD_Mv mv = l == 0 ? t.m0 : t.m1, r = refined[index][l];
          const int ix = sx + (mv.x >> 4), iy = sy + (mv.y >> 4);
          // Measured from the whole part of the initial vector, not from the vector itself. For 37
          // the base is 32, so a refined 45 gives 0, 50 gives 1 and 30 gives -1.
          const int ox = (r.x - (mv.x >> 4) * 16) >> 4, oy = (r.y - (mv.y >> 4) * 16) >> 4;
          if (!inside(ix - 3, iy - 3, sbW + 7, sbH + 7, kW, kH) || ox != 0 || oy != 0)
            ++n[sbW == 16 ? 1 : 0];
          const int cx = sx / 2 + (mv.x >> 5), cy = sy / 2 + (mv.y >> 5);
          const int cox = (r.x - (mv.x >> 5) * 32) >> 5, coy = (r.y - (mv.y >> 5) * 32) >> 5;
          if (!inside(cx - 1, cy - 1, sbW / 2 + 3, sbH / 2 + 3, kW / 2, kH / 2) || cox != 0 || coy != 0)
            n[sbW == 16 ? 3 : 2] += 2;
        }
    return n;
  };
  for (const Case& t : cases) {
    const VVCD_CuEntry cu = cu_at(t.x, t.y, t.w, t.h);
    const VVCD_MotionEntry e{{t.m0, t.m1}, {0, 0}};
    VVCD_Mv refined[16][2];
    VVCD_INTER_PredictDmvr(&mc, s, cu, e, false, dv, field.data(), kW / 8, refined);
    EXPECT_EQ(slot_calls(), padded(t, refined)) << "DMVR " << t.w << "x" << t.h << " at " << t.x << "," << t.y;
    VVCD_INTER_PredictBdof(&mc, s, cu, e, dv);
    EXPECT_EQ(slot_calls(), t.bdof) << "BDOF " << t.w << "x" << t.h << " at " << t.x << "," << t.y;
  }
  // Every window of a subblock in the picture whose two lists read the same
  // samples stays unrefined and pads nothing; at the corner every window is
  // padded whatever the refinement.
  {
    Picture<Pixel> twin;
    // Copies into the existing storage, so the twin's views stay valid without being set again.
    for (int c = 0; c < 3; ++c) std::copy(a.plane[c].begin(), a.plane[c].end(), twin.plane[c].begin());
    const VVCD_InterPredSlice twins = symmetric_slice(a, twin);
    VVCD_Mv refined[16][2];
    // Whole-sample vectors, 3 right and 2 up. Both lists read equal samples, the centre cost is 0,
    // and the search stops at once.
    const VVCD_Mv still = {48, -32};
    VVCD_INTER_PredictDmvr(&mc, twins, cu_at(16, 16, 16, 16), VVCD_MotionEntry{{still, still}, {0, 0}}, false,
                           dv, field.data(), kW / 8, refined);
    EXPECT_EQ(refined[0][0].x, still.x);
    EXPECT_EQ(refined[0][1].y, still.y);
    EXPECT_EQ(slot_calls(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0})) << "unrefined in the picture";
    const VVCD_Mv out = {-60, -50};
    VVCD_INTER_PredictDmvr(&mc, twins, cu_at(0, 0, 16, 16), VVCD_MotionEntry{{out, out}, {0, 0}}, false, dv,
                           field.data(), kW / 8, refined);
    // The vector moves the block at (0, 0) four samples left and up, so its windows start outside.
    // Per list that is one luma and two chroma windows, for two lists 2 and 4.
    EXPECT_EQ(slot_calls(), (std::vector<int>{0, 2, 0, 4, 0, 0, 0})) << "unrefined at the corner";
  }
  // An affine uni-predicted 16x8 CU: 8 subblocks with PROF, none without.
  inter_test::World w(kW, kH);
  VVCD_InterPredSlice su{};
  su.sliceIsB = 1;
  su.pictureWidth = kW;
  su.pictureHeight = kH;
  su.ref[0][0] = &a.ref;
  VVCD_CuEntry cu = inter_test::current(40, 16, 16, 8);
  VVCD_SetBits(cu.modeBits, vvcd_mode::predList, 1);
  VVCD_SetBits(cu.flagBits, vvcd_flag::affine, 1);
  const VVCD_Mv cp[3] = {{37, -11}, {45, 3}, {0, 0}};
  VVCD_INTER_DeriveAffineSubblockMv(w.view(), &cu, 0, cp, 0, false);
  ASSERT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::affineFallbackL0), 0u);
  const int32_t slot[12] = {cp[0].x, cp[0].y, 0, 0, cp[1].x, cp[1].y, 0, 0, 0, 0, 0, 0};
  VVCD_INTER_AffinePredict(&mc, su, w.view(), cu, slot, VVCD_ProfFlags{1, 0}, dv);
  // Eight 4x4 subblocks with one row above and one below make 16 conversions for the single list.
  EXPECT_EQ(slot_calls(), (std::vector<int>{0, 0, 0, 0, 0, 0, 16})) << "PROF";
  VVCD_INTER_AffinePredict(&mc, su, w.view(), cu, slot, VVCD_ProfFlags{0, 0}, dv);
  EXPECT_EQ(slot_calls(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0})) << "affine without PROF";
  VVCD_INTER_McFree(&mc);
}

TEST(InterRefine, PaddingAndExtensionSlotsPerBlockEightBit) { extension_slots_per_block<uint8_t>(8); }
TEST(InterRefine, PaddingAndExtensionSlotsPerBlockTenBit) { extension_slots_per_block<uint16_t>(10); }

}  // namespace
