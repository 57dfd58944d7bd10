// NEON forms of the inverse transforms. They do not depend on the sample size
// (the caller passes the depth's shift), so this source is compiled once.
//
// Every sum is exact in 32 bits (at most 64 products of 91 x 32768), so the
// order in which the products are added does not change a result: the vector
// forms give the portable kernels' values. Lanes run along a line's outputs
// (which land contiguously in dst); the coefficients of four neighbouring
// lines are contiguous in src and are loaded as one vector, whose lanes
// multiply the matrix rows. The final rounding shift and the saturation to
// 16 bits are one saturating rounding narrow, specialised for the three
// shifts the caller passes (7, 10, 12); any other shift takes the same steps
// with a run-time shift.
#include <arm_neon.h>

#include <cstdint>
#include <cstring>

#include "itx_kernels_internal.h"
#include "kernel_neon.h"

namespace {

// (v + 2^(S - 1)) >> S saturated to 16 bits; S = 0 selects the run-time shift.
template <int S>
struct Narrow {
    explicit Narrow(int) {}
    int16x4_t operator()(int32x4_t v) const { return vqrshrn_n_s32(v, S); }
};
template <>
struct Narrow<0> {
    int32x4_t neg;
    explicit Narrow(int shift) : neg(vdupq_n_s32(-shift)) {}
    int16x4_t operator()(int32x4_t v) const { return vqmovn_s32(vrshlq_s32(v, neg)); }
};

inline int16x8_t reverse8(int16x8_t v) {
    const int16x8_t r = vrev64q_s16(v);
    return vextq_s16(r, r, 4);
}

// Coefficient k of `n` neighbouring lines (n < 4: the rest zero), so that a
// count below four reads only its own lines.
inline int16x4_t load_lines(const int16_t* p, int n) {
    if (n >= 4) return vld1_s16(p);
    int16_t t[4] = {0, 0, 0, 0};
    std::memcpy(t, p, sizeof(int16_t) * static_cast<size_t>(n));
    return vld1_s16(t);
}

// Whether four 16-bit coefficients are all zero.
inline bool zero4(int16x4_t v) { return vget_lane_u64(vreinterpret_u64_s16(v), 0) == 0; }

// ---------------------------------------------------------------------------
// Four-point DCT-II butterfly, lanes = lines; interleaving stores write each
// line's four outputs contiguously. Eight lines per step while eight remain,
// then four; a count below four reads and writes only its own lines (the
// contract would allow four, but callers' buffers need not have the room).

template <class N4>
inline void dct4_half(int16x4_t x0, int16x4_t x1, int16x4_t x2, int16x4_t x3, const N4& nr,
                      int16x4_t* y) {
    const int32x4_t e0 = vshlq_n_s32(vaddl_s16(x0, x2), 6), e1 = vshlq_n_s32(vsubl_s16(x0, x2), 6);
    const int32x4_t o0 = vmlal_n_s16(vmull_n_s16(x1, 83), x3, 36);
    const int32x4_t o1 = vmlsl_n_s16(vmull_n_s16(x1, 36), x3, 83);
    y[0] = nr(vaddq_s32(e0, o0));
    y[1] = nr(vaddq_s32(e1, o1));
    y[2] = nr(vsubq_s32(e1, o1));
    y[3] = nr(vsubq_s32(e0, o0));
}

template <int S>
void dct4_run(const int16_t* src, int16_t* dst, int shift, int line, int count) {
    const Narrow<S> nr(shift);
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const int16x8_t x0 = vld1q_s16(src + j), x1 = vld1q_s16(src + line + j),
                        x2 = vld1q_s16(src + 2 * line + j), x3 = vld1q_s16(src + 3 * line + j);
        int16x4_t lo[4], hi[4];
        dct4_half(vget_low_s16(x0), vget_low_s16(x1), vget_low_s16(x2), vget_low_s16(x3), nr, lo);
        dct4_half(vget_high_s16(x0), vget_high_s16(x1), vget_high_s16(x2), vget_high_s16(x3), nr, hi);
        int16x8x4_t out;
        for (int i = 0; i < 4; ++i) out.val[i] = vcombine_s16(lo[i], hi[i]);
        vst4q_s16(dst + 4 * j, out);
    }
    for (; j < count; j += 4) {
        const int n = count - j;
        int16x4_t y[4];
        dct4_half(load_lines(src + j, n), load_lines(src + line + j, n),
                  load_lines(src + 2 * line + j, n), load_lines(src + 3 * line + j, n), nr, y);
        int16x4x4_t out;
        for (int i = 0; i < 4; ++i) out.val[i] = y[i];
        if (n >= 4) {
            vst4_s16(dst + 4 * j, out);
        } else {
            int16_t t[16];
            vst4_s16(t, out);
            std::memcpy(dst + 4 * j, t, sizeof(int16_t) * 4 * static_cast<size_t>(n));
        }
    }
}

