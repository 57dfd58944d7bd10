// NEON forms of the intra prediction kernels of one bit depth (compiled once
// per depth, see kernel_bitdepth.h and kernel_neon.h). Both depths work in
// 16-bit lanes (bytes widened on load, narrowed with saturation on store);
// products that could leave 16 bits are formed in 32-bit lanes. Blocks
// narrower than four samples take the portable kernels' sample loops.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "itx_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "kernel_neon_lanes.h"

namespace {

// Predicts intra blocks in vector lanes: planar, DC and angular kernels write a block from
// reference samples, and the PDPC kernel then blends the references into a prediction already in
// dst. Planar, DC and PDPC locate both reference sides in one packed array through a common
// helper, whereas the angular kernels get a pointer into a prepared main reference. Two further
// kernels transpose blocks and OR a mask into words. The kernels keep no state between calls and
// are reached through the slots that the fill at the end overwrites.
inline int log2i(unsigned v) { return 31 - __builtin_clz(v); }


// Both pointers are indexed in block coordinates: top[x] lies above column x and left[y] beside
// row y, whatever the reference line. Negative indexes reach back towards the corner.
struct RefSides {
    const pixel* top;
    const pixel* left;
};

inline RefSides ref_sides(const void* refs, VVCD_INTRA_BlockSize size, VVCD_INTRA_RefExtent ext,
                          unsigned refLine) {
    const pixel* above = static_cast<const pixel*>(refs);
    // The left column starts right after the above row. With refLine 0, width 8 and extW 8 the
    // above row takes 17 samples, so the column begins at position 17 and left[0] is position 18.
    // A wrong extW would therefore shift every left sample.
    const pixel* leftCol = above + refLine + 1 + size.w + ext.extW;
    return {above + refLine + 1, leftCol + refLine + 1};
}

// Planar: four columns per step in 32-bit lanes (the shifted sums exceed 16
// bits), saturating narrow then the maximum in place of the clip.
void planar_neon(void* dstv, int dstStride, const void* refs, VVCD_INTRA_BlockSize size,
                 VVCD_INTRA_RefExtent ext, unsigned refLine, uint8_t bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const int W = size.w, H = size.h;
    const RefSides r = ref_sides(refs, size, ext, refLine);
    // The shifts stand for multiplications and divisions by W and H, so both must be powers of
    // two; log2i rounds anything else down and is undefined for 0.
    const int log2W = log2i(W), log2H = log2i(H);
    // These are the samples one past each side of the block, so extW and extH have to be at least
    // 1; with extW 0, top[W] would already be the first entry of the left column.
    const int tr = r.top[W], bl = r.left[H];
    // Each of the two predictions carries a total weight of W * H, hence the extra 1. For a 4 x 4
    // block with all references at 100, both are 1600, and (1600 + 1600 + 16) >> 5 gives 100
    // again.
    const int shift = log2W + log2H + 1;
    const int maxVal = vvcd_max_sample(bitDepth);
    if (W < 4) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int predH = ((W - 1 - x) * r.left[y] + (x + 1) * tr) << log2H;
                const int predV = ((H - 1 - y) * r.top[x] + (y + 1) * bl) << log2W;
                dst[static_cast<ptrdiff_t>(y) * dstStride + x] =
                    static_cast<pixel>(vvcd_clip_sample((predH + predV + W * H) >> shift, maxVal));
            }
        return;
    }
    // vshlq_s32 shifts right when its count is negative and does not round, so half the divisor, W
    // * H, is added by hand before the shift.
    const int32x4_t vShift = vdupq_n_s32(-shift), vRound = vdupq_n_s32(W * H);
    const int32x4_t vLog2H = vdupq_n_s32(log2H), vLog2W = vdupq_n_s32(log2W);
    const uint16x4_t vMax = vdup_n_u16(static_cast<uint16_t>(maxVal));
    const int32x4_t lane = {0, 1, 2, 3};
    for (int y = 0; y < H; ++y) {
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        const int32_t left = r.left[y];
        // The bottom-left term is the same for the whole row, so it is formed once here; the inner
        // loop only adds the top samples with their weight H - 1 - y.
        const int32x4_t blTerm = vdupq_n_s32((y + 1) * bl);
        // From width 4 on, a power of two is a multiple of 4, so the last step ends exactly at the
        // row's end.
        for (int x = 0; x < W; x += 4) {
            const int32x4_t xs = vaddq_s32(lane, vdupq_n_s32(x));
            const int32x4_t wLeft = vsubq_s32(vdupq_n_s32(W - 1), xs);
            const int32x4_t wTr = vaddq_s32(xs, vdupq_n_s32(1));
            const int32x4_t predH =
                vshlq_s32(vmlaq_n_s32(vmulq_n_s32(wLeft, left), wTr, tr), vLog2H);
            const int32x4_t top = vreinterpretq_s32_u32(vmovl_u16(load4(r.top + x)));
            const int32x4_t predV = vshlq_s32(vmlaq_n_s32(blTerm, top, H - 1 - y), vLog2W);
            const int32x4_t sum = vshlq_s32(vaddq_s32(vaddq_s32(predH, predV), vRound), vShift);
            store4(d + x, vmin_u16(vqmovun_s32(sum), vMax));
        }
    }
}

