// The plain C loop of one interpolation pass, the baseline of the inter
// benchmark: compiled -O2 without vectorisation (see inter_kernels.cmake).
#include "inter_mc_plain.h"

#include <cstddef>

namespace {

// Computes one filter pass sample by sample, with length, direction and source type as template
// arguments so that the inner loop holds no run-time choice about them. plain_interpolation picks
// sample type and length from the PlainPass, pick adds direction and source type, and plain does
// the work. Samples become intermediates offset by -8192, and a final pass from intermediates
// takes that offset out again.
template <class Pixel, int Taps, bool Vertical, bool FromSamples>
void plain(const void* srcv, int srcStride, int16_t* tmp, int tmpStride, void* dstv, int dstStride,
           int width, int height, const int16_t* coeff, int final, int bd) {
    // Six taps use positions 1 to 6 of an 8-entry row, so k - lead runs from -2 to 3; eight taps
    // give -3 to 4 and four give -1 to 2.
    constexpr int first = Taps == 6 ? 1 : 0, n = Taps == 4 ? 4 : 8, lead = Taps == 4 ? 1 : 3;
    const ptrdiff_t step = Vertical ? srcStride : 1;
    // At 10 bits shift1 is 2 and shift2 is 10; at 8 bits they are 0 and 12.
    const int maxVal = (1 << bd) - 1, shift1 = bd - 8 < 4 ? bd - 8 : 4, shift2 = 20 - bd;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int32_t sum = 0;
            for (int k = first; k < n - first; ++k) {
                const ptrdiff_t at = static_cast<ptrdiff_t>(y) * srcStride + x + (k - lead) * step;
                const int v = FromSamples ? static_cast<const Pixel*>(srcv)[at] : static_cast<const int16_t*>(srcv)[at];
                sum += coeff[k] * v;
            }
            if (final) {
                // The 8192 * 64 term cancels the intermediate offset scaled by coefficients that
                // sum to 64. At 10 bits a flat 1000 is stored as 7808; 64 * 7808 + 524288 + 512 =
                // 1024512, and >> 10 gives 1000.
                const int r = FromSamples ? (sum + 32) >> 6 : (sum + 8192 * 64 + (1 << (shift2 - 1))) >> shift2;
                static_cast<Pixel*>(dstv)[static_cast<ptrdiff_t>(y) * dstStride + x] =
                    static_cast<Pixel>(r < 0 ? 0 : (r > maxVal ? maxVal : r));
            } else {
                tmp[static_cast<ptrdiff_t>(y) * tmpStride + x] =
                    static_cast<int16_t>(FromSamples ? (sum >> shift1) - 8192 : sum >> 6);
            }
        }
}

template <class Pixel, int Taps>
void pick(const PlainPass& p) {
    // A horizontal pass is taken to read samples; fromSamples is not consulted when vertical is
    // false.
    if (p.vertical && p.fromSamples)
        plain<Pixel, Taps, true, true>(p.src, p.srcStride, p.tmp, p.tmpStride, p.dst, p.dstStride, p.width, p.height, p.coeff, p.final, p.bitDepth);
    else if (p.vertical)
        plain<Pixel, Taps, true, false>(p.src, p.srcStride, p.tmp, p.tmpStride, p.dst, p.dstStride, p.width, p.height, p.coeff, p.final, p.bitDepth);
    else
        plain<Pixel, Taps, false, true>(p.src, p.srcStride, p.tmp, p.tmpStride, p.dst, p.dstStride, p.width, p.height, p.coeff, p.final, p.bitDepth);
}

}  // namespace

void plain_interpolation(const PlainPass& p) {
    // A depth other than 8 is handled as 16-bit samples, and a length other than 8 or 6 as four
    // taps.
    if (p.bitDepth == 8) {
        if (p.taps == 8) pick<uint8_t, 8>(p);
        else if (p.taps == 6) pick<uint8_t, 6>(p);
        else pick<uint8_t, 4>(p);
    } else {
        if (p.taps == 8) pick<uint16_t, 8>(p);
        else if (p.taps == 6) pick<uint16_t, 6>(p);
        else pick<uint16_t, 4>(p);
    }
}
