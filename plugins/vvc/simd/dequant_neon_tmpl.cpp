// NEON forms of the inverse LFNST, the flat dequantisation and the
// reconstruction of one bit depth (compiled once per depth, see
// kernel_bitdepth.h and kernel_neon.h). Each gives the portable kernel's
// values: the reasons the narrower arithmetic is exact are stated beside it.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "itx_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "kernel_neon_lanes.h"

namespace {

// Inverse LFNST: eight outputs per step (nTrS is 16 or 48), every product
// exact in 32 bits; one saturating rounding narrow gives sat16((y + 64) >> 7).
void inv_lfnst_neon(const int16_t* coeffIn, int16_t* coeffOut, int nTrS, int nonZeroSize,
                    const int16_t* matrix) {
    const int n = nonZeroSize == 16 ? 16 : 8;
    for (int i = 0; i < nTrS; i += 8) {
        int32x4_t lo = vdupq_n_s32(0), hi = lo;
        for (int j = 0; j < n; ++j) {
            const int16x8_t row = vld1q_s16(matrix + j * nTrS + i);
            lo = vmlal_n_s16(lo, vget_low_s16(row), coeffIn[j]);
            hi = vmlal_n_s16(hi, vget_high_s16(row), coeffIn[j]);
        }
        vst1q_s16(coeffOut + i, vcombine_s16(vqrshrn_n_s32(lo, 7), vqrshrn_n_s32(hi, 7)));
    }
}

// Flat dequantisation. scale is levelScale x 16 << (qP / 6): write it as
// s << e with e its trailing zero bits (at most shift - 1). Then
// (scale x c + 2^(shift - 1)) >> shift equals (s x c + 2^(shift - e - 1)) >>
// (shift - e) exactly (both sides floor the same rational number), and with s
// in 16 bits that sum stays below 2^31 in 32-bit lanes. A scale with more
// than 16 significant bits takes the portable kernel's 64-bit arithmetic.
inline int16x4_t dequant4(int16x4_t c, int16_t s, int32x4_t round, int32x4_t negShift) {
    return vqmovn_s32(vshlq_s32(vmlal_n_s16(round, c, s), negShift));
}

void dequant_flat_neon(int16_t* coeff, unsigned stride, int32_t scale, int width, int height,
                       int shift) {
    int e = scale ? __builtin_ctz(static_cast<uint32_t>(scale)) : 31;
    if (e > shift - 1) e = shift - 1;
    const int32_t s = scale >> e;
    if (s < -32768 || s > 32767) {
        VVCD_IQT_DequantFlatGeneric(coeff, stride, scale, width, height, shift);
        return;
    }
    const int sh = shift - e;
    const int16_t s16 = static_cast<int16_t>(s);
    const int32x4_t round = vdupq_n_s32(int32_t{1} << (sh - 1));
    const int32x4_t negShift = vdupq_n_s32(-sh);
    for (int y = 0; y < height; ++y) {
        int16_t* row = coeff + static_cast<size_t>(y) * stride;
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            const int16x8_t c = vld1q_s16(row + x);
            vst1q_s16(row + x, vcombine_s16(dequant4(vget_low_s16(c), s16, round, negShift),
                                            dequant4(vget_high_s16(c), s16, round, negShift)));
        }
        for (; x + 4 <= width; x += 4)
            vst1_s16(row + x, dequant4(vld1_s16(row + x), s16, round, negShift));
        for (; x < width; ++x) {
            const int32_t v = (s * row[x] + (int32_t{1} << (sh - 1))) >> sh;
            row[x] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
        }
    }
}


// d + t clipped to [0, maxVal], as the portable kernels' full-int sum. The
// 8-bit form adds in 16 bits with signed saturation (d <= 255, so the
// saturation only ever replaces a value that the clip replaces anyway) and
// narrows with unsigned saturation. The 16-bit form adds t >= 0 with unsigned
// saturation and subtracts -t for t < 0 with unsigned saturation (-(-32768)
// is 32768 as an unsigned lane), which is d + t clamped to 0..65535 for any
// sample, then clips at the maximum.
struct Clip {
    uint16x8_t max;
    explicit Clip(int bitDepth) : max(vdupq_n_u16(static_cast<uint16_t>(vvcd_max_sample(bitDepth)))) {}
#if VVCD_BITDEPTH == 8
    void store8(pixel* d, uint16x8_t p, int16x8_t t) const {
        vst1_u8(d, vqmovun_s16(vqaddq_s16(vreinterpretq_s16_u16(p), t)));
    }
    void store4(pixel* d, uint16x4_t p, int16x4_t t) const {
        const uint8x8_t v =
            vqmovun_s16(vcombine_s16(vqadd_s16(vreinterpret_s16_u16(p), t), vdup_n_s16(0)));
        const uint32_t w = vget_lane_u32(vreinterpret_u32_u8(v), 0);
        std::memcpy(d, &w, 4);
    }
#else
    static uint16x8_t add8(uint16x8_t p, int16x8_t t) {
        const uint16x8_t up = vqaddq_u16(p, vreinterpretq_u16_s16(t));
        const uint16x8_t down = vqsubq_u16(p, vreinterpretq_u16_s16(vnegq_s16(t)));
        return vbslq_u16(vcltq_s16(t, vdupq_n_s16(0)), down, up);
    }
    void store8(pixel* d, uint16x8_t p, int16x8_t t) const { vst1q_u16(d, vminq_u16(add8(p, t), max)); }
    void store4(pixel* d, uint16x4_t p, int16x4_t t) const {
        vst1_u16(d, vget_low_u16(vminq_u16(add8(vcombine_u16(p, p), vcombine_s16(t, t)), max)));
    }
#endif
};