void dc_neon(void* dstv, int dstStride, const void* refs, VVCD_INTRA_BlockSize size,
             VVCD_INTRA_RefExtent ext, unsigned refLine, uint8_t bitDepth) {
    // Averages the reference samples into one value and fills the block with it; the extents serve
    // only to find the left column.
    pixel* dst = static_cast<pixel*>(dstv);
    const int W = size.w, H = size.h;
    const RefSides r = ref_sides(refs, size, ext, refLine);
    // Sums of at most 64 samples of 16 bits: exact in 32-bit lanes.
    auto side_sum = [](const pixel* p, int n) {
        uint32x4_t acc = vdupq_n_u32(0);
        int i = 0;
        // Adds neighbouring 16-bit lanes in pairs into the four 32-bit totals; sides shorter than
        // 8 are summed wholly by the scalar loop below.
        for (; i + 8 <= n; i += 8) acc = vpadalq_u16(acc, load8(p + i));
        uint32_t s = vgetq_lane_u32(acc, 0) + vgetq_lane_u32(acc, 1) + vgetq_lane_u32(acc, 2) +
                     vgetq_lane_u32(acc, 3);
        for (; i < n; ++i) s += p[i];
        return static_cast<int>(s);
    };
    int sum = 0;
    // A block that is not square uses its longer side alone, which keeps the number of samples a
    // power of two and the division a shift: 8 x 4 averages 8 top samples with (sum + 4) >> 3,
    // while 4 x 4 takes both sides, again 8 samples.
    if (W >= H) sum += side_sum(r.top, W);
    if (H >= W) sum += side_sum(r.left, H);
    const int d = W == H ? 2 * W : (W > H ? W : H);
    const pixel v = static_cast<pixel>(
        vvcd_clip_sample((sum + d / 2) >> log2i(d), vvcd_max_sample(bitDepth)));
    const uint16x8_t vv = vdupq_n_u16(v);
    for (int y = 0; y < H; ++y) {
        pixel* row = dst + static_cast<ptrdiff_t>(y) * dstStride;
        int x = 0;
        for (; x + 8 <= W; x += 8) store8(row + x, vv);
        for (; x + 4 <= W; x += 4) store4(row + x, vget_low_u16(vv));
        for (; x < W; ++x) row[x] = v;
    }
}

