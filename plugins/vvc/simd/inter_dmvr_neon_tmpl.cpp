// NEON forms of the DMVR kernels of one bit depth (compiled once per depth,
// see kernel_bitdepth.h and kernel_neon.h): the bilinear prediction of a
// list's refinement array, the integer fetch and the sums of absolute
// differences of the integer search.
//
// The bilinear taps are a pair (16 - p, p) of the luma bilinear table and the
// inputs are samples or refinement values below 1024, so every weighted sum
// (at most 16 x 1023 plus the rounding offset) fits an unsigned 16-bit lane.
// The SADs take the absolute difference of two 16-bit values (exact in an
// unsigned lane) and add it pairwise into 32-bit lanes, which is exact for any
// height. Columns go eight at a time, then four, then one by one, so no row is
// read past the columns the kernel's contract names.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

namespace {

// Eight and four samples of this depth, zero-extended to 16 bits.
inline uint16x8_t load8(const pixel* p) {
#if VVCD_BITDEPTH == 8
    return vmovl_u8(vld1_u8(p));
#else
    return vld1q_u16(p);
#endif
}

inline uint16x4_t load4(const pixel* p) {
#if VVCD_BITDEPTH == 8
    uint32_t word;
    std::memcpy(&word, p, sizeof(word));
    return vget_low_u16(vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(word))));
#else
    return vld1_u16(p);
#endif
}

// Rounding offset and shift of a bilinear pass.
struct Round {
    int offset, shift;
};

// Right shift of a pass: by an immediate where the passes' usual shift of 4
// is known (a shift by a lane count costs a sequence of instructions where
// the NEON forms are translated to other vectors), else by the lane count.
template <int Imm>
inline uint16x8_t shift_right(uint16x8_t s, int16x8_t negShift) {
    if constexpr (Imm > 0) {
        (void)negShift;
        return vshrq_n_u16(s, Imm);
    } else {
        return vshlq_u16(s, negShift);
    }
}

template <int Imm>
inline uint16x4_t shift_right(uint16x4_t s, int16x8_t negShift) {
    if constexpr (Imm > 0) {
        (void)negShift;
        return vshr_n_u16(s, Imm);
    } else {
        return vshl_u16(s, vget_low_s16(negShift));
    }
}

// c0 x a + c1 x b + offset, shifted right: eight and four lanes.
template <int Imm>
inline int16x8_t tap2(uint16x8_t a, uint16x8_t b, uint16x8_t c0, uint16x8_t c1, uint16x8_t off,
                      int16x8_t negShift) {
    const uint16x8_t s = vmlaq_u16(vmlaq_u16(off, a, c0), b, c1);
    return vreinterpretq_s16_u16(shift_right<Imm>(s, negShift));
}

template <int Imm>
inline int16x4_t tap2(uint16x4_t a, uint16x4_t b, uint16x8_t c0, uint16x8_t c1, uint16x8_t off,
                      int16x8_t negShift) {
    const uint16x4_t s = vmla_u16(vmla_u16(vget_low_u16(off), a, vget_low_u16(c0)), b, vget_low_u16(c1));
    return vreinterpret_s16_u16(shift_right<Imm>(s, negShift));
}

// One row of a two-tap pass over samples: a[x] and a[x + next].
template <int Imm>
void row_samples_shift(const pixel* s, ptrdiff_t next, int16_t* d, int width, uint16x8_t c0, uint16x8_t c1,
                       const int16_t* coeff, Round r) {
    const uint16x8_t off = vdupq_n_u16(static_cast<uint16_t>(r.offset));
    const int16x8_t neg = vdupq_n_s16(static_cast<int16_t>(-r.shift));
    int x = 0;
    for (; x + 8 <= width; x += 8)
        vst1q_s16(d + x, tap2<Imm>(load8(s + x), load8(s + x + next), c0, c1, off, neg));
    for (; x + 4 <= width; x += 4)
        vst1_s16(d + x, tap2<Imm>(load4(s + x), load4(s + x + next), c0, c1, off, neg));
    for (; x < width; ++x)
        d[x] = static_cast<int16_t>((coeff[0] * s[x] + coeff[1] * s[x + next] + r.offset) >> r.shift);
}

