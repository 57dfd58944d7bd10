// NEON input kernels: structure loads of four pick Y out of the stage-1
// pixels, unzips split even and odd columns into the 2 x 2 sub-pixels, and
// zips interleave the two halves of a fold.
#include <arm_neon.h>

#include <cstring>

#include "kernels_neon.h"
#include "layout.h"
#include "neon_border.h"

namespace srqiv {
namespace pixel {

// Turns stage-1 pixels of four values into network input by keeping value 0 of each pixel, and
// folds an existing source into interleaved halves. The Y kernels write the picture positions
// first and mirror the border last, because the border is copied from those positions. Plane
// kernels keep the picture size, while block kernels make one position of four values from each 2
// x 2 pixels. The fold kernels add no border of their own. Each row runs a wide vector loop, then
// at most one half-width step, then a scalar tail, so no load goes past the width asked for.
void y_to_plane_half_neon(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p) {
    for (int y = 0; y < h; ++y) {
        const uint16_t* src = stage_row(stage1, s, y);
        uint16_t* dst = tensor + bordered_offset(w, p, 0, y);
        int x = 0;
        for (; x + 16 <= w; x += 16) {
            vst1q_u16(dst + x, vld4q_u16(src + 4 * x).val[0]);
            // One vld4q_u16 consumes 32 values, which is eight pixels, so pixels x + 8 to x + 15
            // start 32 values further on.
            vst1q_u16(dst + x + 8, vld4q_u16(src + 4 * x + 32).val[0]);
        }
        // A single test is enough, since the loop leaves fewer than sixteen pixels. With w = 29
        // the loop covers 0 to 15, this step 16 to 23 and the scalar loop 24 to 28.
        if (x + 8 <= w) {
            vst1q_u16(dst + x, vld4q_u16(src + 4 * x).val[0]);
            x += 8;
        }
        for (; x < w; ++x) dst[x] = src[4 * x];
    }
    mirror_border_neon<2>(reinterpret_cast<uint8_t*>(tensor), w, h, p);
}

// Here one quad load already holds sixteen pixels, so each wide step needs a single load and a
// single store.
void y_to_plane_byte_neon(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p) {
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = stage_row(stage1, s, y);
        uint8_t* dst = tensor + bordered_offset(w, p, 0, y);
        int x = 0;
        for (; x + 16 <= w; x += 16) vst1q_u8(dst + x, vld4q_u8(src + 4 * x).val[0]);
        if (x + 8 <= w) {
            // The eight-lane forms read 32 bytes, exactly the eight pixels just tested for; the
            // quad form would read 64.
            vst1_u8(dst + x, vld4_u8(src + 4 * x).val[0]);
            x += 8;
        }
        for (; x < w; ++x) dst[x] = src[4 * x];
    }
    mirror_border_neon<1>(tensor, w, h, p);
}

// Writes four separate planes, each with its own border: top left, top right, bottom left and
// bottom right pixel of every block. The halves round down, so with w = 5 there are two blocks per
// row and column 4 is not used.
void y_to_blocks_half_neon(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p) {
    const int bw = w / 2, bh = h / 2;
    // Counted in 16-bit values and including the border, so the same offset `at` reaches the same
    // block in all four planes.
    const size_t plane = bordered_size(bw, bh, p);
    uint16_t* const q0 = tensor;
    uint16_t* const q1 = tensor + plane;
    uint16_t* const q2 = tensor + 2 * plane;
    uint16_t* const q3 = tensor + 3 * plane;
    for (int i = 0; i < bh; ++i) {
        const uint16_t* top = stage_row(stage1, s, 2 * i);
        const uint16_t* bottom = stage_row(stage1, s, 2 * i + 1);
        const size_t at = bordered_offset(bw, p, 0, i);
        int j = 0;
        // Eight blocks: sixteen pixels of each row.
        for (; j + 8 <= bw; j += 8) {
            const uint16x8_t t0 = vld4q_u16(top + 8 * j).val[0];
            const uint16x8_t t1 = vld4q_u16(top + 8 * j + 32).val[0];
            const uint16x8_t b0 = vld4q_u16(bottom + 8 * j).val[0];
            const uint16x8_t b1 = vld4q_u16(bottom + 8 * j + 32).val[0];
            // t0 and t1 hold the Y of pixels 0 to 15 of this step. The first unzip keeps 0, 2, ...
            // 14, the left pixels, and the second keeps 1, 3, ... 15, the right ones.
            vst1q_u16(q0 + at + j, vuzp1q_u16(t0, t1));
            vst1q_u16(q1 + at + j, vuzp2q_u16(t0, t1));
            vst1q_u16(q2 + at + j, vuzp1q_u16(b0, b1));
            vst1q_u16(q3 + at + j, vuzp2q_u16(b0, b1));
        }
        if (j + 4 <= bw) {
            const uint16x8_t t = vld4q_u16(top + 8 * j).val[0];
            const uint16x8_t b = vld4q_u16(bottom + 8 * j).val[0];
            // Only eight pixels are loaded, so the vector is unzipped with itself. The four
            // results appear twice, and the low half is all that is stored.
            vst1_u16(q0 + at + j, vget_low_u16(vuzp1q_u16(t, t)));
            vst1_u16(q1 + at + j, vget_low_u16(vuzp2q_u16(t, t)));
            vst1_u16(q2 + at + j, vget_low_u16(vuzp1q_u16(b, b)));
            vst1_u16(q3 + at + j, vget_low_u16(vuzp2q_u16(b, b)));
            j += 4;
        }
        for (; j < bw; ++j) {
            // Block j starts at pixel 2j, which is value 8j of the row; its right-hand pixel lies
            // four values later.
            q0[at + j] = top[8 * j];
            q1[at + j] = top[8 * j + 4];
            q2[at + j] = bottom[8 * j];
            q3[at + j] = bottom[8 * j + 4];
        }
    }
    for (int q = 0; q < 4; ++q)
        mirror_border_neon<2>(reinterpret_cast<uint8_t*>(tensor + q * plane), bw, bh, p);
}

// The byte form keeps the four sub-pixels of a block together in one 4-byte position, in the order
// top left, top right, bottom left, bottom right, instead of spreading them over planes.
void y_to_blocks_byte_neon(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p) {
    const int bw = w / 2, bh = h / 2;
    for (int i = 0; i < bh; ++i) {
        const uint8_t* top = stage_row(stage1, s, 2 * i);
        const uint8_t* bottom = stage_row(stage1, s, 2 * i + 1);
        // bordered_offset counts positions, hence the factor of four bytes.
        uint8_t* dst = tensor + 4 * bordered_offset(bw, p, 0, i);
        int j = 0;
        // Sixteen positions: thirty-two pixels of each row.
        for (; j + 16 <= bw; j += 16) {
            const uint8x16_t t0 = vld4q_u8(top + 8 * j).val[0];
            const uint8x16_t t1 = vld4q_u8(top + 8 * j + 64).val[0];
            const uint8x16_t b0 = vld4q_u8(bottom + 8 * j).val[0];
            const uint8x16_t b1 = vld4q_u8(bottom + 8 * j + 64).val[0];
            uint8x16x4_t out;
            out.val[0] = vuzp1q_u8(t0, t1);
            out.val[1] = vuzp2q_u8(t0, t1);
            out.val[2] = vuzp1q_u8(b0, b1);
            out.val[3] = vuzp2q_u8(b0, b1);
            vst4q_u8(dst + 4 * j, out);
        }
        if (j + 8 <= bw) {
            const uint8x16_t t = vld4q_u8(top + 8 * j).val[0];
            const uint8x16_t b = vld4q_u8(bottom + 8 * j).val[0];
            uint8x8x4_t out;
            out.val[0] = vget_low_u8(vuzp1q_u8(t, t));
            out.val[1] = vget_low_u8(vuzp2q_u8(t, t));
            out.val[2] = vget_low_u8(vuzp1q_u8(b, b));
            out.val[3] = vget_low_u8(vuzp2q_u8(b, b));
            vst4_u8(dst + 4 * j, out);
            j += 8;
        }
        for (; j < bw; ++j) {
            dst[4 * j] = top[8 * j];
            dst[4 * j + 1] = top[8 * j + 4];
            dst[4 * j + 2] = bottom[8 * j];
            dst[4 * j + 3] = bottom[8 * j + 4];
        }
    }
    // With N = 4 the mirror moves whole positions, so the four sub-pixels keep their order inside
    // each mirrored one.
    mirror_border_neon<4>(tensor, bw, bh, p);
}

// Output row k pairs byte j of source row k with byte j of source row second_row + k, at 2j and 2j
// + 1. With second_row = 3, output row 1 takes source rows 1 and 4. Nothing is checked here: the
// source must hold second_row + rows rows.
void fold_planes_neon(uint8_t* tensor, const uint8_t* source, int source_row_length,
                      int positions, int rows, int second_row) {
    for (int k = 0; k < rows; ++k) {
        const uint8_t* top = source + static_cast<size_t>(k) * source_row_length;
        const uint8_t* bottom = source + static_cast<size_t>(second_row + k) * source_row_length;
        // Output rows are packed at 2 * positions bytes, whereas source rows advance by
        // source_row_length, which may be larger.
        uint8_t* dst = tensor + 2 * static_cast<size_t>(k) * positions;
        int j = 0;
        for (; j + 16 <= positions; j += 16) {
            uint8x16x2_t pair;
            pair.val[0] = vld1q_u8(top + j);
            pair.val[1] = vld1q_u8(bottom + j);
            vst2q_u8(dst + 2 * j, pair);
        }
        if (j + 8 <= positions) {
            uint8x8x2_t pair;
            pair.val[0] = vld1_u8(top + j);
            pair.val[1] = vld1_u8(bottom + j);
            vst2_u8(dst + 2 * j, pair);
            j += 8;
        }
        for (; j < positions; ++j) {
            dst[2 * j] = top[j];
            dst[2 * j + 1] = bottom[j];
        }
    }
}

// The same pairing for positions of four bytes. source_row_length counts positions, so it is
// scaled to bytes first, and each output position takes eight bytes, top half first.
void fold_positions_neon(uint8_t* tensor, const uint8_t* source, int source_row_length,
                         int positions, int rows, int second_row) {
    const size_t src_row_bytes = 4 * static_cast<size_t>(source_row_length);
    for (int k = 0; k < rows; ++k) {
        const uint8_t* top = source + k * src_row_bytes;
        const uint8_t* bottom = source + (second_row + k) * src_row_bytes;
        uint8_t* dst = tensor + 8 * static_cast<size_t>(k) * positions;
        int j = 0;
        for (; j + 4 <= positions; j += 4) {
            // Viewing the bytes as 32-bit lanes makes the zips move whole positions: zip1 gives a0
            // b0 a1 b1 and zip2 gives a2 b2 a3 b3.
            const uint32x4_t a = vreinterpretq_u32_u8(vld1q_u8(top + 4 * j));
            const uint32x4_t b = vreinterpretq_u32_u8(vld1q_u8(bottom + 4 * j));
            vst1q_u8(dst + 8 * j, vreinterpretq_u8_u32(vzip1q_u32(a, b)));
            vst1q_u8(dst + 8 * j + 16, vreinterpretq_u8_u32(vzip2q_u32(a, b)));
        }
        if (j + 2 <= positions) {
            const uint32x2_t a = vreinterpret_u32_u8(vld1_u8(top + 4 * j));
            const uint32x2_t b = vreinterpret_u32_u8(vld1_u8(bottom + 4 * j));
            vst1_u8(dst + 8 * j, vreinterpret_u8_u32(vzip1_u32(a, b)));
            vst1_u8(dst + 8 * j + 8, vreinterpret_u8_u32(vzip2_u32(a, b)));
            j += 2;
        }
        // At most one position is left after the steps of four and two. For seven positions the
        // steps cover 0 to 3 and 4 to 5, and this copies position 6.
        if (j < positions) {
            std::memcpy(dst + 8 * j, top + 4 * j, 4);
            std::memcpy(dst + 8 * j + 4, bottom + 4 * j, 4);
        }
    }
}

}  // namespace pixel
}  // namespace srqiv
