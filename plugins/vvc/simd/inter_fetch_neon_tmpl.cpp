// NEON forms of the block fetch kernels of one bit depth (compiled once per
// depth, see kernel_bitdepth.h and kernel_neon.h): integer-position blocks
// copied or converted into the prediction intermediate, the copy members of
// the affine subblock pairs, DMVR reference padding and the conversion of
// extension rows. A sample s enters the intermediate as (s << shift3) - 8192
// in 16-bit lanes; the portable kernels keep the same 16 bits of the value.
#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

namespace {

// Eight samples into the intermediate.
inline int16x8_t to_mid8(const uint8_t* s, int16x8_t vShift) {
    return vsubq_s16(vreinterpretq_s16_u16(vshlq_u16(vmovl_u8(vld1_u8(s)), vShift)), vdupq_n_s16(8192));
}
inline int16x8_t to_mid8(const uint16_t* s, int16x8_t vShift) {
    return vsubq_s16(vreinterpretq_s16_u16(vshlq_u16(vld1q_u16(s), vShift)), vdupq_n_s16(8192));
}
// Four samples (the low half of the result) into the intermediate.
template <class Pixel>
inline int16x4_t to_mid4(const Pixel* s, int16x8_t vShift) {
    Pixel in[8] = {};
    std::memcpy(in, s, 4 * sizeof(Pixel));
    return vget_low_s16(to_mid8(in, vShift));
}

inline int shift3_of(int bitDepth) { return 14 - vvcd_depth(bitDepth); }

// Width-w rows of samples into the intermediate: eight at a time, then four,
// then one by one.
template <class Pixel>
void convert_rows(const Pixel* src, int srcStride, int16_t* tmp, int tmpStride, int width, int height,
                  int shift3) {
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

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillFetchKernels_neon)(VVCD_INTER_Kernels* k, VvcdNeonSlots which) {
    if (vvcd_neon_take(which, false))
        for (int i = 0; i < 7; ++i) k->copyBlock[i] = copy_block_neon;
    if (vvcd_neon_take(which, false)) {
        k->subblockTwinCopy[0] = twin_copy_neon;
        k->subblockTwinCopy[1] = twin_copy_one_neon;
    }
    if (vvcd_neon_take(which, false)) {
#if VVCD_BITDEPTH == 8
        k->dmvrRefPad[0] = k->dmvrRefPad[1] = ref_pad_neon<2, 0>;
#else
        k->dmvrRefPad[0] = k->dmvrRefPad[1] = ref_pad_neon<2, 1>;
#endif
        k->dmvrRefPad[2] = k->dmvrRefPad[3] = ref_pad_neon<1, 0>;
    }
    if (vvcd_neon_take(which, false)) {
        k->toIntermediate[0] = to_intermediate_neon<16, pixel>;
        k->toIntermediate[1] = to_intermediate_neon<8, pixel>;
        k->toIntermediate[2] = to_intermediate_neon<4, pixel>;
        k->toIntermediate[3] = to_intermediate_neon<16, uint16_t>;
        k->toIntermediate[4] = to_intermediate_neon<8, uint16_t>;
    }
}
