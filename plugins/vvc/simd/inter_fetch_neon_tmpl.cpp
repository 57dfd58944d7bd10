// NEON forms of the block fetch kernels of one bit depth (compiled once per
// depth, see kernel_bitdepth.h and kernel_neon.h): integer-position blocks
// copied or converted into the prediction intermediate, the copy members of
// the affine subblock pairs, DMVR reference padding and the conversion of
// extension rows. A sample s enters the intermediate as (s << shift3) - 8192
// in 16-bit lanes; the portable kernels keep the same 16 bits of the value.
#include <arm_neon.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

namespace {

// Eight samples into the intermediate (the byte family's shift is 6).
[[maybe_unused]] inline int16x8_t to_mid8(const uint8_t* s, int16x8_t /*vShift*/) {
    return vsubq_s16(vreinterpretq_s16_u16(vshll_n_u8(vld1_u8(s), 6)), vdupq_n_s16(8192));
}
[[maybe_unused]] inline int16x8_t to_mid8(const uint16_t* s, int16x8_t vShift) {
    return vsubq_s16(vreinterpretq_s16_u16(vshlq_u16(vld1q_u16(s), vShift)), vdupq_n_s16(8192));
}
// Four samples into the intermediate.
[[maybe_unused]] inline int16x4_t to_mid4(const uint8_t* s, int16x8_t /*vShift*/) {
    uint32_t word;
    std::memcpy(&word, s, 4);
    const uint16x8_t v = vshll_n_u8(vreinterpret_u8_u32(vdup_n_u32(word)), 6);
    return vsub_s16(vreinterpret_s16_u16(vget_low_u16(v)), vdup_n_s16(8192));
}
[[maybe_unused]] inline int16x4_t to_mid4(const uint16_t* s, int16x8_t vShift) {
    return vsub_s16(vreinterpret_s16_u16(vshl_u16(vld1_u16(s), vget_low_s16(vShift))), vdup_n_s16(8192));
}

inline int shift3_of(int bitDepth) { return 14 - vvcd_depth(bitDepth); }

// Width-w rows of samples into the intermediate: eight at a time, then four,
// then one by one.
// Ten-bit samples: the shift as an immediate (a shift by a lane count costs
// a sequence of instructions where the NEON forms are translated to other
// vectors).
[[maybe_unused]] inline void convert_rows_ten(const uint16_t* src, int srcStride, int16_t* tmp, int tmpStride, int width,
                                              int height) {
    const int16x8_t bias = vdupq_n_s16(8192);
    for (int y = 0; y < height; ++y) {
        const uint16_t* s = src + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* t = tmp + static_cast<ptrdiff_t>(y) * tmpStride;
        int x = 0;
        for (; x + 8 <= width; x += 8)
            vst1q_s16(t + x, vsubq_s16(vreinterpretq_s16_u16(vshlq_n_u16(vld1q_u16(s + x), 4)), bias));
        for (; x + 4 <= width; x += 4)
            vst1_s16(t + x, vsub_s16(vreinterpret_s16_u16(vshl_n_u16(vld1_u16(s + x), 4)), vget_low_s16(bias)));
        for (; x < width; ++x) t[x] = static_cast<int16_t>((s[x] << 4) - 8192);
    }
}

template <class Pixel>
void convert_rows(const Pixel* src, int srcStride, int16_t* tmp, int tmpStride, int width, int height,
                  int shift3) {
    if constexpr (std::is_same<Pixel, uint16_t>::value) {
        if (shift3 == 4) {
            convert_rows_ten(src, srcStride, tmp, tmpStride, width, height);
            return;
        }
    }
    const int16x8_t vShift = vdupq_n_s16(static_cast<int16_t>(shift3));
    for (int y = 0; y < height; ++y) {
        const Pixel* s = src + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* t = tmp + static_cast<ptrdiff_t>(y) * tmpStride;
        int x = 0;
        for (; x + 8 <= width; x += 8) vst1q_s16(t + x, to_mid8(s + x, vShift));
        for (; x + 4 <= width; x += 4) vst1_s16(t + x, to_mid4(s + x, vShift));
        for (; x < width; ++x) t[x] = static_cast<int16_t>((s[x] << shift3) - 8192);
    }
}

// Copies are row copies (the C library's vector copy); conversions go
// through the lanes.
void copy_block_neon(const void* srcv, int srcStride, int16_t* tmp, int tmpStride, void* dstv,
                     int dstStride, int width, int height, const int16_t* /*coeff*/, int srcIsSamples,
                     int final, int bitDepth) {
    const pixel* src = static_cast<const pixel*>(srcv);
    if ((srcIsSamples != 0) == (final != 0)) {
        pixel* dst = static_cast<pixel*>(dstv);
        for (int y = 0; y < height; ++y)
            std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStride, src + static_cast<ptrdiff_t>(y) * srcStride,
                        sizeof(pixel) * width);
        return;
    }
    convert_rows(src, srcStride, tmp, tmpStride, width, height, shift3_of(bitDepth));
}

