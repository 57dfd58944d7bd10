// GPM prediction (see inter_gpm.h).
#include "inter_gpm.h"

#include <algorithm>

#include "inter_motion_internal.h"

namespace {

using vvcd_inter_detail::kDisLut;
using vvcd_inter_detail::log2_of;

}  // namespace

// Builds the GPM weight masks and offsets, then uses them to mix two full-CU predictions. The
// tables must be filled before a blend, which finds them through the VVCD_InterMc context.
// VVCD_INTER_GpmPredict writes each partition's three components into the context's pred buffers,
// and VVCD_INTER_GpmBlend picks mask, offset and reading direction and hands them to a kernel.
void VVCD_INTER_InitGpmTables(uint8_t* masks, int16_t (*offsets)[4][4][2]) {
  static const int kAngles[6] = {0, 2, 3, 4, 5, 8};
  for (int m = 0; m < 6; ++m) {
    const int a = kAngles[m], dx = kDisLut[a], dy = kDisLut[(a + 8) % 32];
    for (int i = 0; i < 112; ++i)
      for (int j = 0; j < 112; ++j) {
        // Doubled coordinates plus one put the centre between cells 55 and 56, so a mirrored read
        // stays symmetric.
        const int v = dx * (2 * (j - 56) + 1) + dy * (2 * (i - 56) + 1);
        // The weight ramps from 0 to 8 across the edge: v = 0 gives 36 >> 3 = 4 and v = 28 gives
        // 8. Below -36 the shift would go negative and wrap in uint8_t, hence the explicit 0.
        masks[(m * 112 + i) * 112 + j] = static_cast<uint8_t>(v < -36 ? 0 : std::min(8, (v + 36) >> 3));
      }
  }
  for (int p = 0; p < 64; ++p) {
    const int a = VVCD_INTER_GpmPartition[p][0], d = VVCD_INTER_GpmPartition[p][1];
    for (int hc = 0; hc < 4; ++hc)
      for (int wc = 0; wc < 4; ++wc) {
        const int H = 8 << hc, W = 8 << wc;
        int ox = (112 - W) / 2, oy = (112 - H) / 2;
        if (d > 0) {
          // The distance moves the window along one axis only. With H = 64 and d = 3, oy goes from
          // 24 to 24 + 24 = 48, and rows 48 to 111 still lie inside the mask.
          if (a % 16 == 8 || (a % 16 != 0 && H >= W))
            oy += a < 16 ? (d * H) >> 3 : -((d * H) >> 3);
          else
            ox += a < 16 ? (d * W) >> 3 : -((d * W) >> 3);
        }
        offsets[p][hc][wc][0] = static_cast<int16_t>(ox);
        offsets[p][hc][wc][1] = static_cast<int16_t>(oy);
      }
  }
}

void VVCD_INTER_GpmBlend(const VVCD_InterMc& mc, int cuW, int cuH, int comp, int partitionIdx,
                         const VVCD_PlaneView& dst, int x, int y, const int16_t* predA,
                         const int16_t* predB) {
  // Maps an angle modulo 16 to its stored mask; -1 marks angles that have none. Angle 13 shares
  // mask 2 with angle 3.
  static const int8_t kMask[16] = {0, -1, 1, 2, 3, 4, -1, -1, 5, -1, -1, 4, 3, 2, 1, -1};
  const int a = VVCD_INTER_GpmPartition[partitionIdx][0];
  const int m = kMask[a % 16];
  // Offsets exist for luma sides of 8 to 64 only.
  const int16_t* off = mc.gpmOffsets[partitionIdx][log2_of(cuH) - 3][log2_of(cuW) - 3];
  const int ox = off[0], oy = off[1];
  const int c = comp ? 1 : 0, step = 1 << c;
  const int w = cuW >> c, h = cuH >> c;
  const uint8_t* mask = mc.gpmMasks + static_cast<size_t>(m) * 112 * 112;
  const int bytes = mc.bitDepth > 8 ? 2 : 1;
  void* out = static_cast<uint8_t*>(dst.origin) + (static_cast<ptrdiff_t>(y) * dst.stride + x) * bytes;
  const int ds = static_cast<int>(dst.stride);
  const bool mirrorX = (a >= 9 && a <= 12) || (a >= 25 && a <= 27);
  const bool mirrorY = (a >= 13 && a <= 15) || a >= 28;
  if (mirrorX) {
    const uint8_t* start = mask + oy * 112 + (111 - ox);
    // The row advance undoes the walk along the row first: four chroma samples at step -2 move
    // back 8 cells, and 224 + 8 then lands two mask rows down.
    mc.kernels.gpmBlend[c ? 3 : 1](predA, predB, w, h, out, ds, start, -step, 112 * step + w * step,
                                   mc.bitDepth);
  } else if (mirrorY) {
    const uint8_t* start = mask + (111 - oy) * 112 + ox;
    mc.kernels.gpmBlend[c ? 2 : 0](predA, predB, w, h, out, ds, start, step, -112 * step - w * step,
                                   mc.bitDepth);
  } else {
    const uint8_t* start = mask + oy * 112 + ox;
    mc.kernels.gpmBlend[c ? 2 : 0](predA, predB, w, h, out, ds, start, step, 112 * step - w * step,
                                   mc.bitDepth);
  }
}

void VVCD_INTER_GpmPredict(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_CuEntry& cu,
                           const int32_t* cpSlot, const VVCD_PlaneView dst[3]) {
  const int x = cu.posX4 * 4, y = cu.posY4 * 4;
  const int w = static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::width4)) * 4;
  const int h = static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::height4)) * 4;
  const bool hpel = VVCD_GetBits(cu.modeBits, vvcd_mode::hpelFilter) != 0;
  for (int part = 0; part < 2; ++part) {
    const VVCD_Mv raw{cpSlot[2 * part], cpSlot[2 * part + 1]};
    const int ref = part ? cu.refIdxL1 : cu.refIdxL0;
    const int list = VVCD_GetBits(cu.flagBits, part ? vvcd_flag::gpmPartBList0 : vvcd_flag::gpmPartAList0) ? 0 : 1;
    const VVCD_Mv mv = VVCD_INTER_ClampMv(raw, x, y, s.pictureWidth, s.pictureHeight, mc->ctbSize);
    const VVCD_InterRefPic& r = *s.ref[list][ref];
    for (int c = 0; c < 3; ++c) {
      const int sh = c ? 1 : 0;
      VVCD_INTER_McBlock(mc, r.plane[c], c, mv, x >> sh, y >> sh, w >> sh, h >> sh, hpel, mc->pred[part][c],
                         nullptr);
    }
  }
  // Runs after both partitions are complete, because each blend reads pred[0] and pred[1]
  // together.
  for (int c = 0; c < 3; ++c) {
    const int sh = c ? 1 : 0;
    VVCD_INTER_GpmBlend(*mc, w, h, c, cu.gpmPartitionIdx & 63, dst[c], x >> sh, y >> sh, mc->pred[0][c],
                        mc->pred[1][c]);
  }
}
