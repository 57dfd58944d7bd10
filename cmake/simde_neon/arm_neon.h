// arm_neon.h for x86 builds of the NEON twins: the same intrinsics, types and
// names, implemented by SIMDe on the host's vector unit. The test-only twin
// libraries see this directory, and the engine's kernel library, whose x86
// table takes the twins that run faster there than the portable kernels.
#pragma once

#define SIMDE_ENABLE_NATIVE_ALIASES
// SIMDe's structure loads copy from arrays it fills lane by lane; GCC's
// uninitialised-read analysis, with the thread sanitizer's instrumentation in
// the way, reports their copies inside SIMDe's own header once inlined into
// a caller. The report concerns Debian's header, not the code including it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <simde/arm/neon.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

// SQRDMULH: SIMDe's form gives INT32_MIN for INT32_MIN x INT32_MIN, the one
// product that overflows; the architecture saturates it to INT32_MAX.
static inline int32x4_t orvia_vqrdmulhq_s32(int32x4_t a, int32x4_t b) {
  int32_t x[4], y[4], out[4];
  vst1q_s32(x, a);
  vst1q_s32(y, b);
  for (int i = 0; i < 4; ++i) {
    if (x[i] == INT32_MIN && y[i] == INT32_MIN) {
      out[i] = INT32_MAX;
    } else {
      const int64_t p = 2 * int64_t(x[i]) * int64_t(y[i]) + (int64_t(1) << 31);
      out[i] = int32_t(p >> 32);
    }
  }
  return vld1q_s32(out);
}
#undef vqrdmulhq_s32
#define vqrdmulhq_s32 orvia_vqrdmulhq_s32

// SQSHL by a register: SIMDe's form shifts negative values left, which C++17
// leaves undefined (the sanitizer builds stop there); this one multiplies in
// 64 bits. Negative shifts shift right, as the instruction does.
static inline int32x4_t orvia_vqshlq_s32(int32x4_t a, int32x4_t b) {
  int32_t x[4], s[4], out[4];
  vst1q_s32(x, a);
  vst1q_s32(s, b);
  for (int i = 0; i < 4; ++i) {
    const int shift = static_cast<int8_t>(s[i]);
    if (shift < 0) {
      out[i] = shift <= -32 ? (x[i] < 0 ? -1 : 0) : (x[i] >> -shift);
    } else if (x[i] == 0) {
      out[i] = 0;
    } else if (shift >= 32) {
      out[i] = x[i] < 0 ? INT32_MIN : INT32_MAX;
    } else {
      const int64_t v = int64_t(x[i]) * (int64_t(1) << shift);
      out[i] = v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : int32_t(v));
    }
  }
  return vld1q_s32(out);
}
#undef vqshlq_s32
#define vqshlq_s32 orvia_vqshlq_s32

// SSHL by a register: SIMDe's portable form shifts negative values left
// (even by zero), which C++17 leaves undefined; this one multiplies instead.
static inline int32x4_t orvia_vshlq_s32(int32x4_t a, int32x4_t b) {
  int32_t x[4], s[4], out[4];
  vst1q_s32(x, a);
  vst1q_s32(s, b);
  for (int i = 0; i < 4; ++i) {
    const int shift = static_cast<int8_t>(s[i]);
    if (shift < 0)
      out[i] = shift <= -32 ? (x[i] < 0 ? -1 : 0) : (x[i] >> -shift);
    else
      out[i] = shift >= 32 ? 0 : int32_t(uint32_t(x[i]) << shift);
  }
  return vld1q_s32(out);
}
#undef vshlq_s32
#define vshlq_s32 orvia_vshlq_s32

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
