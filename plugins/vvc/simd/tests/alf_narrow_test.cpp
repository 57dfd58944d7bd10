// The 8-bit ALF kernels' narrow arithmetic against the wide one, in the
// portable table and, where this CPU runs them, the NEON forms: the luma
// filters with `smallRange` and `coeffRange` set against the same call with
// both cleared; the chroma filter and the cross-component filter (which
// choose their narrow form themselves) against the exact integer sums written
// here; the classification with `smallRange` set against it cleared. Inputs
// sit inside the narrow forms' bounds, often at their very ends: sample spans
// of exactly 127, coefficients at +-42, +-63, +-31 or +-8 all of one sign.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "alf_kernels.h"
#include "kernel_check/kernel_check.h"

namespace alf_narrow_test {
namespace {

using kcheck::Rng;

struct Table {
  const char* name;
  VVCD_ALF_Kernels k;
};

// The portable table, and the NEON forms where they run.
std::vector<Table> tables() {
  std::vector<Table> t(1);
  t[0].name = "portable";
  VVCD_ALF_InitKernelsPortable(&t[0].k, 8);
  VVCD_ALF_Kernels neon;
  if (VVCD_ALF_InitKernelsNeon(&neon, 8)) t.push_back({"neon", neon});
  return t;
}

// A plane of w x h bytes whose samples span at most `span` (<= 127) from a
// random base: random, only the two ends, or flat with isolated extremes.
std::vector<uint8_t> smallSpan(Rng& rng, int w, int h, int span) {
  const int base = rng.range(0, 255 - span);
  const int mode = rng.range(0, 2);
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  for (uint8_t& s : v) {
    int x;
    if (mode == 0) x = rng.range(0, span);
    else if (mode == 1) x = rng.chance(50) ? 0 : span;
    else x = rng.chance(5) ? (rng.chance(50) ? 0 : span) : span / 2;
    s = static_cast<uint8_t>(base + x);
  }
  return v;
}

// Coefficients within +-peak: random, or all at +peak or all at -peak (the
// largest sums of one sign), or alternating ends.
int16_t coefficient(Rng& rng, int mode, int peak, int i) {
  switch (mode) {
    case 0: return static_cast<int16_t>(rng.range(-peak, peak));
    case 1: return static_cast<int16_t>(peak);
    case 2: return static_cast<int16_t>(-peak);
    default: return static_cast<int16_t>(i % 2 ? peak : -peak);
  }
}

TEST(AlfNarrowForms, LumaSmallRangeEqualsWide) {
  auto coeffs = std::make_unique<AlfLumaCoeffSet>();
  auto clips = std::make_unique<AlfLumaClipSet>();
  static const int kClipVal[4] = {255, 32, 8, 2};
  for (const Table& t : tables()) {
    Rng rng(kcheck::seed_from_env() + 7);
    for (int n = 0; n < 160; ++n) {
      // coeffRange 1 (+-42), 2 (+-63, or any coefficient with clip values
      // at most 32) or 0 (anything), each given as the flag it earns.
      const int kind = n % 4;
      const int peak = kind == 0 ? 42 : kind == 1 ? 63 : 128;
      const bool smallClips = kind == 2;
      const int cmode = rng.range(0, 3);
      int16_t c[25][12];
      uint16_t l[25][12];
      for (int k = 0; k < 25; ++k)
        for (int i = 0; i < 12; ++i) {
          c[k][i] = std::min<int16_t>(coefficient(rng, cmode, peak, i + k), 127);
          l[k][i] = static_cast<uint16_t>(kClipVal[smallClips ? rng.range(1, 3) : rng.range(0, 3)]);
        }
      VVCD_ALF_BuildLumaCoeffSet(coeffs.get(), c);
      VVCD_ALF_BuildLumaClipSet(clips.get(), l, 8);
      const int coeffRange = kind == 0 ? 1 : kind == 3 ? 0 : 2;
      // A 16x16 or 32x16 region somewhere in a CTB of 32, 64 or 128, often
      // the one holding the virtual boundary rows.
      const int ctb = 32 << rng.range(0, 2);
      const int w = rng.chance(75) ? 16 : 32, h = 16;
      const int r0 = rng.chance(50) ? ctb - 16 : 16 * rng.range(0, ctb / 16 - 1);
      const int pw = w + 16, ph = h + 16;
      const std::vector<uint8_t> init = smallSpan(rng, pw, ph, rng.chance(50) ? 127 : rng.range(1, 127));
      std::vector<uint8_t> cls(static_cast<size_t>(ctb / 4) * (ctb / 4)), trn(cls.size());
      for (size_t i = 0; i < cls.size(); ++i) {
        cls[i] = static_cast<uint8_t>(rng.range(0, 24));
        trn[i] = static_cast<uint8_t>(rng.range(0, 3));
      }
      for (int clip = 0; clip < 2; ++clip) {
        const VVCD_ALF_LumaFn fn = clip ? t.k.lumaFilterClip : t.k.lumaFilter;
        auto run = [&](int smallRange, int range) {
          std::vector<uint8_t> p = init;
          fn(ctb - r0, w, h, cls.data(), ctb / 4, trn.data(), ctb / 4, p.data() + 4 * pw + 4, pw,
             p.data() + 8 * pw + 8, pw, coeffs.get(), clips.get(), smallRange, range, 8);
          return p;
        };
        ASSERT_EQ(run(1, coeffRange), run(0, 0))
            << t.name << (clip ? " lumaFilterClip" : " lumaFilter") << " case " << n << " coeffRange "
            << coeffRange << " " << w << "x" << h << " from row " << r0 << " of CTB " << ctb;
        // The wide form with 16-bit pair products (coeffRange without smallRange).
        if (clip && coeffRange) {
          ASSERT_EQ(run(0, coeffRange), run(0, 0)) << t.name << " case " << n;
        }
      }
    }
  }
}

// The standard's chroma filter with exact sums (5x5 diamond, clipping, the
// virtual-boundary rows), for one CTB of 8-bit samples.
void refChroma(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int stride, int x0, int y0,
               int w, int h, int ctbH, const int16_t* c, const int16_t* cl) {
  for (int y = 0; y < h; ++y) {
    const int vb = ctbH - 2;
    int y1 = 1, y2 = 2, round = 64, shift = 7;
    if (y == vb - 1 || y == vb) y1 = y2 = 0, round = 512, shift = 10;
    else if (y == vb - 2 || y == vb + 1) y2 = 1;
    for (int x = 0; x < w; ++x) {
      auto s = [&](int dx, int dy) { return int(in[static_cast<size_t>(y0 + y + dy) * stride + x0 + x + dx]); };
      const int cur = s(0, 0);
      auto d = [&](int j, int v) { return std::clamp(v - cur, -int(cl[j]), int(cl[j])); };
      const int sum = c[0] * (d(0, s(0, y2)) + d(0, s(0, -y2))) + c[1] * (d(1, s(1, y1)) + d(1, s(-1, -y1))) +
                      c[2] * (d(2, s(0, y1)) + d(2, s(0, -y1))) + c[3] * (d(3, s(-1, y1)) + d(3, s(1, -y1))) +
                      c[4] * (d(4, s(2, 0)) + d(4, s(-2, 0))) + c[5] * (d(5, s(1, 0)) + d(5, s(-1, 0)));
      out[static_cast<size_t>(y0 - 4 + y) * stride + x0 - 4 + x] =
          static_cast<uint8_t>(std::clamp(cur + ((sum + round) >> shift), 0, 255));
    }
  }
}

TEST(AlfNarrowForms, ChromaByteFormEqualsExactSum) {
  static const int kClipVal[4] = {256, 32, 8, 2};
  for (const Table& t : tables()) {
    Rng rng(kcheck::seed_from_env() + 8);
    for (int n = 0; n < 200; ++n) {
      const int ctbC = 16 << rng.range(0, 2);
      const int w = 4 * rng.range(1, ctbC / 4), h = rng.chance(70) ? ctbC : 4 * rng.range(1, ctbC / 4);
      const int pw = w + 12, ph = h + 12;
      // Within the bounds: range r, and per coefficient |c| * min(r, clip)
      // <= 63, |c| <= 31; every fourth case all six at +-31 on a flat
      // plane with isolated samples 2 away (clip index 0).
      std::vector<uint8_t> in;
      int16_t c[7], cl[7];
      c[6] = 128;
      cl[6] = 256;
      if (n % 4 == 0) {
        in.assign(static_cast<size_t>(pw) * ph, static_cast<uint8_t>(rng.range(2, 253)));
        const int sign = rng.chance(50) ? 1 : -1;
        for (uint8_t& s : in)
          if (rng.chance(3)) s = static_cast<uint8_t>(s + sign * 2);
        for (int j = 0; j < 6; ++j) {
          c[j] = static_cast<int16_t>(rng.chance(80) ? 31 * sign : -31 * sign);
          cl[j] = 256;
        }
      } else {
        const int span = rng.chance(40) ? 127 : rng.range(1, 127);
        in = smallSpan(rng, pw, ph, span);
        for (int j = 0; j < 6; ++j) {
          cl[j] = static_cast<int16_t>(kClipVal[rng.range(0, 3)]);
          const int cap = std::min(31, 63 / std::min<int>(span, cl[j]));
          c[j] = coefficient(rng, rng.range(0, 3), cap, j);
        }
      }
      std::vector<uint8_t> expect = in, got = in;
      refChroma(in, expect, pw, 6, 6, w, h, ctbC, c, cl);
      t.k.chromaFilter(ctbC, w, h, got.data() + 2 * pw + 2, pw, in.data() + 6 * pw + 6, pw, c, cl, 8);
      // The kernel writes the destination only: compare that area.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const size_t i = static_cast<size_t>(2 + y) * pw + 2 + x;
          ASSERT_EQ(int(got[i]), int(expect[i]))
              << t.name << " case " << n << " " << w << "x" << h << " CTB " << ctbC << " at " << x << "," << y;
        }
    }
  }
}

TEST(AlfNarrowForms, CcAlfSixteenBitEqualsExactSum) {
  for (const Table& t : tables()) {
    Rng rng(kcheck::seed_from_env() + 9);
    for (int n = 0; n < 150; ++n) {
      const int ctbC = 16 << rng.range(0, 2);
      const int w = 4 * rng.range(1, ctbC / 4), h = rng.chance(70) ? ctbC : 4 * rng.range(1, ctbC / 4);
      const int lw = 2 * w + 8, lh = 2 * h + 8;
      std::vector<uint8_t> luma(static_cast<size_t>(lw) * lh);
      const bool ends = n % 3 == 0;
      for (uint8_t& s : luma) s = static_cast<uint8_t>(ends ? (rng.chance(50) ? 0 : 255) : rng.range(0, 255));
      // Cb within +-15 (powers of two up to 8, often all 8 of one sign);
      // Cr within +-15 too, or with a 64 (the exact form for both).
      int16_t cc[2][8];
      const int mode = rng.range(0, 3);
      for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < 7; ++i) {
          const int mag = mode == 0 ? (rng.chance(20) ? 0 : 1 << rng.range(0, 3)) : 8;
          cc[p][i] = static_cast<int16_t>(mode == 1 ? mag : mode == 2 ? -mag : (rng.chance(50) ? mag : -mag));
        }
        cc[p][7] = 0;
      }
      const bool wideCr = n % 4 == 1;
      if (wideCr) cc[1][rng.range(0, 6)] = rng.chance(50) ? 64 : -64;
      const int cs = w + 3;
      std::vector<uint8_t> chroma(static_cast<size_t>(cs) * h * 2);
      for (uint8_t& s : chroma) s = static_cast<uint8_t>(ends ? (rng.chance(50) ? 0 : 255) : rng.range(0, 255));
      std::vector<uint8_t> expect = chroma;
      const uint8_t* l0 = luma.data() + 4 * lw + 4;
      const int vb = 2 * ctbC - 4;
      for (int p = 0; p < 2; ++p)
        for (int y = 0; y < h; ++y) {
          const int L = 2 * y;
          const int yM1 = L == vb ? 0 : -1, yP1 = L == vb ? 0 : 1, yP2 = L == vb ? 0 : L == vb - 2 ? 1 : 2;
          for (int x = 0; x < w; ++x) {
            const uint8_t* q = l0 + static_cast<ptrdiff_t>(L) * lw + 2 * x;
            const int cur = q[0];
            const int16_t* c = cc[p];
            const int sum = c[0] * (q[yM1 * lw] - cur) + c[1] * (q[-1] - cur) + c[2] * (q[1] - cur) +
                            c[3] * (q[yP1 * lw - 1] - cur) + c[4] * (q[yP1 * lw] - cur) +
                            c[5] * (q[yP1 * lw + 1] - cur) + c[6] * (q[yP2 * lw] - cur);
            uint8_t& o = expect[static_cast<size_t>(p) * cs * h + static_cast<size_t>(y) * cs + x];
            o = static_cast<uint8_t>(std::clamp(o + std::clamp((sum + 64) >> 7, -128, 127), 0, 255));
          }
        }
      const size_t plane = static_cast<size_t>(cs) * h;
      std::vector<uint8_t> one = chroma, two = chroma;
      t.k.ccAlf(ctbC, w, h, one.data(), cs, l0, lw, cc[0], 8);
      t.k.ccAlf(ctbC, w, h, one.data() + plane, cs, l0, lw, cc[1], 8);
      t.k.ccAlf2(ctbC, w, h, two.data(), cs, l0, lw, cc[0], two.data() + plane, cs, cc[1], 8);
      ASSERT_EQ(one, expect) << t.name << " ccAlf case " << n << " " << w << "x" << h << " CTB " << ctbC;
      ASSERT_EQ(two, expect) << t.name << " ccAlf2 case " << n << " " << w << "x" << h << " CTB " << ctbC;
    }
  }
}

