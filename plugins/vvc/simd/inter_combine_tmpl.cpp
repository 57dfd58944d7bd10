// Prediction combining kernels of one bit depth (compiled once per depth, see
// kernel_bitdepth.h): the default average of two lists, the CU-level
// weighted average (BCW) and explicit weighted prediction of one and two lists.
// Inputs are prediction intermediates (value - 8192); sums are exact in 32 bits.
#include <cstddef>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "orvia_common/cpu_level.h"

namespace {

// A positive FixedW makes the width a compile-time constant and the width argument is ignored; 0
// takes it from the argument. Either way w is also the stride of both prediction arrays, whose
// rows are packed, while dstStride counts pixels, not bytes.
template <int FixedW>
ORVIA_CLONES_AVX2 void bi_average(const int16_t* pred0, const int16_t* pred1, void* dstv, int width, int height,
                int dstStride, int bitDepth) {
    const int w = FixedW > 0 ? FixedW : width;
    const int bd = vvcd_depth(bitDepth), shift1 = 14 - bd, maxVal = (1 << bd) - 1;
    // Adds back the 8192 taken from each input, plus half of the final divisor. At 8 bits shift1
    // is 6: a sample of 100 in both lists is stored as 6400 - 8192 = -1792, and (-3584 + 16448) >>
    // 7 gives 100.
    const int32_t offset = 16384 + (1 << shift1);
    for (int y = 0; y < height; ++y) {
        const int16_t* a = pred0 + static_cast<ptrdiff_t>(y) * w;
        const int16_t* b = pred1 + static_cast<ptrdiff_t>(y) * w;
        pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < w; ++x)
            d[x] = static_cast<pixel>(vvcd_clip_sample((a[x] + b[x] + offset) >> (shift1 + 1), maxVal));
    }
}

template <int FixedW>
ORVIA_CLONES_AVX2 void bi_weighted(const int16_t* pred0, const int16_t* pred1, void* dstv, int width, int height,
                 int dstStride, int bcwWeight, int bitDepth) {
    const int w = FixedW > 0 ? FixedW : width;
    const int bd = vvcd_depth(bitDepth), shift1 = 14 - bd, maxVal = (1 << bd) - 1;
    // The low byte is read as signed, so a weight may be negative: -2 for list 1 leaves 10 for
    // list 0. The pair must sum to 8, which the constant below relies on.
    const int32_t w1 = static_cast<int8_t>(bcwWeight), w0 = 8 - w1;
    // With weights summing to 8, the removed bias is 8 x 8192 = 65536 whatever the split; 4 <<
    // shift1 is half of the divisor 1 << (shift1 + 3).
    const int32_t offset = 65536 + (4 << shift1);
    for (int y = 0; y < height; ++y) {
        const int16_t* a = pred0 + static_cast<ptrdiff_t>(y) * w;
        const int16_t* b = pred1 + static_cast<ptrdiff_t>(y) * w;
        pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < w; ++x)
            d[x] = static_cast<pixel>(
                vvcd_clip_sample((w0 * a[x] + w1 * b[x] + offset) >> (shift1 + 3), maxVal));
    }
}

// Denom >= 0: the byte family's slot for log2WeightDenom Denom, its shift
// fixed at 6 + Denom; Denom < 0: shift and rounding from the arguments.
template <int Denom>
ORVIA_CLONES_AVX2 void weighted_uni(const int16_t* pred, void* dstv, int dstStride, int width, int height,
                  int weight, int offset, int shift, int rounding, int bitDepth) {
    // Denom is a constant, so each instance keeps one path; from 0 up, the caller's shift and
    // rounding are overwritten.
    if (Denom >= 0) {
        shift = 6 + Denom;
        rounding = 1 << (5 + Denom);
    }
    const int maxVal = (1 << vvcd_depth(bitDepth)) - 1;
    for (int y = 0; y < height; ++y) {
        const int16_t* p = pred + static_cast<ptrdiff_t>(y) * width;
        pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        // The offset joins after the shift, so it counts in whole output samples, and clipping
        // comes last.
        for (int x = 0; x < width; ++x)
            d[x] = static_cast<pixel>(
                vvcd_clip_sample(offset + ((weight * (p[x] + 8192) + rounding) >> shift), maxVal));
    }
}

template <int Denom>
ORVIA_CLONES_AVX2 void weighted_bi(const int16_t* pred0, const int16_t* pred1, void* dstv, int dstStride, int width,
                 int height, int weight0, int offsetSum, int weight1, int shift, int rounding,
                 int bitDepth) {
    // One bit more than the one-list form, since the sum of two lists is also halved.
    if (Denom >= 0) {
        shift = 7 + Denom;
        rounding = 1 << (6 + Denom);
    }
    const int maxVal = (1 << vvcd_depth(bitDepth)) - 1;
    // Adding offsetSum before the shift at half the divisor yields half the sum, rounded together
    // with the prediction. With Denom 0, weights 1 and 1, samples of 100 and offsetSum 6: (448 +
    // 12800) >> 7 = 103. The multiplication keeps a negative sum well defined, and shift must be
    // at least 1.
    const int32_t base = offsetSum * (1 << (shift - 1)) + rounding;
    for (int y = 0; y < height; ++y) {
        const int16_t* a = pred0 + static_cast<ptrdiff_t>(y) * width;
        const int16_t* b = pred1 + static_cast<ptrdiff_t>(y) * width;
        pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < width; ++x)
            d[x] = static_cast<pixel>(vvcd_clip_sample(
                (base + weight0 * (a[x] + 8192) + weight1 * (b[x] + 8192)) >> shift, maxVal));
    }
}

// The tables take each kernel's clone through ORVIA_CLONE_AVX2, so that a
// level cap (ORVIA_CPU_LEVEL) reaches them: the loader alone always picks the
// widest.
#if VVCD_BITDEPTH == 8
template <int... D>
struct DenomSlots {
    static void fill(VVCD_INTER_Kernels* k) {
        ((k->weightedUni[D] = ORVIA_CLONE_AVX2(weighted_uni<D>)), ...);
        ((k->weightedBi[D] = ORVIA_CLONE_AVX2(weighted_bi<D>)), ...);
    }
};
#endif

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillCombineKernels)(VVCD_INTER_Kernels* k) {
    // Slots 0 and 1 write exactly 2 and 4 columns whatever width is passed, so the slot must match
    // the block; slots 2 to 6 follow the argument.
    k->biPredAverage[0] = ORVIA_CLONE_AVX2(bi_average<2>);
    k->biPredAverage[1] = ORVIA_CLONE_AVX2(bi_average<4>);
    k->biPredWeighted[0] = ORVIA_CLONE_AVX2(bi_weighted<2>);
    k->biPredWeighted[1] = ORVIA_CLONE_AVX2(bi_weighted<4>);
    for (int i = 2; i < 7; ++i) {
        k->biPredAverage[i] = ORVIA_CLONE_AVX2(bi_average<0>);
        k->biPredWeighted[i] = ORVIA_CLONE_AVX2(bi_weighted<0>);
    }
#if VVCD_BITDEPTH == 8
    DenomSlots<0, 1, 2, 3, 4, 5, 6, 7>::fill(k);
#else
    // Every slot gets the same kernel here, so the index has no effect and the caller's shift and
    // rounding decide the result.
    for (auto& f : k->weightedUni) f = ORVIA_CLONE_AVX2(weighted_uni<-1>);
    for (auto& f : k->weightedBi) f = ORVIA_CLONE_AVX2(weighted_bi<-1>);
#endif
}
