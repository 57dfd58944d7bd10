// Motion-compensation kernels of one bit depth (compiled once per depth, see
// kernel_bitdepth.h): luma and chroma interpolation passes, block copies,
// the affine subblock pairs, DMVR reference padding and the conversion of
// sample rows into the prediction intermediate.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "orvia_common/cpu_level.h"

namespace {

// Taps 8 (c[0..7] on -3..+4), 6 (c[1..6] on -2..+3) or 4 (chroma c[0..3] on
// -1..+2). FixedW > 0: the slot serves one width and ignores `width`.
template <int Taps, bool Vertical, bool FromSamples, int FixedW>
ORVIA_CLONES_AVX2 void filter(const void* srcv, int srcStride, int16_t* tmp, int tmpStride, void* dstv,
            int dstStride, int width, int height, const int16_t* coeff, int /*srcIsSamples*/,
            int final, int bitDepth) {
    constexpr int first = Taps == 6 ? 1 : 0;
    constexpr int lead = Taps == 4 ? 1 : 3;  // offset of tap c[0]
    const int bd = vvcd_depth(bitDepth);
    const int w = FixedW > 0 ? FixedW : width;
    const ptrdiff_t step = Vertical ? srcStride : 1;
    int c[Taps];
    for (int k = 0; k < Taps; ++k) c[k] = coeff[first + k];
    const ptrdiff_t origin = -static_cast<ptrdiff_t>(lead - first) * step;
    const int maxVal = (1 << bd) - 1;
#if VVCD_BITDEPTH != 8
    if (FromSamples && bd <= 10 && w >= 16) {
        // Samples of at most 10 bits: the products of the outer taps sum within
        // -24552..8184 for every row of the luma, alternative, affine and chroma
        // filters, and each of the two central taps (never negative, below 64)
        // gives a product below 2^16; so the sum forms in 16-bit lanes, twice as
        // many per vector as 32-bit ones, and widens only for the last addition.
        // Narrower blocks keep the 32-bit loop below, which measured as fast
        // or faster on them.
        constexpr int m = lead - first;  // c[m], c[m + 1]: the central taps
        uint16_t cu[Taps];
        for (int k = 0; k < Taps; ++k) cu[k] = static_cast<uint16_t>(c[k]);
        const auto sum16 = [&](const pixel* s, int x) {
            uint16_t outer = 0;
            for (int k = 0; k < Taps; ++k)
                if (k != m && k != m + 1) outer = static_cast<uint16_t>(outer + cu[k] * uint32_t{s[x + k * step]});
            const uint16_t pa = static_cast<uint16_t>(cu[m] * uint32_t{s[x + m * step]});
            const uint16_t pb = static_cast<uint16_t>(cu[m + 1] * uint32_t{s[x + (m + 1) * step]});
            return static_cast<int32_t>(static_cast<int16_t>(outer)) + static_cast<int32_t>(pa) +
                   static_cast<int32_t>(pb);
        };
        const int shift1 = bd - 8;
        // Width 16 (the most frequent, e.g. every DMVR subblock) as a constant:
        // one vector per row, no loop control.
        const auto rows = [&](auto fixedW) {
            const int n = decltype(fixedW)::value > 0 ? decltype(fixedW)::value : w;
            for (int y = 0; y < height; ++y) {
                const pixel* s = static_cast<const pixel*>(srcv) + static_cast<ptrdiff_t>(y) * srcStride + origin;
                if (final) {
                    pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
                    for (int x = 0; x < n; ++x)
                        d[x] = static_cast<pixel>(vvcd_clip_sample((sum16(s, x) + 32) >> 6, maxVal));
                } else {
                    int16_t* t = tmp + static_cast<ptrdiff_t>(y) * tmpStride;
                    for (int x = 0; x < n; ++x) t[x] = static_cast<int16_t>((sum16(s, x) >> shift1) - 8192);
                }
            }
        };
        if (w == 16)
            rows(std::integral_constant<int, 16>{});
        else
            rows(std::integral_constant<int, 0>{});
        return;
    }
#endif
    for (int y = 0; y < height; ++y) {
        int32_t acc[128];
        if (FromSamples) {
            const pixel* s = static_cast<const pixel*>(srcv) + static_cast<ptrdiff_t>(y) * srcStride + origin;
            for (int x = 0; x < w; ++x) {
                int32_t sum = 0;
                for (int k = 0; k < Taps; ++k) sum += c[k] * static_cast<int32_t>(s[x + k * step]);
                acc[x] = sum;
            }
        } else {
            const int16_t* s = static_cast<const int16_t*>(srcv) + static_cast<ptrdiff_t>(y) * srcStride + origin;
            for (int x = 0; x < w; ++x) {
                int32_t sum = 0;
                for (int k = 0; k < Taps; ++k) sum += c[k] * static_cast<int32_t>(s[x + k * step]);
                acc[x] = sum;
            }
        }
        if (final) {
            pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
            if (FromSamples) {
                for (int x = 0; x < w; ++x) d[x] = static_cast<pixel>(vvcd_clip_sample((acc[x] + 32) >> 6, maxVal));
            } else {
                const int shift = 20 - bd;
                const int32_t offset = 8192 * 64 + (1 << (shift - 1));
                for (int x = 0; x < w; ++x)
                    d[x] = static_cast<pixel>(vvcd_clip_sample((acc[x] + offset) >> shift, maxVal));
            }
        } else {
            int16_t* t = tmp + static_cast<ptrdiff_t>(y) * tmpStride;
            if (FromSamples) {
                const int shift1 = bd - 8 < 4 ? bd - 8 : 4;
                for (int x = 0; x < w; ++x) t[x] = static_cast<int16_t>((acc[x] >> shift1) - 8192);
            } else {
                for (int x = 0; x < w; ++x) t[x] = static_cast<int16_t>(acc[x] >> 6);
            }
        }
    }
}

// A block at an integer position: copied as samples when the source kind
// equals the output kind, else converted into the intermediate.
template <int FixedW>
ORVIA_CLONES_AVX2 void copy_block(const void* srcv, int srcStride, int16_t* tmp, int tmpStride, void* dstv,
                int dstStride, int width, int height, const int16_t* /*coeff*/, int srcIsSamples,
                int final, int bitDepth) {
    // Slots from width 8 also serve the widths up to the next power of two
    // (block copies of 12 samples, say): those take the general loop.
    if (FixedW >= 8 && width != FixedW) {
        copy_block<0>(srcv, srcStride, tmp, tmpStride, dstv, dstStride, width, height, nullptr,
                      srcIsSamples, final, bitDepth);
        return;
    }
    const int w = FixedW > 0 ? FixedW : width;
    const pixel* src = static_cast<const pixel*>(srcv);
    if ((srcIsSamples != 0) == (final != 0)) {
        pixel* dst = static_cast<pixel*>(dstv);
        for (int y = 0; y < height; ++y)
            std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStride,
                        src + static_cast<ptrdiff_t>(y) * srcStride, sizeof(pixel) * w);
        return;
    }
    const int shift3 = 14 - vvcd_depth(bitDepth);
    for (int y = 0; y < height; ++y) {
        const pixel* s = src + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* t = tmp + static_cast<ptrdiff_t>(y) * tmpStride;
        for (int x = 0; x < w; ++x) t[x] = static_cast<int16_t>((s[x] << shift3) - 8192);
    }
}