// Four-tap angular prediction: sums in 32-bit lanes; the rounding shift with
// unsigned saturation then the maximum give the portable clip.
inline uint16x4_t angular4(const pixel* p, int16_t c0, int16_t c1, int16_t c2, int16_t c3,
                           uint16x4_t vMax) {
    // Samples stay far below 32768, so reading them as signed lanes keeps their value, and the
    // signed widening product then handles negative taps as well.
    int32x4_t acc = vmull_n_s16(vreinterpret_s16_u16(load4(p)), c0);
    acc = vmlal_n_s16(acc, vreinterpret_s16_u16(load4(p + 1)), c1);
    acc = vmlal_n_s16(acc, vreinterpret_s16_u16(load4(p + 2)), c2);
    acc = vmlal_n_s16(acc, vreinterpret_s16_u16(load4(p + 3)), c3);
    return vmin_u16(vqrshrun_n_s32(acc, 6), vMax);
}

void angular_luma_neon(void* dstv, int dstStride, const void* refv, int W, int H, int32_t pos0,
                       int32_t angle, const int16_t (*table)[4], uint8_t bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const pixel* ref = static_cast<const pixel*>(refv);
    const int maxVal = vvcd_max_sample(bitDepth);
    const uint16x4_t vMax = vdup_n_u16(static_cast<uint16_t>(maxVal));
    int32_t pos = pos0;
    for (int y = 0; y < H; ++y, pos += angle) {
        // The arithmetic shift and the mask split pos into a whole sample and a fraction that is
        // never negative: 40 gives sample 1 and fraction 8, and -10 gives sample -1 and fraction
        // 22. Tap c[1] falls on ref[1 + (pos >> 5) + x], the main-side sample at that offset, and
        // c[0] on the one before it.
        const pixel* p = ref + (pos >> 5);
        const int16_t* c = table[pos & 31];
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        // A four-lane store would write past the end of a narrower row.
        if (W < 4) {
            for (int x = 0; x < W; ++x) {
                const int v = (c[0] * p[x] + c[1] * p[x + 1] + c[2] * p[x + 2] + c[3] * p[x + 3] + 32) >> 6;
                d[x] = static_cast<pixel>(vvcd_clip_sample(v, maxVal));
            }
            continue;
        }
        // The last step reads up to p[W + 2], as the scalar loop does, so the reference must
        // extend that far beyond the start position of each row.
        for (int x = 0; x < W; x += 4) store4(d + x, angular4(p + x, c[0], c[1], c[2], c[3], vMax));
    }
}

// Two-tap chroma: (32 - f) a + f b + 16 <= 32 x 1023 + 16 fits 16-bit lanes.
void angular_chroma_neon(void* dstv, int dstStride, const void* refv, int W, int H, int32_t pos0,
                         int32_t angle, uint8_t) {
    pixel* dst = static_cast<pixel*>(dstv);
    const pixel* ref = static_cast<const pixel*>(refv);
    int32_t pos = pos0;
    for (int y = 0; y < H; ++y, pos += angle) {
        // The added 1 puts p[x] on the main-side sample itself; the four-tap kernel leaves it out
        // because its first tap sits one sample earlier.
        const pixel* p = ref + (pos >> 5) + 1;
        const uint16_t f = static_cast<uint16_t>(pos & 31);
        // The weights g and f sum to 32, so a result lies between its two samples and needs no
        // clip, which is why the bit depth goes unused. With f = 8 and samples 100 and 200, (24 *
        // 100 + 8 * 200 + 16) >> 5 is 125.
        const uint16_t g = static_cast<uint16_t>(32 - f);
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        int x = 0;
        for (; x + 16 <= W; x += 16) {
            // The right neighbour is loaded even when f is 0 and its weight vanishes, so p[W] must
            // be readable for every row.
            const uint16x8x2_t a = load16(p + x), b = load16(p + x + 1);
            store16(d + x, vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(a.val[0], g), b.val[0], f), 5),
                    vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(a.val[1], g), b.val[1], f), 5));
        }
        for (; x + 8 <= W; x += 8)
            store8(d + x, vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(load8(p + x), g), load8(p + x + 1), f), 5));
        for (; x + 4 <= W; x += 4)
            store4(d + x, vrshr_n_u16(vmla_n_u16(vmul_n_u16(load4(p + x), g), load4(p + x + 1), f), 5));
        for (; x < W; ++x) d[x] = static_cast<pixel>((g * p[x] + f * p[x + 1] + 16) >> 5);
    }
}

