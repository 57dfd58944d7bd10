// Advanced SIMD forms of the Winograd source and destination transforms:
// the same unrolled sums as the portable forms, one C4 vector per register,
// and the 12 x 4 transposition of the packed source transform through
// register interleaving.
#include <arm_neon.h>

#include "hnq_kernels/core_kernels_neon.h"
#include "winograd_kernels_impl.h"

namespace hnq {
namespace {

struct NeonLanes {
  using V = float32x4_t;
  static V load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, V x) { vst1q_f32(p, x); }
  static V add(V a, V b) { return vaddq_f32(a, b); }
  static V sub(V a, V b) { return vsubq_f32(a, b); }
  static V neg(V a) { return vnegq_f32(a); }
  static V mul(V a, float w) { return vmulq_n_f32(a, w); }
  // 12 tiles x 4 channels to 4 channels x 12 tiles, in place: three 4 x 4
  // blocks.
  static void transpose12x4(float* p) {
    float32x4x4_t blocks[3];
    for (int g = 0; g < 3; ++g) blocks[g] = vld4q_f32(p + 16 * g);  // lane c of 4 tiles
    for (int g = 0; g < 3; ++g)
      for (int c = 0; c < 4; ++c) vst1q_f32(p + 12 * c + 4 * g, blocks[g].val[c]);
  }
};

}  // namespace

WinogradPackedSourceKernel selectWinogradSourceTransform_neon(int alphaY, int alphaX, int eP, int lP,
                                                              int pack) {
  return wino::selectPackedSource<NeonLanes>(alphaY, alphaX, eP, lP, pack);
}

WinogradTileSourceKernel selectWinogradTileSourceTransform_neon(int alphaY, int alphaX) {
  return wino::selectTileSource<NeonLanes>(alphaY, alphaX);
}

void chooseWinoDestUnrollTransform_neon(WinogradDestKernel* destination, size_t count, int k, int h) {
  if (!wino::chooseDest<NeonLanes>(destination, count, k, h)) wino::logMissingDestRow(k, h);
}

}  // namespace hnq
