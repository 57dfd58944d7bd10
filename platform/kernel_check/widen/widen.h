// Widening plane copy: 8-bit samples to 16-bit samples shifted left, as when a
// picture decoded at 8 bits is handed out at a higher bit depth.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcheck {

// dst[y][x] = src[y][x] << shift for 0 <= x < w, 0 <= y < h.
// Strides are in elements of each plane; shift is 0..8; w, h >= 1.
using WidenPlaneFn = void (*)(uint16_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
                              ptrdiff_t src_stride, int w, int h, int shift);

struct WidenKernels {
    WidenPlaneFn widen_plane;
};

void widen_plane_c(uint16_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                   int w, int h, int shift);

// The process-wide table: portable entries, replaced by the best SIMD kernels
// of the build's architecture. Filled once.
const WidenKernels& widen_kernels();

// The NEON twin: the table's entry on aarch64; on x86 built (through SIMDe)
// only into the check, which compares it with the portable one.
void widen_plane_neon(uint16_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
                      ptrdiff_t src_stride, int w, int h, int shift);

}  // namespace kcheck