// The table set-up below takes every cloned kernel through ORVIA_CLONE_AVX2,
// and the forms here that call one pick it the same way, so that a level cap
// (ORVIA_CPU_LEVEL) reaches them: the loader alone always picks the widest.

// A cloned filter as the pass of a form shared with the NEON fills
// (inter_kernels_internal.h), which call their pass directly.
template <VVCD_INTER_FilterFn F>
void capped_filter(const void* src, int srcStride, int16_t* tmp, int tmpStride, void* dst,
                   int dstStride, int width, int height, const int16_t* coeff, int srcIsSamples,
                   int final, int bitDepth) {
    ORVIA_CLONE_AVX2(F)(src, srcStride, tmp, tmpStride, dst, dstStride, width, height, coeff,
                        srcIsSamples, final, bitDepth);
}

// Pair members: each 4-wide half through the single-subblock kernel `Half`,
// the left from src0 with coeff0, the right from src1 with coeff1.
template <VVCD_INTER_FilterFn Half>
void twin_filter(const void* src0, int srcStride0, const void* src1, int srcStride1, int16_t* tmp,
                 int tmpStride, void* dstv, int dstStride, int /*width*/, int height,
                 const int16_t* coeff0, const int16_t* coeff1, int srcIsSamples, int final,
                 int bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const auto half = ORVIA_CLONE_AVX2(Half);
    half(src0, srcStride0, tmp, tmpStride, dst, dstStride, 4, height, coeff0, srcIsSamples, final,
         bitDepth);
    half(src1, srcStride1, tmp ? tmp + 4 : nullptr, tmpStride, dst ? dst + 4 : nullptr, dstStride,
         4, height, coeff1, srcIsSamples, final, bitDepth);
}

