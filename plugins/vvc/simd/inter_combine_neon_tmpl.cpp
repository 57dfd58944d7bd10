// NEON forms of the prediction combining kernels of one bit depth (compiled
// once per depth, see kernel_bitdepth.h and kernel_neon.h): the default
// average of two lists, the CU-level weighted average (BCW) and explicit
// weighted prediction of one and two lists. Inputs are prediction
// intermediates (value - 8192) packed with row stride = width; sums are
// widened to 32 bits where they could leave 16, so every result is the
// portable one.
#include <arm_neon.h>

#include <cstddef>

#include "inter_kernels_internal.h"
#include "inter_neon_store.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

namespace {

using vvcd_neon::for_packed_block;

// (a + b + offset) >> (shift1 + 1), clipped to [0, maxVal].
struct Average {
    const int16_t* a;
    const int16_t* b;
    int32x4_t vOffset, vShift;
    int16x8_t vHalfOffset, vHalfShift;
    uint16x8_t vMax;
    int32_t offset;
    int shift, maxVal;
    Average(const int16_t* p0, const int16_t* p1, int bitDepth) : a(p0), b(p1) {
        const int bd = vvcd_depth(bitDepth), shift1 = 14 - bd;
        maxVal = (1 << bd) - 1;
        offset = 16384 + (1 << shift1);
        shift = shift1 + 1;
        vOffset = vdupq_n_s32(offset);
        vShift = vdupq_n_s32(-shift);
        vHalfOffset = vdupq_n_s16(static_cast<int16_t>(offset / 2));
        vHalfShift = vdupq_n_s16(static_cast<int16_t>(-(shift - 1)));
        vMax = vdupq_n_u16(static_cast<uint16_t>(maxVal));
    }
    uint16x8_t operator()(ptrdiff_t i) const {
        const int16x8_t va = vld1q_s16(a + i), vb = vld1q_s16(b + i);
#if VVCD_BITDEPTH == 8
        // Saturating 16-bit adds: a sum or offset sum that saturates high
        // gives 255 and one that saturates low a negative value, which is
        // what the exact sum clips to; the narrowing shift clips below 0.
        (void)vOffset;
        (void)vShift;
        (void)vMax;
        return vmovl_u8(vqshrun_n_s16(vqaddq_s16(vqaddq_s16(va, vb), vdupq_n_s16(16448)), 7));
#else
        // (a + b + offset) >> shift equals (floor((a + b) / 2) + offset / 2)
        // >> (shift - 1) (offset is even): the halving add cannot overflow,
        // and a saturated offset add only hits values far above maxVal.
        (void)vOffset;
        (void)vShift;
        // Ten-bit samples shift by an immediate (a shift by a lane count
        // costs a sequence of instructions where the NEON forms are
        // translated to other vectors).
        const int16x8_t sum = vqaddq_s16(vhaddq_s16(va, vb), vHalfOffset);
        const int16x8_t v = shift == 5 ? vshrq_n_s16(sum, 4) : vshlq_s16(sum, vHalfShift);
        return vreinterpretq_u16_s16(vminq_s16(vmaxq_s16(v, vdupq_n_s16(0)), vreinterpretq_s16_u16(vMax)));
#endif
    }
    int scalar(ptrdiff_t i) const { return vvcd_clip_sample((a[i] + b[i] + offset) >> shift, maxVal); }
};

// ((8 - w1) * a + w1 * b + offset) >> (shift1 + 3), clipped.
struct Weighted {
    const int16_t* a;
    const int16_t* b;
    int16_t w0, w1;
    int32x4_t vOffset, vShift;
    uint16x8_t vMax;
    int32_t offset;
    int shift, maxVal;
    Weighted(const int16_t* p0, const int16_t* p1, int bcwWeight, int bitDepth) : a(p0), b(p1) {
        const int bd = vvcd_depth(bitDepth), shift1 = 14 - bd;
        w1 = static_cast<int8_t>(bcwWeight);
        w0 = static_cast<int16_t>(8 - w1);
        maxVal = (1 << bd) - 1;
        offset = 65536 + (4 << shift1);
        shift = shift1 + 3;
        vOffset = vdupq_n_s32(offset);
        vShift = vdupq_n_s32(-shift);
        vMax = vdupq_n_u16(static_cast<uint16_t>(maxVal));
    }
    uint16x8_t operator()(ptrdiff_t i) const {
        const int16x8_t va = vld1q_s16(a + i), vb = vld1q_s16(b + i);
        int32x4_t lo = vmlal_n_s16(vmlal_n_s16(vOffset, vget_low_s16(va), w0), vget_low_s16(vb), w1);
        int32x4_t hi = vmlal_n_s16(vmlal_n_s16(vOffset, vget_high_s16(va), w0), vget_high_s16(vb), w1);
        // Ten-bit samples shift by an immediate (a shift by a lane count
        // costs a sequence of instructions where the NEON forms are
        // translated to other vectors).
        if (shift == 7) {
            lo = vshrq_n_s32(lo, 7);
            hi = vshrq_n_s32(hi, 7);
        } else {
            lo = vshlq_s32(lo, vShift);
            hi = vshlq_s32(hi, vShift);
        }
        return vminq_u16(vcombine_u16(vqmovun_s32(lo), vqmovun_s32(hi)), vMax);
    }
    int scalar(ptrdiff_t i) const {
        return vvcd_clip_sample((w0 * a[i] + w1 * b[i] + offset) >> shift, maxVal);
    }
};

// offset + ((weight * (p + 8192) + rounding) >> shift), clipped; the product
// is formed in 32 bits from weight * p plus the constant weight * 8192.
struct WeightedUni {
    const int16_t* p;
    int32_t weight, offset, rounding;
    int shift, maxVal;
    int32x4_t vBase, vShift, vOff;
    uint16x8_t vMax;
    WeightedUni(const int16_t* pred, int w, int o, int s, int r, int bitDepth)
        : p(pred), weight(w), offset(o), rounding(r), shift(s) {
        maxVal = (1 << vvcd_depth(bitDepth)) - 1;
        vBase = vdupq_n_s32(static_cast<int32_t>(static_cast<uint32_t>(weight) * 8192u + static_cast<uint32_t>(rounding)));
        vShift = vdupq_n_s32(-shift);
        vOff = vdupq_n_s32(offset);
        vMax = vdupq_n_u16(static_cast<uint16_t>(maxVal));
    }
    uint16x8_t operator()(ptrdiff_t i) const {
        const int16x8_t v = vld1q_s16(p + i);
        const int32x4_t lo = vaddq_s32(vshlq_s32(vmlaq_n_s32(vBase, vmovl_s16(vget_low_s16(v)), weight), vShift), vOff);
        const int32x4_t hi = vaddq_s32(vshlq_s32(vmlaq_n_s32(vBase, vmovl_s16(vget_high_s16(v)), weight), vShift), vOff);
        return vminq_u16(vcombine_u16(vqmovun_s32(lo), vqmovun_s32(hi)), vMax);
    }
    int scalar(ptrdiff_t i) const {
        return vvcd_clip_sample(offset + ((weight * (p[i] + 8192) + rounding) >> shift), maxVal);
    }
};

// ((offsetSum << (shift - 1)) + rounding + w0 * (a + 8192) + w1 * (b + 8192))
// >> shift, clipped; the constant parts folded into one base.
struct WeightedBi {
    const int16_t* a;
    const int16_t* b;
    int32_t w0, w1, base;
    int shift, maxVal;
    int32x4_t vBase, vShift;
    uint16x8_t vMax;
    WeightedBi(const int16_t* p0, const int16_t* p1, int weight0, int offsetSum, int weight1, int s,
               int rounding, int bitDepth)
        : a(p0), b(p1), w0(weight0), w1(weight1), shift(s) {
        maxVal = (1 << vvcd_depth(bitDepth)) - 1;
        base = offsetSum * (1 << (shift - 1)) + rounding;
        const uint32_t folded = static_cast<uint32_t>(base) +
                                (static_cast<uint32_t>(w0) + static_cast<uint32_t>(w1)) * 8192u;
        vBase = vdupq_n_s32(static_cast<int32_t>(folded));
        vShift = vdupq_n_s32(-shift);
        vMax = vdupq_n_u16(static_cast<uint16_t>(maxVal));
    }
    uint16x8_t operator()(ptrdiff_t i) const {
        const int16x8_t va = vld1q_s16(a + i), vb = vld1q_s16(b + i);
        const int32x4_t lo = vmlaq_n_s32(vmlaq_n_s32(vBase, vmovl_s16(vget_low_s16(va)), w0),
                                         vmovl_s16(vget_low_s16(vb)), w1);
        const int32x4_t hi = vmlaq_n_s32(vmlaq_n_s32(vBase, vmovl_s16(vget_high_s16(va)), w0),
                                         vmovl_s16(vget_high_s16(vb)), w1);
        return vminq_u16(vcombine_u16(vqmovun_s32(vshlq_s32(lo, vShift)), vqmovun_s32(vshlq_s32(hi, vShift))),
                         vMax);
    }
    int scalar(ptrdiff_t i) const {
        return vvcd_clip_sample((base + w0 * (a[i] + 8192) + w1 * (b[i] + 8192)) >> shift, maxVal);
    }
};

void bi_average_neon(const int16_t* pred0, const int16_t* pred1, void* dst, int width, int height,
                     int dstStride, int bitDepth) {
    for_packed_block<pixel>(Average(pred0, pred1, bitDepth), dst, width, height, dstStride);
}

void bi_weighted_neon(const int16_t* pred0, const int16_t* pred1, void* dst, int width, int height,
                      int dstStride, int bcwWeight, int bitDepth) {
    for_packed_block<pixel>(Weighted(pred0, pred1, bcwWeight, bitDepth), dst, width, height, dstStride);
}

// Denom >= 0: the byte family's slot, its shift fixed by the denominator
// (the arguments' shift and rounding are the caller's same values there).
template <int Denom>
void weighted_uni_neon(const int16_t* pred, void* dst, int dstStride, int width, int height,
                       int weight, int offset, int shift, int rounding, int bitDepth) {
    if (Denom >= 0) {
        shift = 6 + Denom;
        rounding = 1 << (5 + Denom);
    }
    for_packed_block<pixel>(WeightedUni(pred, weight, offset, shift, rounding, bitDepth), dst, width,
                            height, dstStride);
}

template <int Denom>
void weighted_bi_neon(const int16_t* pred0, const int16_t* pred1, void* dst, int dstStride, int width,
                      int height, int weight0, int offsetSum, int weight1, int shift, int rounding,
                      int bitDepth) {
    if (Denom >= 0) {
        shift = 7 + Denom;
        rounding = 1 << (6 + Denom);
    }
    for_packed_block<pixel>(
        WeightedBi(pred0, pred1, weight0, offsetSum, weight1, shift, rounding, bitDepth), dst, width,
        height, dstStride);
}

template <int... D>
void fill_denominators(VVCD_INTER_Kernels* k) {
#if VVCD_BITDEPTH == 8
    ((k->weightedUni[D] = weighted_uni_neon<D>), ...);
    ((k->weightedBi[D] = weighted_bi_neon<D>), ...);
#else
    ((k->weightedUni[D] = weighted_uni_neon<-1>), ...);
    ((k->weightedBi[D] = weighted_bi_neon<-1>), ...);
#endif
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillCombineKernels_neon)(VVCD_INTER_Kernels* k, VvcdNeonSlots which) {
    // x86 verdicts from bench/inter_kernels_bench.cpp (portable time over the
    // SIMDe form's, one core, loaded machine). Slots are by width (2 to 128).
#if VVCD_BITDEPTH == 8
    // Average: 1.16 (width 4), 2.1 (8), 1.5 (16), 1.3 (32); width 2 unmeasured.
    static const bool kAverage[7] = {false, true, true, true, true, true, true};
    // BCW: 2.4-2.6 at width 8; 0.7-0.9 at 4, 16 and 32 (the portable loop
    // vectorises well there).
    static const bool kWeighted[7] = {false, false, true, false, false, false, false};
    // Explicit weighting: uni 2.6 (8), 1.05-1.1 (16); bi 2.4 (8), 1.2-1.3 (16).
    const bool explicitFaster = true;
#else
    // Against the portable loops' AVX2 clones. Average: 0.8 (width 4),
    // 0.97-1.13 (8), 0.82 (16), 0.7-1.13 (32), 0.71 (64), 0.74 (128).
    static const bool kAverage[7] = {false, false, true, false, true, false, false};
    // BCW: 0.68-0.76 (4), 0.77-0.84 (8), 0.44-0.61 (16), 0.36-0.46 (32),
    // 0.37 (64, 128).
    static const bool kWeighted[7] = {false, false, false, false, false, false, false};
    // Explicit weighting: uni 0.20 (8), 0.10 (16); bi 0.18 (8), 0.11 (16).
    const bool explicitFaster = false;
#endif
    for (int i = 0; i < 7; ++i) {
        if (vvcd_neon_take(which, kAverage[i])) k->biPredAverage[i] = bi_average_neon;
        if (vvcd_neon_take(which, kWeighted[i])) k->biPredWeighted[i] = bi_weighted_neon;
    }
    if (vvcd_neon_take(which, explicitFaster)) fill_denominators<0, 1, 2, 3, 4, 5, 6, 7>(k);
}