void inv_dct2_4_neon(const int16_t* src, int16_t* dst, int shift, int line, int count, int,
                     const int16_t*) {
    switch (shift) {
    case 7: dct4_run<7>(src, dst, shift, line, count); break;
    case 10: dct4_run<10>(src, dst, shift, line, count); break;
    case 12: dct4_run<12>(src, dst, shift, line, count); break;
    default: dct4_run<0>(src, dst, shift, line, count); break;
    }
}

// ---------------------------------------------------------------------------
// Multiply-accumulate of one matrix row segment into four lines' accumulators:
// acc[l] += row * x[lane l].
inline void mla4x4(int32x4_t* acc, int16x4_t row, int16x4_t x) {
    acc[0] = vmlal_lane_s16(acc[0], row, x, 0);
    acc[1] = vmlal_lane_s16(acc[1], row, x, 1);
    acc[2] = vmlal_lane_s16(acc[2], row, x, 2);
    acc[3] = vmlal_lane_s16(acc[3], row, x, 3);
}
// The same for eight outputs: acc[2l], acc[2l + 1] are line l's low and high halves.
inline void mla4x8(int32x4_t* acc, int16x8_t row, int16x4_t x) {
    const int16x4_t lo = vget_low_s16(row), hi = vget_high_s16(row);
    acc[0] = vmlal_lane_s16(acc[0], lo, x, 0);
    acc[1] = vmlal_lane_s16(acc[1], hi, x, 0);
    acc[2] = vmlal_lane_s16(acc[2], lo, x, 1);
    acc[3] = vmlal_lane_s16(acc[3], hi, x, 1);
    acc[4] = vmlal_lane_s16(acc[4], lo, x, 2);
    acc[5] = vmlal_lane_s16(acc[5], hi, x, 2);
    acc[6] = vmlal_lane_s16(acc[6], lo, x, 3);
    acc[7] = vmlal_lane_s16(acc[7], hi, x, 3);
}

// ---------------------------------------------------------------------------
// DCT-II of 8 to 64 points by one even/odd split (M[k][N - 1 - i] =
// (-1)^k M[k][i]): the even and odd coefficients' sums over the first half of
// the outputs give both halves. Coefficients in groups of four up to `taken`.

// Four lines, N = 8 (half of four outputs).
template <int S>
void dct8_lines4(const int16_t* src, int16_t* dst, int line, int taken, const int16_t* m,
                 const Narrow<S>& nr) {
    int32x4_t even[4] = {}, odd[4] = {};
    for (int k = 0; k < taken; k += 2) {
        const int16x4_t xe = vld1_s16(src + k * line), xo = vld1_s16(src + (k + 1) * line);
        if (!zero4(xe)) mla4x4(even, vld1_s16(m + k * 8), xe);
        if (!zero4(xo)) mla4x4(odd, vld1_s16(m + (k + 1) * 8), xo);
    }
    for (int l = 0; l < 4; ++l) {
        int16_t* out = dst + l * 8;
        const int16x4_t a = nr(vaddq_s32(even[l], odd[l]));
        const int16x4_t b = nr(vsubq_s32(even[l], odd[l]));
        vst1_s16(out, a);
        vst1_s16(out + 4, vrev64_s16(b));
    }
}

