// Inverse transform kernels (the same for every bit depth: the caller passes the
// depth's shift), the block decoder's portable kernels of the transform stage,
// and the table fill.
#include "itx_kernels.h"

#include <cstring>

#include "itx_kernels_internal.h"
#include "orvia_common/cpu_level.h"

namespace {

inline int16_t round_sat16(int32_t y, int shift) {
    int32_t v = (y + (int32_t{1} << (shift - 1))) >> shift;
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Four-point DCT-II butterfly; all four coefficients are used.
void inv_dct2_4(const int16_t* src, int16_t* dst, int shift, int line, int count, int nonZero,
                const int16_t* matrix) {
    for (int j = 0; j < count; ++j) {
        const int32_t x0 = src[j], x1 = src[line + j], x2 = src[2 * line + j],
                      x3 = src[3 * line + j];
        const int32_t e0 = 64 * (x0 + x2), e1 = 64 * (x0 - x2);
        const int32_t o0 = 83 * x1 + 36 * x3, o1 = 36 * x1 - 83 * x3;
        int16_t* out = dst + 4 * j;
        out[0] = round_sat16(e0 + o0, shift);
        out[1] = round_sat16(e1 + o1, shift);
        out[2] = round_sat16(e1 - o1, shift);
        out[3] = round_sat16(e0 - o0, shift);
    }
}

// DCT-II of 8 to 64 points by one even/odd split: M[k][N - 1 - i] = (-1)^k M[k][i],
// so the even and the odd coefficients' sums over the first half of the outputs
// give both halves. Coefficients are taken in groups of four.
template <int N>
void inv_dct2_even_odd(const int16_t* src, int16_t* dst, int shift, int line, int count,
                       int nonZero, const int16_t* matrix) {
    constexpr int H = N / 2;
    int taken = (nonZero + 3) & ~3;
    if (taken < 4) taken = 4;
    if (taken > N) taken = N;
    for (int j = 0; j < count; ++j) {
        int32_t even[H] = {}, odd[H] = {};
        for (int k = 0; k < taken; k += 2) {
            const int32_t xe = src[k * line + j], xo = src[(k + 1) * line + j];
            const int16_t* re = matrix + k * N;
            const int16_t* ro = re + N;
            if (xe)
                for (int i = 0; i < H; ++i) even[i] += re[i] * xe;
            if (xo)
                for (int i = 0; i < H; ++i) odd[i] += ro[i] * xo;
        }
        int16_t* out = dst + j * N;
        for (int i = 0; i < H; ++i) {
            out[i] = round_sat16(even[i] + odd[i], shift);
            out[N - 1 - i] = round_sat16(even[i] - odd[i], shift);
        }
    }
}

// Plain matrix product over exactly nonZero coefficients (DST-VII and DCT-VIII;
// the matrix decides).
template <int N>
void inv_matrix(const int16_t* src, int16_t* dst, int shift, int line, int count, int nonZero,
                const int16_t* matrix) {
    if (nonZero > N) nonZero = N;
    for (int j = 0; j < count; ++j) {
        int32_t acc[N] = {};
        for (int k = 0; k < nonZero; ++k) {
            const int32_t x = src[k * line + j];
            if (!x) continue;
            const int16_t* row = matrix + k * N;
            for (int i = 0; i < N; ++i) acc[i] += row[i] * x;
        }
        int16_t* out = dst + j * N;
        for (int i = 0; i < N; ++i) out[i] = round_sat16(acc[i], shift);
    }
}

}  // namespace

void VVCD_IQT_InvTransform1DGeneric(const int16_t* src, int16_t* dst, int shift, int line,
                                    int count, int nonZero, const int16_t* matrix, int N) {
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < N; ++j) {
            int32_t y = 0;
            for (int k = 0; k < nonZero; ++k) y += src[i + line * k] * matrix[k * N + j];
            dst[N * i + j] = nonZero > 0 ? round_sat16(y, shift) : 0;
        }
    }
}