// Pair of 4x4 subblocks from two sources: one eight-lane conversion per row.
void twin_copy_neon(const void* src0, int srcStride0, const void* src1, int srcStride1, int16_t* tmp,
                    int tmpStride, void* dstv, int dstStride, int /*width*/, int height, int srcIsSamples,
                    int final, int bitDepth) {
    const pixel* s0 = static_cast<const pixel*>(src0);
    const pixel* s1 = static_cast<const pixel*>(src1);
    if ((srcIsSamples != 0) == (final != 0)) {
        pixel* dst = static_cast<pixel*>(dstv);
        for (int y = 0; y < height; ++y) {
            pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
            std::memcpy(d, s0 + static_cast<ptrdiff_t>(y) * srcStride0, 4 * sizeof(pixel));
            std::memcpy(d + 4, s1 + static_cast<ptrdiff_t>(y) * srcStride1, 4 * sizeof(pixel));
        }
        return;
    }
    const int16x8_t vShift = vdupq_n_s16(static_cast<int16_t>(shift3_of(bitDepth)));
    for (int y = 0; y < height; ++y) {
        const int16x4_t l = to_mid4(s0 + static_cast<ptrdiff_t>(y) * srcStride0, vShift);
        const int16x4_t r = to_mid4(s1 + static_cast<ptrdiff_t>(y) * srcStride1, vShift);
        vst1q_s16(tmp + static_cast<ptrdiff_t>(y) * tmpStride, vcombine_s16(l, r));
    }
}

void twin_copy_one_neon(const void* src0, int srcStride0, const void* /*src1*/, int /*srcStride1*/,
                        int16_t* tmp, int tmpStride, void* dst, int dstStride, int /*width*/, int height,
                        int srcIsSamples, int final, int bitDepth) {
    copy_block_neon(src0, srcStride0, tmp, tmpStride, dst, dstStride, 8, height, nullptr, srcIsSamples,
                    final, bitDepth);
}

// Samples per vector register.
constexpr int kLanes = 16 / static_cast<int>(sizeof(pixel));

inline void copy_row(pixel* d, const pixel* s, int n) {
    // Whole vectors, the last one overlapping the previous (n >= kLanes), or
    // the C library's copy for short rows.
    if (n < kLanes) {
        std::memcpy(d, s, sizeof(pixel) * n);
        return;
    }
    int x = 0;
    for (; x + kLanes <= n; x += kLanes) {
#if VVCD_BITDEPTH == 8
        vst1q_u8(d + x, vld1q_u8(s + x));
#else
        vst1q_u16(d + x, vld1q_u16(s + x));
#endif
    }
    if (x < n) {
#if VVCD_BITDEPTH == 8
        vst1q_u8(d + n - kLanes, vld1q_u8(s + n - kLanes));
#else
        vst1q_u16(d + n - kLanes, vld1q_u16(s + n - kLanes));
#endif
    }
}