// Four lines, N = 16 to 64: the first-half outputs in blocks of eight.
template <int N, int S>
void dct_eo_lines4(const int16_t* src, int16_t* dst, int line, int taken, const int16_t* m,
                   const Narrow<S>& nr) {
    constexpr int H = N / 2;
    for (int i = 0; i < H; i += 8) {
        int32x4_t even[8] = {}, odd[8] = {};
        for (int k = 0; k < taken; k += 2) {
            const int16x4_t xe = vld1_s16(src + k * line), xo = vld1_s16(src + (k + 1) * line);
            if (!zero4(xe)) mla4x8(even, vld1q_s16(m + k * N + i), xe);
            if (!zero4(xo)) mla4x8(odd, vld1q_s16(m + (k + 1) * N + i), xo);
        }
        for (int l = 0; l < 4; ++l) {
            int16_t* out = dst + l * N;
            const int16x8_t a = vcombine_s16(nr(vaddq_s32(even[2 * l], odd[2 * l])),
                                             nr(vaddq_s32(even[2 * l + 1], odd[2 * l + 1])));
            const int16x8_t b = vcombine_s16(nr(vsubq_s32(even[2 * l], odd[2 * l])),
                                             nr(vsubq_s32(even[2 * l + 1], odd[2 * l + 1])));
            vst1q_s16(out + i, a);
            vst1q_s16(out + N - 8 - i, reverse8(b));
        }
    }
}

// One line (counts below four compute exactly their lines).
template <int N, int S>
void dct_eo_line1(const int16_t* src, int16_t* dst, int line, int taken, const int16_t* m,
                  const Narrow<S>& nr) {
    constexpr int H = N / 2;
    if (H == 4) {
        int32x4_t even = vdupq_n_s32(0), odd = vdupq_n_s32(0);
        for (int k = 0; k < taken; k += 2) {
            even = vmlal_n_s16(even, vld1_s16(m + k * N), src[k * line]);
            odd = vmlal_n_s16(odd, vld1_s16(m + (k + 1) * N), src[(k + 1) * line]);
        }
        vst1_s16(dst, nr(vaddq_s32(even, odd)));
        vst1_s16(dst + 4, vrev64_s16(nr(vsubq_s32(even, odd))));
        return;
    }
    for (int i = 0; i < H; i += 8) {
        int32x4_t e0 = vdupq_n_s32(0), e1 = e0, o0 = e0, o1 = e0;
        for (int k = 0; k < taken; k += 2) {
            const int16_t xe = src[k * line], xo = src[(k + 1) * line];
            const int16x8_t re = vld1q_s16(m + k * N + i), ro = vld1q_s16(m + (k + 1) * N + i);
            e0 = vmlal_n_s16(e0, vget_low_s16(re), xe);
            e1 = vmlal_n_s16(e1, vget_high_s16(re), xe);
            o0 = vmlal_n_s16(o0, vget_low_s16(ro), xo);
            o1 = vmlal_n_s16(o1, vget_high_s16(ro), xo);
        }
        vst1q_s16(dst + i, vcombine_s16(nr(vaddq_s32(e0, o0)), nr(vaddq_s32(e1, o1))));
        vst1q_s16(dst + N - 8 - i,
                  reverse8(vcombine_s16(nr(vsubq_s32(e0, o0)), nr(vsubq_s32(e1, o1)))));
    }
}

template <int N, int S>
void dct_eo_run(const int16_t* src, int16_t* dst, int shift, int line, int count, int nonZero,
                const int16_t* m) {
    const Narrow<S> nr(shift);
    int taken = (nonZero + 3) & ~3;
    if (taken < 4) taken = 4;
    if (taken > N) taken = N;
    int j = 0;
    for (; j + 4 <= count; j += 4) {
        if (N == 8)
            dct8_lines4<S>(src + j, dst + j * N, line, taken, m, nr);
        else
            dct_eo_lines4<N, S>(src + j, dst + j * N, line, taken, m, nr);
    }
    for (; j < count; ++j) dct_eo_line1<N, S>(src + j, dst + j * N, line, taken, m, nr);
}

template <int N>
void inv_dct2_eo_neon(const int16_t* src, int16_t* dst, int shift, int line, int count,
                      int nonZero, const int16_t* matrix) {
    switch (shift) {
    case 7: dct_eo_run<N, 7>(src, dst, shift, line, count, nonZero, matrix); break;
    case 10: dct_eo_run<N, 10>(src, dst, shift, line, count, nonZero, matrix); break;
    case 12: dct_eo_run<N, 12>(src, dst, shift, line, count, nonZero, matrix); break;
    default: dct_eo_run<N, 0>(src, dst, shift, line, count, nonZero, matrix); break;
    }
}