// PDPC: every weight is at least 0 and the three weights sum to 64, so the
// whole sum (at most 64 x 1023 + 32) fits unsigned 16-bit lanes.
void pdpc_neon(void* dstv, int dstStride, const void* refs, VVCD_INTRA_BlockSize size,
               VVCD_INTRA_RefExtent ext, unsigned refLine, uint8_t) {
    pixel* dst = static_cast<pixel*>(dstv);
    const int W = size.w, H = size.h;
    const RefSides r = ref_sides(refs, size, ext, refLine);
    // Larger blocks fade the references out more slowly. W * H has to be at least 4, or the scale
    // turns negative and the shifts below become undefined.
    const int nScale = (log2i(W) + log2i(H) - 2) >> 2;
    // From this distance on the weight 32 >> ((2 * x) >> nScale) is 0. For 8 x 8, nScale is 1 and
    // reach is 6, with weights 32, 16, 8, 4, 2, 1; for 4 x 4 they are 32, 8, 2.
    const int reach = 3 << nScale;
    const int rows = H < reach ? H : reach;
    const int cols = W < reach ? W : reach;
    // The zeros past cols are needed, since the vector loops load weights for columns beyond the
    // reach. The array size limits W to 128.
    alignas(16) uint16_t wL[128] = {};
    for (int x = 0; x < cols; ++x) wL[x] = static_cast<uint16_t>(32 >> ((2 * x) >> nScale));
    // Rounded up to whole vectors of eight. The extra columns have weight 0 and come back
    // unchanged, as (64 * d + 32) >> 6 is d.
    const int colSteps = (cols + 7) & ~7;
    for (int y = 0; y < H; ++y) {
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        const uint16_t left = r.left[y];
        const uint16_t wT = y < rows ? static_cast<uint16_t>(32 >> ((2 * y) >> nScale)) : 0;
        // Within the vertical reach the top weight touches the whole row; further down only the
        // left weights remain, so the row stops after the columns they cover.
        const int end = y < rows ? W : (colSteps < W ? colSteps : W);
        int x = 0;
        const uint16x8_t full = vdupq_n_u16(static_cast<uint16_t>(64 - wT));
        for (; x + 16 <= end; x += 16) {
            const uint16x8x2_t dv = load16(d + x), tv = load16(r.top + x);
            uint16x8_t out[2];
            for (int h = 0; h < 2; ++h) {
                const uint16x8_t wl = vld1q_u16(wL + x + 8 * h);
                // The prediction gets what the two reference weights leave of 64. At the top-left
                // sample both are 32, so it drops out there, and the subtraction never goes below
                // 0.
                uint16x8_t s = vmulq_u16(dv.val[h], vsubq_u16(full, wl));
                s = vmlaq_n_u16(s, tv.val[h], wT);
                s = vmlaq_n_u16(s, wl, left);
                out[h] = vrshrq_n_u16(s, 6);
            }
            store16(d + x, out[0], out[1]);
        }
        for (; x + 8 <= end; x += 8) {
            const uint16x8_t wl = vld1q_u16(wL + x);
            const uint16x8_t wp = vsubq_u16(vdupq_n_u16(static_cast<uint16_t>(64 - wT)), wl);
            uint16x8_t s = vmulq_u16(load8(d + x), wp);
            s = vmlaq_n_u16(s, load8(r.top + x), wT);
            s = vmlaq_n_u16(s, wl, left);
            store8(d + x, vrshrq_n_u16(s, 6));
        }
        for (; x < end; ++x) {
            const int wl = wL[x];
            // Reads d[x] before replacing it, as the vector steps do, because the block is both
            // input and output.
            d[x] = static_cast<pixel>((r.top[x] * wT + left * wl + d[x] * (64 - wT - wl) + 32) >> 6);
        }
    }
}