void VVCD_IQT_InvDct2Generic(const int16_t* src, int16_t* dst, int shift, int line, int count,
                             int nonZero, const int16_t* matrix) {
    for (int i = 0; i < count; ++i) {
        const int32_t x0 = src[i], x1 = src[i + line];
        dst[2 * i] = round_sat16(matrix[0] * (x0 + x1), shift);
        dst[2 * i + 1] = round_sat16(matrix[2] * (x0 - x1), shift);
    }
}

void VVCD_IQT_DcBasisGeneric(const int16_t* src, int16_t* dst, int N, int shift,
                             const int16_t* matrix) {
    const int32_t x = src[0];
    for (int i = 0; i < N; ++i) dst[i] = round_sat16(x * matrix[i], shift);
}

void VVCD_IQT_OuterProductGeneric(const int16_t* col, int16_t* dst, int W, int H, int shift,
                                  const int16_t* matrix) {
    for (int y = 0; y < H; ++y) {
        const int32_t c = col[y];
        for (int x = 0; x < W; ++x) dst[y * W + x] = round_sat16(c * matrix[x], shift);
    }
}

namespace {

// N coefficients from p, in 32-bit lanes (see VVCD_IQT_DequantFlatGeneric).
template <int N>
inline void dequant_run(int16_t* __restrict p, int16_t s, int32_t round, int sh) {
    for (int i = 0; i < N; ++i) {
        const int32_t v = (int32_t{p[i]} * s + round) >> sh;
        p[i] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
}

// Rows of W coefficients (W a multiple of 4).
template <int W>
inline void dequant_rows(int16_t* coeff, unsigned stride, int16_t s, int height, int32_t round,
                         int sh) {
    for (int y = 0; y < height; ++y)
        dequant_run<W>(coeff + static_cast<size_t>(y) * stride, s, round, sh);
}

// A run of n coefficients (the decoder's are multiples of 4).
inline void dequant_span(int16_t* p, int n, int16_t s, int32_t round, int sh) {
    int i = 0;
    for (; i + 16 <= n; i += 16) dequant_run<16>(p + i, s, round, sh);
    if (i + 8 <= n) {
        dequant_run<8>(p + i, s, round, sh);
        i += 8;
    }
    if (i + 4 <= n) {
        dequant_run<4>(p + i, s, round, sh);
        i += 4;
    }
    for (; i < n; ++i) dequant_run<1>(p + i, s, round, sh);
}

ORVIA_CLONES_AVX2 void dequant_flat_narrow(int16_t* coeff, unsigned stride, int16_t s,
                                             int width, int height, int sh) {
    const int32_t round = int32_t{1} << (sh - 1);
    if (static_cast<unsigned>(width) == stride) {
        // Whole rows: one run over the region.
        dequant_span(coeff, width * height, s, round, sh);
        return;
    }
    switch (width) {
        case 4: dequant_rows<4>(coeff, stride, s, height, round, sh); return;
        case 8: dequant_rows<8>(coeff, stride, s, height, round, sh); return;
        case 16: dequant_rows<16>(coeff, stride, s, height, round, sh); return;
        case 32: dequant_rows<32>(coeff, stride, s, height, round, sh); return;
        default:
            for (int y = 0; y < height; ++y)
                dequant_span(coeff + static_cast<size_t>(y) * stride, width, s, round, sh);
    }
}

}  // namespace

// scale is levelScale x 16 << (qP / 6): written as s << e with e its trailing
// zero bits (at most shift - 1), (scale x c + 2^(shift - 1)) >> shift equals
// (s x c + 2^(shift - e - 1)) >> (shift - e) exactly (both floor the same
// rational number), and with s in 16 bits that sum stays below 2^31. A scale
// with more significant bits (a large level at a high QP exceeds 32 bits)
// forms the product in 64 bits, so the scaled coefficient still saturates to
// the right end of the range.
void VVCD_IQT_DequantFlatGeneric(int16_t* coeff, unsigned stride, int32_t scale, int width,
                                 int height, int shift) {
    int e = scale ? __builtin_ctz(static_cast<uint32_t>(scale)) : 31;
    if (e > shift - 1) e = shift - 1;
    const int32_t s = scale >> e;
    if (s >= -32768 && s <= 32767) {
        // The clone of the level cap (ORVIA_CPU_LEVEL) or the loader's choice.
        ORVIA_CLONE_AVX2(dequant_flat_narrow)(coeff, stride, static_cast<int16_t>(s), width,
                                              height, shift - e);
        return;
    }
    const int64_t round = int64_t{1} << (shift - 1);
    for (int y = 0; y < height; ++y) {
        int16_t* row = coeff + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const int64_t v = (int64_t{scale} * row[x] + round) >> shift;
            row[x] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
        }
    }
}