TEST(AlfNarrowForms, ClassifySmallRangeEqualsWide) {
  for (const Table& t : tables()) {
    Rng rng(kcheck::seed_from_env() + 10);
    for (int n = 0; n < 120; ++n) {
      const int ctb = 32 << rng.range(0, 2);
      const int w = 8 * rng.range(1, ctb / 8), h = rng.chance(60) ? ctb : 8 * rng.range(1, ctb / 8);
      const int pw = w + 6, ph = h + 6;
      const std::vector<uint8_t> src = smallSpan(rng, pw, ph, rng.chance(50) ? 127 : rng.range(0, 127));
      const int lo = *std::min_element(src.begin(), src.end());
      const int mapStride = ctb / 4;
      const size_t maps = static_cast<size_t>(mapStride) * (h / 4);
      auto run = [&](int smallRange) {
        std::vector<uint8_t> m(2 * maps, 0xAA);
        t.k.classify(ctb, w, h, src.data() + 3 * pw + 3, pw, m.data(), mapStride, m.data() + maps, mapStride,
                     smallRange, smallRange ? lo : 0, 8);
        return m;
      };
      ASSERT_EQ(run(1), run(0)) << t.name << " case " << n << " " << w << "x" << h << " CTB " << ctb;
    }
  }
}

}  // namespace
}  // namespace alf_narrow_test
