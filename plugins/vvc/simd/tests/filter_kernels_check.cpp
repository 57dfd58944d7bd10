// Kernel check of the loop-filter table (deblocking, SAO, inverse luma
// mapping) and of the ALF table: every NEON form (the ...InitKernelsNeon
// tables: natively on aarch64, through SIMDe elsewhere) against the portable
// kernel of its slot, for both sample sizes, bit for bit, on poisoned
// buffers, at every block size and edge configuration the slot sees, with
// random, extreme and adversarial samples and misaligned planes. The
// decoder's own tables must hold, per slot, the portable kernel or the form
// checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "alf_kernels.h"
#include "log.h"
#include "lpf_kernels.h"
#include "twin_check.h"

namespace filter_kernels_check {
namespace {

using kcheck::Checker;
using kcheck::Rng;
using vvc_check::twin;
using vvc_check::twin2d;

// Samples with the structures the filters branch on: uniform noise, only the
// two extremes, flat areas with a step, smooth ramps with little noise.
template <class Pixel>
std::vector<Pixel> content(Rng& rng, size_t n, int w, int bd) {
  const int maxVal = (1 << bd) - 1;
  std::vector<Pixel> v(n);
  const int mode = rng.range(0, 6);
  const int base = rng.range(0, maxVal), step = rng.range(-maxVal / 4, maxVal / 4);
  const int gx = rng.range(-2, 2), noise = rng.range(0, 1 << (bd - 5));
  for (size_t i = 0; i < n; ++i) {
    const int x = static_cast<int>(i % static_cast<size_t>(w)), y = static_cast<int>(i / static_cast<size_t>(w));
    int s;
    switch (mode) {
      case 0: s = rng.range(0, maxVal); break;
      case 1: s = rng.chance(50) ? 0 : maxVal; break;
      case 2: s = base + ((x + y) % 11 < 5 ? step : 0); break;
      case 3: s = rng.sample<uint16_t>(bd); break;  // extremes and random mixed
      // A span below 128 (the 8-bit narrow forms), often at its two ends.
      case 5: s = (base & ~127) + (rng.chance(30) ? (rng.chance(50) ? 0 : 127) : rng.range(0, 127)); break;
      default: s = base + gx * x + (noise ? rng.range(-noise, noise) : 0); break;
    }
    v[i] = static_cast<Pixel>(std::clamp(s, 0, maxVal));
  }
  return v;
}

template <class Table>
void expectSlots(const Table& portable, const Table& active, const Table& decoder, const char* name) {
  const void* const* p = reinterpret_cast<const void* const*>(&portable);
  const void* const* a = reinterpret_cast<const void* const*>(&active);
  const void* const* d = reinterpret_cast<const void* const*>(&decoder);
  for (size_t s = 0; s < sizeof(Table) / sizeof(void*); ++s) {
    if (!p[s]) {
      EXPECT_EQ(a[s], nullptr) << name << " slot " << s << " filled without a portable kernel";
    }
    // The decoder runs, per slot, the portable kernel or the form checked here.
    EXPECT_TRUE(d[s] == p[s] || d[s] == a[s]) << name << " slot " << s << " holds an unchecked kernel";
  }
}

size_t misalign(Rng& rng, size_t elem) { return static_cast<size_t>(rng.range(0, 7)) * elem; }

// ---------------------------------------------------------------- LPF table

template <class Pixel>
void checkDeblock(Checker& checker, Rng& rng, const VVCD_LPF_Kernels& portable,
                  const VVCD_LPF_Kernels& active, int bd) {
  constexpr int kSide = 24;  // plane side; the segment's q0 at (12, 10) or (10, 12)
  static const int kLumaLens[4] = {1, 3, 5, 7};
  for (int n = 0; n < 2500; ++n) {
    const bool luma = n % 2 == 0, vertical = (n / 2) % 2 == 0;
    const int ctuTop = !vertical && rng.chance(30);
    VVCD_LPF_SeqParams seq{};
    seq.bitDepth = static_cast<uint8_t>(bd);
    seq.chromaQpOffset = static_cast<uint8_t>(rng.range(0, 12));
    if (luma && rng.chance(25)) {
      seq.ladfEnabled = 1;
      seq.ladfNumIntervals = static_cast<uint8_t>(rng.range(2, 5));
      seq.ladfLowestQpOffset = static_cast<int8_t>(rng.range(-8, 8));
      int bound = 0;
      for (int i = 0; i < seq.ladfNumIntervals - 1; ++i) {
        bound += rng.range(1, (1 << bd) / 5);
        seq.ladfLowerBound[i] = static_cast<uint16_t>(bound);
        seq.ladfQpOffset[i] = static_cast<int8_t>(rng.range(-8, 8));
      }
    }
    const int bS = rng.range(1, 2);
    int maxP, maxQ;
    if (luma) {
      maxP = kLumaLens[rng.range(0, 3)];
      maxQ = kLumaLens[rng.range(0, 3)];
      if (maxP == 1 || maxQ == 1) maxP = maxQ = 1;
    } else {
      maxP = rng.chance(75) ? 3 : 1;
      maxQ = rng.chance(75) ? 3 : 1;
    }
    const int betaOff = rng.range(-6, 6), tcOff = rng.range(-6, 6);
    const int qpMin = -6 * (bd - 8);
    // High QPs (large beta and tC) often, so that the long and strong filters
    // are chosen as often as the weak one.
    const int qpP = rng.chance(50) ? rng.range(40, 63) : rng.range(qpMin, 63);
    const int qpQ = rng.chance(60) ? qpP : rng.range(qpMin, 63);
    // Mostly smooth sides with a step at the edge, so that every filter is
    // chosen; sometimes anything.
    std::vector<Pixel> in(kSide * kSide);
    const int maxVal = (1 << bd) - 1;
    if (rng.chance(80)) {
      const int stepMax = rng.chance(50) ? 1 << (bd - 6) : 1 << (bd - 3);
      const int base = rng.range(0, maxVal), step = rng.range(-stepMax, stepMax);
      const int noise = rng.chance(50) ? 0 : rng.range(0, 1 << (bd - 7));
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
          const int across = vertical ? x : y;
          const int v = base + (across >= 12 ? step : 0) + (noise ? rng.range(-noise, noise) : 0);
          in[y * kSide + x] = static_cast<Pixel>(std::clamp(v, 0, maxVal));
        }
    } else {
      in = content<Pixel>(rng, in.size(), kSide, bd);
    }
    // The plane's rows apart by more than its width: a filter that reaches
    // past a row's end writes into a guarded gap.
    const int stride = kSide + rng.range(1, 8);
    const ptrdiff_t across = vertical ? 1 : stride, along = vertical ? stride : 1;
    const size_t q0 = vertical ? 10 * stride + 12 : 12 * stride + 10;
    const std::string what = std::string(luma ? "deblock luma " : "deblock chroma ") +
                             (vertical ? "ver" : "hor") + " bS " + std::to_string(bS) + " len " +
                             std::to_string(maxP) + "/" + std::to_string(maxQ) + " qp " +
                             std::to_string(qpP) + "/" + std::to_string(qpQ) + " case " + std::to_string(n);
    twin2d<Pixel>(checker, portable, active, kSide, kSide, stride, misalign(rng, sizeof(Pixel)), in,
                  [&](const VVCD_LPF_Kernels& k, Pixel* d) {
                    if (luma && vertical)
                      k.deblockLumaVer(&seq, bS, maxP, maxQ, betaOff, tcOff, qpP, qpQ, across, along, d + q0);
                    else if (luma)
                      k.deblockLumaHor(&seq, bS, maxP, maxQ, betaOff, tcOff, qpP, qpQ, across, along, ctuTop, d + q0);
                    else if (vertical)
                      k.deblockChromaVer(&seq, bS, maxP, maxQ, betaOff, tcOff, qpP, qpQ, across, along, d + q0);
                    else
                      k.deblockChromaHor(&seq, bS, maxP, maxQ, betaOff, tcOff, qpP, qpQ, across, along, ctuTop, d + q0);
                  },
                  what);
  }
}

// One CTB with a margin of one sample, as a 2-D block whose rows lie a random
// gap apart, and its row buffer, column buffer and corner slot in one flat
// buffer after it: everything a SAO kernel may change. Both tables' forms
// start from the same content of both.
template <class Pixel>
void checkSao(Checker& checker, Rng& rng, const VVCD_LPF_Kernels& portable,
              const VVCD_LPF_Kernels& active, int bd) {
  static const int kSizes[] = {4, 8, 12, 16, 24, 32, 40, 64, 72, 128};
  for (int n = 0; n < 300; ++n) {
    const int w = kSizes[rng.range(0, 9)], h = kSizes[rng.range(0, 9)];
    const int pw = w + 2, ph = h + 2;
    const size_t plane = static_cast<size_t>(pw) * ph;
    const size_t colAt = static_cast<size_t>(w), cornerAt = colAt + h, side = cornerAt + 1;
    const std::vector<Pixel> init = content<Pixel>(rng, plane + side, pw, bd);
    VVCD_LPF_SaoParams prm{};
    const int c = rng.range(0, 2);
    const int maxOff = (1 << (std::min(bd, 10) - 5)) - 1;
    prm.bandPosition[c] = static_cast<uint8_t>(rng.range(0, 31));
    for (int i = 1; i <= 4; ++i)
      prm.offsets[c][i] = static_cast<int8_t>(rng.chance(20) ? (rng.chance(50) ? maxOff : -maxOff)
                                                              : rng.range(-maxOff, maxOff));
    uint8_t avail[8];
    for (uint8_t& a : avail) a = static_cast<uint8_t>(rng.chance(70));
    const Pixel aboveRight = static_cast<Pixel>(rng.range(0, (1 << bd) - 1));
    const ptrdiff_t stride = pw + rng.range(1, 8);
    const ptrdiff_t origin = stride + 1;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // run(table, plane, side) on fresh copies for both tables.
    auto twinSao = [&](auto&& run, const std::string& what) {
      const size_t mis = misalign(rng, sizeof(Pixel));
      kcheck::Buffer2D<Pixel> refPlane(pw, ph, stride, 16, 2, mis), optPlane(pw, ph, stride, 16, 2, mis);
      kcheck::Buffer<Pixel> refSide(side, mis), optSide(side, mis);
      refPlane.load(init.data(), pw);
      optPlane.load(init.data(), pw);
      for (size_t i = 0; i < side; ++i) refSide[i] = optSide[i] = init[plane + i];
      run(portable, refPlane.data(), refSide.data());
      run(active, optPlane.data(), optSide.data());
      checker.compare(refPlane, optPlane, what + ", samples");
      checker.compare(refSide, optSide, what + ", row and column buffers");
    };
    for (int cls = 0; cls < 4; ++cls)
      twinSao([&](const VVCD_LPF_Kernels& k, Pixel* d, Pixel* b) {
                k.saoEdgeOffset[cls](c, stride, w, h, &prm, avail, b, b + colAt, b + cornerAt, &aboveRight,
                                     d + origin + h * stride - 1, d + origin, bd);
              },
              "sao edge class " + std::to_string(cls) + " " + size);
    twinSao([&](const VVCD_LPF_Kernels& k, Pixel* d, Pixel* b) {
              k.saoBandOffset(c, stride, w, h, &prm, b, b + colAt, b + cornerAt, d + origin, bd);
            },
            "sao band position " + std::to_string(prm.bandPosition[c]) + " " + size);
  }
}

std::string g_logged;
void capture(int level, const char* fmt, va_list args) {
  char line[256];
  std::vsnprintf(line, sizeof line, fmt, args);
  g_logged += std::to_string(level) + ":" + line;
}

// A picture of CTUs in random slices, every CTU's region mapped in raster order.
template <class Pixel>
void checkInvMap(Checker& checker, Rng& rng, const VVCD_LPF_Kernels& portable,
                 const VVCD_LPF_Kernels& active, int bd) {
  struct Pic { int ctu, w, h; };
  static const Pic kPics[] = {{32, 104, 72}, {64, 200, 136}, {128, 264, 136}, {32, 24, 80}, {64, 64, 64}, {16, 52, 44}};
  for (const Pic& pc : kPics) {
    VVCD_LPF_SeqParams seq{};
    seq.bitDepth = static_cast<uint8_t>(bd);
    seq.picWidth = pc.w;
    seq.picHeight = pc.h;
    seq.ctuSize = static_cast<uint8_t>(pc.ctu);
    const int cols = (pc.w + pc.ctu - 1) / pc.ctu, rows = (pc.h + pc.ctu - 1) / pc.ctu;
    seq.picWidthInCtus = cols;
    auto lmcs = std::make_unique<VVCD_LPF_LmcsRecord>();
    for (int v = 0; v < 256; ++v) lmcs->invLut8[v] = static_cast<uint8_t>(rng.range(0, 255));
    for (int v = 0; v < 1024; ++v) lmcs->invLut16[v] = static_cast<uint16_t>(rng.range(0, (1 << bd) - 1));
    VVCD_LPF_SliceLmcs slices[3] = {{1}, {0}, {static_cast<uint8_t>(rng.chance(50))}};
    std::vector<int> sliceOf(static_cast<size_t>(cols) * rows);
    for (int& s : sliceOf) s = rng.range(0, 2);
    const size_t n = static_cast<size_t>(pc.w) * pc.h;
    const std::vector<Pixel> init = content<Pixel>(rng, n, pc.w, bd);
    // The picture after each CTU in raster order, not only after the last:
    // every CTU's own region must match (a region shifted by a sample would
    // be covered up by the next CTUs).
    const size_t mis = misalign(rng, sizeof(Pixel));
    for (size_t last = 0; last < sliceOf.size(); ++last)
      twin<Pixel>(checker, portable, active, n, mis, init,
                  [&](const VVCD_LPF_Kernels& k, Pixel* d) {
                    VVCD_LPF_PicLuma pic{d, pc.w};
                    std::vector<VVCD_LPF_CtuRecord> ctus(sliceOf.size());
                    for (size_t i = 0; i < ctus.size(); ++i)
                      ctus[i] = {static_cast<uint32_t>((i % cols) * pc.ctu / 4),
                                 static_cast<uint32_t>((i / cols) * pc.ctu / 4), &pic, &slices[sliceOf[i]]};
                    for (size_t i = 0; i <= last; ++i)
                      EXPECT_EQ(k.lumaInvMap(&seq, lmcs.get(), &ctus[i], int(i % cols), int(i / cols)), 0);
                  },
                  "inverse mapping " + std::to_string(pc.w) + "x" + std::to_string(pc.h) + " ctu " +
                      std::to_string(pc.ctu) + " through CTU " + std::to_string(last));
  }
  // A missing record is refused by both, each logging its own name.
  VVCD_LPF_SeqParams seq{};
  seq.bitDepth = static_cast<uint8_t>(bd);
  VVCD_LPF_LmcsRecord lmcs{};
  vvcd_set_log_callback(capture);
  for (const VVCD_LPF_Kernels* k : {&portable, &active}) {
    g_logged.clear();
    EXPECT_EQ(k->lumaInvMap(&seq, nullptr, nullptr, 0, 0), -3);
    EXPECT_NE(g_logged.find("line is 4029, status is -3"), std::string::npos) << g_logged;
    g_logged.clear();
    EXPECT_EQ(k->lumaInvMap(&seq, &lmcs, nullptr, 0, 0), -3);
    EXPECT_NE(g_logged.find("line is 4030, status is -3"), std::string::npos) << g_logged;
  }
  if (active.lumaInvMap != portable.lumaInvMap) {
    g_logged.clear();
    active.lumaInvMap(&seq, nullptr, nullptr, 0, 0);
    EXPECT_EQ(g_logged, "16:[kemvvc] function is VVCD_LPF_LumaInvMapCtu_neon, line is 4029, status is -3\n");
  }
  vvcd_set_log_callback(nullptr);
}

template <class Pixel>
void checkLpf(int bd) {
  VVCD_LPF_Kernels portable, active, decoder;
  VVCD_LPF_InitKernelsPortable(&portable, bd);
  VVCD_LPF_Init(&decoder, bd);
  // Without NEON forms both tables would be the portable one: nothing to compare.
  if (!VVCD_LPF_InitKernelsNeon(&active, bd)) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
  expectSlots(portable, active, decoder, "LPF");
  vvc_check::expectNeonCoverage(portable, active, "LPF", bd);
  Rng rng(kcheck::seed_from_env() + 17 * bd);
  Checker checker("LPF table, bit depth " + std::to_string(bd));
  checkDeblock<Pixel>(checker, rng, portable, active, bd);
  checkSao<Pixel>(checker, rng, portable, active, bd);
  checkInvMap<Pixel>(checker, rng, portable, active, bd);
  EXPECT_TRUE(checker.ok()) << checker.report();
}

// ---------------------------------------------------------------- ALF table

// A luma coefficient set with random coefficients (sometimes all at the
// signalled extremes) and its clip set with random clip indices.
// Returns what the set admits of the 8-bit narrow arithmetic (coeffRange, by
// its definition): coefficients within +-42, +-63 or all of -128..127 (at
// the ends when `extreme`), clip indices 1..3 only now and then.
int randomLumaSets(Rng& rng, int bd, AlfLumaCoeffSet* coeffs, AlfLumaClipSet* clips, bool extreme) {
  int16_t c[25][12];
  uint16_t l[25][12];
  static const int kShift[4] = {0, 3, 5, 7};
  static const int kSpan[3] = {42, 63, 128};
  const int span = kSpan[rng.range(0, 2)];
  const bool clipped = rng.chance(25);
  int peak = 0, maxClip = 0;
  for (int k = 0; k < 25; ++k)
    for (int i = 0; i < 12; ++i) {
      const int hi = std::min(span, 127), lo = -span;
      c[k][i] = static_cast<int16_t>(extreme ? (rng.chance(50) ? hi : lo) : rng.range(lo, hi));
      peak = std::max(peak, std::abs(int(c[k][i])));
      const int idx = clipped ? rng.range(1, 3) : rng.range(0, 3);
      l[k][i] = static_cast<uint16_t>(idx == 0 ? (1 << bd) - 1 : 1 << (bd - kShift[idx]));
      maxClip = std::max(maxClip, int(l[k][i]));
    }
  VVCD_ALF_BuildLumaCoeffSet(coeffs, c);
  VVCD_ALF_BuildLumaClipSet(clips, l, bd);
  if (peak <= 42) return 1;
  return maxClip <= 128 || peak <= 63 ? 2 : 0;
}

// Maximum minus minimum over a window of a plane.
template <class Pixel>
int spanOf(const std::vector<Pixel>& v, int stride, int x0, int y0, int w, int h) {
  int lo = 1 << 30, hi = -1;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      lo = std::min(lo, int(v[static_cast<size_t>(y) * stride + x]));
      hi = std::max(hi, int(v[static_cast<size_t>(y) * stride + x]));
    }
  return hi - lo;
}