void VVCD_IQT_ReconAddChromaScaledGeneric(int16_t* residual, void* dst, int width, int height,
                                          int dstStride, int chromaScale, int bitDepth) {
    if (bitDepth == 8)
        VVCD_IQT_ReconAddChromaScaledGeneric_8bit(residual, dst, width, height, dstStride,
                                                  chromaScale, bitDepth);
    else
        VVCD_IQT_ReconAddChromaScaledGeneric_10bit(residual, dst, width, height, dstStride,
                                                   chromaScale, bitDepth);
}

void VVCD_IQT_InitKernelsPortable(VVCD_IQT_Kernels* k, int bitDepth) {
    std::memset(k, 0, sizeof(*k));
    k->invTransform1D = VVCD_IQT_InvTransform1DGeneric;
    // Both passes hold the same kernels; slot 18 (second pass, slot 0) stays empty.
    VVCD_IQT_InvTransformFn by_slot[18] = {};
    by_slot[1] = VVCD_IQT_InvDct2Generic;
    by_slot[2] = inv_dct2_4;
    by_slot[3] = inv_dct2_even_odd<8>;
    by_slot[4] = inv_dct2_even_odd<16>;
    by_slot[5] = inv_dct2_even_odd<32>;
    by_slot[6] = inv_dct2_even_odd<64>;
    for (int t = 1; t <= 2; ++t) {
        by_slot[6 * t + 2] = inv_matrix<4>;
        by_slot[6 * t + 3] = inv_matrix<8>;
        by_slot[6 * t + 4] = inv_matrix<16>;
        by_slot[6 * t + 5] = inv_matrix<32>;
    }
    for (int s = 1; s < 18; ++s) {
        k->invTransformA[s - 1] = by_slot[s];
        k->invTransformB[s] = by_slot[s];
    }
    for (int t = 0; t < 3; ++t) {
        k->dcBasis[t] = VVCD_IQT_DcBasisGeneric;
        k->dcBasis[3 + t] = VVCD_IQT_DcBasisGeneric;
        k->outerProduct[t] = VVCD_IQT_OuterProductGeneric;
    }
    if (bitDepth == 8)
        VVCD_IQT_FillDepthKernels_8bit(k);
    else if (bitDepth == 10)
        VVCD_IQT_FillDepthKernels_10bit(k);
    else
        k->dequantFlat = VVCD_IQT_DequantFlatGeneric;
}

namespace {

// The families' NEON fills over the portable slots (see kernel_neon.h for
// which slots a fill takes on which machine). The transforms serve every
// depth; the depth families exist for 8 and 10 only.
void fillNeon(VVCD_IQT_Kernels* k, int bitDepth, VvcdNeonSlots which) {
    VVCD_IQT_FillTransformKernels_neon(k, which);
    if (bitDepth == 8)
        VVCD_IQT_FillDepthKernels_neon_8bit(k, which);
    else if (bitDepth == 10)
        VVCD_IQT_FillDepthKernels_neon_10bit(k, which);
}

}  // namespace

void VVCD_IQT_InitKernels(VVCD_IQT_Kernels* k, int bitDepth) {
    VVCD_IQT_InitKernelsPortable(k, bitDepth);
    if (vvcd_neon_usable()) fillNeon(k, bitDepth, vvcdDecoderNeonSlots);
}

bool VVCD_IQT_InitKernelsNeon(VVCD_IQT_Kernels* k, int bitDepth) {
    VVCD_IQT_InitKernelsPortable(k, bitDepth);
    if (!vvcd_neon_usable()) return false;
    fillNeon(k, bitDepth, VvcdNeonSlots::All);
    return true;
}