// 4 x 4 and 8 x 8 tiles transposed in 16-bit lanes by interleaving pairs,
// then pairs of pairs, then halves; each tile is loaded whole before it is
// stored.
inline void transpose8x8(pixel* dst, int dstStride, const pixel* src, int srcStride) {
    uint16x8_t r[8];
    for (int i = 0; i < 8; ++i) r[i] = load8(src + static_cast<ptrdiff_t>(i) * srcStride);
    // This first step pairs rows: a0.val[0] holds the even columns of rows 0 and 1 in turn, and
    // a0.val[1] the odd ones. The 32-bit step below then joins those pairs with the ones of rows 2
    // and 3.
    uint16x8x2_t a0 = vtrnq_u16(r[0], r[1]), a1 = vtrnq_u16(r[2], r[3]), a2 = vtrnq_u16(r[4], r[5]),
                 a3 = vtrnq_u16(r[6], r[7]);
    uint32x4x2_t b0 = vtrnq_u32(vreinterpretq_u32_u16(a0.val[0]), vreinterpretq_u32_u16(a1.val[0]));
    uint32x4x2_t b1 = vtrnq_u32(vreinterpretq_u32_u16(a0.val[1]), vreinterpretq_u32_u16(a1.val[1]));
    uint32x4x2_t b2 = vtrnq_u32(vreinterpretq_u32_u16(a2.val[0]), vreinterpretq_u32_u16(a3.val[0]));
    uint32x4x2_t b3 = vtrnq_u32(vreinterpretq_u32_u16(a2.val[1]), vreinterpretq_u32_u16(a3.val[1]));
    auto lo = [](uint32x4_t p, uint32x4_t q) {
        return vreinterpretq_u16_u32(vcombine_u32(vget_low_u32(p), vget_low_u32(q)));
    };
    auto hi = [](uint32x4_t p, uint32x4_t q) {
        return vreinterpretq_u16_u32(vcombine_u32(vget_high_u32(p), vget_high_u32(q)));
    };
    // Each b vector holds two columns of four rows, for instance b0.val[0] column 0 in its low
    // half and column 4 in its high half, with b2.val[0] the same for rows 4 to 7. Joining equal
    // halves makes o[i] the whole source column i.
    const uint16x8_t o[8] = {lo(b0.val[0], b2.val[0]), lo(b1.val[0], b3.val[0]),
                             lo(b0.val[1], b2.val[1]), lo(b1.val[1], b3.val[1]),
                             hi(b0.val[0], b2.val[0]), hi(b1.val[0], b3.val[0]),
                             hi(b0.val[1], b2.val[1]), hi(b1.val[1], b3.val[1])};
    for (int i = 0; i < 8; ++i) store8(dst + static_cast<ptrdiff_t>(i) * dstStride, o[i]);
}

inline void transpose4x4(pixel* dst, int dstStride, const pixel* src, int srcStride) {
    const uint16x4_t r0 = load4(src), r1 = load4(src + srcStride), r2 = load4(src + 2 * srcStride),
                     r3 = load4(src + 3 * static_cast<ptrdiff_t>(srcStride));
    const uint16x4x2_t a0 = vtrn_u16(r0, r1), a1 = vtrn_u16(r2, r3);
    const uint32x2x2_t b0 = vtrn_u32(vreinterpret_u32_u16(a0.val[0]), vreinterpret_u32_u16(a1.val[0]));
    const uint32x2x2_t b1 = vtrn_u32(vreinterpret_u32_u16(a0.val[1]), vreinterpret_u32_u16(a1.val[1]));
    // The stores alternate between b0 and b1 because b0 holds source columns 0 and 2, and b1
    // columns 1 and 3.
    store4(dst, vreinterpret_u16_u32(b0.val[0]));
    store4(dst + dstStride, vreinterpret_u16_u32(b1.val[0]));
    store4(dst + 2 * dstStride, vreinterpret_u16_u32(b0.val[1]));
    store4(dst + 3 * static_cast<ptrdiff_t>(dstStride), vreinterpret_u16_u32(b1.val[1]));
}