template <class Pixel>
void checkAlfLuma(Checker& checker, Rng& rng, const VVCD_ALF_Kernels& portable,
                  const VVCD_ALF_Kernels& active, int bd) {
  auto coeffs = std::make_unique<AlfLumaCoeffSet>();
  auto clips = std::make_unique<AlfLumaClipSet>();
  static const int kCtb[3] = {32, 64, 128};
  for (int n = 0; n < 90; ++n) {
    const int setRange = randomLumaSets(rng, bd, coeffs.get(), clips.get(), n % 9 == 0);
    const int ctb = kCtb[rng.range(0, 2)];
    int w = 8 * rng.range(1, ctb / 8), r0 = 0, h = ctb;
    switch (rng.range(0, 3)) {
      case 0: break;                                           // whole CTB
      case 1: h = ctb - 8 * rng.range(1, ctb / 8 - 1); break;  // short last CTB row
      case 2: r0 = 16 * rng.range(0, ctb / 16 - 1); h = 16; w = std::min(w, 16); break;  // 16x16 region
      default: r0 = 4 * rng.range(0, ctb / 4 - 1); h = std::min(ctb - r0, 4 * rng.range(1, 6)); break;
    }
    const int mapStride = ctb / 4;
    std::vector<uint8_t> cls(static_cast<size_t>(mapStride) * mapStride), trn(cls.size());
    for (size_t i = 0; i < cls.size(); ++i) {
      cls[i] = static_cast<uint8_t>(rng.range(0, 24));
      trn[i] = static_cast<uint8_t>(rng.range(0, 3));
    }
    // Source at (8, 8); the output lands at (4, 4); three samples around read.
    const int pw = w + 16, ph = h + 16;
    const size_t total = static_cast<size_t>(pw) * ph, src = static_cast<size_t>(8 * pw + 8);
    const std::vector<Pixel> init = content<Pixel>(rng, total, pw, bd);
    // The flags as the caller gives them: set only where they hold (a
    // cleared flag, or coeffRange 2 or 0 for a set that admits 1, is always
    // allowed and takes a wider form).
    const int smallRange = bd == 8 && spanOf(init, pw, 5, 5, w + 6, h + 6) < 128 && rng.chance(85);
    const int coeffRange = setRange == 1 && rng.chance(20) ? rng.range(0, 2) : setRange;
    const std::string what = std::to_string(w) + "x" + std::to_string(h) + " from row " +
                             std::to_string(r0) + " of CTB " + std::to_string(ctb);
    for (int clip = 0; clip < 2; ++clip)
      twin<Pixel>(checker, portable, active, total, misalign(rng, sizeof(Pixel)), init,
                  [&](const VVCD_ALF_Kernels& k, Pixel* d) {
                    (clip ? k.lumaFilterClip : k.lumaFilter)(
                        ctb - r0, w, h, cls.data(), mapStride, trn.data(), mapStride,
                        d + src - 4 * pw - 4, pw, d + src, pw, coeffs.get(), clips.get(),
                        smallRange, coeffRange, bd);
                  },
                  std::string(clip ? "lumaFilterClip " : "lumaFilter ") + what);
  }
}