// ---------------------------------------------------------------------------
// Matrix kernels (DST-VII, DCT-VIII; the matrix decides): a plain product over
// exactly nonZero coefficients, four lines per step, outputs in blocks of
// eight (four for N = 4); a count below four reads and writes only its lines.
template <int N, int S>
void matrix_run(const int16_t* src, int16_t* dst, int shift, int line, int count, int nonZero,
                const int16_t* m) {
    const Narrow<S> nr(shift);
    if (nonZero > N) nonZero = N;
    for (int j = 0; j < count; j += 4) {
        const int16_t* s = src + j;
        int16_t* d = dst + j * N;
        const int n = count - j < 4 ? count - j : 4;
        if (N == 4) {
            int32x4_t acc[4] = {};
            for (int k = 0; k < nonZero; ++k) {
                const int16x4_t x = load_lines(s + k * line, n);
                if (!zero4(x)) mla4x4(acc, vld1_s16(m + k * 4), x);
            }
            for (int l = 0; l < n; ++l) vst1_s16(d + l * 4, nr(acc[l]));
            continue;
        }
        for (int i = 0; i < N; i += 8) {
            int32x4_t acc[8] = {};
            for (int k = 0; k < nonZero; ++k) {
                const int16x4_t x = load_lines(s + k * line, n);
                if (!zero4(x)) mla4x8(acc, vld1q_s16(m + k * N + i), x);
            }
            for (int l = 0; l < n; ++l)
                vst1q_s16(d + l * N + i, vcombine_s16(nr(acc[2 * l]), nr(acc[2 * l + 1])));
        }
    }
}

template <int N>
void inv_matrix_neon(const int16_t* src, int16_t* dst, int shift, int line, int count,
                     int nonZero, const int16_t* matrix) {
    switch (shift) {
    case 7: matrix_run<N, 7>(src, dst, shift, line, count, nonZero, matrix); break;
    case 10: matrix_run<N, 10>(src, dst, shift, line, count, nonZero, matrix); break;
    case 12: matrix_run<N, 12>(src, dst, shift, line, count, nonZero, matrix); break;
    default: matrix_run<N, 0>(src, dst, shift, line, count, nonZero, matrix); break;
    }
}

}  // namespace

void VVCD_IQT_FillTransformKernels_neon(VVCD_IQT_Kernels* k, VvcdNeonSlots which) {
    VVCD_IQT_InvTransformFn by_slot[18] = {};
    bool take[18] = {};
    // Taken on x86 where bench/intra_kernels_bench.cpp (both passes of a
    // block, one core, minimum of seven runs; ratio = portable time / SIMDe
    // time) showed the SIMDe form faster: DCT-II 4: 1.11 (full), 1.14 (4 x 4
    // nonzero); 8: 1.42, 1.34; 16: 2.36, 2.49; 32: 2.00, 2.42; 64: 1.18,
    // 2.89. DST-VII matrix kernels 4: 1.90; 8: 0.93, 16: 0.80 and 32: 0.78
    // (portable kept).
    by_slot[2] = inv_dct2_4_neon;
    take[2] = vvcd_neon_take(which, true);
    by_slot[3] = inv_dct2_eo_neon<8>;
    take[3] = vvcd_neon_take(which, true);
    by_slot[4] = inv_dct2_eo_neon<16>;
    take[4] = vvcd_neon_take(which, true);
    by_slot[5] = inv_dct2_eo_neon<32>;
    take[5] = vvcd_neon_take(which, true);
    by_slot[6] = inv_dct2_eo_neon<64>;
    take[6] = vvcd_neon_take(which, true);
    for (int t = 1; t <= 2; ++t) {
        by_slot[6 * t + 2] = inv_matrix_neon<4>;
        take[6 * t + 2] = vvcd_neon_take(which, true);
        by_slot[6 * t + 3] = inv_matrix_neon<8>;
        take[6 * t + 3] = vvcd_neon_take(which, false);
        by_slot[6 * t + 4] = inv_matrix_neon<16>;
        take[6 * t + 4] = vvcd_neon_take(which, false);
        by_slot[6 * t + 5] = inv_matrix_neon<32>;
        take[6 * t + 5] = vvcd_neon_take(which, false);
    }
    for (int s = 2; s < 18; ++s) {
        if (!by_slot[s] || !take[s]) continue;
        k->invTransformA[s - 1] = by_slot[s];
        k->invTransformB[s] = by_slot[s];
    }
}
