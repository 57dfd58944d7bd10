// Time per call of every loop-filter and ALF kernel slot in its three forms:
// the plain C loop (the portable source compiled -O2 without vectorisation),
// the portable kernel (with its compiler clones) and the NEON form (through
// SIMDe on x86). The NEON fills take a slot on x86 where this shows the NEON
// form faster. Google Benchmark; run by hand pinned to one core, never as a
// test: vvc_filter_kernels_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "alf_kernels.h"
#include "lpf_kernels.h"

// The plain C loops (bench/filter_plain_tmpl.cpp).
namespace vvcd_plain {
VVCD_LPF_DECLARE_FAMILY(8bit)
VVCD_LPF_DECLARE_FAMILY(10bit)
VVCD_ALF_DECLARE_FAMILY(8bit)
VVCD_ALF_DECLARE_FAMILY(10bit)
int VVCD_LPF_LumaInvMapCtu_8bit(const VVCD_LPF_SeqParams*, const VVCD_LPF_LmcsRecord*, const VVCD_LPF_CtuRecord*,
                                int, int);
int VVCD_LPF_LumaInvMapCtu_10bit(const VVCD_LPF_SeqParams*, const VVCD_LPF_LmcsRecord*, const VVCD_LPF_CtuRecord*,
                                 int, int);
}  // namespace vvcd_plain

