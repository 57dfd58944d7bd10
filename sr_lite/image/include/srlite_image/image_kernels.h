// Row kernels of the CPU image helpers. Each has a portable version and, on
// aarch64, a NEON twin that must give bit-identical results; the helpers in
// image_helpers.h call whichever table the machine has.
#pragma once

#include <cstdint>

namespace srlite_image {

struct ImageKernels {
  // I420 to packed R, G, B for one row of `width` (even) pixels; u and v hold
  // width/2 samples.
  void (*i420_rgb_row)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb,
                       int width);
  // One row of packed (Y, U, V) triplets, chroma repeated over pixel pairs.
  void (*yuv_pack_row)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                       int width);
  void (*u8_to_f32)(const uint8_t* src, float* dst, int count);
  // Truncation towards zero; groups of 8 saturate to 0..255, the last
  // count % 8 values keep the low 8 bits of the truncated integer.
  void (*f32_to_u8)(const float* src, uint8_t* dst, int count);
  // Horizontal 2x pass: dst[2m] = sum_k even[k] s[m + even_off + k],
  // dst[2m+1] = sum_k odd[k] s[m + odd_off + k], k = 0..7, positions
  // outside 0..width-1 taken from the nearest edge.
  void (*hpass)(const uint8_t* src, int32_t* dst, int width, const int32_t* even, int even_off,
                const int32_t* odd, int odd_off);
  // Vertical pass: sum_k taps[k] rows[k][i], then negative -> 0, otherwise
  // (sum + 2^21) >> 22 clamped to 255.
  void (*vpass)(const int32_t* const* rows, const int32_t* taps, uint8_t* dst, int count);
  // Split of one RGBA row: luma (float) per pixel, and the three colour
  // differences (Q20) and alpha each written twice (to positions 2x, 2x+1).
  void (*split_row)(const uint8_t* rgba, float* luma, int32_t* dr, int32_t* dg, int32_t* db,
                    uint8_t* alpha2, int width);
  // Recombine one row: luma of pixel x at luma[x * luma_step + phase]
  // (step 1 and phase 0, or step 2 and phase 0 or 1 for interleaved rows).
  void (*combine_row)(uint8_t* rgba, const float* luma, int luma_step, int phase,
                      const int32_t* dr, const int32_t* dg, const int32_t* db,
                      const uint8_t* alpha, int width);
};

const ImageKernels& image_kernels_c();
// The NEON twins: the table's entries on aarch64; on x86 built (through
// SIMDe) only into the checks, which compare them with the portable ones.
const ImageKernels& image_kernels_neon();
// The table the helpers use: NEON where there is NEON.
const ImageKernels& image_kernels();

}  // namespace srlite_image