template <class Pixel>
void checkAlfChroma(Checker& checker, Rng& rng, const VVCD_ALF_Kernels& portable,
                    const VVCD_ALF_Kernels& active, int bd) {
  static const int kShift[4] = {0, 3, 5, 7};
  for (int n = 0; n < 120; ++n) {
    const int ctbC = 16 << rng.range(0, 2);
    const int w = 4 * rng.range(1, ctbC / 4);
    const int h = rng.chance(60) ? ctbC : 4 * rng.range(1, ctbC / 4);
    int16_t coeff[7], clip[7];
    const bool extreme = n % 6 == 0;
    // Every third case within the 8-bit byte form's bounds where the clips
    // alone keep each product within +-63 (clip values 2, 8, 32 at 8 bits:
    // coefficients up to 31, 7, 1), sometimes all at those ends.
    const bool narrow = n % 3 == 1;
    for (int j = 0; j < 6; ++j) {
      coeff[j] = static_cast<int16_t>(extreme ? (rng.chance(50) ? 127 : -128) : rng.range(-128, 127));
      const int idx = extreme ? 0 : (narrow ? rng.range(1, 3) : rng.range(0, 3));
      clip[j] = static_cast<int16_t>(1 << (bd - kShift[idx]));
      if (narrow) {
        const int cap = std::min(31, 63 / (1 << (8 - kShift[idx])));
        coeff[j] = static_cast<int16_t>(rng.chance(30) ? (rng.chance(50) ? cap : -cap) : rng.range(-cap, cap));
      }
    }
    coeff[6] = 128;
    clip[6] = static_cast<int16_t>(1 << bd);
    const int pw = w + 12, ph = h + 12;
    const size_t total = static_cast<size_t>(pw) * ph, src = static_cast<size_t>(6 * pw + 6);
    const std::vector<Pixel> init = content<Pixel>(rng, total, pw, bd);
    twin<Pixel>(checker, portable, active, total, misalign(rng, sizeof(Pixel)), init,
                [&](const VVCD_ALF_Kernels& k, Pixel* d) {
                  k.chromaFilter(ctbC, w, h, d + src - 4 * pw - 4, pw, d + src, pw, coeff, clip, bd);
                },
                "chromaFilter " + std::to_string(w) + "x" + std::to_string(h) + " CTB " +
                    std::to_string(ctbC));
  }
}

