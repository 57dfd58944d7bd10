// arm_neon.h for x86 builds of the NEON twins: the same intrinsics, types and
// names, implemented by SIMDe on the host's vector unit. The test-only twin
// libraries see this directory, and the engine's kernel library, whose x86
// table takes the twins that run faster there than the portable kernels.
#pragma once

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

#include <cmath>
#include <cstdint>

// Intrinsics the twins use that this SIMDe release lacks, written lane by
// lane from the architecture's definition.

#ifndef vst1q_u8_x4
static inline void vst1q_u8_x4(uint8_t* p, uint8x16x4_t v) {
  for (int i = 0; i < 4; ++i) vst1q_u8(p + 16 * i, v.val[i]);
}
#endif

#ifndef vcvtaq_s32_f32
// FCVTAS: to the nearest integer, ties away from zero; saturating; NaN to 0.
static inline int32x4_t vcvtaq_s32_f32(float32x4_t a) {
  float in[4];
  int32_t out[4];
  vst1q_f32(in, a);
  for (int i = 0; i < 4; ++i) {
    const float f = in[i];
    if (std::isnan(f)) out[i] = 0;
    else if (f >= 2147483648.0f) out[i] = INT32_MAX;
    else if (f < -2147483648.0f) out[i] = INT32_MIN;
    else out[i] = static_cast<int32_t>(std::round(f));
  }
  return vld1q_s32(out);
}
#endif

#if !defined(SIMDE_X86_FMA_NATIVE)
// FMLA rounds once; this SIMDe release falls back to a product and a sum
// (two roundings) when the host has no fused multiply-add instruction, which
// would make a twin differ from a portable kernel that calls std::fma.
static inline float32x4_t orvia_vfmaq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
  float x[4], y[4], z[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  vst1q_f32(z, c);
  for (int i = 0; i < 4; ++i) x[i] = std::fma(y[i], z[i], x[i]);
  return vld1q_f32(x);
}
#undef vfmaq_f32
#define vfmaq_f32(a, b, c) orvia_vfmaq_f32((a), (b), (c))
#endif
