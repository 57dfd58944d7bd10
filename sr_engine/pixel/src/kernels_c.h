// The portable kernels, one per table entry (see pixel_kernels.h).
#pragma once

#include "srqiv/pixel_kernels.h"

namespace srqiv {
namespace pixel {

// Declares the portable conversions in both directions, from stage-1 pixels or a fold source into
// an input tensor, and from a network output into stage-2 pixels.
void y_to_plane_half_c(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p);
void y_to_blocks_half_c(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p);
void y_to_plane_byte_c(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p);
void y_to_blocks_byte_c(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p);
void fold_planes_c(uint8_t* tensor, const uint8_t* source, int source_row_length, int positions,
                   int rows, int second_row);
void fold_positions_c(uint8_t* tensor, const uint8_t* source, int source_row_length,
                      int positions, int rows, int second_row);

// The 16-bit output kernels take the stride s before the border b, while the byte ones below take
// b before s. Both are ints, so swapped arguments still compile.
void planes4_half_to_stage2_c(const uint16_t* output, uint16_t* stage2, int w, int h, int s, int b);
void planes16_half_to_stage2_c(const uint16_t* output, uint16_t* stage2, int w, int h, int s,
                               int b);
void bytes4_to_stage2_c(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s);
void bytes16_to_stage2_c(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s);
void unfold_bytes32_to_stage2_c(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s);
// The region gives the picture size inside the output, while w and h limit what is written to
// stage 2.
void unfold_bytes8_to_stage2_c(const uint8_t* output, uint8_t* stage2, int w, int h,
                               int overlap_rows, int b, int s, const FrameRegion& region);

}  // namespace pixel
}  // namespace srqiv