inline void row_samples(const pixel* s, ptrdiff_t next, int16_t* d, int width, uint16x8_t c0, uint16x8_t c1,
                        const int16_t* coeff, Round r) {
    if (r.shift == 4)
        row_samples_shift<4>(s, next, d, width, c0, c1, coeff, r);
    else
        row_samples_shift<0>(s, next, d, width, c0, c1, coeff, r);
}

// The same over a 16-bit intermediate (values 0..1023).
template <int Imm>
void row_mid_shift(const int16_t* s, ptrdiff_t next, int16_t* d, int width, uint16x8_t c0, uint16x8_t c1,
                   const int16_t* coeff, Round r) {
    const uint16x8_t off = vdupq_n_u16(static_cast<uint16_t>(r.offset));
    const int16x8_t neg = vdupq_n_s16(static_cast<int16_t>(-r.shift));
    const uint16_t* u = reinterpret_cast<const uint16_t*>(s);
    int x = 0;
    for (; x + 8 <= width; x += 8)
        vst1q_s16(d + x, tap2<Imm>(vld1q_u16(u + x), vld1q_u16(u + x + next), c0, c1, off, neg));
    for (; x + 4 <= width; x += 4)
        vst1_s16(d + x, tap2<Imm>(vld1_u16(u + x), vld1_u16(u + x + next), c0, c1, off, neg));
    for (; x < width; ++x)
        d[x] = static_cast<int16_t>((coeff[0] * s[x] + coeff[1] * s[x + next] + r.offset) >> r.shift);
}

inline void row_mid(const int16_t* s, ptrdiff_t next, int16_t* d, int width, uint16x8_t c0, uint16x8_t c1,
                    const int16_t* coeff, Round r) {
    if (r.shift == 4)
        row_mid_shift<4>(s, next, d, width, c0, c1, coeff, r);
    else
        row_mid_shift<0>(s, next, d, width, c0, c1, coeff, r);
}

inline uint16x8_t tap(const int16_t* coeff, int i) { return vdupq_n_u16(static_cast<uint16_t>(coeff[i])); }

inline Round first_pass(int bitDepth) {
    const int bd = vvcd_depth(bitDepth);
    return {1 << (bd - 7), bd - 6};
}

// Both fractions: the horizontal pass of each source row once, kept in one of
// two row buffers, then the vertical pass at shift 4.
void bilinear_2d_neon(const void* srcv, int srcStride, int16_t* dst, int width, int height,
                      const int16_t* coeffH, const int16_t* coeffV, int bitDepth) {
    const pixel* src = static_cast<const pixel*>(srcv);
    const Round r1 = first_pass(bitDepth), r2{8, 4};
    const uint16x8_t h0 = tap(coeffH, 0), h1 = tap(coeffH, 1), v0 = tap(coeffV, 0), v1 = tap(coeffV, 1);
    int16_t rows[2][136];
    row_samples(src, 1, rows[0], width, h0, h1, coeffH, r1);
    for (int y = 0; y < height; ++y) {
        int16_t* above = rows[y & 1];
        int16_t* below = rows[(y + 1) & 1];
        row_samples(src + static_cast<ptrdiff_t>(y + 1) * srcStride, 1, below, width, h0, h1, coeffH, r1);
        row_mid(above, below - above, dst + static_cast<ptrdiff_t>(y) * width, width, v0, v1, coeffV, r2);
    }
}

#if VVCD_BITDEPTH == 8
// Vertical pass over a 16-bit input: shift bitDepth - 6 with the flag set, 4
// without (the 16-bit family keeps the block decoder's portable kernel).
void bilinear_ver16_neon(const void* srcv, int srcStride, int16_t* dst, int width, int height,
                         const int16_t* coeff, int bitDepthShift, int /*ignored*/, int bitDepth) {
    const Round r = bitDepthShift ? first_pass(bitDepth) : Round{8, 4};
    const int16_t* src = static_cast<const int16_t*>(srcv);
    const uint16x8_t c0 = tap(coeff, 0), c1 = tap(coeff, 1);
    for (int y = 0; y < height; ++y)
        row_mid(src + static_cast<ptrdiff_t>(y) * srcStride, srcStride, dst + static_cast<ptrdiff_t>(y) * width,
                width, c0, c1, coeff, r);
}
#endif

