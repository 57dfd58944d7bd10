// Pixel conversion kernels between the CPU-locked stage buffers of the frame
// road and the networks' tensors. Every kernel only moves values: half floats
// travel as their 16-bit patterns and bytes as bytes, so a conversion is exact
// by construction and the NEON kernels must equal the portable ones bit for
// bit.
//
// Terms shared by all kernels:
// - w, h: the frame size. A stage buffer holds w x h pixels of four values
//   (half floats or bytes) with a row stride of s pixels; the stage-1 picture
//   carries Y in the first value of each pixel.
// - A plane of W x H with border p is (W + 2p) x (H + 2p) values with the
//   picture at rows and columns p onwards; planes of a tensor follow each
//   other. An interleaved tensor keeps the k channels of a position together.
// - The 2 x 2 sub-pixel order is top left, top right, bottom left, bottom
//   right; a 4 x 4 block has 16 channels, channel 4r + c for block row r and
//   column c.
// - Block kernels work on w / 2 x h / 2 blocks; an odd last column or row of
//   the frame is not read.
//
// Input kernels fill the whole tensor, border included: the border mirrors the
// picture symmetrically (the edge row and column repeated). A border wider than
// the picture mirrors what is already in the tensor at that point, as the
// plain per-element order gives it; the NEON kernels reproduce that order.
#pragma once

#include <cstdint>

namespace srqiv {

// The part of a frame a back end's networks work on (origin, size, the size of
// the whole frame, and the input border). Only whole frames occur: the origin
// is 0 and the size is the full size.
struct FrameRegion {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t full_width = 0;
    int32_t full_height = 0;
    int32_t border = 0;
};

namespace pixel {

// Y of stage 1 into one half-float plane w x h with border p.
using YToHalfFn = void (*)(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p);
// Y of stage 1 into one byte plane, or into an interleaved 4-byte block tensor.
using YToByteFn = void (*)(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p);
// Half-float network planes with border b into the stage-2 pixels.
using HalfToStage2Fn = void (*)(const uint16_t* output, uint16_t* stage2, int w, int h, int s,
                                int b);
// Interleaved byte network output with border b into the stage-2 pixels.
using BytesToStage2Fn = void (*)(const uint8_t* output, uint8_t* stage2, int w, int h, int b,
                                 int s);
// Folded outputs: `region` gives the folded picture's size and the input border.
using UnfoldBytes8Fn = void (*)(const uint8_t* output, uint8_t* stage2, int w, int h,
                                int overlap_rows, int b, int s, const FrameRegion& region);
// One fold of a bordered source into a tensor of `rows` rows of `positions`
// positions: tensor position (k, j) = (source position (k, j), source position
// (second_row + k, j)). C = 1: positions are bytes and the tensor's are pairs;
// C = 4: positions are 4 bytes and the tensor's are 8.
using FoldFn = void (*)(uint8_t* tensor, const uint8_t* source, int source_row_length,
                        int positions, int rows, int second_row);

struct PixelKernels {
    // HiAI road (half floats).
    YToHalfFn y_to_plane_half;
    YToHalfFn y_to_blocks_half;  // four planes (w/2) x (h/2), plane q = sub-pixel q
    HalfToStage2Fn planes4_half_to_stage2;   // four planes w x h
    HalfToStage2Fn planes16_half_to_stage2;  // sixteen planes (w/2) x (h/2), 4 x 4 rule
    // NNAPI-accelerator road (bytes).
    YToByteFn y_to_plane_byte;
    YToByteFn y_to_blocks_byte;  // interleaved 4 bytes per block position
    BytesToStage2Fn bytes4_to_stage2;   // interleaved 4 bytes, w x h
    BytesToStage2Fn bytes16_to_stage2;  // interleaved 16 bytes, (w/2) x (h/2), 4 x 4 rule
    BytesToStage2Fn unfold_bytes32_to_stage2;  // two 16-byte groups, halves of the rows
    UnfoldBytes8Fn unfold_bytes8_to_stage2;    // two 4-byte groups, halves of the rows
    FoldFn fold_planes;     // C = 1
    FoldFn fold_positions;  // C = 4
};

// The process-wide table: the portable kernels, replaced by NEON kernels on
// aarch64. Filled once.
const PixelKernels& pixel_kernels();

// The portable kernels, the reference of every check.
const PixelKernels& pixel_kernels_c();

// The NEON kernels: the table's entries on aarch64; on x86 built (through
// SIMDe) only into the checks, which compare them with the portable ones.
const PixelKernels& pixel_kernels_neon();

}  // namespace pixel
}  // namespace srqiv