template <class Pixel>
void checkCcAlf(Checker& checker, Rng& rng, const VVCD_ALF_Kernels& portable,
                const VVCD_ALF_Kernels& active, int bd) {
  // `small`: every magnitude at most 8 (the 8-bit 16-bit-sum form), at 8
  // when also `extreme`.
  auto randomCc = [&](int16_t* c, bool extreme, bool small = false) {
    for (int i = 0; i < 7; ++i) {
      const int top = small ? 3 : 6;
      const int mag = extreme ? 1 << top : (rng.chance(25) ? 0 : 1 << rng.range(0, top));
      c[i] = static_cast<int16_t>(rng.chance(50) ? mag : -mag);
    }
    c[7] = 0;
  };
  for (int n = 0; n < 120; ++n) {
    const int ctbC = 16 << rng.range(0, 2);
    const int w = 4 * rng.range(1, ctbC / 4);
    const int h = rng.chance(60) ? ctbC : 4 * rng.range(1, ctbC / 4);
    int16_t cb[8], cr[8];
    // Cb within +-15 every third case (with Cr too in most of them, both
    // at the ends now and then), else anything.
    const bool smallCb = n % 3 == 0, smallCr = smallCb && n % 4 != 0;
    randomCc(cb, n % 7 == 0, smallCb);
    randomCc(cr, n % 5 == 0, smallCr);
    // Luma of the CTB with 3 samples around; the chroma planes side by side.
    const int lw = 2 * w + 8, lh = 2 * h + 8;
    const std::vector<Pixel> luma = content<Pixel>(rng, static_cast<size_t>(lw) * lh, lw, bd);
    const Pixel* l0 = luma.data() + 4 * lw + 4;
    const int cs = w + 3;
    const size_t plane = static_cast<size_t>(cs) * h;
    const std::vector<Pixel> init = content<Pixel>(rng, 2 * plane, cs, bd);
    const std::string size = std::to_string(w) + "x" + std::to_string(h) + " CTB " + std::to_string(ctbC);
    twin<Pixel>(checker, portable, active, plane, misalign(rng, sizeof(Pixel)), init,
                [&](const VVCD_ALF_Kernels& k, Pixel* d) { k.ccAlf(ctbC, w, h, d, cs, l0, lw, cb, bd); },
                "ccAlf " + size);
    twin<Pixel>(checker, portable, active, 2 * plane, misalign(rng, sizeof(Pixel)), init,
                [&](const VVCD_ALF_Kernels& k, Pixel* d) {
                  k.ccAlf2(ctbC, w, h, d, cs, l0, lw, cb, d + plane, cs, cr, bd);
                },
                "ccAlf2 " + size);
  }
}