namespace {

// Passed as the second benchmark argument and cast back in run(). slots() counts from kPlain to
// kNeon, so the values must stay consecutive with these two at the ends.
enum Form { kPlain, kPortable, kNeon };

// Builds the plain tables for one depth by pasting the suffix onto each function name. The LPF
// table is cleared first, so slots not listed here are null. The ALF table is filled by position,
// so this list must follow the field order of VVCD_ALF_Kernels.
#define PLAIN_TABLES(sfx)                                                                       \
  void plainTables_##sfx(VVCD_LPF_Kernels* l, VVCD_ALF_Kernels* a) {                            \
    *l = VVCD_LPF_Kernels{};                                                                    \
    l->saoEdgeOffset[0] = vvcd_plain::VVCD_LPF_SaoEdgeClass0_##sfx;                                         \
    l->saoEdgeOffset[1] = vvcd_plain::VVCD_LPF_SaoEdgeClass1_##sfx;                                         \
    l->saoEdgeOffset[2] = vvcd_plain::VVCD_LPF_SaoEdgeClass2_##sfx;                                         \
    l->saoEdgeOffset[3] = vvcd_plain::VVCD_LPF_SaoEdgeClass3_##sfx;                                         \
    l->saoBandOffset = vvcd_plain::VVCD_LPF_SaoBandOffset_##sfx;                                            \
    l->deblockLumaHor = vvcd_plain::VVCD_LPF_DeblockLumaHor_##sfx;                                          \
    l->deblockLumaVer = vvcd_plain::VVCD_LPF_DeblockLumaVer_##sfx;                                          \
    l->deblockChromaHor = vvcd_plain::VVCD_LPF_DeblockChromaHor_##sfx;                                      \
    l->deblockChromaVer = vvcd_plain::VVCD_LPF_DeblockChromaVer_##sfx;                                      \
    l->lumaInvMap = vvcd_plain::VVCD_LPF_LumaInvMapCtu_##sfx;                                               \
    *a = VVCD_ALF_Kernels{vvcd_plain::VVCD_ALF_LumaFilter_##sfx, vvcd_plain::VVCD_ALF_LumaFilterClip_##sfx,             \
                          vvcd_plain::VVCD_ALF_ChromaFilter_##sfx, vvcd_plain::VVCD_ALF_CcAlf_##sfx,                    \
                          vvcd_plain::VVCD_ALF_CcAlf2_##sfx,       vvcd_plain::VVCD_ALF_Classify_##sfx};                \
  }
PLAIN_TABLES(8bit)
PLAIN_TABLES(10bit)
#undef PLAIN_TABLES

bool tables(Form f, int bd, VVCD_LPF_Kernels* l, VVCD_ALF_Kernels* a) {
  switch (f) {
    case kPlain:
      if (bd == 8) plainTables_8bit(l, a);
      else plainTables_10bit(l, a);
      return true;
    case kPortable:
      VVCD_LPF_InitKernelsPortable(l, bd);
      VVCD_ALF_InitKernelsPortable(a, bd);
      return true;
    default:
      // The && stops at the first failure, so the ALF table is left unfilled when the LPF fill
      // fails; the caller must not use either table after false.
      return VVCD_LPF_InitKernelsNeon(l, bd) && VVCD_ALF_InitKernelsNeon(a, bd);
  }
}

// State of a linear congruential generator with a fixed start. It carries on from call to call, so
// the order of calls decides which values each input gets.
uint32_t g_seed = 12345;
int rnd(int lo, int hi) {
  g_seed = g_seed * 1103515245u + 12345u;
  // Both ends are included and hi must not be below lo. Shifting by 8 drops the low bits, which
  // repeat with short periods in a power-of-two generator. For rnd(-3, 3) the remainder runs from
  // 0 to 6, giving -3 to 3.
  return lo + static_cast<int>((g_seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
}

// Picture-like content: smooth ramps with a little noise and a few edges.
template <class Pixel>
std::vector<Pixel> picture(int w, int h, int bd) {
  std::vector<Pixel> v(static_cast<size_t>(w) * h);
  const int maxVal = (1 << bd) - 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A base of a third of the range, a diagonal pattern of 8 x 8 blocks at three levels, a ramp
      // along x and noise scaled with the depth. At 8 bits, x = 8, y = 8 gives 85 + 2 * 31 + 2 =
      // 149, plus or minus 3.
      const int s = (maxVal / 3) + ((x / 8 + y / 8) % 3) * (maxVal / 8) + x / 4 + rnd(-3, 3) * (1 << (bd - 8));
      v[static_cast<size_t>(y) * w + x] = static_cast<Pixel>(std::clamp(s, 0, maxVal));
    }
  return v;
}

// The four SAO edge entries must stay consecutive because run() uses slot - kSaoEdge0 as the table
// index, and slots() loops from the first entry to the last.
enum Slot {
  kDbkLumaVer, kDbkLumaHor, kDbkChromaVer, kDbkChromaHor, kSaoEdge0, kSaoEdge1, kSaoEdge2,
  kSaoEdge3, kSaoBand, kInvMap, kAlfLuma, kAlfLumaClip, kAlfChroma, kCcAlf, kCcAlf2, kClassify
};

template <class Pixel>
void run(benchmark::State& state) {
  const Slot slot = static_cast<Slot>(state.range(0));
  const Form form = static_cast<Form>(state.range(1));
  const int bd = sizeof(Pixel) == 1 ? 8 : 10;
  VVCD_LPF_Kernels l;
  VVCD_ALF_Kernels a;
  if (!tables(form, bd, &l, &a)) {
    state.SkipWithError("NEON forms not usable on this CPU");
    return;
  }
  constexpr int kW = 160, kH = 160;  // a 128 x 128 CTB with 16 samples around
  std::vector<Pixel> pic = picture<Pixel>(kW, kH, bd);
  const std::vector<Pixel> orig = pic;
  // Row 16, column 16 of the plane, so accesses up to 16 samples above or to the left of the CTB
  // still land inside pic.
  Pixel* ctb = pic.data() + 16 * kW + 16;
  VVCD_LPF_SeqParams seq{};
  seq.bitDepth = static_cast<uint8_t>(bd);
  VVCD_LPF_SaoParams prm{};
  prm.bandPosition[0] = 12;
  for (int i = 1; i <= 4; ++i) prm.offsets[0][i] = static_cast<int8_t>(i * 2 - 5);
  const uint8_t avail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<Pixel> rowBuf(128, 100), colBuf(128, 100);
  Pixel corner = 100;
  auto coeffs = std::make_unique<AlfLumaCoeffSet>();
  auto clips = std::make_unique<AlfLumaClipSet>();
  {
    int16_t c[25][12];
    uint16_t cl[25][12];
    for (int k = 0; k < 25; ++k)
      for (int i = 0; i < 12; ++i) {
        c[k][i] = static_cast<int16_t>(rnd(-20, 40));
        // The exponent falls in steps of 2, so the clip values are 32, 8 or 2 at 8 bits and 128,
        // 32 or 8 at 10 bits.
        cl[k][i] = static_cast<uint16_t>(1 << (bd - 3 - 2 * rnd(0, 2)));
      }
    VVCD_ALF_BuildLumaCoeffSet(coeffs.get(), c);
    VVCD_ALF_BuildLumaClipSet(clips.get(), cl, bd);
  }
  // One entry per 4 x 4 block of the CTB: 128 / 4 = 32 each way. Classes go up to 24 to match the
  // 25 rows of coefficients and clips built above.
  std::vector<uint8_t> cls(32 * 32), trn(32 * 32);
  for (size_t i = 0; i < cls.size(); ++i) {
    cls[i] = static_cast<uint8_t>(rnd(0, 24));
    trn[i] = static_cast<uint8_t>(rnd(0, 3));
  }
  const int16_t chromaCoeff[7] = {-3, 12, 30, -6, 8, 20, 128};
  const int16_t chromaClip[7] = {static_cast<int16_t>(1 << bd), static_cast<int16_t>(1 << (bd - 3)),
                                 static_cast<int16_t>(1 << bd), static_cast<int16_t>(1 << (bd - 5)),
                                 static_cast<int16_t>(1 << bd), static_cast<int16_t>(1 << bd),
                                 static_cast<int16_t>(1 << bd)};
  const int16_t cc[8] = {4, -2, 8, 0, -16, 2, 1, 0}, cc2[8] = {-4, 2, 0, 8, 16, -2, 1, 0};
  std::vector<Pixel> cb = picture<Pixel>(80, 80, bd), cr = picture<Pixel>(80, 80, bd);
  auto lmcs = std::make_unique<VVCD_LPF_LmcsRecord>();
  for (int v = 0; v < 256; ++v) lmcs->invLut8[v] = static_cast<uint8_t>(255 - v);
  for (int v = 0; v < 1024; ++v) lmcs->invLut16[v] = static_cast<uint16_t>(1023 - v);
  // A 3 x 3 CTU picture of 48 x 48 CTUs (inside the 160 x 160 plane), the middle one mapped.
  VVCD_LPF_PicLuma lumaPic{pic.data(), kW};
  VVCD_LPF_SliceLmcs slice{1};
  VVCD_LPF_CtuRecord ctus[9];
  // Positions count in units of 4 samples: 12 * 4 = 48, one CTU. Entry 4 is {12, 12}, the middle
  // CTU, and all nine share the same plane and slice record.
  for (int i = 0; i < 9; ++i) ctus[i] = {static_cast<uint32_t>((i % 3) * 12), static_cast<uint32_t>((i / 3) * 12), &lumaPic, &slice};
  VVCD_LPF_SeqParams mapSeq = seq;
  mapSeq.picWidth = 144;
  mapSeq.picHeight = 144;
  mapSeq.ctuSize = 48;
  mapSeq.picWidthInCtus = 3;

  for (auto _ : state) {
    switch (slot) {
      case kDbkLumaVer:  // the vertical edges of a 128 x 128 CTB every 8 columns, 4 rows a segment
        // 15 edges of 32 segments make 480 calls, all covered by one iteration's time. The second
        // argument alternates 1, 2 down an edge and the third 5, 3 from edge to edge, so
        // neighbouring calls differ.
        for (int x = 8; x < 128; x += 8)
          for (int y = 0; y < 128; y += 4)
            l.deblockLumaVer(&seq, 1 + (y & 4) / 4, 3 + 2 * ((x >> 3) & 1), 3, 0, 0, 32, 34, 1, kW, ctb + y * kW + x);
        break;
      case kDbkLumaHor:
        for (int y = 8; y < 128; y += 8)
          for (int x = 0; x < 128; x += 4)
            l.deblockLumaHor(&seq, 1 + (x & 4) / 4, 3 + 2 * ((y >> 3) & 1), 3, 0, 0, 32, 34, kW, 1, 0, ctb + y * kW + x);
        break;
      case kDbkChromaVer:  // a 64 x 64 chroma CTB, edges every 8 columns, 2 rows a segment
        // 7 edges of 32 segments make 224 calls. The luma plane serves as the chroma samples here.
        for (int x = 8; x < 64; x += 8)
          for (int y = 0; y < 64; y += 2)
            l.deblockChromaVer(&seq, 2, 3, 3, 0, 0, 32, 34, 1, kW, ctb + y * kW + x);
        break;
      case kDbkChromaHor:
        for (int y = 8; y < 64; y += 8)
          for (int x = 0; x < 64; x += 2)
            l.deblockChromaHor(&seq, 2, 3, 3, 0, 0, 32, 34, kW, 1, 0, ctb + y * kW + x);
        break;
      case kSaoEdge0: case kSaoEdge1: case kSaoEdge2: case kSaoEdge3:
        // The two extra pointers address samples diagonally outside the block, above right at row
        // -1, column 128 and below left at row 128, column -1; both fall in the 16-sample margin.
        l.saoEdgeOffset[slot - kSaoEdge0](0, kW, 128, 128, &prm, avail, rowBuf.data(), colBuf.data(), &corner,
                                          ctb - kW + 128, ctb + 128 * kW - 1, ctb, bd);
        break;
      case kSaoBand:
        l.saoBandOffset(0, kW, 128, 128, &prm, rowBuf.data(), colBuf.data(), &corner, ctb, bd);
        break;
      case kInvMap:
        l.lumaInvMap(&mapSeq, lmcs.get(), &ctus[4], 1, 1);
        break;
      case kAlfLuma: case kAlfLumaClip: {
        const VVCD_ALF_LumaFn f = slot == kAlfLuma ? a.lumaFilter : a.lumaFilterClip;
        if (bd == 8) {  // per 16 x 16 region, as the caller filters 8-bit CTBs
          // Each of the 64 regions needs its own offset into the 32-wide class maps: for ry = 16,
          // rx = 32 it is 4 * 32 + 8 = 136. The first argument is the number of rows left to the
          // bottom of the CTB, here 112.
          for (int ry = 0; ry < 128; ry += 16)
            for (int rx = 0; rx < 128; rx += 16)
              f(128 - ry, 16, 16, &cls[(ry / 4) * 32 + rx / 4], 32, &trn[(ry / 4) * 32 + rx / 4], 32,
                ctb + (ry - 4) * kW + rx - 4, kW, ctb + ry * kW + rx, kW, coeffs.get(), clips.get(), 0, 1, bd);
        } else {
          f(128, 128, 128, cls.data(), 32, trn.data(), 32, ctb - 4 * kW - 4, kW, ctb, kW, coeffs.get(),
            clips.get(), 0, 1, bd);
        }
        break;
      }
      case kAlfChroma:
        a.chromaFilter(64, 64, 64, ctb - 4 * kW - 4, kW, ctb, kW, chromaCoeff, chromaClip, bd);
        break;
      case kCcAlf:
        // 8 * 80 + 8 skips the 8-sample margin of the 80 x 80 chroma plane, leaving the 64 x 64
        // block that belongs to the 128 x 128 luma area.
        a.ccAlf(64, 64, 64, cb.data() + 8 * 80 + 8, 80, ctb, kW, cc, bd);
        break;
      case kCcAlf2:
        a.ccAlf2(64, 64, 64, cb.data() + 8 * 80 + 8, 80, ctb, kW, cc, cr.data() + 8 * 80 + 8, 80, cc2, bd);
        break;
      case kClassify:
        a.classify(128, 128, 128, ctb, kW, cls.data(), 32, trn.data(), 32, 0, 0, bd);
        break;
    }
    // Tells the compiler that the plane is observed and memory may have changed, so it cannot drop
    // the kernel's writes as unused.
    benchmark::DoNotOptimize(pic.data());
    benchmark::ClobberMemory();
    // Keep the content picture-like: the in-place filters would otherwise
    // drift towards flat areas over the iterations.
    state.PauseTiming();
    std::copy(orig.begin(), orig.end(), pic.begin());
    state.ResumeTiming();
  }
}

void slots(benchmark::internal::Benchmark* b) {
  b->ArgNames({"slot", "form"});
  // 16 slots in 3 forms make 48 runs for each pixel type; the order of the arguments must match
  // range(0) and range(1) in run().
  for (int s = kDbkLumaVer; s <= kClassify; ++s)
    for (int f = kPlain; f <= kNeon; ++f) b->Args({s, f});
}

BENCHMARK_TEMPLATE(run, uint8_t)->Apply(slots);
BENCHMARK_TEMPLATE(run, uint16_t)->Apply(slots);

}  // namespace

BENCHMARK_MAIN();
