// Planar, DC, angular prediction, PDPC, transposition and availability marking
// of one bit depth (compiled once per depth, see kernel_bitdepth.h).
#include <cstddef>

#include "kernel_bitdepth.h"
#include "itx_kernels_internal.h"

namespace {

// Floor of log2 for v > 0; __builtin_clz is undefined for 0. The result is exact only for powers
// of two, which the shifts derived from block sizes below depend on.
inline int log2i(unsigned v) { return 31 - __builtin_clz(v); }

// Above row and left column of reference line refLine, each starting at the
// sample over (beside) the block's first column (row).
struct RefSides {
    const pixel* top;
    const pixel* left;
};

// Both sides live in one array: refLine + 1 corner samples, the W + extW samples above, then the
// left column with its own refLine + 1 leading samples. With refLine 0, W 8 and extW 8, top is
// refs + 1 and left is refs + 18. The pointers stay views into refs.
inline RefSides ref_sides(const void* refs, VVCD_INTRA_BlockSize size, VVCD_INTRA_RefExtent ext,
                          unsigned refLine) {
    const pixel* above = static_cast<const pixel*>(refs);
    const pixel* leftCol = above + refLine + 1 + size.w + ext.extW;
    return {above + refLine + 1, leftCol + refLine + 1};
}

void planar(void* dstv, int dstStride, const void* refs, VVCD_INTRA_BlockSize size,
            VVCD_INTRA_RefExtent ext, unsigned refLine, uint8_t bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const int W = size.w, H = size.h;
    const RefSides r = ref_sides(refs, size, ext, refLine);
    const int log2W = log2i(W), log2H = log2i(H);
    // Both reads go one past the block's own side, so extW must be at least 1; with 0, top[W]
    // would land on the left column's first entry.
    const int tr = r.top[W], bl = r.left[H];
    // Each direction's weights sum to 2 * W * H after its shift, hence the extra 1, and W * H is
    // the rounding half. In a 4x4 block with left and top 100, tr and bl 200, sample (0, 0) is
    // (2000 + 2000 + 16) >> 5 = 125.
    const int shift = log2W + log2H + 1;
    const int maxVal = vvcd_max_sample(bitDepth);
    for (int y = 0; y < H; ++y) {
        pixel* __restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        const pixel* __restrict top = r.top;
        const int left = r.left[y];
        for (int x = 0; x < W; ++x) {
            const int predH = ((W - 1 - x) * left + (x + 1) * tr) << log2H;
            const int predV = ((H - 1 - y) * top[x] + (y + 1) * bl) << log2W;
            d[x] = static_cast<pixel>(vvcd_clip_sample((predH + predV + W * H) >> shift, maxVal));
        }
    }
}

void dc(void* dstv, int dstStride, const void* refs, VVCD_INTRA_BlockSize size,
        VVCD_INTRA_RefExtent ext, unsigned refLine, uint8_t bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const int W = size.w, H = size.h;
    const RefSides r = ref_sides(refs, size, ext, refLine);
    int sum = 0;
    // A square block passes both tests and sums both sides; otherwise only the longer side counts.
    // This keeps the divisor d a power of two: 8x4 averages 8 samples, not 12, so a shift can
    // replace the division.
    if (W >= H)
        for (int x = 0; x < W; ++x) sum += r.top[x];
    if (H >= W)
        for (int y = 0; y < H; ++y) sum += r.left[y];
    const int d = W == H ? 2 * W : (W > H ? W : H);
    const pixel v = static_cast<pixel>(
        vvcd_clip_sample((sum + d / 2) >> log2i(d), vvcd_max_sample(bitDepth)));
    for (int y = 0; y < H; ++y) {
        pixel* row = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < W; ++x) row[x] = v;
    }
}

void angular_luma(void* dstv, int dstStride, const void* refv, int W, int H, int32_t pos0,
                  int32_t angle, const int16_t (*table)[4], uint8_t bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const pixel* ref = static_cast<const pixel*>(refv);
    const int maxVal = vvcd_max_sample(bitDepth);
    int32_t pos = pos0;
    for (int y = 0; y < H; ++y, pos += angle) {
        // pos is in 1/32 samples. The arithmetic shift floors and the mask stays non-negative, so
        // negative positions work too: -5 gives sample -1 and fraction 27. Each row reads p[0] to
        // p[W + 2], which the caller must provide.
        const pixel* __restrict p = ref + (pos >> 5);
        const int16_t* c = table[pos & 31];
        const int c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
        pixel* __restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < W; ++x) {
            const int v = (c0 * p[x] + c1 * p[x + 1] + c2 * p[x + 2] + c3 * p[x + 3] + 32) >> 6;
            d[x] = static_cast<pixel>(vvcd_clip_sample(v, maxVal));
        }
    }
}