template <class Pixel>
void checkClassify(Checker& checker, Rng& rng, const VVCD_ALF_Kernels& portable,
                   const VVCD_ALF_Kernels& active, int bd) {
  static const int kCtb[3] = {32, 64, 128};
  for (int n = 0; n < 120; ++n) {
    const int ctb = kCtb[rng.range(0, 2)];
    const int w = 8 * rng.range(1, ctb / 8);
    const int h = rng.chance(60) ? ctb : 8 * rng.range(1, ctb / 8);
    const int pw = w + 6 + rng.range(0, 5), ph = h + 6;
    std::vector<Pixel> src = content<Pixel>(rng, static_cast<size_t>(pw) * ph, pw, bd);
    // Flat CTBs (class 0, transpose 3) now and then.
    if (n % 10 == 0) std::fill(src.begin(), src.end(), static_cast<Pixel>(rng.range(0, (1 << bd) - 1)));
    const Pixel* s0 = src.data() + 3 * pw + 3;
    // The 8-bit flag where the CTB with its 3-sample margin spans less than
    // 128 (mostly set then; clearing it is always allowed), and the minimum.
    int lo = 1 << 30, hi = -1;
    for (int y = 0; y < h + 6; ++y)
      for (int x = 0; x < w + 6; ++x) {
        lo = std::min(lo, int(src[static_cast<size_t>(y) * pw + x]));
        hi = std::max(hi, int(src[static_cast<size_t>(y) * pw + x]));
      }
    const int smallRange = bd == 8 && hi - lo < 128 && rng.chance(85);
    const int minSample = bd == 8 ? lo : 0;
    const int mapStride = ctb / 4;
    const size_t maps = static_cast<size_t>(mapStride) * (h / 4);
    twin<uint8_t>(checker, portable, active, 2 * maps, misalign(rng, 1), {},
                  [&](const VVCD_ALF_Kernels& k, uint8_t* d) {
                    k.classify(ctb, w, h, s0, pw, d, mapStride, d + maps, mapStride, smallRange, minSample, bd);
                  },
                  "classify " + std::to_string(w) + "x" + std::to_string(h) + " CTB " + std::to_string(ctb));
  }
}

