// NEON forms of the BDOF and PROF kernels of one bit depth (compiled once per
// depth, see kernel_bitdepth.h and kernel_neon.h). Inputs are prediction
// intermediates (value - 8192).
//
// The values the portable kernels wrap modulo 2^16 (products of gradients and
// offsets and their sums, the six-row column sums of the correlation terms,
// P0 + P1) live in 16-bit lanes here and wrap the same way. Sums that must
// not wrap are formed without overflow: (a + b) >> 1 by a halving add, and a
// rounding shift of a + b by a rounding shift of that halving add, since
// floor((floor(x / 2) + 2^(s-2)) / 2^(s-1)) = floor((x + 2^(s-1)) / 2^s) for
// every integer x. Window totals and the motion offsets are 32-bit.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

namespace {

// Gradients of block rows 1..h of the area (x = 1..W); ring columns copied.
template <int W>
void bdof_gradient_neon(const int16_t* src, int srcStride, int /*areaWidth*/, int areaHeight, int gradStride,
                        int16_t* gradX, int16_t* gradY) {
#if VVCD_BITDEPTH == 8
    const int h = (W == 8 ? 18 : areaHeight) - 2;
#else
    const int h = areaHeight - 2;
#endif
    for (int y = 1; y <= h; ++y) {
        const int16_t* p = src + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* gx = gradX + static_cast<ptrdiff_t>(y) * gradStride;
        int16_t* gy = gradY + static_cast<ptrdiff_t>(y) * gradStride;
        for (int x = 0; x < W; x += 8) {
            const int16x8_t left = vshrq_n_s16(vld1q_s16(p + x), 6);
            const int16x8_t right = vshrq_n_s16(vld1q_s16(p + x + 2), 6);
            const int16x8_t up = vshrq_n_s16(vld1q_s16(p + x + 1 - srcStride), 6);
            const int16x8_t down = vshrq_n_s16(vld1q_s16(p + x + 1 + srcStride), 6);
            vst1q_s16(gx + x + 1, vsubq_s16(right, left));
            vst1q_s16(gy + x + 1, vsubq_s16(down, up));
        }
        gx[0] = gx[1];
        gy[0] = gy[1];
        gx[W + 1] = gx[W];
        gy[W + 1] = gy[W];
    }
#if VVCD_BITDEPTH == 8
    // The byte path's sums read the ring rows; the 16-bit path's never do.
    const size_t rowBytes = sizeof(int16_t) * (W + 2);
    std::memcpy(gradX, gradX + gradStride, rowBytes);
    std::memcpy(gradY, gradY + gradStride, rowBytes);
    std::memcpy(gradX + static_cast<ptrdiff_t>(h + 1) * gradStride, gradX + static_cast<ptrdiff_t>(h) * gradStride,
                rowBytes);
    std::memcpy(gradY + static_cast<ptrdiff_t>(h + 1) * gradStride, gradY + static_cast<ptrdiff_t>(h) * gradStride,
                rowBytes);
#endif
}

// PROF gradients of one 4x4 sub-block; src at the top-left of its 6x6 ring.
void prof_gradient_neon(const int16_t* src, int srcStride, int /*four*/, int /*four*/, int gradStride,
                        int16_t* gradX, int16_t* gradY) {
    for (int y = 0; y < 4; ++y) {
        const int16_t* p = src + static_cast<ptrdiff_t>(y + 1) * srcStride;
        const int16x4_t left = vshr_n_s16(vld1_s16(p), 6), right = vshr_n_s16(vld1_s16(p + 2), 6);
        const int16x4_t up = vshr_n_s16(vld1_s16(p + 1 - srcStride), 6);
        const int16x4_t down = vshr_n_s16(vld1_s16(p + 1 + srcStride), 6);
        vst1_s16(gradX + static_cast<ptrdiff_t>(y) * gradStride, vsub_s16(right, left));
        vst1_s16(gradY + static_cast<ptrdiff_t>(y) * gradStride, vsub_s16(down, up));
    }
}

// The five correlation terms of eight positions (sGx2, sGy2, sGxdI, sGydI,
// sGxGy), each modulo 2^16.
struct Terms8 {
    int16x8_t t[5];
};

inline int16x8_t sign_of(int16x8_t v) {
    // -1 where v < 0 less -1 where v > 0: the sign as -1, 0 or +1.
    return vsubq_s16(vreinterpretq_s16_u16(vcgtq_s16(vdupq_n_s16(0), v)),
                     vreinterpretq_s16_u16(vcgtq_s16(v, vdupq_n_s16(0))));
}

inline Terms8 terms8(int16x8_t p0, int16x8_t p1, int16x8_t gx0, int16x8_t gx1, int16x8_t gy0, int16x8_t gy1) {
    const int16x8_t tH = vhaddq_s16(gx0, gx1), tV = vhaddq_s16(gy0, gy1);
    const int16x8_t diff = vsubq_s16(vshrq_n_s16(p1, 4), vshrq_n_s16(p0, 4));
    // sign(v) x w as the negation of w where the sign is -1 and zero where v is 0.
    const int16x8_t sH = sign_of(tH), sV = sign_of(tV);
    Terms8 r;
    r.t[0] = vabsq_s16(tH);
    r.t[1] = vabsq_s16(tV);
    r.t[2] = vmulq_s16(sH, diff);
    r.t[3] = vmulq_s16(sV, diff);
    r.t[4] = vmulq_s16(sV, tH);
    return r;
}

inline void accumulate(Terms8& acc, const Terms8& t) {
    for (int k = 0; k < 5; ++k) acc.t[k] = vaddq_s16(acc.t[k], t.t[k]);
}

#if VVCD_BITDEPTH == 8
// Sums of one 4x4 sub-block over its 6x6 window; every pointer at the
// window's top-left. Each row's six columns are taken as columns 0-3 and 2-5
// in one vector (no read past the window), the duplicated columns 2 and 3 of
// the second half masked out before the column sums are widened.
void bdof_sums_one_neon(const int16_t* pred0, const int16_t* pred1, const int16_t* gradX0,
                        const int16_t* gradX1, const int16_t* gradY0, const int16_t* gradY1, int predStride,
                        int gradStride, int32_t* sGx2, int32_t* sGy2, int32_t* sGxdI, int32_t* sGydI,
                        int32_t* sGxGy, int /*ignored*/) {
    auto six = [](const int16_t* p) { return vcombine_s16(vld1_s16(p), vld1_s16(p + 2)); };
    Terms8 acc;
    for (int k = 0; k < 5; ++k) acc.t[k] = vdupq_n_s16(0);
    for (int y = 0; y < 6; ++y) {
        const ptrdiff_t pr = static_cast<ptrdiff_t>(y) * predStride, gr = static_cast<ptrdiff_t>(y) * gradStride;
        accumulate(acc, terms8(six(pred0 + pr), six(pred1 + pr), six(gradX0 + gr), six(gradX1 + gr),
                               six(gradY0 + gr), six(gradY1 + gr)));
    }
    static const uint16_t kKeep[8] = {0xffff, 0xffff, 0xffff, 0xffff, 0, 0, 0xffff, 0xffff};
    const int16x8_t keep = vreinterpretq_s16_u16(vld1q_u16(kKeep));
    int32_t* out[5] = {sGx2, sGy2, sGxdI, sGydI, sGxGy};
    for (int k = 0; k < 5; ++k) *out[k] = vaddvq_s32(vpaddlq_s16(vandq_s16(acc.t[k], keep)));
}
#else
// Sums of every 4x4 sub-block of the block (width 8 or 16, any height that is
// a multiple of 4); pointers at the area's top-left. Only inside positions are
// read: the ring rows and columns of a window take the nearest inside terms.
void bdof_sums_block_neon(const int16_t* pred0, const int16_t* pred1, const int16_t* gradX0,
                          const int16_t* gradX1, const int16_t* gradY0, const int16_t* gradY1, int predStride,
                          int gradStride, int32_t* sGx2, int32_t* sGy2, int32_t* sGxdI, int32_t* sGydI,
                          int32_t* sGxGy, int areaHeight) {
    const int w = gradStride - 2, h = areaHeight - 2, chunks = w > 8 ? 2 : 1;
    int32_t* out[5] = {sGx2, sGy2, sGxdI, sGydI, sGxGy};
    // Terms of one inside row, eight columns per chunk.
    auto row_terms = [&](int y, int c) {
        const ptrdiff_t pr = static_cast<ptrdiff_t>(y + 1) * predStride + 1 + 8 * c;
        const ptrdiff_t gr = static_cast<ptrdiff_t>(y + 1) * gradStride + 1 + 8 * c;
        return terms8(vld1q_s16(pred0 + pr), vld1q_s16(pred1 + pr), vld1q_s16(gradX0 + gr), vld1q_s16(gradX1 + gr),
                      vld1q_s16(gradY0 + gr), vld1q_s16(gradY1 + gr));
    };
    // Lanes 0 and 4 take the column to their left, lanes 3 and 7 the one to
    // their right: each group of four then sums its six window columns.
    static const uint16_t kFirst[8] = {0xffff, 0, 0, 0, 0xffff, 0, 0, 0};
    static const uint16_t kLast[8] = {0, 0, 0, 0xffff, 0, 0, 0, 0xffff};
    const int16x8_t first = vreinterpretq_s16_u16(vld1q_u16(kFirst)), last = vreinterpretq_s16_u16(vld1q_u16(kLast));
    // Every inside row's terms are formed once: row sy + 4 of one row of
    // sub-blocks is row sy of the next, row sy + 3 its row sy - 1.
    Terms8 lastRow[2] = {}, nextRow[2] = {};
    int i = 0;
    for (int sy = 0; sy < h; sy += 4) {
        Terms8 col[2];
        for (int c = 0; c < chunks; ++c) {
            // Rows sy - 1 and sy + 4 clipped into the block, rows sy..sy + 3.
            const Terms8 top = sy > 0 ? nextRow[c] : row_terms(0, c);
            Terms8 acc = sy > 0 ? lastRow[c] : top;
            accumulate(acc, top);
            for (int y = sy + 1; y < sy + 4; ++y) {
                const Terms8 t = row_terms(y, c);
                accumulate(acc, t);
                if (y == sy + 3) lastRow[c] = t;
            }
            if (sy + 4 < h) {
                nextRow[c] = row_terms(sy + 4, c);
                accumulate(acc, nextRow[c]);
            } else {
                accumulate(acc, lastRow[c]);
            }
            col[c] = acc;
        }
        for (int k = 0; k < 5; ++k) {
            const int16x8_t a = col[0].t[k];
            const int16x8_t b = chunks == 2 ? col[1].t[k] : vdupq_n_s16(vgetq_lane_s16(a, 7));
            // Column x - 1 and x + 1 of every lane, clipped at the block's sides.
            const int16x8_t leftA = vextq_s16(vdupq_n_s16(vgetq_lane_s16(a, 0)), a, 7);
            const int16x8_t rightA = vextq_s16(a, b, 1);
            int32x4_t sumA = vpaddlq_s16(a);
            sumA = vaddq_s32(sumA, vpaddlq_s16(vandq_s16(leftA, first)));
            sumA = vaddq_s32(sumA, vpaddlq_s16(vandq_s16(rightA, last)));
            if (chunks == 2) {
                const int16x8_t leftB = vextq_s16(a, b, 7);
                const int16x8_t rightB = vextq_s16(b, vdupq_n_s16(vgetq_lane_s16(b, 7)), 1);
                int32x4_t sumB = vpaddlq_s16(b);
                sumB = vaddq_s32(sumB, vpaddlq_s16(vandq_s16(leftB, first)));
                sumB = vaddq_s32(sumB, vpaddlq_s16(vandq_s16(rightB, last)));
                vst1q_s32(out[k] + i, vpaddq_s32(sumA, sumB));
            } else {
                vst1_s32(out[k] + i, vpadd_s32(vget_low_s32(sumA), vget_high_s32(sumA)));
            }
        }
        i += w / 4;
    }
}
#endif

// Motion offsets of `count` sub-blocks, four at a time (the arrays hold count
// rounded up to a multiple of four). Products and shifts in 32-bit two's
// complement, as the portable kernel forms them.
void bdof_motion_neon(int count, const int32_t* sGx2, const int32_t* sGy2, const int32_t* sGxdI,
                      const int32_t* sGydI, const int32_t* sGxGy, int16_t* vx, int16_t* vy) {
    const int n = (count + 3) & ~3;
    const int32x4_t lo = vdupq_n_s32(-15), hi = vdupq_n_s32(15), zero = vdupq_n_s32(0);
    const int32x4_t k31 = vdupq_n_s32(31);
    for (int i = 0; i < n; i += 4) {
        const int32x4_t gx2 = vld1q_s32(sGx2 + i), gy2 = vld1q_s32(sGy2 + i);
        // Right shift by floor(log2(v)) = 31 - clz(v), as a left shift by clz(v) - 31.
        const int32x4_t shX = vsubq_s32(vreinterpretq_s32_u32(vclzq_u32(vreinterpretq_u32_s32(gx2))), k31);
        const int32x4_t shY = vsubq_s32(vreinterpretq_s32_u32(vclzq_u32(vreinterpretq_u32_s32(gy2))), k31);
        int32x4_t x = vshlq_s32(vshlq_n_s32(vld1q_s32(sGxdI + i), 2), shX);
        x = vminq_s32(vmaxq_s32(x, lo), hi);
        x = vbslq_s32(vceqq_s32(gx2, zero), zero, x);
        const int32x4_t gxgy = vld1q_s32(sGxGy + i);
        const int32x4_t high = vmulq_s32(x, vshrq_n_s32(gxgy, 12));
        const int32x4_t low = vmulq_s32(x, vandq_s32(gxgy, vdupq_n_s32(4095)));
        const int32x4_t cross = vshrq_n_s32(vaddq_s32(vshlq_n_s32(high, 12), low), 1);
        int32x4_t y = vshlq_s32(vsubq_s32(vshlq_n_s32(vld1q_s32(sGydI + i), 2), cross), shY);
        y = vminq_s32(vmaxq_s32(y, lo), hi);
        y = vbslq_s32(vceqq_s32(gy2, zero), zero, y);
        vst1_s16(vx + i, vmovn_s32(x));
        vst1_s16(vy + i, vmovn_s32(y));
    }
}

// Stores eight samples.
inline void store_samples(pixel* d, int16x8_t v) {
#if VVCD_BITDEPTH == 8
    vst1_u8(d, vqmovun_s16(v));
#else
    vst1q_u16(d, vreinterpretq_u16_s16(vminq_s16(vmaxq_s16(v, vdupq_n_s16(0)), vdupq_n_s16(1023))));
#endif
}

// BDOF output of a W x H block; predictions at row stride gradStride + 2.
template <int W, int H>
void bdof_block_neon(const int16_t* pred0, const int16_t* pred1, void* dstv, int dstStride, int gradStride,
                     const int16_t* vx, const int16_t* vy, const int16_t* gradX0, const int16_t* gradX1,
                     const int16_t* gradY0, const int16_t* gradY1, int /*bitDepth*/) {
    const int predStride = gradStride + 2;
    pixel* dst = static_cast<pixel*>(dstv);
    for (int sy = 0; sy < H; sy += 4) {
        int16x8_t vxc[W / 8], vyc[W / 8];
        for (int c = 0; c < W / 8; ++c) {
            const int j = (sy >> 2) * (W / 4) + 2 * c;
            vxc[c] = vcombine_s16(vdup_n_s16(vx[j]), vdup_n_s16(vx[j + 1]));
            vyc[c] = vcombine_s16(vdup_n_s16(vy[j]), vdup_n_s16(vy[j + 1]));
        }
        for (int y = sy; y < sy + 4; ++y) {
            const ptrdiff_t pr = static_cast<ptrdiff_t>(y) * predStride, gr = static_cast<ptrdiff_t>(y) * gradStride;
            for (int c = 0; c < W / 8; ++c) {
                const int x = 8 * c;
                const int16x8_t dgx = vsubq_s16(vld1q_s16(gradX0 + gr + x), vld1q_s16(gradX1 + gr + x));
                const int16x8_t dgy = vsubq_s16(vld1q_s16(gradY0 + gr + x), vld1q_s16(gradY1 + gr + x));
                const int16x8_t b = vmlaq_s16(vmulq_s16(vxc[c], dgx), vyc[c], dgy);
                const int16x8_t sum = vaddq_s16(vld1q_s16(pred0 + pr + x), vld1q_s16(pred1 + pr + x));
#if VVCD_BITDEPTH == 8
                // (s16(sum + b) + 16448) >> 7 = ((t + 64) >> 7) + 128.
                const int16x8_t v = vaddq_s16(vrshrq_n_s16(vaddq_s16(sum, b), 7), vdupq_n_s16(128));
#else
                // (sum + b + 16400) >> 5 = (((sum + b) >> 1 + 8) >> 4) + 512.
                const int16x8_t v = vaddq_s16(vrshrq_n_s16(vhaddq_s16(sum, b), 4), vdupq_n_s16(512));
#endif
                store_samples(dst + static_cast<ptrdiff_t>(y) * dstStride + x, v);
            }
        }
    }
}

// dI of eight positions of one row: clipped gradX x dvX + gradY x dvY.
inline int16x8_t prof_delta(const int16_t* gx, const int16_t* gy, int16x8_t dvx, int16x8_t dvy) {
    const int16x8_t s = vmlaq_s16(vmulq_s16(vld1q_s16(gx), dvx), vld1q_s16(gy), dvy);
    return vminq_s16(vmaxq_s16(s, vdupq_n_s16(-8192)), vdupq_n_s16(8191));
}

// The difference tables' row y & 3, broadcast over eight columns.
inline int16x8_t dv_row(const int16_t* dv, int y) {
    const int16x4_t r = vld1_s16(dv + 4 * (y & 3));
    return vcombine_s16(r, r);
}

// PROF into the prediction intermediate; width a multiple of 8.
void prof_refine_mid_neon(void* dstv, int dstStride, const int16_t* pred, int predStride, const int16_t* gradX,
                          const int16_t* gradY, const int16_t* dvX, const int16_t* dvY, int width, int height,
                          int /*bitDepth*/) {
    for (int y = 0; y < height; ++y) {
        int16_t* d = static_cast<int16_t*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        const ptrdiff_t r = static_cast<ptrdiff_t>(y) * predStride;
        const int16x8_t dvx = dv_row(dvX, y), dvy = dv_row(dvY, y);
        for (int x = 0; x < width; x += 8)
            vst1q_s16(d + x, vaddq_s16(vld1q_s16(pred + r + x), prof_delta(gradX + r + x, gradY + r + x, dvx, dvy)));
    }
}

// PROF of a final uni-prediction into picture samples; width a multiple of 8.
void prof_refine_out_neon(void* dstv, int dstStride, const int16_t* pred, int predStride, const int16_t* gradX,
                          const int16_t* gradY, const int16_t* dvX, const int16_t* dvY, int width, int height,
                          int /*bitDepth*/) {
    for (int y = 0; y < height; ++y) {
        pixel* o = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        const ptrdiff_t r = static_cast<ptrdiff_t>(y) * predStride;
        const int16x8_t dvx = dv_row(dvX, y), dvy = dv_row(dvY, y);
        for (int x = 0; x < width; x += 8) {
            const int16x8_t half =
                vhaddq_s16(vld1q_s16(pred + r + x), prof_delta(gradX + r + x, gradY + r + x, dvx, dvy));
#if VVCD_BITDEPTH == 8
            // (P + dI + 8224) >> 6 = (((P + dI) >> 1 + 16) >> 5) + 128.
            store_samples(o + x, vaddq_s16(vrshrq_n_s16(half, 5), vdupq_n_s16(128)));
#else
            // (P + dI + 8200) >> 4 = (((P + dI) >> 1 + 4) >> 3) + 512.
            store_samples(o + x, vaddq_s16(vrshrq_n_s16(half, 3), vdupq_n_s16(512)));
#endif
        }
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillBdofKernels_neon)(VVCD_INTER_Kernels* k, VvcdNeonSlots which) {
    // x86 choice from bench/inter_dmvr_bdof_bench.cpp (time of the portable
    // kernel / time of the SIMDe form, 8-bit and 10-bit): every slot is faster
    // through SIMDe.
    if (vvcd_neon_take(which, true)) k->bdofGradient16 = bdof_gradient_neon<16>;  // 1.71, 1.54
    if (vvcd_neon_take(which, true)) k->profGradient = prof_gradient_neon;        // 2.84, 2.79
    if (vvcd_neon_take(which, true)) k->bdofGradient8 = bdof_gradient_neon<8>;    // 3.85, 3.78
#if VVCD_BITDEPTH == 8
    const bool wideBlock = true, motion = true;
#else
    // 10-bit against the portable kernels with AVX2 clones: 16x8 and 16x16
    // blocks 0.84, 0.80; motion (no clone) 0.48-0.59; 8x16 block 1.0.
    const bool wideBlock = false, motion = false;
#endif
    if (vvcd_neon_take(which, true)) {
        k->bdofBlock[0] = bdof_block_neon<8, 8>;
        k->bdofBlock[1] = bdof_block_neon<8, 16>;    // 2.34, 2.23
    }
    if (vvcd_neon_take(which, wideBlock)) {
        k->bdofBlock[2] = bdof_block_neon<16, 8>;    // 2.12, 1.37
        k->bdofBlock[3] = bdof_block_neon<16, 16>;   // 2.18, 1.45
    }
    if (vvcd_neon_take(which, motion)) k->bdofMotion = bdof_motion_neon;        // 2.00, 2.12
    if (vvcd_neon_take(which, true)) k->profRefine[0] = prof_refine_mid_neon;   // 17.7, 18.4
    if (vvcd_neon_take(which, true)) k->profRefine[1] = prof_refine_out_neon;   // 6.40, 6.47
#if VVCD_BITDEPTH == 8
    if (vvcd_neon_take(which, true)) k->bdofSums[1] = bdof_sums_one_neon;  // 1.98 (16 calls per 16x16)
#else
    if (vvcd_neon_take(which, true)) k->bdofSums[0] = bdof_sums_block_neon;  // 2.46
#endif
}
