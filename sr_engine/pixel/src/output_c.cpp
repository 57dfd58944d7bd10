// Portable output kernels: network outputs into the stage-2 pixels, four
// sub-pixel values per pixel.
#include <cstring>

#include "kernels_c.h"
#include "layout.h"

namespace srqiv {
namespace pixel {
namespace {

// Interleaved byte blocks of 16 channels, `Position` bytes apart. The
// channels of a stage-2 pixel come in pairs (kQuadChannel: 0 1 | 4 5 and
// 2 3 | 6 7), so the bytes move two at a time.
template <size_t Position>
void spread_byte_blocks_row(const uint8_t* __restrict src, int blocks, uint8_t* __restrict row0,
                            uint8_t* __restrict row1) {
    // Sixteen bytes are read per block whatever Position is; a Position of 32 steps over a second
    // group that shares the position. Each stage-2 row advances by eight bytes, the block's two
    // pixels.
    for (int j = 0; j < blocks; ++j, src += Position, row0 += 8, row1 += 8)
        for (int C = 0; C < 2; ++C)
            for (int half = 0; half < 2; ++half) {
                // The first channel of a pair; the second is the next byte. For C = 1 and half =
                // 0, n is 2, so bytes 2 and 3 go to bytes 4 and 5 of row0, and bytes 10 and 11 to
                // the same place in row1.
                const int n = kQuadChannel[C][2 * half];
                std::memcpy(row0 + 4 * C + 2 * half, src + n, 2);
                std::memcpy(row1 + 4 * C + 2 * half, src + 8 + n, 2);
            }
}

}  // namespace

// Value v of a pixel comes from plane v at the same position. Border positions are skipped, and
// stage-2 values beyond w in a row are left as they were.
void planes4_half_to_stage2_c(const uint16_t* output, uint16_t* stage2, int w, int h, int s,
                              int b) {
    const size_t plane = bordered_size(w, h, b);
    for (int y = 0; y < h; ++y) {
        const uint16_t* __restrict p0 = output + bordered_offset(w, b, 0, y);
        // The planes lie back to back with equal borders, so adding one plane size reaches the
        // same position in the next.
        const uint16_t* __restrict p1 = p0 + plane;
        const uint16_t* __restrict p2 = p1 + plane;
        const uint16_t* __restrict p3 = p2 + plane;
        uint16_t* __restrict dst = stage_row(stage2, s, y);
        for (int x = 0; x < w; ++x) {
            dst[kPixelValues * x] = p0[x];
            dst[kPixelValues * x + 1] = p1[x];
            dst[kPixelValues * x + 2] = p2[x];
            dst[kPixelValues * x + 3] = p3[x];
        }
    }
}

// Sixteen half-size planes, where each position yields 2 x 2 pixels. Planes 0 to 7 feed the upper
// row of a block and 8 to 15 the lower. If w or h is odd, the last column or row is not written.
void planes16_half_to_stage2_c(const uint16_t* output, uint16_t* stage2, int w, int h, int s,
                               int b) {
    const int bw = w / 2, bh = h / 2;
    const size_t plane = bordered_size(bw, bh, b);
    for (int i = 0; i < bh; ++i) {
        const uint16_t* base = output + bordered_offset(bw, b, 0, i);
        for (int R = 0; R < 2; ++R) {
            // Value v of the left (C = 0) and the right pixel of every block.
            const uint16_t* __restrict l0 = base + (8 * R + kQuadChannel[0][0]) * plane;
            const uint16_t* __restrict l1 = base + (8 * R + kQuadChannel[0][1]) * plane;
            const uint16_t* __restrict l2 = base + (8 * R + kQuadChannel[0][2]) * plane;
            const uint16_t* __restrict l3 = base + (8 * R + kQuadChannel[0][3]) * plane;
            // For R = 1 the right pixel takes its four values from planes 10, 11, 14 and 15.
            const uint16_t* __restrict r0 = base + (8 * R + kQuadChannel[1][0]) * plane;
            const uint16_t* __restrict r1 = base + (8 * R + kQuadChannel[1][1]) * plane;
            const uint16_t* __restrict r2 = base + (8 * R + kQuadChannel[1][2]) * plane;
            const uint16_t* __restrict r3 = base + (8 * R + kQuadChannel[1][3]) * plane;
            uint16_t* __restrict dst = stage_row(stage2, s, 2 * i + R);
            for (int j = 0; j < bw; ++j, dst += 8) {
                dst[0] = l0[j];
                dst[1] = l1[j];
                dst[2] = l2[j];
                dst[3] = l3[j];
                dst[4] = r0[j];
                dst[5] = r1[j];
                dst[6] = r2[j];
                dst[7] = r3[j];
            }
        }
    }
}

// The output already has pixel order, so each row is one copy of 4 * w bytes that starts after the
// left border.
void bytes4_to_stage2_c(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s) {
    for (int y = 0; y < h; ++y)
        std::memcpy(stage_row(stage2, s, y), output + 4 * bordered_offset(w, b, 0, y),
                    4 * static_cast<size_t>(w));
}

void bytes16_to_stage2_c(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s) {
    const int bw = w / 2, bh = h / 2;
    for (int i = 0; i < bh; ++i)
        spread_byte_blocks_row<16>(output + 16 * bordered_offset(bw, b, 0, i), bw,
                                   stage_row(stage2, s, 2 * i), stage_row(stage2, s, 2 * i + 1));
}

// Each 32-byte position carries two 16-byte blocks: group 0 belongs to the upper half of the
// picture, group 1 to the lower. With h = 8, split is 2, so block rows 0 and 1 read group 0 of
// output rows 0 and 1, and block rows 2 and 3 read group 1 of those same rows.
void unfold_bytes32_to_stage2_c(const uint8_t* output, uint8_t* stage2, int w, int h, int b,
                                int s) {
    const int bw = w / 2, bh = h / 2, split = h / 4;
    for (int i = 0; i < bh; ++i) {
        const int group = i < split ? 0 : 1;
        const int row = i < split ? i : i - split;
        spread_byte_blocks_row<32>(output + 32 * bordered_offset(bw, b, 0, row) + 16 * group, bw,
                                   stage_row(stage2, s, 2 * i), stage_row(stage2, s, 2 * i + 1));
    }
}

void unfold_bytes8_to_stage2_c(const uint8_t* output, uint8_t* stage2, int w, int h,
                               int overlap_rows, int b, int s, const FrameRegion& region) {
    const UnfoldRows rows = unfold_rows(w, h, overlap_rows, b, region);
    // The row length follows the region's width, not w, which only limits the copying. A negative
    // width or border makes unfold_rows return a count of 0, so this value then goes unused.
    const size_t row_bytes = 8 * static_cast<size_t>(region.width + 2 * b);
    for (int i = 0; i < rows.count; ++i) {
        // Only the left border is skipped here. Row i counts from the very top of the output,
        // border included, because target() expects it that way.
        const uint8_t* src = output + i * row_bytes + 8 * static_cast<size_t>(b);
        for (int group = 0; group < 2; ++group) {
            // With H = 8, h = 8, both borders 1 and an overlap of 2 there are 7 output rows. Group
            // 0 of rows 1 to 4 goes to stage-2 rows 0 to 3, and group 1 of rows 2 to 5 to rows 4
            // to 7; the rest gives -1.
            const int y = rows.target(group, i);
            if (y < 0) continue;
            uint8_t* dst = stage_row(stage2, s, y);
            for (int x = 0; x < rows.width; ++x) std::memcpy(dst + 4 * x, src + 8 * x + 4 * group, 4);
        }
    }
}

}  // namespace pixel
}  // namespace srqiv