// Second pass over one intermediate buffer with two coefficient rows: the
// right half is read from src0 + 4.
template <VVCD_INTER_FilterFn Half>
void twin_filter_src0(const void* src0, int srcStride0, const void* /*src1*/, int /*srcStride1*/,
                      int16_t* tmp, int tmpStride, void* dst, int dstStride, int width, int height,
                      const int16_t* coeff0, const int16_t* coeff1, int srcIsSamples, int final,
                      int bitDepth) {
    twin_filter<Half>(src0, srcStride0, static_cast<const int16_t*>(src0) + 4, srcStride0, tmp,
                      tmpStride, dst, dstStride, width, height, coeff0, coeff1, srcIsSamples,
                      final, bitDepth);
}

// One-source members: the 8-wide area at src0 with coeff0.
template <VVCD_INTER_FilterFn Whole>
void twin_filter_one(const void* src0, int srcStride0, const void* /*src1*/, int /*srcStride1*/,
                     int16_t* tmp, int tmpStride, void* dst, int dstStride, int /*width*/,
                     int height, const int16_t* coeff0, const int16_t* /*coeff1*/,
                     int srcIsSamples, int final, int bitDepth) {
    ORVIA_CLONE_AVX2(Whole)(src0, srcStride0, tmp, tmpStride, dst, dstStride, 8, height, coeff0,
                            srcIsSamples, final, bitDepth);
}

void twin_copy(const void* src0, int srcStride0, const void* src1, int srcStride1, int16_t* tmp,
               int tmpStride, void* dstv, int dstStride, int /*width*/, int height,
               int srcIsSamples, int final, int bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const auto copy4 = ORVIA_CLONE_AVX2(copy_block<4>);
    copy4(src0, srcStride0, tmp, tmpStride, dst, dstStride, 4, height, nullptr, srcIsSamples, final,
          bitDepth);
    copy4(src1, srcStride1, tmp ? tmp + 4 : nullptr, tmpStride, dst ? dst + 4 : nullptr, dstStride,
          4, height, nullptr, srcIsSamples, final, bitDepth);
}

void twin_copy_one(const void* src0, int srcStride0, const void* /*src1*/, int /*srcStride1*/,
                   int16_t* tmp, int tmpStride, void* dst, int dstStride, int /*width*/,
                   int height, int srcIsSamples, int final, int bitDepth) {
    ORVIA_CLONE_AVX2(copy_block<8>)(src0, srcStride0, tmp, tmpStride, dst, dstStride, 8, height,
                                    nullptr, srcIsSamples, final, bitDepth);
}

// DMVR reference block with a replicated border of Border samples on every
// side (Extra more columns on the right).
template <int Border, int Extra>
void ref_pad(const void* srcv, int srcStride, void* dstv, int dstStride, int width, int height) {
    const pixel* src = static_cast<const pixel*>(srcv);
    pixel* dst = static_cast<pixel*>(dstv);
    for (int r = -Border; r < height + Border; ++r) {
        const int sr = r < 0 ? 0 : (r >= height ? height - 1 : r);
        const pixel* s = src + static_cast<ptrdiff_t>(sr) * srcStride;
        pixel* d = dst + static_cast<ptrdiff_t>(r) * dstStride;
        for (int x = -Border; x < 0; ++x) d[x] = s[0];
        std::memcpy(d, s, sizeof(pixel) * width);
        for (int x = width; x < width + Border + Extra; ++x) d[x] = s[width - 1];
    }
}

