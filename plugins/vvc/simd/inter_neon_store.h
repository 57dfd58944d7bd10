// Shared loop of the inter NEON forms that turn packed prediction
// intermediates (row stride = width) into picture samples: an operation
// yields eight clipped results for eight consecutive packed positions (as
// 16-bit lanes) or one result at a time; this header walks the block and
// stores them as bytes or 16-bit samples. Include only from a NEON source
// after kernel_bitdepth.h.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vvcd_neon {
namespace {

// Eight results already clipped to the depth's range, stored as samples.
inline void store8(uint8_t* d, uint16x8_t v) { vst1_u8(d, vmovn_u16(v)); }
inline void store8(uint16_t* d, uint16x8_t v) { vst1q_u16(d, v); }

// Lane pairs of eight results into rows of 4 (rows r, r + 1) or 2 (rows r to
// r + 3) samples.
template <class Pixel, int W>
inline void store_rows(Pixel* d, ptrdiff_t stride, uint16x8_t v) {
    Pixel out[8];
    store8(out, v);
    for (int r = 0; r < 8 / W; ++r) std::memcpy(d + r * stride, out + r * W, sizeof(Pixel) * W);
}

// op(i): uint16x8_t of the clipped results at packed positions i to i + 7;
// op.scalar(i): the one result at i. Rows of 8 or more samples go eight at a
// time (the rest of a row one by one); rows of 4 and 2 go two and four rows
// per vector while that many rows remain.
template <class Pixel, class Op>
void for_packed_block(const Op& op, void* dstv, int width, int height, int dstStride) {
    Pixel* dst = static_cast<Pixel*>(dstv);
    int y = 0;
    if (width == 4 || width == 2) {
        const int rows = 8 / width;
        for (; y + rows <= height; y += rows)
            if (width == 4)
                store_rows<Pixel, 4>(dst + static_cast<ptrdiff_t>(y) * dstStride, dstStride,
                                     op(static_cast<ptrdiff_t>(y) * width));
            else
                store_rows<Pixel, 2>(dst + static_cast<ptrdiff_t>(y) * dstStride, dstStride,
                                     op(static_cast<ptrdiff_t>(y) * width));
    }
    for (; y < height; ++y) {
        Pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        const ptrdiff_t row = static_cast<ptrdiff_t>(y) * width;
        int x = 0;
        for (; x + 8 <= width; x += 8) store8(d + x, op(row + x));
        for (; x < width; ++x) d[x] = static_cast<Pixel>(op.scalar(row + x));
    }
}

}  // namespace
}  // namespace vvcd_neon
