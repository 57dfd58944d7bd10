// Pixel conversion between the CPU-locked stage buffers of the frame road and
// the networks' tensors, as the back ends call it. Values are copied as they
// are (half floats as 16-bit patterns on the HiAI road, bytes on the
// NNAPI-accelerator road); the layouts are those of pixel_kernels.h. Every
// member allocates nothing and runs on the calling thread.
//
// Arguments: tensor, stage buffer, frame width w and height h, the stage row
// stride s in pixels, the border, then the extras. Input members write the
// whole bordered tensor; output members write the w x h stage-2 pixels and
// nothing else.
#pragma once

#include <cstdint>

#include "srqiv/pixel_kernels.h"

namespace srqiv {

// HiAI pre_process: Y into one half-float plane w x h with border p.
void y_to_plane_half(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p);
// HiAI pre_process with four channels: four half-float planes (w/2) x (h/2)
// with border p, plane q holding Y of sub-pixel q of every 2 x 2 block.
void y_to_blocks_half(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p);
// HiAI post_process: four half-float planes w x h with border b; stage-2
// pixel (x, y) = (plane 0, 1, 2, 3 at (x, y)).
void planes4_half_to_stage2(const uint16_t* output, uint16_t* stage2, int w, int h, int s, int b);
// HiAI post_process with four channels: sixteen half-float planes
// (w/2) x (h/2) with border b, plane 4r + c going to value 2 (r mod 2) +
// (c mod 2) of stage-2 pixel (2j + c/2, 2i + r/2) for block (j, i).
void planes16_half_to_stage2(const uint16_t* output, uint16_t* stage2, int w, int h, int s, int b);

// NNAPI-accelerator pre_process: Y into one byte plane w x h with border p.
void y_to_plane_byte(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p);
// NNAPI-accelerator pre_process with four channels: an interleaved 4-byte
// tensor (w/2) x (h/2) with border p, channel q = Y of sub-pixel q.
void y_to_blocks_byte(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p);

// The NNAPI-accelerator input write with channel folding `f`: with f = 2 the
// bordered source (rows of `source_row_length` positions of `channels` bytes,
// `source_rows` rows) becomes a tensor of R = O + (H + 2P) / 2 rows of
// W + 2P positions, each holding the source position of row k and that of row
// P + H/2 - O + k (W, H and P from `region`, O = `overlap_rows`). Other f:
// nothing. Channel counts other than 1 and 4, and a geometry that would read
// outside the source, are logged and write nothing.
void fold_model_input(int f, const uint8_t* source, uint8_t* tensor, int source_row_length,
                      int source_rows, int channels, int overlap_rows, const FrameRegion& region);

// NNAPI-accelerator post_process, f = 1, one channel: stage-2 row y = w
// positions of 4 bytes from output row b + y, column b (rows of w + 2b
// positions).
void bytes4_to_stage2(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s);
// f = 1, four channels: an interleaved 16-byte tensor (w/2) x (h/2) with
// border b, spread by the 4 x 4 rule of planes16_half_to_stage2.
void bytes16_to_stage2(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s);
// f = 2, four channels: an interleaved 32-byte tensor of w/2 + 2b columns;
// half rows below h/4 take bytes 0-15 of output row b + i, the others bytes
// 16-31 of output row b + i - h/4, each spread by the 4 x 4 rule.
void unfold_bytes32_to_stage2(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s);
// f = 2, one channel: R rows of W + 2b positions of 8 bytes (W, H from
// `region`); the first 4 bytes of the upper rows give the top half of the
// picture, the last 4 of the lower rows the bottom half.
void unfold_bytes8_to_stage2(const uint8_t* output, uint8_t* stage2, int w, int h,
                             int overlap_rows, int b, int s, const FrameRegion& region);

}  // namespace srqiv