template <int W>
void recon_add_neon(const int16_t* residual, void* dstv, int, int height, int dstStride,
                    int bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const Clip clip(bitDepth);
    for (int y = 0; y < height; ++y) {
        const int16_t* r = residual + y * W;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        if (W == 4) {
            clip.store4(d, load4(d), vld1_s16(r));
            continue;
        }
        for (int x = 0; x < W; x += 8) clip.store8(d + x, load8(d + x), vld1q_s16(r + x));
    }
}

// Chroma residual scaling: r clipped to [-2^bd, 2^bd - 1] and a = |r| <=
// 2^10 (bd at most 10), so m = (a x scale + 1024) >> 11 is the rounding
// doubling high half of (16 a) x scale: (32 a scale + 2^15) >> 16, with
// 16 a <= 16384 and scale <= 32767 (the contract) far from saturating. The
// sign of r is put back as (m ^ s) - s, s = r >> 15.
struct Scale {
    int16x8_t lo, hi, scale;
    Scale(int bitDepth, int chromaScale) {
#if VVCD_BITDEPTH == 8
        const int bd = 8;
        (void)bitDepth;
#else
        const int bd = bitDepth & 0xff;
#endif
        lo = vdupq_n_s16(static_cast<int16_t>(-(1 << bd)));
        hi = vdupq_n_s16(static_cast<int16_t>((1 << bd) - 1));
        scale = vdupq_n_s16(static_cast<int16_t>(chromaScale));
    }
    int16x8_t apply8(int16x8_t res) const {
        const int16x8_t r = vminq_s16(vmaxq_s16(res, lo), hi);
        const int16x8_t m = vqrdmulhq_s16(vshlq_n_s16(vabsq_s16(r), 4), scale);
        const int16x8_t sign = vshrq_n_s16(r, 15);
        return vsubq_s16(veorq_s16(m, sign), sign);
    }
    int16x4_t apply4(int16x4_t res) const {
        return vget_low_s16(apply8(vcombine_s16(res, res)));
    }
};

// Scale factors outside 0..32767 and depths above 10 (beyond the contract)
// keep the portable kernel's arithmetic.
template <int W>
void recon_add_chroma_scaled_rows(const int16_t* residual, pixel* dst, int height, int dstStride,
                                  int chromaScale, int bitDepth) {
    const int maxVal = vvcd_max_sample(bitDepth);
#if VVCD_BITDEPTH == 8
    const int bd = 8;
#else
    const int bd = bitDepth & 0xff;
#endif
    const int lo = -(1 << bd), hi = (1 << bd) - 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < W; ++x) {
            const int v = residual[y * W + x];
            const int r = v < lo ? lo : (v > hi ? hi : v);
            const int m = ((r < 0 ? -r : r) * chromaScale + 1024) >> 11;
            pixel& d = dst[static_cast<ptrdiff_t>(y) * dstStride + x];
            d = static_cast<pixel>(vvcd_clip_sample(d + (r < 0 ? -m : m), maxVal));
        }
}

template <int W>
void recon_add_chroma_scaled_neon(const int16_t* residual, void* dstv, int, int height,
                                  int dstStride, int chromaScale, int bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    if (chromaScale < 0 || chromaScale > 32767 || vvcd_depth(bitDepth) > 10) {
        recon_add_chroma_scaled_rows<W>(residual, dst, height, dstStride, chromaScale, bitDepth);
        return;
    }
    const Clip clip(bitDepth);
    const Scale sc(bitDepth, chromaScale);
    for (int y = 0; y < height; ++y) {
        const int16_t* r = residual + y * W;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        if (W == 4) {
            clip.store4(d, load4(d), sc.apply4(vld1_s16(r)));
            continue;
        }
        for (int x = 0; x < W; x += 8) clip.store8(d + x, load8(d + x), sc.apply8(vld1q_s16(r + x)));
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_IQT_FillDepthKernels_neon)(VVCD_IQT_Kernels* k, VvcdNeonSlots which) {
    // x86 choices from bench/intra_kernels_bench.cpp (portable time / SIMDe
    // time, one core, minimum of seven runs): inverse LFNST 0.97 (16
    // outputs), 0.67 (48); reconstruction 8-bit 1.4 (width 4) to 3.6, 16-bit
    // 1.4 to 6.9; chroma-scaled reconstruction 8-bit 1.3 to 3.5, 16-bit 1.7
    // to 4.7. Flat dequantisation 0.05 (32x32 region) to 0.3 (4x4) since the
    // portable kernel works in 32-bit lanes with an AVX2 clone (a timing loop
    // over both table entries, 10-bit, regions 4x4 to 32x32, strides 4 to 32).
    if (vvcd_neon_take(which, false)) k->invLfnst = inv_lfnst_neon;
    if (vvcd_neon_take(which, false)) k->dequantFlat = dequant_flat_neon;
    if (vvcd_neon_take(which, true)) {
        k->reconAdd[0] = recon_add_neon<4>;
        k->reconAdd[1] = recon_add_neon<8>;
        k->reconAdd[2] = recon_add_neon<16>;
        k->reconAdd[3] = recon_add_neon<32>;
        k->reconAdd[4] = recon_add_neon<64>;
        k->reconAdd[5] = recon_add_neon<128>;
    }
    if (vvcd_neon_take(which, true)) {
        k->reconAddChromaScaled[0] = recon_add_chroma_scaled_neon<4>;
        k->reconAddChromaScaled[1] = recon_add_chroma_scaled_neon<8>;
        k->reconAddChromaScaled[2] = recon_add_chroma_scaled_neon<16>;
        k->reconAddChromaScaled[3] = recon_add_chroma_scaled_neon<32>;
        k->reconAddChromaScaled[4] = recon_add_chroma_scaled_neon<64>;
    }
}
