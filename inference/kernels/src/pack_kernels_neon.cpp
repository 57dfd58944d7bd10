// Advanced SIMD forms of the 4-byte planar <-> NC4HW4 pack and unpack: four
// pixels of four planes per step through the interleaving loads and stores,
// then single pixels. The elements move as 32-bit words, any bit pattern
// intact.
#include <arm_neon.h>

#include "hnq_kernels/core_kernels_neon.h"

namespace hnq {

void packToNC4HW4_neon(void* dstV, const void* srcV, size_t area, size_t depth,
                       const int32_t* off) {
  uint32_t* dst = static_cast<uint32_t*>(dstV);
  const uint32_t* src = static_cast<const uint32_t*>(srcV);
  const size_t srcPlane = size_t(off[0]), dstPlane = size_t(off[1]);
  for (size_t z = 0; z * 4 < depth; ++z) {
    const size_t lanes = depth - 4 * z < 4 ? depth - 4 * z : 4;
    uint32_t* d = dst + z * dstPlane * 4;
    const uint32_t* s = src + 4 * z * srcPlane;
    // The planes of the block; missing channels read as zero.
    const uint32_t* p[4];
    for (size_t k = 0; k < 4; ++k) p[k] = k < lanes ? s + k * srcPlane : nullptr;
    size_t x = 0;
    for (; x + 4 <= area; x += 4) {
      uint32x4x4_t v;
      v.val[0] = vld1q_u32(p[0] + x);
      v.val[1] = p[1] ? vld1q_u32(p[1] + x) : vdupq_n_u32(0);
      v.val[2] = p[2] ? vld1q_u32(p[2] + x) : vdupq_n_u32(0);
      v.val[3] = p[3] ? vld1q_u32(p[3] + x) : vdupq_n_u32(0);
      vst4q_u32(d + 4 * x, v);
    }
    for (; x < area; ++x)
      for (size_t k = 0; k < 4; ++k) d[4 * x + k] = p[k] ? p[k][x] : 0u;
  }
}

void unpackFromNC4HW4_neon(void* dstV, const void* srcV, size_t area, size_t depth,
                           const int32_t* off) {
  uint32_t* dst = static_cast<uint32_t*>(dstV);
  const uint32_t* src = static_cast<const uint32_t*>(srcV);
  const size_t srcPlane = size_t(off[0]), dstPlane = size_t(off[1]);
  for (size_t z = 0; z * 4 < depth; ++z) {
    const size_t lanes = depth - 4 * z < 4 ? depth - 4 * z : 4;
    const uint32_t* s = src + z * srcPlane * 4;
    uint32_t* d = dst + 4 * z * dstPlane;
    size_t x = 0;
    for (; x + 4 <= area; x += 4) {
      const uint32x4x4_t v = vld4q_u32(s + 4 * x);
      for (size_t k = 0; k < lanes; ++k) vst1q_u32(d + k * dstPlane + x, v.val[k]);
    }
    for (; x < area; ++x)
      for (size_t k = 0; k < lanes; ++k) d[k * dstPlane + x] = s[4 * x + k];
  }
}

// dst[c x dstStride + r] = src[r x srcStride + c]: 4 x 4 blocks through
// two rounds of lane interleaving, the edge rows and columns one by one.
void transposeWords_neon(void* dstV, const void* srcV, const int32_t* dims) {
  uint32_t* dst = static_cast<uint32_t*>(dstV);
  const uint32_t* src = static_cast<const uint32_t*>(srcV);
  const int rows = dims[0], columns = dims[1];
  const size_t srcStride = size_t(dims[2]), dstStride = size_t(dims[3]);
  const int rows4 = rows >= 4 && columns >= 4 ? rows / 4 * 4 : 0;
  const int cols4 = rows >= 4 && columns >= 4 ? columns / 4 * 4 : 0;
  for (int r = 0; r < rows4; r += 4)
    for (int c = 0; c < cols4; c += 4) {
      const uint32_t* s = src + size_t(r) * srcStride + size_t(c);
      const uint32x4_t a = vld1q_u32(s), b = vld1q_u32(s + srcStride);
      const uint32x4_t e = vld1q_u32(s + 2 * srcStride), f = vld1q_u32(s + 3 * srcStride);
      const uint32x4_t ab0 = vtrn1q_u32(a, b), ab1 = vtrn2q_u32(a, b);
      const uint32x4_t ef0 = vtrn1q_u32(e, f), ef1 = vtrn2q_u32(e, f);
      uint32_t* d = dst + size_t(c) * dstStride + size_t(r);
      const uint64x2_t p0 = vreinterpretq_u64_u32(ab0), p1 = vreinterpretq_u64_u32(ab1);
      const uint64x2_t q0 = vreinterpretq_u64_u32(ef0), q1 = vreinterpretq_u64_u32(ef1);
      vst1q_u32(d, vreinterpretq_u32_u64(vtrn1q_u64(p0, q0)));
      vst1q_u32(d + dstStride, vreinterpretq_u32_u64(vtrn1q_u64(p1, q1)));
      vst1q_u32(d + 2 * dstStride, vreinterpretq_u32_u64(vtrn2q_u64(p0, q0)));
      vst1q_u32(d + 3 * dstStride, vreinterpretq_u32_u64(vtrn2q_u64(p1, q1)));
    }
  for (int r = 0; r < rows; ++r)
    for (int c = (r < rows4 ? cols4 : 0); c < columns; ++c)
      dst[size_t(c) * dstStride + size_t(r)] = src[size_t(r) * srcStride + size_t(c)];
}

}  // namespace hnq