// One row of Count samples into the intermediate; SrcT is the container of
// the samples (16-bit containers in the byte family's slots 185 and 186).
template <int Count, class SrcT>
void to_intermediate(const void* srcv, int16_t* tmp, int /*count*/, unsigned shift, int /*bitDepth*/) {
#if VVCD_BITDEPTH == 8
    (void)shift;
    const unsigned s3 = 6;
#else
    const unsigned s3 = shift;
#endif
    const SrcT* src = static_cast<const SrcT*>(srcv);
    for (int x = 0; x < Count; ++x) tmp[x] = static_cast<int16_t>((src[x] << s3) - 8192);
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillMcKernels)(VVCD_INTER_Kernels* k) {
    // Luma: 8-tap over samples, 8-tap second pass, 6-tap alternative and affine.
    constexpr auto hor8w4 = filter<8, false, true, 4>;
    constexpr auto hor8w8 = filter<8, false, true, 8>;
    constexpr auto hor8 = filter<8, false, true, 0>;
    constexpr auto hor6w4 = filter<6, false, true, 4>;
    constexpr auto hor6 = filter<6, false, true, 0>;
    constexpr auto ver8w4 = filter<8, true, true, 4>;
    constexpr auto ver8 = filter<8, true, true, 0>;
    constexpr auto ver6w4 = filter<6, true, true, 4>;
    constexpr auto ver6 = filter<6, true, true, 0>;
    constexpr auto sec8w4 = filter<8, true, false, 4>;
    constexpr auto sec8 = filter<8, true, false, 0>;
    constexpr auto sec6w4 = filter<6, true, false, 4>;
    constexpr auto sec6 = filter<6, true, false, 0>;
    k->lumaHorFirst[0] = ORVIA_CLONE_AVX2(hor8w4);
    k->lumaHorFirst[1] = ORVIA_CLONE_AVX2(hor8w8);
    // Never called; slot 60 stays empty.
    for (int i = 2; i < 5; ++i) k->lumaHorFirst[i] = ORVIA_CLONE_AVX2(hor8);
    k->lumaHorAltHpel[0] = ORVIA_CLONE_AVX2(hor6w4);
    for (int i = 1; i < 6; ++i) k->lumaHorAltHpel[i] = ORVIA_CLONE_AVX2(hor6);
    // The class kernels' fixed outer taps equal the rows of their class, so the
    // full 8-tap pass gives their values.
    for (int i = 0; i < 4; ++i) {
        k->lumaHorByPhase[i] = ORVIA_CLONE_AVX2(hor8);
        k->lumaVerSecondByPhase[i] = ORVIA_CLONE_AVX2(sec8);
    }
    k->lumaAffineHor = ORVIA_CLONE_AVX2(hor6w4);
#if VVCD_BITDEPTH == 8
    k->lumaAffineHorFirst = vvcd_affine_first_inner_rows_8bit<capped_filter<hor6w4>>;
#else
    k->lumaAffineHorFirst = ORVIA_CLONE_AVX2(hor6w4);  // every row it is asked for
#endif
    k->lumaAffineVerOnly = ORVIA_CLONE_AVX2(ver6w4);
    k->lumaAffineVerSecond = ORVIA_CLONE_AVX2(sec6w4);
    k->lumaVerOnly[0] = ORVIA_CLONE_AVX2(ver8w4);
    k->lumaVerOnlyAltHpel[0] = ORVIA_CLONE_AVX2(ver6w4);
    k->lumaVerSecond[0] = ORVIA_CLONE_AVX2(sec8w4);
    k->lumaVerSecondAltHpel[0] = ORVIA_CLONE_AVX2(sec6w4);
    for (int i = 1; i < 6; ++i) {
        k->lumaVerOnly[i] = ORVIA_CLONE_AVX2(ver8);
        k->lumaVerOnlyAltHpel[i] = ORVIA_CLONE_AVX2(ver6);
        k->lumaVerSecond[i] = ORVIA_CLONE_AVX2(sec8);
        k->lumaVerSecondAltHpel[i] = ORVIA_CLONE_AVX2(sec6);
    }
    // Chroma: 4 taps, width 2 and 4 fixed, wider ones from the argument.
    k->chromaHor[0] = ORVIA_CLONE_AVX2(filter<4, false, true, 2>);
    k->chromaHor[1] = ORVIA_CLONE_AVX2(filter<4, false, true, 4>);
    k->chromaVerOnly[0] = ORVIA_CLONE_AVX2(filter<4, true, true, 2>);
    k->chromaVerOnly[1] = ORVIA_CLONE_AVX2(filter<4, true, true, 4>);
    k->chromaVerSecond[0] = ORVIA_CLONE_AVX2(filter<4, true, false, 2>);
    k->chromaVerSecond[1] = ORVIA_CLONE_AVX2(filter<4, true, false, 4>);
    for (int i = 2; i < 6; ++i) {
        k->chromaHor[i] = ORVIA_CLONE_AVX2(filter<4, false, true, 0>);
        k->chromaVerOnly[i] = ORVIA_CLONE_AVX2(filter<4, true, true, 0>);
        k->chromaVerSecond[i] = ORVIA_CLONE_AVX2(filter<4, true, false, 0>);
    }
    // Integer positions.
    k->copyBlock[0] = ORVIA_CLONE_AVX2(copy_block<2>);
    k->copyBlock[1] = ORVIA_CLONE_AVX2(copy_block<4>);
    // The power-of-two widths as fixed-size row moves.
    k->copyBlock[2] = ORVIA_CLONE_AVX2(copy_block<8>);
    k->copyBlock[3] = ORVIA_CLONE_AVX2(copy_block<16>);
    k->copyBlock[4] = ORVIA_CLONE_AVX2(copy_block<32>);
    k->copyBlock[5] = ORVIA_CLONE_AVX2(copy_block<64>);
    k->copyBlock[6] = ORVIA_CLONE_AVX2(copy_block<128>);
    // Affine subblock pairs (slots 41-54).
    k->subblockTwinCopy[0] = twin_copy;
    k->subblockTwinCopy[1] = twin_copy_one;
    k->subblockTwin[0] = twin_filter<hor6w4>;                    // 43
    k->subblockTwin[1] = twin_filter_one<hor6>;                  // 44
#if VVCD_BITDEPTH == 8
    k->subblockTwin[2] = vvcd_affine_first_inner_rows_twin_8bit<twin_filter<hor6w4>>;  // 45
    k->subblockTwin[3] = vvcd_affine_first_inner_rows_twin_8bit<twin_filter_one<hor6>>;  // 46
#else
    k->subblockTwin[2] = twin_filter<hor6w4>;                    // 45
    k->subblockTwin[3] = twin_filter_one<hor6>;                  // 46
#endif
    k->subblockTwin[4] = twin_filter<ver6w4>;                    // 47
    k->subblockTwin[5] = twin_filter_one<ver6>;                  // 48
    k->subblockTwin[6] = twin_filter<sec6w4>;                    // 49
    k->subblockTwin[7] = twin_filter_one<sec6>;                  // 50
    k->subblockTwin[8] = twin_filter<filter<4, false, true, 4>>;   // 51
    k->subblockTwin[9] = twin_filter<filter<4, false, true, 4>>;   // 52
    k->subblockTwin[10] = twin_filter<filter<4, true, true, 4>>;   // 53
    k->subblockTwin[11] = twin_filter_src0<filter<4, true, false, 4>>;  // 54
    // DMVR reference padding: luma border 2 (the 16-bit family writes one more
    // column on the right), chroma border 1.
#if VVCD_BITDEPTH == 8
    k->dmvrRefPad[0] = k->dmvrRefPad[1] = ref_pad<2, 0>;
#else
    k->dmvrRefPad[0] = k->dmvrRefPad[1] = ref_pad<2, 1>;
#endif
    k->dmvrRefPad[2] = k->dmvrRefPad[3] = ref_pad<1, 0>;
    k->toIntermediate[0] = to_intermediate<16, pixel>;
    k->toIntermediate[1] = to_intermediate<8, pixel>;
    k->toIntermediate[2] = to_intermediate<4, pixel>;
    k->toIntermediate[3] = to_intermediate<16, uint16_t>;
    k->toIntermediate[4] = to_intermediate<8, uint16_t>;
}