template <bool Vertical>
void bilinear_1d_neon(const void* srcv, int srcStride, int16_t* dst, int width, int height,
                      const int16_t* coeff, int bitDepthShift, int /*ignored*/, int bitDepth) {
    Round r = first_pass(bitDepth);
#if VVCD_BITDEPTH == 8
    // The byte family's horizontal pass can stay at sample precision.
    if (!Vertical && !bitDepthShift) r = {8, 4};
#else
    (void)bitDepthShift;
#endif
    const pixel* src = static_cast<const pixel*>(srcv);
    const uint16x8_t c0 = tap(coeff, 0), c1 = tap(coeff, 1);
    const ptrdiff_t next = Vertical ? srcStride : 1;
    for (int y = 0; y < height; ++y)
        row_samples(src + static_cast<ptrdiff_t>(y) * srcStride, next, dst + static_cast<ptrdiff_t>(y) * width,
                    width, c0, c1, coeff, r);
}

void integer_fetch_neon(const void* srcv, int srcStride, int16_t* dst, int width, int height,
                        const int16_t* /*coeff*/, int, int, int bitDepth) {
    const int shift = 10 - vvcd_depth(bitDepth);
#if VVCD_BITDEPTH != 8
    // Ten-bit samples already are the refinement's precision: the rows are
    // moved as they are (a shift by a lane count costs a sequence of
    // instructions where the NEON forms are translated to other vectors).
    if (shift == 0) {
        for (int y = 0; y < height; ++y) {
            const pixel* s = static_cast<const pixel*>(srcv) + static_cast<ptrdiff_t>(y) * srcStride;
            int16_t* d = dst + static_cast<ptrdiff_t>(y) * width;
            int x = 0;
            for (; x + 8 <= width; x += 8) vst1q_s16(d + x, vreinterpretq_s16_u16(load8(s + x)));
            for (; x + 4 <= width; x += 4) vst1_s16(d + x, vreinterpret_s16_u16(load4(s + x)));
            for (; x < width; ++x) d[x] = static_cast<int16_t>(s[x]);
        }
        return;
    }
#endif
    const int16x8_t vShift = vdupq_n_s16(static_cast<int16_t>(shift));
    for (int y = 0; y < height; ++y) {
        const pixel* s = static_cast<const pixel*>(srcv) + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* d = dst + static_cast<ptrdiff_t>(y) * width;
        int x = 0;
        for (; x + 8 <= width; x += 8) vst1q_s16(d + x, vshlq_s16(vreinterpretq_s16_u16(load8(s + x)), vShift));
        for (; x + 4 <= width; x += 4)
            vst1_s16(d + x, vshl_s16(vreinterpret_s16_u16(load4(s + x)), vget_low_s16(vShift)));
        for (; x < width; ++x) d[x] = static_cast<int16_t>(s[x] << shift);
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

// |a - b| of eight 16-bit values added pairwise into four 32-bit lanes.
inline uint32x4_t sad_acc(uint32x4_t acc, int16x8_t a, int16x8_t b) {
    return vpadalq_u16(acc, vreinterpretq_u16_s16(vabdq_s16(a, b)));
}

// SAD of rows 0, 2, 4, ... below height, W columns.
template <int W>
uint32_t sad_rows(const int16_t* a, int strideA, const int16_t* b, int strideB, int height) {
    uint32x4_t acc = vdupq_n_u32(0);
    for (int r = 0; r < height; r += 2) {
        const int16_t* pa = a + static_cast<ptrdiff_t>(r) * strideA;
        const int16_t* pb = b + static_cast<ptrdiff_t>(r) * strideB;
        for (int x = 0; x < W; x += 8) acc = sad_acc(acc, vld1q_s16(pa + x), vld1q_s16(pb + x));
    }
    return vaddvq_u32(acc);
}

template <int W>
uint32_t sad_neon(const int16_t* a, int strideA, const int16_t* b, int strideB, int /*width*/, int height) {
    return sad_rows<W>(a, strideA, b, stride_b(strideA, strideB), height);
}

// Mirrored SADs of the vertical offsets k - 2: list 0 at row k, list 1 at row
// 4 - k. Five counters, or four without the centre row.
template <int W, bool Centre>
void sad_column_neon(const int16_t* a, int strideA, const int16_t* b, int strideB, int /*width*/, int height,
                     uint32_t* counters) {
    const int sb = stride_b(strideA, strideB);
    int out = 0;
    for (int kk = 0; kk < 5; ++kk) {
        if (!Centre && kk == 2) continue;
        const uint32_t s = sad_rows<W>(a + static_cast<ptrdiff_t>(kk) * strideA, strideA,
                                       b + static_cast<ptrdiff_t>(4 - kk) * sb, sb, height);
#if VVCD_BITDEPTH == 8
        counters[out++] = s;
#else
        counters[out++] += s;
#endif
    }
}

#if VVCD_BITDEPTH == 8
// SAD of byte reference samples; the 8-column sum is held in 16 bits.
template <int W>
uint32_t sad_samples_neon(const void* av, int strideA, const void* bv, int strideB, int /*width*/, int height,
                          int /*bitDepth*/) {
    const uint8_t* a = static_cast<const uint8_t*>(av);
    const uint8_t* b = static_cast<const uint8_t*>(bv);
    uint32x4_t acc = vdupq_n_u32(0);
    for (int r = 0; r < height; r += 2) {
        const uint8_t* pa = a + static_cast<ptrdiff_t>(r) * strideA;
        const uint8_t* pb = b + static_cast<ptrdiff_t>(r) * strideB;
        if (W == 16)
            acc = vpadalq_u16(acc, vpaddlq_u8(vabdq_u8(vld1q_u8(pa), vld1q_u8(pb))));
        else
            acc = vpadalq_u16(acc, vmovl_u8(vabd_u8(vld1_u8(pa), vld1_u8(pb))));
    }
    const uint32_t sum = vaddvq_u32(acc);
    return W == 8 ? static_cast<uint16_t>(sum) : sum;
}
#endif

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillDmvrKernels_neon)(VVCD_INTER_Kernels* k, VvcdNeonSlots which) {
    // x86 choice from bench/inter_dmvr_bdof_bench.cpp (time of the portable
    // kernel / time of the SIMDe form, 8-bit and 10-bit). The decoder's
    // refinement search calls the bilinear, integer-fetch, centre-SAD and
    // column-SAD slots; slots 1, 152 and 153 have no caller.
    if (vvcd_neon_take(which, true)) k->dmvrBilinear2D = bilinear_2d_neon;  // 1.55, 2.25
#if VVCD_BITDEPTH == 8
    // The 16-bit family keeps the block decoder's portable vertical pass and
    // reference-sample SADs in slots 1, 152 and 153.
    if (vvcd_neon_take(which, true)) k->dmvrBilinear[0] = bilinear_ver16_neon;    // 2.26
    if (vvcd_neon_take(which, true)) k->dmvrSadSamples[0] = sad_samples_neon<16>;  // 5.15
    if (vvcd_neon_take(which, true)) k->dmvrSadSamples[1] = sad_samples_neon<8>;   // 1.56
    // Four bytes widened per step against the portable loop's clones: 0.92.
    if (vvcd_neon_take(which, false)) k->dmvrIntegerFetch = integer_fetch_neon;
#else
    if (vvcd_neon_take(which, true)) k->dmvrIntegerFetch = integer_fetch_neon;  // 1.35
#endif
    if (vvcd_neon_take(which, true)) k->dmvrBilinear[1] = bilinear_1d_neon<false>;  // 1.20, 2.00
    if (vvcd_neon_take(which, true)) k->dmvrBilinear[2] = bilinear_1d_neon<true>;   // 1.14, 2.12
    if (vvcd_neon_take(which, true)) k->dmvrSad[0] = sad_neon<16>;                  // 5.34, 5.00
    if (vvcd_neon_take(which, true)) k->dmvrSad[1] = sad_neon<8>;                   // 4.26, 4.09
    if (vvcd_neon_take(which, true)) k->dmvrSadColumn[0] = sad_column_neon<16, true>;   // 6.00, 5.41
    if (vvcd_neon_take(which, true)) k->dmvrSadColumn[1] = sad_column_neon<8, true>;    // 5.47, 5.18
    if (vvcd_neon_take(which, true)) k->dmvrSadColumn[2] = sad_column_neon<16, false>;  // 5.31, 5.48
    if (vvcd_neon_take(which, true)) k->dmvrSadColumn[3] = sad_column_neon<8, false>;   // 5.57, 5.52
}
