#include "avs3_vector.h"

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "avs3_internal.h"
#include "orvia_common/cpu_level.h"

extern "C" {

#include "avs3_fft_tables.inc"

}  // extern "C"

using avs3_internal::Float4;
using avs3_internal::Int4;
using avs3_internal::Load4;
using avs3_internal::Store4;

namespace {


// Rows a, b, c, d (element t of each: group t's values 0 to 3) stored as
// four groups of four consecutive values.
inline void StoreGroups(float* p, Float4 a, Float4 b, Float4 c, Float4 d) {
    const Float4 ab01 = __builtin_shufflevector(a, b, 0, 4, 1, 5), ab23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Float4 cd01 = __builtin_shufflevector(c, d, 0, 4, 1, 5), cd23 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    Store4(p, __builtin_shufflevector(ab01, cd01, 0, 1, 4, 5));
    Store4(p + 4, __builtin_shufflevector(ab01, cd01, 2, 3, 6, 7));
    Store4(p + 8, __builtin_shufflevector(ab23, cd23, 0, 1, 4, 5));
    Store4(p + 12, __builtin_shufflevector(ab23, cd23, 2, 3, 6, 7));
}

// The twiddles of the stages from half-span 4 on, in the order the
// butterflies read them: stage h's factor k (k < h) is cosTab/sinTab[k n /
// (2h)], kept at h - 4 + k, so a stage loads them four at a time instead of
// gathering them through the stride. The same values, so the same sums.
struct StageTwiddles {
    float c[512 - 4], s[512 - 4];
    StageTwiddles(int n, const float* cosTab, const float* sinTab) {
        for (int h = 4; h < n; h <<= 1)
            for (int k = 0; k < h; ++k) {
                c[h - 4 + k] = cosTab[k * (n / (2 * h))];
                s[h - 4 + k] = sinTab[k * (n / (2 * h))];
            }
    }
};

// Stages h and 2h with the vectors of V (loaded and stored by LOAD and STORE),
// as many neighbouring butterflies a vector as V has lanes (h a multiple of
// them). A macro, so that the four- and eight-lane forms are one text and
// the eight-lane one is compiled for AVX inside its function.
#define AVS3_FFT_TWO_STAGES(V, LOAD, STORE)                                                  \
    do {                                                                                     \
        constexpr int kLanes = sizeof(V) / sizeof(float);                                    \
        const float *c1 = tw.c + h - 4, *s1 = tw.s + h - 4;                                  \
        const float *c2 = tw.c + 2 * h - 4, *s2 = tw.s + 2 * h - 4;                          \
        for (int k = 0; k < h; k += kLanes) {                                                \
            const V wr = LOAD(c1 + k), wi = LOAD(s1 + k);                                    \
            const V ur = LOAD(c2 + k), ui = LOAD(s2 + k);                                    \
            const V vr = LOAD(c2 + h + k), vi = LOAD(s2 + h + k);                            \
            for (int start = 0; start < n; start += 4 * h) {                                 \
                const int p0 = start + k, p1 = p0 + h, p2 = p1 + h, p3 = p2 + h;             \
                V r0 = LOAD(re + p0), i0 = LOAD(im + p0), r1 = LOAD(re + p1), i1 = LOAD(im + p1); \
                V r2 = LOAD(re + p2), i2 = LOAD(im + p2), r3 = LOAD(re + p3), i3 = LOAD(im + p3); \
                /* Stage h: (p0, p1) and (p2, p3), twiddle k. */                             \
                V tr = wr * r1 - wi * i1, ti = wr * i1 + wi * r1;                            \
                r1 = r0 - tr, i1 = i0 - ti, r0 = r0 + tr, i0 = i0 + ti;                      \
                tr = wr * r3 - wi * i3, ti = wr * i3 + wi * r3;                              \
                r3 = r2 - tr, i3 = i2 - ti, r2 = r2 + tr, i2 = i2 + ti;                      \
                /* Stage 2h: (p0, p2) with twiddle k, (p1, p3) with k + h. */                \
                tr = ur * r2 - ui * i2, ti = ur * i2 + ui * r2;                              \
                STORE(re + p2, r0 - tr);                                                     \
                STORE(im + p2, i0 - ti);                                                     \
                STORE(re + p0, r0 + tr);                                                     \
                STORE(im + p0, i0 + ti);                                                     \
                tr = vr * r3 - vi * i3, ti = vr * i3 + vi * r3;                              \
                STORE(re + p3, r1 - tr);                                                     \
                STORE(im + p3, i1 - ti);                                                     \
                STORE(re + p1, r1 + tr);                                                     \
                STORE(im + p1, i1 + ti);                                                     \
            }                                                                                \
        }                                                                                    \
    } while (0)

// Stage h alone.
#define AVS3_FFT_ONE_STAGE(V, LOAD, STORE)                                                   \
    do {                                                                                     \
        constexpr int kLanes = sizeof(V) / sizeof(float);                                    \
        const float *c1 = tw.c + h - 4, *s1 = tw.s + h - 4;                                  \
        for (int k = 0; k < h; k += kLanes) {                                                \
            const V wr = LOAD(c1 + k), wi = LOAD(s1 + k);                                    \
            for (int start = 0; start < n; start += 2 * h) {                                 \
                const int p = start + k, q = p + h;                                          \
                const V rp = LOAD(re + p), ip = LOAD(im + p), rq = LOAD(re + q), iq = LOAD(im + q); \
                const V tr = wr * rq - wi * iq;                                              \
                const V ti = wr * iq + wi * rq;                                              \
                STORE(re + q, rp - tr);                                                      \
                STORE(im + q, ip - ti);                                                      \
                STORE(re + p, rp + tr);                                                      \
                STORE(im + p, ip + ti);                                                      \
            }                                                                                \
        }                                                                                    \
    } while (0)

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define AVS3_FFT_WIDE 1
// Eight butterflies a vector where the machine has AVX: every lane computes
// what a lane of the four-wide form computes, so the same bits.
typedef float Float8 __attribute__((vector_size(32)));

__attribute__((target("avx"), always_inline)) inline Float8 Load8(const float* p) {
    Float8 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

__attribute__((target("avx"), always_inline)) inline void Store8(float* p, Float8 v) { std::memcpy(p, &v, sizeof(v)); }

// The stages from half-span h on (a power of 4 times 4, the stages before
// it done).
__attribute__((target("avx"))) void WidePasses(float* re, float* im, int n, const StageTwiddles& tw, int h = 4) {
    for (; 2 * h < n; h <<= 2) {
        if (h % 8 == 0)
            AVS3_FFT_TWO_STAGES(Float8, Load8, Store8);
        else
            AVS3_FFT_TWO_STAGES(Float4, Load4, Store4);
    }
    if (h < n) {
        if (h % 8 == 0)
            AVS3_FFT_ONE_STAGE(Float8, Load8, Store8);
        else
            AVS3_FFT_ONE_STAGE(Float4, Load4, Store4);
    }
}

using avs3_internal::Float16;
using avs3_internal::Load16;
using avs3_internal::Store16;

// Sixteen butterflies a vector where the machine has AVX-512 (stages whose
// half-span is a multiple of 16; eight below that where it is one of 8): again
// each lane the four-lane form's arithmetic.
__attribute__((target("avx512f"))) void WidestPasses(float* re, float* im, int n, const StageTwiddles& tw,
                                                     int h = 4) {
    for (; 2 * h < n; h <<= 2) {
        if (h % 16 == 0)
            AVS3_FFT_TWO_STAGES(Float16, Load16, Store16);
        else if (h % 8 == 0)
            AVS3_FFT_TWO_STAGES(Float8, Load8, Store8);
        else
            AVS3_FFT_TWO_STAGES(Float4, Load4, Store4);
    }
    if (h < n) {
        if (h % 16 == 0)
            AVS3_FFT_ONE_STAGE(Float16, Load16, Store16);
        else if (h % 8 == 0)
            AVS3_FFT_ONE_STAGE(Float8, Load8, Store8);
        else
            AVS3_FFT_ONE_STAGE(Float4, Load4, Store4);
    }
}

// Rows a, b, c, d of sixteen groups (element t of each: group t's values 0
// to 3) as their 64 consecutive values: pairs of a and b, of c and d, then
// pairs of those pairs.
__attribute__((target("avx512f"), always_inline)) inline void StoreGroups16(float* p, Float16 a, Float16 b,
                                                                            Float16 c, Float16 d) {
    const Float16 abLo = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const Float16 abHi = __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const Float16 cdLo = __builtin_shufflevector(c, d, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const Float16 cdHi = __builtin_shufflevector(c, d, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    Store16(p, __builtin_shufflevector(abLo, cdLo, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23));
    Store16(p + 16,
            __builtin_shufflevector(abLo, cdLo, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31));
    Store16(p + 32, __builtin_shufflevector(abHi, cdHi, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23));
    Store16(p + 48,
            __builtin_shufflevector(abHi, cdHi, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31));
}

// FftCore's half-spans 1 and 2 with sixteen groups of four a vector
// (AVX-512): each lane the four-lane form's butterflies, the rows of sixteen
// groups then stored as their 64 consecutive values.
__attribute__((target("avx512f"))) void FrontStagesWide(const float (*r)[128], const float (*i)[128], float* re,
                                                        float* im, int groups, float c0s, float s0s, float cq,
                                                        float sq) {
    const Float16 c0 = Float16{} + c0s, s0 = Float16{} + s0s, c1 = Float16{} + cq, s1 = Float16{} + sq;
    for (int g = 0; g < groups; g += 16) {
        Float16 ar = Load16(&r[0][g]), ai = Load16(&i[0][g]), br = Load16(&r[1][g]), bi = Load16(&i[1][g]);
        Float16 cr = Load16(&r[2][g]), ci = Load16(&i[2][g]), dr = Load16(&r[3][g]), di = Load16(&i[3][g]);
        Float16 tr = c0 * br - s0 * bi, ti = c0 * bi + s0 * br;
        br = ar - tr, bi = ai - ti, ar = ar + tr, ai = ai + ti;
        tr = c0 * dr - s0 * di, ti = c0 * di + s0 * dr;
        dr = cr - tr, di = ci - ti, cr = cr + tr, ci = ci + ti;
        tr = c0 * cr - s0 * ci, ti = c0 * ci + s0 * cr;
        const Float16 r2 = ar - tr, i2 = ai - ti, r0 = ar + tr, i0 = ai + ti;
        tr = c1 * dr - s1 * di, ti = c1 * di + s1 * dr;
        const Float16 r3 = br - tr, i3 = bi - ti, r1 = br + tr, i1 = bi + ti;
        StoreGroups16(re + 4 * g, r0, r1, r2, r3);
        StoreGroups16(im + 4 * g, i0, i1, i2, i3);
    }
}

// The widest form allowed: 0 four lanes, 1 up to eight, 2 up to sixteen.
int wideFftLevel = 2;

// The widest form the machine has (within the level cap, ORVIA_CPU_LEVEL)
// within the allowed one.
int WideFft() {
    using orvia::CpuLevel;
    static const int machine =
        __builtin_cpu_supports("avx512f") && orvia::cpuLevelAllows(CpuLevel::kAvx512) ? 2
        : __builtin_cpu_supports("avx") && orvia::cpuLevelAllows(CpuLevel::kAvx2)    ? 1
                                                                                     : 0;
    return machine < wideFftLevel ? machine : wideFftLevel;
}
#endif

// The stages from half-span h on as the machine's widest allowed form
// takes them (h a power of 4 times 4, the stages before it done).
void PassesFrom(float* re, float* im, int n, const StageTwiddles& tw, int h) {
#if AVS3_FFT_WIDE
    switch (WideFft()) {
    case 2: WidestPasses(re, im, n, tw, h); return;
    case 1: WidePasses(re, im, n, tw, h); return;
    default: break;
    }
#endif
    for (; 2 * h < n; h <<= 2) AVS3_FFT_TWO_STAGES(Float4, Load4, Store4);
    if (h < n) AVS3_FFT_ONE_STAGE(Float4, Load4, Store4);
}

void FftCore(float* re, float* im, int n, const int16_t* reorder, const float* cosTab, const float* sinTab,
             const StageTwiddles& tw) {
    // The inputs in bit-reversed order (the order table is its own inverse,
    // so this is the permutation of swapping each pair once), kept as four
    // rows: row m holds value m of every group of four.
    const int groups = n / 4;
    float r[4][128], i[4][128];
    // Moved four by four (n is at least 64): with g = 4u + v, value m of
    // group g is input rev2(m) n/4 + rev2(v) n/16 + rev(u), rev(u) =
    // reorder[16 u]. The four inputs from rev(u) = U on (U a multiple of 4)
    // belong to u = reorder[16 (U + j)], j < 4, all of the same m and v: four
    // such loads (v = 0 to 3), transposed, are r[m][4u .. 4u + 3].
    const int quarter = n / 4, sixteenth = n / 16;
    static constexpr int kRev2[4] = {0, 2, 1, 3};
    for (int m = 0; m < 4; ++m) {
        const int q = kRev2[m] * quarter;
        for (int u = 0; u < sixteenth; u += 4) {
            int to[4];
            for (int j = 0; j < 4; ++j) to[j] = 4 * reorder[16 * (u + j)];
            for (int part = 0; part < 2; ++part) {
                const float* src = (part == 0 ? re : im) + q + u;
                float* dst = part == 0 ? r[m] : i[m];
                const Float4 a0 = Load4(src), a1 = Load4(src + 2 * sixteenth);
                const Float4 a2 = Load4(src + sixteenth), a3 = Load4(src + 3 * sixteenth);
                const Float4 t0 = __builtin_shufflevector(a0, a1, 0, 4, 1, 5);
                const Float4 t1 = __builtin_shufflevector(a0, a1, 2, 6, 3, 7);
                const Float4 t2 = __builtin_shufflevector(a2, a3, 0, 4, 1, 5);
                const Float4 t3 = __builtin_shufflevector(a2, a3, 2, 6, 3, 7);
                Store4(dst + to[0], __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
                Store4(dst + to[1], __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
                Store4(dst + to[2], __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
                Store4(dst + to[3], __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
            }
        }
    }
    // Half-spans 1 and 2 of each group of four at once, four groups a
    // vector: the butterflies of both stages with their twiddles (index 0,
    // and n/4 for the second pair of the second stage), each computed as the
    // stages compute it one after the other.
    const float cq = cosTab[n / 4], sq = sinTab[n / 4];
#if AVS3_FFT_WIDE
    if (WideFft() == 2 && groups % 16 == 0) {
        FrontStagesWide(r, i, re, im, groups, cosTab[0], sinTab[0], cq, sq);
        WidestPasses(re, im, n, tw);
        return;
    }
#endif
    const Float4 c0 = {cosTab[0], cosTab[0], cosTab[0], cosTab[0]}, s0 = {sinTab[0], sinTab[0], sinTab[0], sinTab[0]};
    const Float4 c1 = {cq, cq, cq, cq}, s1 = {sq, sq, sq, sq};
    for (int g = 0; g < groups; g += 4) {
        Float4 ar = Load4(&r[0][g]), ai = Load4(&i[0][g]), br = Load4(&r[1][g]), bi = Load4(&i[1][g]);
        Float4 cr = Load4(&r[2][g]), ci = Load4(&i[2][g]), dr = Load4(&r[3][g]), di = Load4(&i[3][g]);
        Float4 tr = c0 * br - s0 * bi, ti = c0 * bi + s0 * br;
        br = ar - tr, bi = ai - ti, ar = ar + tr, ai = ai + ti;
        tr = c0 * dr - s0 * di, ti = c0 * di + s0 * dr;
        dr = cr - tr, di = ci - ti, cr = cr + tr, ci = ci + ti;
        tr = c0 * cr - s0 * ci, ti = c0 * ci + s0 * cr;
        const Float4 r2 = ar - tr, i2 = ai - ti, r0 = ar + tr, i0 = ai + ti;
        tr = c1 * dr - s1 * di, ti = c1 * di + s1 * dr;
        const Float4 r3 = br - tr, i3 = bi - ti, r1 = br + tr, i1 = bi + ti;
        StoreGroups(re + 4 * g, r0, r1, r2, r3);
        StoreGroups(im + 4 * g, i0, i1, i2, i3);
    }
#if AVS3_FFT_WIDE
    switch (WideFft()) {
    case 2: WidestPasses(re, im, n, tw); return;
    case 1: WidePasses(re, im, n, tw); return;
    default: break;
    }
#endif
    // From half-spans of four on, four neighbouring butterflies share one
    // vector, their twiddles read from the stage's table. Two stages at a
    // time (h and 2h) where two are left: each group of four values of a
    // span of 4h goes through both stages' butterflies, the same operations
    // on the same values as one stage after the other, with half the loads
    // and stores.
    int h = 4;
    for (; 2 * h < n; h <<= 2) AVS3_FFT_TWO_STAGES(Float4, Load4, Store4);
    // A last single stage.
    if (h < n) AVS3_FFT_ONE_STAGE(Float4, Load4, Store4);
}

}  // namespace

extern "C" {

void FftFirst17(float* re, float* im) {
    constexpr int n = 512, kInputs = 17;
    static const StageTwiddles tw(n, fft_cos_table256, fft_sin_table256);
    // In the reordered input, position p holds input reorder[p]; those of
    // the first 17 inputs must each be the first of a block of 16 (the
    // bit-reversed order's 32 j and 16), or the full FFT is taken.
    static const bool blockStarts = [] {
        for (int p = 0; p < n; ++p)
            if (fft_reordertbl512[p] < kInputs && p % 16 != 0) return false;
        return true;
    }();
    if (!blockStarts) {
        FFT(re, im, n);
        return;
    }
    // Half-spans 1 to 8 work within blocks of 16 whose values past the first
    // are 0: each butterfly adds to its first value and subtracts from it a
    // product of 0, so every value of the block becomes the first's (a 0 of
    // either sign where that is 0). Half-span 16 then pairs blocks 2j and
    // 2j + 1: with 0 in the second, the first's value again; otherwise the
    // butterflies as that stage computes them.
    float blockRe[n / 16], blockIm[n / 16];
    bool given[n / 16];
    for (int b = 0; b < n / 16; ++b) {
        const int i = fft_reordertbl512[16 * b];
        given[b] = i < kInputs;
        blockRe[b] = given[b] ? re[i] : 0.0f;
        blockIm[b] = given[b] ? im[i] : 0.0f;
    }
    for (int j = 0; j < n / 32; ++j) {
        const float r0 = blockRe[2 * j], i0 = blockIm[2 * j];
        float* pr = re + 32 * j;
        float* pi = im + 32 * j;
        if (!given[2 * j + 1]) {
            for (int k = 0; k < 32; ++k) pr[k] = r0, pi[k] = i0;
            continue;
        }
        const float r1 = blockRe[2 * j + 1], i1 = blockIm[2 * j + 1];
        for (int k = 0; k < 16; ++k) {
            const float wr = tw.c[16 - 4 + k], wi = tw.s[16 - 4 + k];
            const float tr = wr * r1 - wi * i1, ti = wr * i1 + wi * r1;
            pr[16 + k] = r0 - tr, pi[16 + k] = i0 - ti;
            pr[k] = r0 + tr, pi[k] = i0 + ti;
        }
    }
    PassesFrom(re, im, n, tw, 32);
}

void FFT(float* re, float* im, int16_t n) {
    switch (n) {
    case 64: {
        static const StageTwiddles tw(64, fft_cos_table32, fft_sin_table32);
        FftCore(re, im, 64, fft_reordertbl64, fft_cos_table32, fft_sin_table32, tw);
        break;
    }
    case 256: {
        static const StageTwiddles tw(256, fft_cos_table128, fft_sin_table128);
        FftCore(re, im, 256, fft_reordertbl256, fft_cos_table128, fft_sin_table128, tw);
        break;
    }
    case 512: {
        static const StageTwiddles tw(512, fft_cos_table256, fft_sin_table256);
        FftCore(re, im, 512, fft_reordertbl512, fft_cos_table256, fft_sin_table256, tw);
        break;
    }
    default: break;
    }
}

int Avs3WideLevel(void) {
#if AVS3_FFT_WIDE
    return WideFft();
#else
    return 0;
#endif
}

int Avs3FftWideForm(int level) {
#if AVS3_FFT_WIDE
    wideFftLevel = level < 0 ? 0 : level > 2 ? 2 : level;
    return 4 << WideFft();
#else
    (void)level;
    return 4;
#endif
}

void IFFT(float* re, float* im, int16_t n) {
    if (n != 64 && n != 256 && n != 512) return;
    // The inverse DFT is the forward one with the parts exchanged.
    FFT(im, re, n);
    const float scale = 1.0f / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
        re[i] *= scale;
        im[i] *= scale;
    }
}

void SetZero(float* x, int16_t n) {
    for (int16_t i = 0; i < n; ++i) x[i] = 0.0f;
}

void SetFloat(float* x, int16_t n, float value) {
    for (int16_t i = 0; i < n; ++i) x[i] = value;
}

void SetShort(int16_t* x, int16_t value, int16_t n) {
    for (int16_t i = 0; i < n; ++i) x[i] = value;
}

void SetUShort(uint16_t* x, uint16_t value, int16_t n) {
    for (int16_t i = 0; i < n; ++i) x[i] = value;
}

void SetUC(uint8_t* x, uint8_t value, int16_t n) {
    if (n > 0) std::memset(x, value, static_cast<size_t>(n));
}

void SetC(int8_t* x, int8_t value, int16_t n) {
    if (n > 0) std::memset(x, static_cast<uint8_t>(value), static_cast<size_t>(n));
}

void Mvf2f(const float* src, float* dst, int16_t n) {
    if (n > 0) std::memmove(dst, src, sizeof(float) * static_cast<size_t>(n));
}

void MvShort2Short(const int16_t* src, int16_t* dst, int16_t n) {
    if (n > 0) std::memmove(dst, src, sizeof(int16_t) * static_cast<size_t>(n));
}

}  // extern "C"

namespace {

// floor(x + 0.5) limited to 16 bits. Within the limits the floor is the
// truncation, one less for a negative non-integer (no library call).
inline int16_t ToShort(float x, int* limited) {
    if (std::isnan(x)) return 0;
    const float y = x + 0.5f;
    if (y >= 32768.0f) {
        ++*limited;
        return 32767;
    }
    if (y < -32768.0f) {
        ++*limited;
        return -32768;
    }
    int t = static_cast<int>(y);
    if (static_cast<float>(t) > y) --t;
    return static_cast<int16_t>(t);
}

typedef int16_t Short4 __attribute__((vector_size(8)));

// ToShort of four values at once, element by element the same result; the
// returned lanes are -1 where a value was limited.
inline Int4 ToShort4(Float4 x, Short4* out) {
    const Float4 y = x + 0.5f;
    const Int4 high = y >= 32768.0f, low = y < -32768.0f;
    const Int4 other = high | low | (x != x);
    // In range: the truncation, one less where it lies above y (a negative
    // non-integer); elsewhere a stand-in 0 that is not used.
    const Float4 inRange = reinterpret_cast<Float4>(reinterpret_cast<Int4>(y) & ~other);
    Int4 t = __builtin_convertvector(inRange, Int4);
    t += __builtin_convertvector(t, Float4) > inRange;
    t = (t & ~other) | (high & 32767) | (low & -32768);
    *out = __builtin_convertvector(t, Short4);
    return high | low;
}

typedef int16_t Short8 __attribute__((vector_size(16)));

// ToShort of eight values at once, element by element the same result; the
// count of limited values goes into *limitedLanes (-1 a limited lane). The
// sum y = x + 0.5 held within [-32769, 32768] has the same floor inside the
// 16-bit range and a floor beyond it outside, which the narrowing with
// saturation turns into the limit; NaN becomes 0.
inline Short8 ToShort8(Float4 x0, Float4 x1, Int4* limitedLanes) {
    Int4 t[2];
    const Float4 x[2] = {x0, x1};
    for (int k = 0; k < 2; ++k) {
        const Float4 y = x[k] + 0.5f;
        *limitedLanes += (y >= 32768.0f) | (y < -32768.0f);
        Float4 held = y < 32768.0f ? y : Float4{32768.0f, 32768.0f, 32768.0f, 32768.0f};  // NaN: 32768
        held = held < -32769.0f ? Float4{-32769.0f, -32769.0f, -32769.0f, -32769.0f} : held;
        Int4 v = __builtin_convertvector(held, Int4);
        v += __builtin_convertvector(v, Float4) > held;  // the floor of a negative non-integer
        t[k] = v & ~(x[k] != x[k]);
    }
#if defined(__SSE2__)
    return reinterpret_cast<Short8>(_mm_packs_epi32(reinterpret_cast<__m128i>(t[0]), reinterpret_cast<__m128i>(t[1])));
#else
    Int4 lo = t[0], hi = t[1];
    const Int4 top = {32767, 32767, 32767, 32767}, bottom = {-32768, -32768, -32768, -32768};
    lo = lo > top ? top : (lo < bottom ? bottom : lo);
    hi = hi > top ? top : (hi < bottom ? bottom : hi);
    return __builtin_convertvector(__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7), Short8);
#endif
}

#if AVS3_FFT_WIDE
// The forward blocks of MvFloat2Short sixteen samples a vector (AVX-512):
// ToShort8's steps on each lane, so the same samples and count; returns the
// samples done (a multiple of 16) and adds the limited ones to *limited.
__attribute__((target("avx512f"))) int ToShortWide(const float* src, int16_t* dst, int n, int* limited) {
    typedef int32_t Int16x16 __attribute__((vector_size(64)));
    typedef int16_t Short16 __attribute__((vector_size(32)));
    Int16x16 count = {};
    const Int16x16 top = Int16x16{} + 32767, bottom = Int16x16{} - 32768;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const Float16 x = Load16(src + i);
        const Float16 y = x + 0.5f;
        count += (y >= 32768.0f) | (y < -32768.0f);
        Float16 held = y < 32768.0f ? y : Float16{} + 32768.0f;  // NaN: 32768
        held = held < -32769.0f ? Float16{} - 32769.0f : held;
        Int16x16 v = __builtin_convertvector(held, Int16x16);
        v += __builtin_convertvector(v, Float16) > held;
        v &= ~(x != x);
        v = v > top ? top : (v < bottom ? bottom : v);
        const Short16 out = __builtin_convertvector(v, Short16);
        std::memcpy(dst + i, &out, sizeof(out));
    }
    int total = 0;
    for (int k = 0; k < 16; ++k) total -= count[k];
    *limited += total;
    return i;
}
#endif

}  // namespace

extern "C" {

int16_t MvFloat2Short(const float* src, int16_t* dst, int16_t n) {
    if (n <= 0) return 0;
    int limited = 0;
    // A 16-bit write can only reach float inputs already read when the
    // destination does not start after the source; otherwise the upper part
    // (from half the byte distance on) goes forwards and the lower part
    // backwards, which never overwrites a float still to be read.
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    const auto* d = reinterpret_cast<const unsigned char*>(dst);
    int split = 0;
    if (d > s && d < s + sizeof(float) * static_cast<size_t>(n)) {
        const size_t distance = static_cast<size_t>(d - s);
        split = distance / 2 < static_cast<size_t>(n) ? static_cast<int>(distance / 2) : n;
    }
    int i = split;
    if (split == 0) {
        // Forwards, four at a time: each block's floats are read before its
        // shorts are written, and a destination that does not start after
        // the source never reaches a float of a later block.
        Int4 count = {0, 0, 0, 0};
#if AVS3_FFT_WIDE
        // Each block's floats are read before its shorts are written, as below.
        if (WideFft() == 2) i = ToShortWide(src, dst, n, &limited);
#endif
        for (; i + 8 <= n; i += 8) {
            const Short8 v = ToShort8(Load4(src + i), Load4(src + i + 4), &count);
            std::memcpy(dst + i, &v, sizeof(v));
        }
        for (; i + 4 <= n; i += 4) {
            Short4 v;
            count += ToShort4(Load4(src + i), &v);
            std::memcpy(dst + i, &v, sizeof(v));
        }
        limited -= count[0] + count[1] + count[2] + count[3];
    }
    for (; i < n; ++i) dst[i] = ToShort(src[i], &limited);
    for (i = split - 1; i >= 0; --i) dst[i] = ToShort(src[i], &limited);
    return static_cast<int16_t>(limited);
}

void Vadd(const float* x, const float* y, float* z, int16_t n) {
    for (int16_t i = 0; i < n; ++i) z[i] = x[i] + y[i];
}

void VMult(const float* x, const float* y, float* z, int16_t n) {
    for (int16_t i = 0; i < n; ++i) z[i] = x[i] * y[i];
}

void VMultC(const float* x, float* z, int16_t n, float c) {
    for (int16_t i = 0; i < n; ++i) z[i] = c * x[i];
}

float Dotp(const float* x, const float* y, int16_t n) {
    float sum = x[0] * y[0];
    for (int16_t i = 1; i < n; ++i) sum += x[i] * y[i];
    return sum;
}

float VLinalgNorm(const float* x, int16_t n) {
    float sum = 0.0f;
    for (int16_t i = 0; i < n; ++i) sum += x[i] * x[i];
    return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}

float SumFloat(const float* x, int16_t n) {
    float sum = 0.0f;
    for (int16_t i = 0; i < n; ++i) sum += x[i];
    return sum;
}

float Mean(const float* x, int16_t n) {
    if (n <= 0) return 0.0f;
    return SumFloat(x, n) / static_cast<float>(n);
}

void SwapS(int16_t* a, int16_t* b) {
    const int16_t t = *a;
    *a = *b;
    *b = t;
}

void SortS(int16_t* x, int16_t n) {
    if (!x) return;
    for (int16_t i = 0; i + 1 < n; ++i) {
        int16_t m = i;
        for (int16_t j = static_cast<int16_t>(i + 1); j < n; ++j)
            if (x[j] < x[m]) m = j;
        if (m != i) SwapS(&x[i], &x[m]);
    }
}

void MatrixMultGemm(const GemmMatrix* a, const GemmMatrix* b, GemmMatrix* c) {
    const int32_t depth = a->cols;
    const int32_t blocked = depth & ~7;
    for (int32_t i = 0; i < c->rows; ++i) {
        const float* ar = a->data + static_cast<size_t>(i) * static_cast<size_t>(a->cols);
        for (int32_t j = 0; j < c->cols; ++j) {
            const float* br = b->data + static_cast<size_t>(j) * static_cast<size_t>(b->cols);
            // Four sums (of products 0-1, 2-3, 4-5 and 6-7 of every eight),
            // each adding its even product, then its odd one: one vector of
            // sums, fed the even and then the odd lanes of each eight.
            Float4 sums = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int32_t k = 0; k < blocked; k += 8) {
                const Float4 a0 = Load4(ar + k), a1 = Load4(ar + k + 4);
                const Float4 b0 = Load4(br + k), b1 = Load4(br + k + 4);
                sums += __builtin_shufflevector(a0, a1, 0, 2, 4, 6) * __builtin_shufflevector(b0, b1, 0, 2, 4, 6);
                sums += __builtin_shufflevector(a0, a1, 1, 3, 5, 7) * __builtin_shufflevector(b0, b1, 1, 3, 5, 7);
            }
            float tail = 0.0f;
            for (int32_t k = blocked; k < depth; ++k) tail += ar[k] * br[k];
            c->data[static_cast<size_t>(i) * static_cast<size_t>(c->cols) + static_cast<size_t>(j)] =
                ((sums[0] + sums[1]) + (sums[2] + sums[3])) + tail;
        }
    }
}

}  // extern "C"