void angular_chroma(void* dstv, int dstStride, const void* refv, int W, int H, int32_t pos0,
                    int32_t angle, uint8_t bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const pixel* ref = static_cast<const pixel*>(refv);
    int32_t pos = pos0;
    for (int y = 0; y < H; ++y, pos += angle) {
        // The extra 1 puts the two samples where the luma filter has its middle taps, so both
        // functions take the same reference origin.
        const pixel* __restrict p = ref + (pos >> 5) + 1;
        const int f = pos & 31;
        pixel* __restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        // A weighted average of two samples: never outside the sample range.
        for (int x = 0; x < W; ++x)
            d[x] = static_cast<pixel>(((32 - f) * p[x] + f * p[x + 1] + 16) >> 5);
    }
}

// PDPC after planar or DC. The weights form a convex combination, so the result
// stays in the sample range.
void pdpc(void* dstv, int dstStride, const void* refs, VVCD_INTRA_BlockSize size,
          VVCD_INTRA_RefExtent ext, unsigned refLine, uint8_t bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const int W = size.w, H = size.h;
    const RefSides r = ref_sides(refs, size, ext, refLine);
    // Larger blocks fade more slowly: 4x4 gives scale 0 and left weights 32, 8, 2; 64x64 gives
    // scale 2 and a reach of 12. W * H must be at least 4, or the scale turns negative and the
    // shifts by it are undefined.
    const int nScale = (log2i(W) + log2i(H) - 2) >> 2;
    const int reach = 3 << nScale;  // first row / column whose weight is 0
    const int rows = H < reach ? H : reach;
    const int cols = W < reach ? W : reach;
    int wL[64];
    for (int x = 0; x < cols; ++x) wL[x] = 32 >> ((2 * x) >> nScale);
    for (int y = 0; y < H; ++y) {
        pixel* __restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        const pixel* __restrict top = r.top;
        const int left = r.left[y];
        if (y < rows) {
            const int wT = 32 >> ((2 * y) >> nScale);
            for (int x = 0; x < W; ++x) {
                // Entries of wL from cols on are never set, so they must not be read.
                const int wl = x < cols ? wL[x] : 0;
                // d[x] is an input as well, so the prediction must already be in dst. At (0, 0)
                // both weights are 32 and the old value drops out.
                d[x] = static_cast<pixel>(
                    (top[x] * wT + left * wl + d[x] * (64 - wT - wl) + 32) >> 6);
            }
        } else {
            // The top weight is 0 from here down, so samples right of cols keep their prediction.
            for (int x = 0; x < cols; ++x)
                d[x] = static_cast<pixel>((left * wL[x] + d[x] * (64 - wL[x]) + 32) >> 6);
        }
    }
}

// Source column x becomes destination row x, so dst needs srcWidth rows of srcHeight samples. The
// buffers must not overlap, because source samples are still read after earlier rows are written.
void transpose(void* dstv, int dstStride, const void* srcv, int srcStride, int srcWidth,
               int srcHeight, uint8_t) {
    pixel* dst = static_cast<pixel*>(dstv);
    const pixel* src = static_cast<const pixel*>(srcv);
    for (int x = 0; x < srcWidth; ++x) {
        pixel* d = dst + static_cast<ptrdiff_t>(x) * dstStride;
        for (int y = 0; y < srcHeight; ++y) d[y] = src[static_cast<ptrdiff_t>(y) * srcStride + x];
    }
}

// Bits already set in the words survive, so marks from several calls accumulate.
void avail_mark(uint32_t* words, int count, uint32_t mask) {
    for (int k = 0; k < count; ++k) words[k] |= mask;
}

}  // namespace

// The kernels have internal linkage, so each depth's build keeps its own copies and exposes them
// only through these pointers.
void VVCD_BD_FN(VVCD_INTRA_FillPredKernels)(VVCD_INTRA_Kernels* k) {
    k->planar = planar;
    k->dc = dc;
    k->angularLuma = angular_luma;
    k->angularChroma = angular_chroma;
    k->pdpc = pdpc;
    k->transpose = transpose;
    k->availMark = avail_mark;
}
