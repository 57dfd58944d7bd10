// Index arithmetic shared by the portable and the NEON kernels.
#pragma once

#include <cstddef>

#include "srqiv/pixel_kernels.h"

namespace srqiv {
namespace pixel {

// Values per stage-buffer pixel.
constexpr int kPixelValues = 4;

// Offset of the picture position (x, y) in a plane of W x H with border p,
// counted in positions.
inline size_t bordered_offset(int W, int p, int x, int y) {
    return static_cast<size_t>(y + p) * static_cast<size_t>(W + 2 * p) + static_cast<size_t>(x + p);
}

// Positions in a whole plane of W x H with border p.
inline size_t bordered_size(int W, int H, int p) {
    return static_cast<size_t>(W + 2 * p) * static_cast<size_t>(H + 2 * p);
}

// First value of stage-buffer row y (stride s pixels).
template <class T>
inline T* stage_row(T* stage, int s, int y) {
    return stage + static_cast<size_t>(y) * static_cast<size_t>(s) * kPixelValues;
}

// In the 4 x 4 rule, stage-2 row R (0 or 1) of a block takes its pixels from
// the block's channels 8R + kQuadChannel[C][v]: pixel C (0 left, 1 right),
// value v.
constexpr int kQuadChannel[2][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}};

// Rows of a folded output of 8-byte positions (two 4-byte groups): group 0 of
// the upper rows holds the top half of the picture, group 1 of the lower rows
// the bottom half. Nothing lands outside the w x h stage-2 buffer, whatever
// the region says.
struct UnfoldRows {
    int count;  // output rows: O + (H + 2P) / 2
    int width;  // positions copied per row
    int H, O, b, h;

    // The stage-2 row that group g of output row i goes to, or -1.
    int target(int g, int i) const {
        if (g == 0) return (i >= b && i < (H + 2 * b) / 2 && i - b < h) ? i - b : -1;
        const int y = H / 2 + i - O;
        return (i >= O && i < count - b && y < h) ? y : -1;
    }
};

inline UnfoldRows unfold_rows(int w, int h, int overlap_rows, int b, const FrameRegion& region) {
    UnfoldRows r{};
    r.H = region.height;
    r.O = overlap_rows;
    r.b = b;
    r.h = h;
    const bool sane = region.width >= 0 && region.height >= 0 && region.border >= 0 &&
                      overlap_rows >= 0 && b >= 0;
    r.count = sane ? overlap_rows + (region.height + 2 * region.border) / 2 : 0;
    r.width = sane ? (region.width < w ? region.width : w) : 0;
    return r;
}

}  // namespace pixel
}  // namespace srqiv
