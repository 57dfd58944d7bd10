// The byte dot-product step both NEON int8 tile products share. Include
// after arm_neon.h; file-local, as the NEON sources are built through SIMDe
// for another instruction set on x86.
#pragma once

namespace {

// Adds to acc[c] the products of one pixel's 16 bytes with output row c's
// 16 weights, widened pairwise into 32-bit lanes (exact for any bytes).
inline void accumulateByteProducts(int32x4_t acc[4], int8x16_t x, int8x16_t w0, int8x16_t w1, int8x16_t w2,
                                   int8x16_t w3) {
  const int8x8_t xl = vget_low_s8(x);
  acc[0] = vpadalq_s16(acc[0], vmull_s8(xl, vget_low_s8(w0)));
  acc[1] = vpadalq_s16(acc[1], vmull_s8(xl, vget_low_s8(w1)));
  acc[2] = vpadalq_s16(acc[2], vmull_s8(xl, vget_low_s8(w2)));
  acc[3] = vpadalq_s16(acc[3], vmull_s8(xl, vget_low_s8(w3)));
  acc[0] = vpadalq_s16(acc[0], vmull_high_s8(x, w0));
  acc[1] = vpadalq_s16(acc[1], vmull_high_s8(x, w1));
  acc[2] = vpadalq_s16(acc[2], vmull_high_s8(x, w2));
  acc[3] = vpadalq_s16(acc[3], vmull_high_s8(x, w3));
}

}  // namespace