template <class Pixel>
void checkAlf(int bd) {
  VVCD_ALF_Kernels portable, active, decoder;
  VVCD_ALF_InitKernelsPortable(&portable, bd);
  VVCD_ALF_Init(&decoder, nullptr, bd);
  if (!VVCD_ALF_InitKernelsNeon(&active, bd)) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
  expectSlots(portable, active, decoder, "ALF");
  vvc_check::expectNeonCoverage(portable, active, "ALF", bd);
  Rng rng(kcheck::seed_from_env() + 31 * bd);
  Checker checker("ALF table, bit depth " + std::to_string(bd));
  checkAlfLuma<Pixel>(checker, rng, portable, active, bd);
  checkAlfChroma<Pixel>(checker, rng, portable, active, bd);
  checkCcAlf<Pixel>(checker, rng, portable, active, bd);
  checkClassify<Pixel>(checker, rng, portable, active, bd);
  EXPECT_TRUE(checker.ok()) << checker.report();
}

TEST(FilterKernelCheck, LpfTable8bit) { checkLpf<uint8_t>(8); }
TEST(FilterKernelCheck, LpfTable10bit) { checkLpf<uint16_t>(10); }
TEST(FilterKernelCheck, AlfTable8bit) { checkAlf<uint8_t>(8); }
TEST(FilterKernelCheck, AlfTable10bit) { checkAlf<uint16_t>(10); }

}  // namespace
}  // namespace filter_kernels_check