// DMVR reference block with a border of Border replicated samples on every
// side (Extra more on the right): each padded row is built once and the
// border rows copy the first and the last.
template <int Border, int Extra>
void ref_pad_neon(const void* srcv, int srcStride, void* dstv, int dstStride, int width, int height) {
    const pixel* src = static_cast<const pixel*>(srcv);
    pixel* dst = static_cast<pixel*>(dstv);
    const int full = width + 2 * Border + Extra;
    for (int r = 0; r < height; ++r) {
        const pixel* s = src + static_cast<ptrdiff_t>(r) * srcStride;
        pixel* d = dst + static_cast<ptrdiff_t>(r) * dstStride;
        copy_row(d, s, width);
        for (int x = -Border; x < 0; ++x) d[x] = s[0];
        for (int x = width; x < width + Border + Extra; ++x) d[x] = s[width - 1];
    }
    for (int r = 1; r <= Border; ++r) {
        copy_row(dst - static_cast<ptrdiff_t>(r) * dstStride - Border, dst - Border, full);
        copy_row(dst + static_cast<ptrdiff_t>(height - 1 + r) * dstStride - Border,
                 dst + static_cast<ptrdiff_t>(height - 1) * dstStride - Border, full);
    }
}

// One row of Count samples (SrcT containers) into the intermediate; the byte
// family shifts by 6, the 16-bit family by the argument.
template <int Count, class SrcT>
void to_intermediate_neon(const void* srcv, int16_t* tmp, int /*count*/, unsigned shift, int /*bitDepth*/) {
#if VVCD_BITDEPTH == 8
    (void)shift;
    const int s3 = 6;
#else
    const int s3 = shift > 16 ? 16 : static_cast<int>(shift);
#endif
    const SrcT* src = static_cast<const SrcT*>(srcv);
    const int16x8_t vShift = vdupq_n_s16(static_cast<int16_t>(s3));
    if (Count == 4) {
        vst1_s16(tmp, to_mid4(src, vShift));
        return;
    }
    for (int x = 0; x < Count; x += 8) vst1q_s16(tmp + x, to_mid8(src + x, vShift));
}

// Four values widened to 32-bit lanes: samples, or intermediate values.
[[maybe_unused]] inline int32x4_t load4(const uint8_t* s) {
    uint8_t in[8] = {};
    std::memcpy(in, s, 4);
    return vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(vmovl_u8(vld1_u8(in)))));
}
[[maybe_unused]] inline int32x4_t load4(const uint16_t* s) { return vreinterpretq_s32_u32(vmovl_u16(vld1_u16(s))); }
[[maybe_unused]] inline int32x4_t load4(const int16_t* s) { return vmovl_s16(vld1_s16(s)); }

// Filter sums of one 4-wide half row: Taps 6 (c[1..6] on -2..+3) or 4 (c[0..3]
// on -1..+2), along the row or down the column (step = stride), exact in 32
// bits.
template <int Taps, class T>
inline int32x4_t half_sum(const T* s, ptrdiff_t step, const int16_t* coeff) {
    constexpr int first = Taps == 6 ? 1 : 0, lead = Taps == 6 ? 2 : 1;
    int32x4_t acc = vdupq_n_s32(0);
    for (int k = 0; k < Taps; ++k) acc = vmlaq_n_s32(acc, load4(s + (k - lead) * step), coeff[first + k]);
    return acc;
}

