// DMVR kernels of one bit depth (compiled once per depth, see
// kernel_bitdepth.h): the bilinear prediction of a list's refinement array
// and the sums of absolute differences of the integer search. Refinement
// arrays hold 16-bit values of stride `width`, at 10-bit precision.
#include <cstddef>
#include <cstdlib>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "orvia_common/cpu_level.h"

namespace {

// Both fractions: horizontal pass at shift bitDepth - 6, vertical at shift 4.
ORVIA_CLONES_AVX2 void bilinear_2d(const void* srcv, int srcStride, int16_t* dst, int width, int height,
                 const int16_t* coeffH, const int16_t* coeffV, int bitDepth) {
    const int bd = vvcd_depth(bitDepth), shift1 = bd - 6, offset1 = 1 << (bd - 7);
    const pixel* src = static_cast<const pixel*>(srcv);
    const int h0 = coeffH[0], h1 = coeffH[1], v0 = coeffV[0], v1 = coeffV[1];
    int16_t above[128], below[128];
    for (int x = 0; x < width; ++x) above[x] = static_cast<int16_t>((h0 * src[x] + h1 * src[x + 1] + offset1) >> shift1);
    for (int y = 0; y < height; ++y) {
        const pixel* s = src + static_cast<ptrdiff_t>(y + 1) * srcStride;
        int16_t* d = dst + static_cast<ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            below[x] = static_cast<int16_t>((h0 * s[x] + h1 * s[x + 1] + offset1) >> shift1);
            d[x] = static_cast<int16_t>((v0 * above[x] + v1 * below[x] + 8) >> 4);
        }
        for (int x = 0; x < width; ++x) above[x] = below[x];
    }
}

// Vertical pass over a 16-bit input: shift bitDepth - 6 with the flag set, 4 without.
void bilinear_ver16(const void* srcv, int srcStride, int16_t* dst, int width, int height,
                    const int16_t* coeff, int bitDepthShift, int /*ignored*/, int bitDepth) {
    const int bd = vvcd_depth(bitDepth);
    const int shift = bitDepthShift ? bd - 6 : 4, offset = bitDepthShift ? 1 << (bd - 7) : 8;
    const int16_t* src = static_cast<const int16_t*>(srcv);
    for (int y = 0; y < height; ++y) {
        const int16_t* s = src + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* d = dst + static_cast<ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x)
            d[x] = static_cast<int16_t>((coeff[0] * s[x] + coeff[1] * s[x + srcStride] + offset) >> shift);
    }
}

template <bool Vertical>
void bilinear_1d(const void* srcv, int srcStride, int16_t* dst, int width, int height,
                 const int16_t* coeff, int bitDepthShift, int /*ignored*/, int bitDepth) {
    const int bd = vvcd_depth(bitDepth);
    int shift = bd - 6, offset = 1 << (bd - 7);
#if VVCD_BITDEPTH == 8
    // The byte family's horizontal pass can stay at sample precision.
    if (!Vertical && !bitDepthShift) shift = 4, offset = 8;
#else
    (void)bitDepthShift;
#endif
    const ptrdiff_t next = Vertical ? srcStride : 1;
    for (int y = 0; y < height; ++y) {
        const pixel* s = static_cast<const pixel*>(srcv) + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* d = dst + static_cast<ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x)
            d[x] = static_cast<int16_t>((coeff[0] * s[x] + coeff[1] * s[x + next] + offset) >> shift);
    }
}

void integer_fetch(const void* srcv, int srcStride, int16_t* dst, int width, int height,
                   const int16_t* /*coeff*/, int, int, int bitDepth) {
    const int shift = 10 - vvcd_depth(bitDepth);
    for (int y = 0; y < height; ++y) {
        const pixel* s = static_cast<const pixel*>(srcv) + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* d = dst + static_cast<ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x) d[x] = static_cast<int16_t>(s[x] << shift);
    }
}

// The byte family steps both arrays by strideA (the search passes equal strides).
inline int stride_b(int strideA, int strideB) {
#if VVCD_BITDEPTH == 8
    (void)strideB;
    return strideA;
#else
    (void)strideA;
    return strideB;
#endif
}

// SAD over rows 0, 2, 4, ... below height.
template <int W>
uint32_t sad(const int16_t* a, int strideA, const int16_t* b, int strideB, int /*width*/, int height) {
    const int sb = stride_b(strideA, strideB);
    uint32_t sum = 0;
    for (int r = 0; r < height; r += 2)
        for (int x = 0; x < W; ++x)
            sum += static_cast<uint32_t>(std::abs(a[static_cast<ptrdiff_t>(r) * strideA + x] -
                                                  b[static_cast<ptrdiff_t>(r) * sb + x]));
    return sum;
}

// SAD of reference samples of this depth's size; the 8-column sum is held
// in 16 bits.
template <int W>
uint32_t sad_samples(const void* av, int strideA, const void* bv, int strideB, int /*width*/,
                     int height, int /*bitDepth*/) {
    const pixel* a = static_cast<const pixel*>(av);
    const pixel* b = static_cast<const pixel*>(bv);
    uint32_t sum = 0;
    for (int r = 0; r < height; r += 2)
        for (int x = 0; x < W; ++x)
            sum += static_cast<uint32_t>(std::abs(int{a[static_cast<ptrdiff_t>(r) * strideA + x]} -
                                                  int{b[static_cast<ptrdiff_t>(r) * strideB + x]}));
    return W == 8 ? static_cast<uint16_t>(sum) : sum;
}

// Mirrored SADs of the vertical offsets k - 2: list 0 at row k, list 1 at row
// 4 - k. Five counters, or four without the centre row.
template <int W, bool Centre>
ORVIA_CLONES_AVX2 void sad_column(const int16_t* a, int strideA, const int16_t* b, int strideB, int width, int height,
                uint32_t* counters) {
    const int sb = stride_b(strideA, strideB);
    int out = 0;
    for (int kk = 0; kk < 5; ++kk) {
        if (!Centre && kk == 2) continue;
        const uint32_t s = sad<W>(a + static_cast<ptrdiff_t>(kk) * strideA, strideA,
                                  b + static_cast<ptrdiff_t>(4 - kk) * sb, sb, width, height);
#if VVCD_BITDEPTH == 8
        counters[out++] = s;
#else
        counters[out++] += s;
#endif
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillDmvrKernels)(VVCD_INTER_Kernels* k) {
    // The cloned kernels through ORVIA_CLONE_AVX2, so that a level cap
    // (ORVIA_CPU_LEVEL) reaches them.
    k->dmvrBilinear2D = ORVIA_CLONE_AVX2(bilinear_2d);
    k->dmvrBilinear[0] = bilinear_ver16;
    k->dmvrBilinear[1] = bilinear_1d<false>;
    k->dmvrBilinear[2] = bilinear_1d<true>;
    k->dmvrIntegerFetch = integer_fetch;
    k->dmvrSad[0] = sad<16>;
    k->dmvrSad[1] = sad<8>;
    k->dmvrSadSamples[0] = sad_samples<16>;
    k->dmvrSadSamples[1] = sad_samples<8>;
    k->dmvrSadColumn[0] = ORVIA_CLONE_AVX2(sad_column<16, true>);
    k->dmvrSadColumn[1] = ORVIA_CLONE_AVX2(sad_column<8, true>);
    k->dmvrSadColumn[2] = ORVIA_CLONE_AVX2(sad_column<16, false>);
    k->dmvrSadColumn[3] = ORVIA_CLONE_AVX2(sad_column<8, false>);
}
