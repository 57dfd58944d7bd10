// NEON form of the 8-bit inverse luma mapping of a CTU's region (compiled per
// depth like its family; the 16-bit sample size keeps the portable kernel,
// whose 1,024-entry table does not fit the byte lookups). The region and its
// per-slice parts are those of the portable kernel (lmcs_inv_map_tmpl.cpp);
// the mapping looks 16 samples up per step in the 256-byte table as four
// 64-byte table lookups (an index outside a lookup's 64 bytes gives 0, so the
// four results are simply ORed), the rest of a row one sample at a time.
#include <arm_neon.h>

#include <cstdint>

#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "log.h"
#include "lpf_kernels.h"
#include "lpf_neon_fill.h"

#if VVCD_BITDEPTH == 8
namespace {

constexpr int kLag = 3;

struct Lut {
  uint8x16x4_t part[4];
};

void mapRect(uint8_t* base, ptrdiff_t stride, int x0, int x1, int y0, int y1, const Lut& t,
             const uint8_t* lut) {
  const uint8x16_t k64 = vdupq_n_u8(64);
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = base + y * stride;
    int x = x0;
    for (; x + 16 <= x1; x += 16) {
      const uint8x16_t v0 = vld1q_u8(row + x);
      const uint8x16_t v1 = vsubq_u8(v0, k64);
      const uint8x16_t v2 = vsubq_u8(v1, k64);
      const uint8x16_t v3 = vsubq_u8(v2, k64);
      uint8x16_t r = vqtbl4q_u8(t.part[0], v0);
      r = vorrq_u8(r, vqtbl4q_u8(t.part[1], v1));
      r = vorrq_u8(r, vqtbl4q_u8(t.part[2], v2));
      r = vorrq_u8(r, vqtbl4q_u8(t.part[3], v3));
      vst1q_u8(row + x, r);
    }
    for (; x < x1; ++x) row[x] = lut[row[x]];
  }
}

bool enabled(const VVCD_LPF_CtuRecord* r) { return r->slice && r->slice->lmcsEnabled; }

int inv_map_neon(const VVCD_LPF_SeqParams* seq, const VVCD_LPF_LmcsRecord* lmcs,
                 const VVCD_LPF_CtuRecord* ctu, int /*ctuCol*/, int /*ctuRow*/) {
  static const char kName[] = "VVCD_LPF_LumaInvMapCtu_neon";
  if (!lmcs) {
    vvcd_log_print(vvc::kLogError, "[%s] function is %s, line is %d, status is %d\n", vvc::kLogTag,
                   kName, 4029, -3);
    return -3;
  }
  if (!ctu || !ctu->pic) {
    vvcd_log_print(vvc::kLogError, "[%s] function is %s, line is %d, status is %d\n", vvc::kLogTag,
                   kName, 4030, -3);
    return -3;
  }
  const uint8_t* lut = lmcs->invLut8;
  Lut t;
  for (int p = 0; p < 4; ++p)
    for (int q = 0; q < 4; ++q) t.part[p].val[q] = vld1q_u8(lut + 64 * p + 16 * q);

  const int size = seq->ctuSize;
  const int x0 = static_cast<int>(ctu->x4) * 4;
  const int y0 = static_cast<int>(ctu->y4) * 4;
  const int xs = x0 == 0 ? 0 : x0 - kLag;
  const int ys = y0 == 0 ? 0 : y0 - kLag;
  const int xe = x0 + size >= seq->picWidth ? seq->picWidth : x0 + size - kLag;
  const int ye = y0 + size >= seq->picHeight ? seq->picHeight : y0 + size - kLag;
  uint8_t* plane = static_cast<uint8_t*>(ctu->pic->luma);
  const ptrdiff_t stride = ctu->pic->stride;

  const bool hasLeft = x0 > 0, hasAbove = y0 > 0;
  const bool self = enabled(ctu);
  const bool left = hasLeft && enabled(ctu - 1);
  const bool above = hasAbove && enabled(ctu - seq->picWidthInCtus);
  const bool aboveLeft = hasLeft && hasAbove && enabled(ctu - seq->picWidthInCtus - 1);

  if (self && (!hasLeft || left) && (!hasAbove || above) && (!(hasLeft && hasAbove) || aboveLeft)) {
    mapRect(plane, stride, xs, xe, ys, ye, t, lut);
    return 0;
  }
  if (aboveLeft) mapRect(plane, stride, xs, x0, ys, y0, t, lut);
  if (above) mapRect(plane, stride, x0, xe, ys, y0, t, lut);
  if (left) mapRect(plane, stride, xs, x0, y0, ye, t, lut);
  if (self) mapRect(plane, stride, x0, xe, y0, ye, t, lut);
  return 0;
}

}  // namespace
#endif

void VVCD_BD_FN(VVCD_LPF_FillInvMapKernels_neon)(VVCD_LPF_Kernels* k, VvcdNeonSlots which) {
#if VVCD_BITDEPTH == 8
  // Through SIMDe on x86 (bench/filter_kernels_bench.cpp) as fast as the
  // portable kernel (1.02 times, within the noise): the portable one stays.
  if (vvcd_neon_take(which, false)) k->lumaInvMap = inv_map_neon;
#else
  (void)k;
  (void)which;
#endif
}