// The affine subblock pair members that filter: the left half from src0 with
// coeff0, the right half from src1 with coeff1 (Right 0), from src0 + 4 with
// coeff0 (Right 1, one 8-wide source) or from src0 + 4 with coeff1 (Right 2).
// Each half keeps its own 32-bit sums; the results are those of the portable
// single-subblock passes: final sample rows, first-pass intermediate rows or
// second-pass intermediate rows.
template <int Taps, bool Vertical, bool FromSamples, int Right>
void twin_filter_neon(const void* src0, int srcStride0, const void* src1, int srcStride1, int16_t* tmp,
                      int tmpStride, void* dstv, int dstStride, int /*width*/, int height,
                      const int16_t* coeff0, const int16_t* coeff1, int /*srcIsSamples*/, int final,
                      int bitDepth) {
    using T = typename std::conditional<FromSamples, pixel, int16_t>::type;
    const T* l = static_cast<const T*>(src0);
    const T* r = Right == 0 ? static_cast<const T*>(src1) : l + 4;
    const int strideR = Right == 0 ? srcStride1 : srcStride0;
    const int16_t* cr = Right == 1 ? coeff0 : coeff1;
    const int bd = vvcd_depth(bitDepth), maxVal = (1 << bd) - 1;
    const uint16x8_t vMax = vdupq_n_u16(static_cast<uint16_t>(maxVal));
    // Second pass to samples: (V + 8192 * 64 + half) >> (20 - bd); first pass
    // to the intermediate: (S >> Min(4, bd - 8)) - 8192.
    const int shift2 = 20 - bd, shift1 = bd - 8 < 4 ? bd - 8 : 4;
    const int32x4_t vRound2 = vdupq_n_s32(8192 * 64 + (1 << (shift2 - 1)));
    const int32x4_t vShift2 = vdupq_n_s32(-shift2), vShift1 = vdupq_n_s32(-shift1);
    const int32x4_t vOff = vdupq_n_s32(8192);
    for (int y = 0; y < height; ++y) {
        const T* sl = l + static_cast<ptrdiff_t>(y) * srcStride0;
        const T* sr = r + static_cast<ptrdiff_t>(y) * strideR;
        int32x4_t a, b;
        if (Vertical) {
            a = half_sum<Taps>(sl, srcStride0, coeff0);
            b = half_sum<Taps>(sr, strideR, cr);
        } else {
            a = half_sum<Taps>(sl, 1, coeff0);
            b = half_sum<Taps>(sr, 1, cr);
        }
        if (final) {
            if (FromSamples) {
                a = vrshrq_n_s32(a, 6);
                b = vrshrq_n_s32(b, 6);
            } else if (bd == 10) {
                // Ten-bit samples: the shifts as immediates (a shift by a
                // lane count costs a sequence of instructions where the NEON
                // forms are translated to other vectors).
                a = vshrq_n_s32(vaddq_s32(a, vRound2), 10);
                b = vshrq_n_s32(vaddq_s32(b, vRound2), 10);
            } else {
                a = vshlq_s32(vaddq_s32(a, vRound2), vShift2);
                b = vshlq_s32(vaddq_s32(b, vRound2), vShift2);
            }
            const uint16x8_t v = vminq_u16(vcombine_u16(vqmovun_s32(a), vqmovun_s32(b)), vMax);
            pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
#if VVCD_BITDEPTH == 8
            vst1_u8(d, vmovn_u16(v));
#else
            vst1q_u16(d, v);
#endif
        } else {
            if (FromSamples && bd == 10) {
                a = vsubq_s32(vshrq_n_s32(a, 2), vOff);
                b = vsubq_s32(vshrq_n_s32(b, 2), vOff);
            } else if (FromSamples) {
                a = vsubq_s32(vshlq_s32(a, vShift1), vOff);
                b = vsubq_s32(vshlq_s32(b, vShift1), vOff);
            } else {
                a = vshrq_n_s32(a, 6);
                b = vshrq_n_s32(b, 6);
            }
            vst1q_s16(tmp + static_cast<ptrdiff_t>(y) * tmpStride, vcombine_s16(vmovn_s32(a), vmovn_s32(b)));
        }
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillFetchKernels_neon)(VVCD_INTER_Kernels* k, VvcdNeonSlots which) {
    // x86 verdicts from bench/inter_kernels_bench.cpp (portable time over the
    // SIMDe form's, one core, loaded machine; conversion into the
    // intermediate, the copy path is the C library's copy in both).
#if VVCD_BITDEPTH == 8
    // copyBlock by width 2 to 128: 0.4-0.5 (4), 0.85-1.3 (8), 0.5-0.9 (16),
    // 0.3-0.5 (32): the portable loop vectorises the byte conversion well.
    static const bool kCopy[7] = {false, false, false, false, false, false, false};
    const bool pairFilter = false;  // first pass 0.92-0.95
    const bool refPad = true;       // 3.0-3.1 (luma, W 16)
    const bool toMid = false;       // 0.5-0.75 (16 samples)
#else
    // copyBlock against the portable fixed-width slots with their AVX2
    // clones; row copies: 0.28 (8), 0.27 (16), 0.46-0.49 (32), 0.82-0.96
    // (64), 0.98-1.03 (128); conversion: 0.61-0.68 (8, 16, 32).
    static const bool kCopy[7] = {false, false, false, false, false, true, true};
    const bool pairFilter = true;   // first pass 1.23-1.38
    const bool refPad = true;       // 1.5-1.9
    const bool toMid = false;       // 0.98-1.05
#endif
    for (int i = 0; i < 7; ++i)
        if (vvcd_neon_take(which, kCopy[i])) k->copyBlock[i] = copy_block_neon;
    // The pair copies are not measured apart: the portable ones keep x86.
    if (vvcd_neon_take(which, false)) {
        k->subblockTwinCopy[0] = twin_copy_neon;
        k->subblockTwinCopy[1] = twin_copy_one_neon;
    }
    if (vvcd_neon_take(which, pairFilter)) {
        k->subblockTwin[0] = twin_filter_neon<6, false, true, 0>;   // 43
        k->subblockTwin[1] = twin_filter_neon<6, false, true, 1>;   // 44
#if VVCD_BITDEPTH == 8
        // The rows the second pass reads only (inter_kernels_internal.h).
        k->subblockTwin[2] = vvcd_affine_first_inner_rows_twin_8bit<twin_filter_neon<6, false, true, 0>>;  // 45
        k->subblockTwin[3] = vvcd_affine_first_inner_rows_twin_8bit<twin_filter_neon<6, false, true, 1>>;  // 46
#else
        k->subblockTwin[2] = twin_filter_neon<6, false, true, 0>;   // 45
        k->subblockTwin[3] = twin_filter_neon<6, false, true, 1>;   // 46
#endif
        k->subblockTwin[4] = twin_filter_neon<6, true, true, 0>;    // 47
        k->subblockTwin[5] = twin_filter_neon<6, true, true, 1>;    // 48
        k->subblockTwin[6] = twin_filter_neon<6, true, false, 0>;   // 49
        k->subblockTwin[7] = twin_filter_neon<6, true, false, 1>;   // 50
        k->subblockTwin[8] = twin_filter_neon<4, false, true, 0>;   // 51
        k->subblockTwin[9] = twin_filter_neon<4, false, true, 0>;   // 52
        k->subblockTwin[10] = twin_filter_neon<4, true, true, 0>;   // 53
        k->subblockTwin[11] = twin_filter_neon<4, true, false, 2>;  // 54
    }
    if (vvcd_neon_take(which, refPad)) {
#if VVCD_BITDEPTH == 8
        k->dmvrRefPad[0] = k->dmvrRefPad[1] = ref_pad_neon<2, 0>;
#else
        k->dmvrRefPad[0] = k->dmvrRefPad[1] = ref_pad_neon<2, 1>;
#endif
        k->dmvrRefPad[2] = k->dmvrRefPad[3] = ref_pad_neon<1, 0>;
    }
    if (vvcd_neon_take(which, toMid)) {
        k->toIntermediate[0] = to_intermediate_neon<16, pixel>;
        k->toIntermediate[1] = to_intermediate_neon<8, pixel>;
        k->toIntermediate[2] = to_intermediate_neon<4, pixel>;
        k->toIntermediate[3] = to_intermediate_neon<16, uint16_t>;
        k->toIntermediate[4] = to_intermediate_neon<8, uint16_t>;
    }
}