void transpose_neon(void* dstv, int dstStride, const void* srcv, int srcStride, int srcWidth,
                    int srcHeight, uint8_t) {
    pixel* dst = static_cast<pixel*>(dstv);
    const pixel* src = static_cast<const pixel*>(srcv);
    // Both sides must divide by the tile: 16 x 8 goes in tiles of 8, 16 x 4 in tiles of 4, and 2 x
    // 8 falls to the sample loop.
    const int tile = srcWidth % 8 == 0 && srcHeight % 8 == 0 ? 8
                     : srcWidth % 4 == 0 && srcHeight % 4 == 0 ? 4 : 0;
    if (!tile) {
        for (int x = 0; x < srcWidth; ++x)
            for (int y = 0; y < srcHeight; ++y)
                dst[static_cast<ptrdiff_t>(x) * dstStride + y] = src[static_cast<ptrdiff_t>(y) * srcStride + x];
        return;
    }
    for (int y = 0; y < srcHeight; y += tile)
        for (int x = 0; x < srcWidth; x += tile) {
            // The tile at column x, row y of the source lands at row x, column y. Beyond a single
            // tile the source and destination must not overlap, since a stored tile could
            // overwrite source samples that are still to be read.
            pixel* d = dst + static_cast<ptrdiff_t>(x) * dstStride + y;
            const pixel* s = src + static_cast<ptrdiff_t>(y) * srcStride + x;
            if (tile == 8)
                transpose8x8(d, dstStride, s, srcStride);
            else
                transpose4x4(d, dstStride, s, srcStride);
        }
}

void avail_mark_neon(uint32_t* words, int count, uint32_t mask) {
    const uint32x4_t m = vdupq_n_u32(mask);
    int k = 0;
    for (; k + 4 <= count; k += 4) vst1q_u32(words + k, vorrq_u32(vld1q_u32(words + k), m));
    // Takes the counts 1 and 2 whole; words at or past count are left alone.
    for (; k < count; ++k) words[k] |= mask;
}

}  // namespace

// Replaces only the slots that vvcd_neon_take grants and leaves the others as they are, so the
// portable fill has to run on the table first. The MIP and CCLM slots are not touched here.
void VVCD_BD_FN(VVCD_INTRA_FillPredKernels_neon)(VVCD_INTRA_Kernels* k, VvcdNeonSlots which) {
    // x86 choices from bench/intra_kernels_bench.cpp (portable time / SIMDe
    // time at 8 x 8 and 32 x 32, one core, minimum of seven runs); a form is
    // taken where it is faster at both sizes. 8-bit: planar 1.15 / 0.83, DC
    // 0.86 / 1.53, angular luma 1.76 / 2.18, angular chroma 1.18 / 0.68,
    // PDPC 1.35 / 0.83, transposition 0.62 / 0.64, marking 1.20 / 0.97.
    // 16-bit: planar 1.27 / 1.17, DC 0.96 / 0.88, angular luma 1.80 / 3.05,
    // angular chroma 1.23 / 1.01, PDPC 2.09 / 3.94, transposition 0.85 /
    // 1.42, marking 1.19 / 0.99.
    constexpr bool wide = VVCD_BITDEPTH != 8;
    // The second argument carries the x86 choice from the timings above. Planar passes wide
    // because only its 16-bit form gains at both sizes (1.27 and 1.17); the byte form drops to
    // 0.83 at 32 x 32.
    if (vvcd_neon_take(which, wide)) k->planar = planar_neon;
    if (vvcd_neon_take(which, false)) k->dc = dc_neon;
    if (vvcd_neon_take(which, true)) k->angularLuma = angular_luma_neon;
    if (vvcd_neon_take(which, wide)) k->angularChroma = angular_chroma_neon;
    if (vvcd_neon_take(which, wide)) k->pdpc = pdpc_neon;
    // False for both depths, as at 8 x 8 the portable loop was faster in each (0.62 and 0.85),
    // even though the 16-bit form gains at 32 x 32.
    if (vvcd_neon_take(which, false)) k->transpose = transpose_neon;
    if (vvcd_neon_take(which, false)) k->availMark = avail_mark_neon;
}
