// NEON output kernels: structure stores of four interleave the sub-pixel
// planes into stage-2 pixels; table look-ups spread the 16 bytes of a 4 x 4
// block over its two stage-2 rows.
#include <arm_neon.h>

#include <cstring>

#include "kernels_neon.h"
#include "layout.h"

namespace srqiv {
namespace pixel {
namespace {

// Byte order of one stage-2 row's two pixels inside a 16-byte block (row 0;
// row 1 adds 8), for two blocks side by side in a 32-byte table.
const uint8_t kSpreadRow0[16] = {0, 1, 4, 5, 2, 3, 6, 7, 16, 17, 20, 21, 18, 19, 22, 23};
// As in the row 0 table, the first eight entries stay below 16, so they also work alone on a
// single block.
const uint8_t kSpreadRow1[16] = {8, 9, 12, 13, 10, 11, 14, 15, 24, 25, 28, 29, 26, 27, 30, 31};

// One row of interleaved 16-byte blocks, `position` bytes apart, over two
// stage-2 rows.
void spread_byte_blocks_row(const uint8_t* src, size_t position, int blocks, uint8_t* row0,
                            uint8_t* row1) {
    const uint8x16_t idx0 = vld1q_u8(kSpreadRow0);
    const uint8x16_t idx1 = vld1q_u8(kSpreadRow1);
    int j = 0;
    // Four blocks fill 32 bytes, eight pixels, in each of the two stage-2 rows.
    for (; j + 4 <= blocks; j += 4) {
        // Each load takes just the 16 bytes of one block, so with a position of 32 the other
        // group's bytes are never mixed in.
        const uint8_t* block = src + j * position;
        uint8x16x2_t ab, cd;
        ab.val[0] = vld1q_u8(block);
        ab.val[1] = vld1q_u8(block + position);
        cd.val[0] = vld1q_u8(block + 2 * position);
        cd.val[1] = vld1q_u8(block + 3 * position);
        // The table is two blocks long, and indices from 16 on pick from the second. Result byte 4
        // is byte 2 of the first block, and result byte 12, with index 18, is byte 2 of the
        // second.
        vst1q_u8(row0 + 8 * j, vqtbl2q_u8(ab, idx0));
        vst1q_u8(row0 + 8 * j + 16, vqtbl2q_u8(cd, idx0));
        vst1q_u8(row1 + 8 * j, vqtbl2q_u8(ab, idx1));
        vst1q_u8(row1 + 8 * j + 16, vqtbl2q_u8(cd, idx1));
    }
    // The tail handles one block at a time with the low half of each index vector. It stores eight
    // bytes per row, so nothing is written past the last block.
    const uint8x8_t half0 = vget_low_u8(idx0), half1 = vget_low_u8(idx1);
    for (; j < blocks; ++j) {
        const uint8x16_t block = vld1q_u8(src + j * position);
        vst1_u8(row0 + 8 * j, vqtbl1_u8(block, half0));
        vst1_u8(row1 + 8 * j, vqtbl1_u8(block, half1));
    }
}

}  // namespace

// Loads the same eight positions from all four planes and lets the structure store interleave
// them, so value v of each pixel comes from plane v.
void planes4_half_to_stage2_neon(const uint16_t* output, uint16_t* stage2, int w, int h, int s,
                                 int b) {
    const size_t plane = bordered_size(w, h, b);
    for (int y = 0; y < h; ++y) {
        const uint16_t* p0 = output + bordered_offset(w, b, 0, y);
        const uint16_t* p1 = p0 + plane;
        const uint16_t* p2 = p1 + plane;
        const uint16_t* p3 = p2 + plane;
        uint16_t* dst = stage_row(stage2, s, y);
        int x = 0;
        for (; x + 8 <= w; x += 8) {
            uint16x8x4_t px;
            px.val[0] = vld1q_u16(p0 + x);
            px.val[1] = vld1q_u16(p1 + x);
            px.val[2] = vld1q_u16(p2 + x);
            px.val[3] = vld1q_u16(p3 + x);
            // Writes 32 values, eight whole pixels, hence the offset of 4 * x.
            vst4q_u16(dst + 4 * x, px);
        }
        // Runs at most once. For w = 15 the loop covers pixels 0 to 7, this step 8 to 11 and the
        // scalar loop 12 to 14.
        if (x + 4 <= w) {
            uint16x4x4_t px;
            px.val[0] = vld1_u16(p0 + x);
            px.val[1] = vld1_u16(p1 + x);
            px.val[2] = vld1_u16(p2 + x);
            px.val[3] = vld1_u16(p3 + x);
            vst4_u16(dst + 4 * x, px);
            x += 4;
        }
        for (; x < w; ++x) {
            dst[4 * x] = p0[x];
            dst[4 * x + 1] = p1[x];
            dst[4 * x + 2] = p2[x];
            dst[4 * x + 3] = p3[x];
        }
    }
}

// Builds one stage-2 row at a time. For each value v it zips the left-pixel plane with the
// right-pixel plane, which puts the pixels in picture order, and then interleaves the four values
// with a structure store.
void planes16_half_to_stage2_neon(const uint16_t* output, uint16_t* stage2, int w, int h, int s,
                                  int b) {
    const int bw = w / 2, bh = h / 2;
    const size_t plane = bordered_size(bw, bh, b);
    for (int i = 0; i < bh; ++i) {
        const uint16_t* base = output + bordered_offset(bw, b, 0, i);
        for (int R = 0; R < 2; ++R) {
            // Value v of the left and of the right pixel of each block.
            const uint16_t* left[4];
            const uint16_t* right[4];
            for (int v = 0; v < 4; ++v) {
                // The pointers include the border offset through base, so j counts picture blocks
                // from 0. For R = 0 and v = 2 the left pixel reads plane 4 and the right one plane
                // 6.
                left[v] = base + (8 * R + kQuadChannel[0][v]) * plane;
                right[v] = base + (8 * R + kQuadChannel[1][v]) * plane;
            }
            uint16_t* dst = stage_row(stage2, s, 2 * i + R);
            int j = 0;
            for (; j + 8 <= bw; j += 8) {
                uint16x8x4_t lo, hi;
                for (int v = 0; v < 4; ++v) {
                    const uint16x8_t l = vld1q_u16(left[v] + j), r = vld1q_u16(right[v] + j);
                    // The zip gives l0 r0 l1 r1 and so on, so neighbouring lanes are the two
                    // pixels of one block. lo holds blocks j to j + 3 and hi holds j + 4 to j + 7.
                    lo.val[v] = vzip1q_u16(l, r);
                    hi.val[v] = vzip2q_u16(l, r);
                }
                vst4q_u16(dst + 8 * j, lo);
                // lo filled four blocks of eight values, so hi starts 32 values later.
                vst4q_u16(dst + 8 * j + 32, hi);
            }
            if (j + 4 <= bw) {
                uint16x4x4_t lo, hi;
                for (int v = 0; v < 4; ++v) {
                    const uint16x4_t l = vld1_u16(left[v] + j), r = vld1_u16(right[v] + j);
                    lo.val[v] = vzip1_u16(l, r);
                    hi.val[v] = vzip2_u16(l, r);
                }
                vst4_u16(dst + 8 * j, lo);
                // Here each half is only two blocks, so the second store starts 16 values on.
                vst4_u16(dst + 8 * j + 16, hi);
                j += 4;
            }
            for (; j < bw; ++j)
                for (int v = 0; v < 4; ++v) {
                    dst[8 * j + v] = left[v][j];
                    dst[8 * j + 4 + v] = right[v][j];
                }
        }
    }
}

// Copies rows unchanged, since the output already has pixel order; x counts bytes here, not
// pixels.
void bytes4_to_stage2_neon(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s) {
    const int bytes = 4 * w;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = output + 4 * bordered_offset(w, b, 0, y);
        uint8_t* dst = stage_row(stage2, s, y);
        int x = 0;
        for (; x + 64 <= bytes; x += 64) vst1q_u8_x4(dst + x, vld1q_u8_x4(src + x));
        for (; x + 16 <= bytes; x += 16) vst1q_u8(dst + x, vld1q_u8(src + x));
        // The byte count is a multiple of four, so these copies end exactly at the row's end. With
        // w = 23 there are 92 bytes: one step of 64, one of 16 and three of 4.
        for (; x < bytes; x += 4) std::memcpy(dst + x, src + x, 4);
    }
}

// Each output row of blocks fills stage-2 rows 2i and 2i + 1. The blocks are adjacent, so the
// position step equals the block size of 16.
void bytes16_to_stage2_neon(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s) {
    const int bw = w / 2, bh = h / 2;
    for (int i = 0; i < bh; ++i)
        spread_byte_blocks_row(output + 16 * bordered_offset(bw, b, 0, i), 16, bw,
                               stage_row(stage2, s, 2 * i), stage_row(stage2, s, 2 * i + 1));
}

// Both halves of the picture sit in the same output rows, in different 16-byte groups. Block rows
// from split on therefore start again at output row 0 with the group offset added.
void unfold_bytes32_to_stage2_neon(const uint8_t* output, uint8_t* stage2, int w, int h, int b,
                                   int s) {
    const int bw = w / 2, bh = h / 2, split = h / 4;
    for (int i = 0; i < bh; ++i) {
        const int group = i < split ? 0 : 1;
        const int row = i < split ? i : i - split;
        // Only the start differs between the groups; the step of 32 then stays on the chosen one
        // along the whole row.
        spread_byte_blocks_row(output + 32 * bordered_offset(bw, b, 0, row) + 16 * group, 32, bw,
                               stage_row(stage2, s, 2 * i), stage_row(stage2, s, 2 * i + 1));
    }
}

// unfold_rows and target() decide which rows are copied, as in the portable kernel, so only the
// copy along a row is vectorised. The two groups of one output row may go to different stage-2
// rows, or to none.
void unfold_bytes8_to_stage2_neon(const uint8_t* output, uint8_t* stage2, int w, int h,
                                  int overlap_rows, int b, int s, const FrameRegion& region) {
    const UnfoldRows rows = unfold_rows(w, h, overlap_rows, b, region);
    const size_t row_bytes = 8 * static_cast<size_t>(region.width + 2 * b);
    for (int i = 0; i < rows.count; ++i) {
        const uint8_t* src = output + i * row_bytes + 8 * static_cast<size_t>(b);
        for (int group = 0; group < 2; ++group) {
            const int y = rows.target(group, i);
            if (y < 0) continue;
            uint8_t* dst = stage_row(stage2, s, y);
            int x = 0;
            for (; x + 4 <= rows.width; x += 4) {
                const uint32x4_t a = vreinterpretq_u32_u8(vld1q_u8(src + 8 * x));
                const uint32x4_t c = vreinterpretq_u32_u8(vld1q_u8(src + 8 * x + 16));
                // Two loads hold four positions of two 4-byte groups. The even 32-bit lanes are
                // group 0 and the odd ones group 1, so one unzip yields four finished pixels.
                const uint32x4_t g = group == 0 ? vuzp1q_u32(a, c) : vuzp2q_u32(a, c);
                vst1q_u8(dst + 4 * x, vreinterpretq_u8_u32(g));
            }
            // Up to three positions remain. Copying four bytes each keeps the writes within
            // rows.width.
            for (; x < rows.width; ++x) std::memcpy(dst + 4 * x, src + 8 * x + 4 * group, 4);
        }
    }
}

}  // namespace pixel
}  // namespace srqiv
