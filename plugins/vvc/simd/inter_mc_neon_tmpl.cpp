// NEON forms of the luma and chroma interpolation passes of one bit depth
// (compiled once per depth, see kernel_bitdepth.h and kernel_neon.h). Every
// routine gives the values of the portable pass it replaces:
// - a pass over 8-bit samples forms its whole filter sum in 16-bit lanes: the
//   sum lies in -6120..22440 (luma) or -2550..18870 (chroma), and lane
//   arithmetic wraps modulo 2^16, so partial sums may leave the range;
// - a pass over 10-bit samples sums the products of the outer taps in 16-bit
//   lanes (within +-24552 for every row of the luma, affine, alternative and
//   chroma filters) and takes the two central products (taps >= 0, at most
//   64 x 1023) as unsigned 16-bit values, widening to 32 bits only to add them;
// - a second pass over the prediction intermediate multiplies into 32-bit
//   lanes.
// Rows of 8 columns are one vector; blocks 4 wide hold two rows per vector,
// blocks 2 wide four. Vertical passes keep a sliding window of source rows,
// so each row is loaded once per strip. Nothing outside the rows and columns
// the filter's nonzero taps reach is read, and rows past `height` are never
// written.
#if !defined(__aarch64__) && !defined(__ARM_NEON)
// Through SIMDe on x86: half vectors in XMM registers, not in MMX ones (which
// cost a domain crossing per half-vector operation).
#define SIMDE_X86_MMX_NO_NATIVE
#endif
#include <arm_neon.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

namespace {

enum class Tap { Zero, Plus, Minus, Row };

// Taps 8 (luma c[0..7] on offsets -3..+4), 6 (the same layout with c[0] and
// c[7] zero: the alternative half-sample and the affine rows) or 4 (chroma
// c[0..3] on -1..+2). Cls >= 0: the fL phase class whose outer taps are fixed
// (0: phases 1, 15; 1: 2-4; 2: 5-11; 3: 12-14), +-1 taps become additions.
template <int Taps, int Cls = -1>
struct Shape {
    static constexpr int n = Taps == 4 ? 4 : 8;
    static constexpr int lead = Taps == 4 ? 1 : 3;  // c[lead] sits on the output position
    // c[lead] and c[lead + 1] are the central taps, never negative.
    static constexpr Tap kind(int j) {
        if (Taps == 6 && (j == 0 || j == 7)) return Tap::Zero;
        if (Cls == 0) return j == 0 || j == 7 ? Tap::Zero : (j == 1 || j == 6 ? Tap::Plus : Tap::Row);
        if (Cls == 1) return j == 0 ? Tap::Minus : (j == 6 ? Tap::Plus : (j == 7 ? Tap::Zero : Tap::Row));
        if (Cls == 2) return j == 0 || j == 7 ? Tap::Minus : Tap::Row;
        if (Cls == 3) return j == 0 ? Tap::Zero : (j == 1 ? Tap::Plus : (j == 7 ? Tap::Minus : Tap::Row));
        return Tap::Row;
    }
    // The first and last taps that read anything.
    static constexpr int first = kind(0) == Tap::Zero ? 1 : 0;
    static constexpr int last = kind(n - 1) == Tap::Zero ? n - 2 : n - 1;
};

#if VVCD_BITDEPTH == 8
using FinalV = uint8x8_t;
#else
using FinalV = uint16x8_t;
#endif

// Loads: samples widen to unsigned 16-bit lanes, intermediates stay signed.
inline uint16x8_t load8(const pixel* p) {
#if VVCD_BITDEPTH == 8
    return vmovl_u8(vld1_u8(p));
#else
    return vld1q_u16(p);
#endif
}
inline int16x8_t load8(const int16_t* p) { return vld1q_s16(p); }

inline uint16x4_t load4(const pixel* p) {
#if VVCD_BITDEPTH == 8
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return vget_low_u16(vmovl_u8(vcreate_u8(v)));
#else
    return vld1_u16(p);
#endif
}
inline int16x4_t load4(const int16_t* p) { return vld1_s16(p); }

inline uint16x8_t join(uint16x4_t a, uint16x4_t b) { return vcombine_u16(a, b); }
inline int16x8_t join(int16x4_t a, int16x4_t b) { return vcombine_s16(a, b); }

// Four rows of two values (rows past `rows` repeat the last one).
[[maybe_unused]] inline uint16x8_t load2x4(const pixel* p, ptrdiff_t stride, int rows) {
    uint16_t v[8];
    for (int r = 0; r < 4; ++r) {
        const pixel* q = p + (r < rows ? r : rows - 1) * stride;
        v[2 * r] = q[0];
        v[2 * r + 1] = q[1];
    }
    return vld1q_u16(v);
}
[[maybe_unused]] inline int16x8_t load2x4(const int16_t* p, ptrdiff_t stride, int rows) {
    int16_t v[8];
    for (int r = 0; r < 4; ++r) {
        const int16_t* q = p + (r < rows ? r : rows - 1) * stride;
        v[2 * r] = q[0];
        v[2 * r + 1] = q[1];
    }
    return vld1q_s16(v);
}

inline void put8(pixel* d, FinalV v) {
#if VVCD_BITDEPTH == 8
    vst1_u8(d, v);
#else
    vst1q_u16(d, v);
#endif
}
inline void put8(int16_t* d, int16x8_t v) { vst1q_s16(d, v); }

// Lanes 0-3 to row 0, lanes 4-7 to row 1 (when rows > 1).
inline void put4x2(pixel* d, ptrdiff_t stride, int rows, FinalV v) {
#if VVCD_BITDEPTH == 8
    const uint32_t a = vget_lane_u32(vreinterpret_u32_u8(v), 0), b = vget_lane_u32(vreinterpret_u32_u8(v), 1);
    std::memcpy(d, &a, sizeof(a));
    if (rows > 1) std::memcpy(d + stride, &b, sizeof(b));
#else
    vst1_u16(d, vget_low_u16(v));
    if (rows > 1) vst1_u16(d + stride, vget_high_u16(v));
#endif
}
inline void put4x2(int16_t* d, ptrdiff_t stride, int rows, int16x8_t v) {
    vst1_s16(d, vget_low_s16(v));
    if (rows > 1) vst1_s16(d + stride, vget_high_s16(v));
}

// Lanes 2r, 2r + 1 to row r, for the first `rows` rows.
template <class T, class V>
inline void put2x4(T* d, ptrdiff_t stride, int rows, V v) {
    T buf[8];
    put8(buf, v);
    for (int r = 0; r < rows; ++r) {
        d[r * stride] = buf[2 * r];
        d[r * stride + 1] = buf[2 * r + 1];
    }
}

// Rounding constants of one call.
struct Consts {
    uint16x8_t maxVal;  // largest sample
    int32x4_t shift1;   // -Min(4, bitDepth - 8): pass over samples to intermediate
    int32x4_t offset2;  // 8192 * 64 + half of the second pass's final unit
    int32x4_t shift2;   // -(20 - bitDepth): second pass to samples
    int bd;
    // Ten-bit samples: the shifts (2 and 10) as immediates (a shift by a
    // lane count costs a sequence of instructions where the NEON forms are
    // translated to other vectors).
    bool ten;
};

inline Consts consts(int bitDepth) {
    const int bd = vvcd_depth(bitDepth), s1 = bd - 8 < 4 ? bd - 8 : 4, s2 = 20 - bd;
    return {vdupq_n_u16(static_cast<uint16_t>((1 << bd) - 1)), vdupq_n_s32(-s1),
            vdupq_n_s32(8192 * 64 + (1 << (s2 - 1))), vdupq_n_s32(-s2), bd, bd == 10};
}

[[maybe_unused]] inline int16x8_t as_s16(uint16x8_t v) { return vreinterpretq_s16_u16(v); }
[[maybe_unused]] inline int16x8_t as_s16(int16x8_t v) { return v; }

// One tap into a 16-bit sum (SkipMid: leave out the two central taps).
template <class Sh, bool SkipMid, int J, class Ld>
inline void add16(int16x8_t& acc, const Ld& ld, const int16_t* c) {
    constexpr Tap t = Sh::kind(J);
    if constexpr (SkipMid && (J == Sh::lead || J == Sh::lead + 1)) {
        return;
    } else if constexpr (t == Tap::Row) {
        acc = vmlaq_n_s16(acc, as_s16(ld(J)), c[J]);
    } else if constexpr (t == Tap::Plus) {
        acc = vaddq_s16(acc, as_s16(ld(J)));
    } else if constexpr (t == Tap::Minus) {
        acc = vsubq_s16(acc, as_s16(ld(J)));
    }
}

template <class Sh, bool SkipMid, class Ld, int... J>
inline int16x8_t sum16(const Ld& ld, const int16_t* c, std::integer_sequence<int, J...>) {
    int16x8_t acc = vdupq_n_s16(0);
    (add16<Sh, SkipMid, J>(acc, ld, c), ...);
    return acc;
}

// One tap into a 32-bit sum over intermediate values.
template <class Sh, int J, class Ld>
inline void add32(int32x4_t& lo, int32x4_t& hi, const Ld& ld, const int16_t* c) {
    constexpr Tap t = Sh::kind(J);
    if constexpr (t != Tap::Zero) {
        const int16x8_t v = ld(J);
        if constexpr (t == Tap::Row) {
            lo = vmlal_n_s16(lo, vget_low_s16(v), c[J]);
            hi = vmlal_n_s16(hi, vget_high_s16(v), c[J]);
        } else if constexpr (t == Tap::Plus) {
            lo = vaddw_s16(lo, vget_low_s16(v));
            hi = vaddw_s16(hi, vget_high_s16(v));
        } else {
            lo = vsubw_s16(lo, vget_low_s16(v));
            hi = vsubw_s16(hi, vget_high_s16(v));
        }
    }
}

template <class Sh, class Ld, int... J>
inline void sum32(int32x4_t& lo, int32x4_t& hi, const Ld& ld, const int16_t* c,
                  std::integer_sequence<int, J...>) {
    lo = hi = vdupq_n_s32(0);
    (add32<Sh, J>(lo, hi, ld, c), ...);
}

// Eight outputs of one step: final samples or intermediate values.
template <class Sh, bool FromSamples, bool Final, class Ld>
inline auto compute(const Ld& ld, const int16_t* c, const Consts& k) {
    constexpr auto taps = std::make_integer_sequence<int, Sh::n>{};
    if constexpr (FromSamples) {
#if VVCD_BITDEPTH == 8
        (void)k;
        const int16x8_t s = sum16<Sh, false>(ld, c, taps);
        if constexpr (Final)
            return vqrshrun_n_s16(s, 6);
        else
            return vsubq_s16(s, vdupq_n_s16(8192));
#else
        const int16x8_t outer = sum16<Sh, true>(ld, c, taps);
        const uint16x8_t pa = vmulq_n_u16(ld(Sh::lead), static_cast<uint16_t>(c[Sh::lead]));
        const uint16x8_t pb = vmulq_n_u16(ld(Sh::lead + 1), static_cast<uint16_t>(c[Sh::lead + 1]));
        const int32x4_t lo = vaddw_s16(vreinterpretq_s32_u32(vaddl_u16(vget_low_u16(pa), vget_low_u16(pb))),
                                       vget_low_s16(outer));
        const int32x4_t hi = vaddw_s16(vreinterpretq_s32_u32(vaddl_u16(vget_high_u16(pa), vget_high_u16(pb))),
                                       vget_high_s16(outer));
        if constexpr (Final)
            return vminq_u16(vcombine_u16(vqrshrun_n_s32(lo, 6), vqrshrun_n_s32(hi, 6)), k.maxVal);
        else if (k.ten)
            return vsubq_s16(vcombine_s16(vmovn_s32(vshrq_n_s32(lo, 2)), vmovn_s32(vshrq_n_s32(hi, 2))),
                             vdupq_n_s16(8192));
        else
            return vsubq_s16(vcombine_s16(vmovn_s32(vshlq_s32(lo, k.shift1)), vmovn_s32(vshlq_s32(hi, k.shift1))),
                             vdupq_n_s16(8192));
#endif
    } else {
        int32x4_t lo, hi;
        sum32<Sh>(lo, hi, ld, c, taps);
        if constexpr (Final) {
            lo = vaddq_s32(lo, k.offset2);
            hi = vaddq_s32(hi, k.offset2);
#if VVCD_BITDEPTH == 8
            return vqmovn_u16(vcombine_u16(vqshrun_n_s32(lo, 12), vqshrun_n_s32(hi, 12)));
#else
            if (k.ten)
                return vminq_u16(vcombine_u16(vqmovun_s32(vshrq_n_s32(lo, 10)), vqmovun_s32(vshrq_n_s32(hi, 10))),
                                 k.maxVal);
            return vminq_u16(vcombine_u16(vqmovun_s32(vshlq_s32(lo, k.shift2)), vqmovun_s32(vshlq_s32(hi, k.shift2))),
                             k.maxVal);
#endif
        } else {
            return vcombine_s16(vshrn_n_s32(lo, 6), vshrn_n_s32(hi, 6));
        }
    }
}

template <int From, int To, class F>
inline void for_taps(F&& f) {
    if constexpr (From <= To) {
        f(std::integral_constant<int, From>{});
        for_taps<From + 1, To>(f);
    }
}

// Columns x0..w-1 one by one, with the taps and rounding of the vector
// steps: the columns of a width that is not a multiple of 8 (the decoder
// passes such widths to the multi-width slots, e.g. 12 for chroma), which a
// vector step would read and write past.
template <class Sh, bool Vertical, bool FromSamples, bool Final, class Src, class Out>
void tail(const Src* src, ptrdiff_t ss, Out* out, ptrdiff_t os, int x0, int w, int height, const int16_t* c,
          const Consts& k) {
    const ptrdiff_t tapStep = Vertical ? ss : 1;
    const int maxVal = (1 << k.bd) - 1, shift1 = k.bd - 8 < 4 ? k.bd - 8 : 4, shift2 = 20 - k.bd;
    for (int y = 0; y < height; ++y)
        for (int x = x0; x < w; ++x) {
            const Src* p = src + y * ss + x - Sh::lead * tapStep;
            int32_t sum = 0;
            for (int j = 0; j < Sh::n; ++j) {
                const int32_t v = p[j * tapStep];
                switch (Sh::kind(j)) {
                case Tap::Row: sum += c[j] * v; break;
                case Tap::Plus: sum += v; break;
                case Tap::Minus: sum -= v; break;
                case Tap::Zero: break;
                }
            }
            Out& o = out[y * os + x];
            if constexpr (Final) {
                const int r = FromSamples ? (sum + 32) >> 6 : (sum + 8192 * 64 + (1 << (shift2 - 1))) >> shift2;
                o = static_cast<Out>(vvcd_clip_sample(r, maxVal));
            } else {
                o = static_cast<Out>(FromSamples ? (sum >> shift1) - 8192 : sum >> 6);
            }
        }
}

// L lanes per row: 8 (strips of 8 columns), 4 or 2 (the block's whole width).
template <class Sh, bool Vertical, bool FromSamples, int L, bool Final>
void run(const void* srcv, ptrdiff_t ss, int16_t* tmp, ptrdiff_t ts, void* dstv, ptrdiff_t ds, int w,
         int height, const int16_t* c, const Consts& k) {
    using Src = std::conditional_t<FromSamples, pixel, int16_t>;
    using Out = std::conditional_t<Final, pixel, int16_t>;
    const Src* src = static_cast<const Src*>(srcv);
    Out* out;
    ptrdiff_t os;
    if constexpr (Final) {
        out = static_cast<Out*>(dstv);
        os = ds;
    } else {
        out = tmp;
        os = ts;
    }
    constexpr int first = Sh::first, last = Sh::last;
    if constexpr (Vertical && L == 8) {
        // Window: win[j] holds the source row of tap j for the current output row.
        using V = decltype(load8(src));
        int x = 0;
        for (; x + 8 <= w; x += 8) {
            const Src* b = src + x - Sh::lead * ss;
            V win[Sh::n];
            for_taps<first, last - 1>([&](auto j) { win[j] = load8(b + j * ss); });
            Out* o = out + x;
            for (int y = 0; y < height; ++y) {
                win[last] = load8(b + (y + last) * ss);
                put8(o + y * os, compute<Sh, FromSamples, Final>([&](int j) { return win[j]; }, c, k));
                for_taps<first, last - 1>([&](auto j) { win[j] = win[j + 1]; });
            }
        }
        if (x < w) tail<Sh, Vertical, FromSamples, Final>(src, ss, out, os, x, w, height, c, k);
    } else if constexpr (Vertical && L == 4) {
        // Window of 4-wide rows; two output rows per step.
        using H = decltype(load4(src));
        const Src* b = src - Sh::lead * ss;
        H win[Sh::n + 1];
        for_taps<first, last - 1>([&](auto j) { win[j] = load4(b + j * ss); });
        int y = 0;
        for (; y + 2 <= height; y += 2) {
            win[last] = load4(b + (y + last) * ss);
            win[last + 1] = load4(b + (y + last + 1) * ss);
            put4x2(out + y * os, os, 2,
                   compute<Sh, FromSamples, Final>([&](int j) { return join(win[j], win[j + 1]); }, c, k));
            for_taps<first, last - 1>([&](auto j) { win[j] = win[j + 2]; });
        }
        if (y < height) {
            win[last] = load4(b + (y + last) * ss);
            put4x2(out + y * os, os, 1,
                   compute<Sh, FromSamples, Final>([&](int j) { return join(win[j], win[j]); }, c, k));
        }
    } else {
        // Loads per tap; horizontal passes, and vertical ones 2 wide.
        const ptrdiff_t tapStep = Vertical ? ss : 1;
        constexpr int rowsPerStep = 8 / L;
        for (int y = 0; y < height; y += rowsPerStep) {
            const int rows = height - y < rowsPerStep ? height - y : rowsPerStep;
            int x = 0;
#if VVCD_BITDEPTH == 8
            if constexpr (L == 8 && !Vertical && FromSamples) {
                // 16 columns per step: one 16-byte load per tap feeds both halves.
                for (; x + 16 <= w; x += 16) {
                    const Src* b = src + y * ss + x - Sh::lead;
                    const auto v0 = compute<Sh, FromSamples, Final>(
                        [&](int j) { return vmovl_u8(vget_low_u8(vld1q_u8(b + j))); }, c, k);
                    const auto v1 = compute<Sh, FromSamples, Final>(
                        [&](int j) { return vmovl_high_u8(vld1q_u8(b + j)); }, c, k);
                    put8(out + y * os + x, v0);
                    put8(out + y * os + x + 8, v1);
                }
            }
#endif
            for (; x + L <= w; x += L) {
                const Src* b = src + y * ss + x - Sh::lead * tapStep;
                Out* o = out + y * os + x;
                const auto ld = [&](int j) {
                    const Src* p = b + j * tapStep;
                    if constexpr (L == 8)
                        return load8(p);
                    else if constexpr (L == 4)
                        return join(load4(p), load4(p + (rows > 1 ? ss : 0)));
                    else
                        return load2x4(p, ss, rows);
                };
                const auto v = compute<Sh, FromSamples, Final>(ld, c, k);
                if constexpr (L == 8)
                    put8(o, v);
                else if constexpr (L == 4)
                    put4x2(o, os, rows, v);
                else
                    put2x4(o, os, rows, v);
            }
            if (x < w) tail<Sh, Vertical, FromSamples, Final>(src + y * ss, ss, out + y * os, os, x, w, rows, c, k);
        }
    }
}

// A slot's routine. FixedW > 0: the slot serves one width and ignores `width`.
template <class Sh, bool Vertical, bool FromSamples, int FixedW>
void filter_neon(const void* src, int srcStride, int16_t* tmp, int tmpStride, void* dst, int dstStride,
                 int width, int height, const int16_t* coeff, int /*srcIsSamples*/, int final, int bitDepth) {
    constexpr int L = FixedW == 2 ? 2 : (FixedW == 4 ? 4 : 8);
    int16_t c[8] = {};
    std::memcpy(c, coeff, sizeof(int16_t) * Sh::n);
    const Consts k = consts(bitDepth);
    const int w = FixedW > 0 ? FixedW : width;
    if (final)
        run<Sh, Vertical, FromSamples, L, true>(src, srcStride, tmp, tmpStride, dst, dstStride, w, height, c, k);
    else
        run<Sh, Vertical, FromSamples, L, false>(src, srcStride, tmp, tmpStride, dst, dstStride, w, height, c, k);
}

using Luma = Shape<8>;
using Six = Shape<6>;
using Chroma = Shape<4>;

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillMcKernels_neon)(VVCD_INTER_Kernels* k, VvcdNeonSlots which) {
    constexpr bool kHor = false, kVer = true, kSamples = true, kMid = false;
    constexpr bool k8 = VVCD_BITDEPTH == 8;
    // Each slot with the benchmark's verdict through SIMDe on x86
    // (bench/inter_mc_bench.cpp, one core, the decoder's typical call of the
    // slot): the portable kernel's time over the NEON form's, 8-bit / 10-bit.
    // 128-bit SIMDe lanes lose to the portable kernels' 256-bit clones on wide
    // 10-bit blocks and on second passes (32-bit products), and win on narrow
    // blocks and on 16-bit sums.
    const auto put = [which](VVCD_INTER_FilterFn& slot, VVCD_INTER_FilterFn fn, bool faster) {
        if (vvcd_neon_take(which, faster)) slot = fn;
    };
    // Luma 8-tap over samples, widths 4 and 8: 2.3 / 2.0, 3.3 / 1.5. Slots
    // 57-59 keep the generic portable kernel (nothing calls them).
    put(k->lumaHorFirst[0], filter_neon<Luma, kHor, kSamples, 4>, true);
    put(k->lumaHorFirst[1], filter_neon<Luma, kHor, kSamples, 8>, true);
    // Alternative half-sample row, 6 taps (its outer taps are zero): widths 4,
    // 8: 2.3 / 1.8, 3.8 / 1.6; 16: 1.9 / 0.8; 32-128: 0.9 / 0.5-0.65.
    put(k->lumaHorAltHpel[0], filter_neon<Six, kHor, kSamples, 4>, true);
    put(k->lumaHorAltHpel[1], filter_neon<Six, kHor, kSamples, 0>, true);
    put(k->lumaHorAltHpel[2], filter_neon<Six, kHor, kSamples, 0>, k8);
    for (int i = 3; i < 6; ++i) put(k->lumaHorAltHpel[i], filter_neon<Six, kHor, kSamples, 0>, false);
    // fL by phase class, widths 16 / 32 / 64: class 0 2.6 1.3 1.3 / 1.1 0.9
    // 0.8; class 1 2.1 1.0 1.0 / 1.0 0.7 0.7; class 2 1.8 0.9 0.9 / 0.8 0.8
    // 0.6; class 3 2.2 1.1 1.0 / 1.0 0.8 0.7.
    put(k->lumaHorByPhase[0], filter_neon<Shape<8, 0>, kHor, kSamples, 0>, k8);
    put(k->lumaHorByPhase[1], filter_neon<Shape<8, 1>, kHor, kSamples, 0>, k8);
    put(k->lumaHorByPhase[2], filter_neon<Shape<8, 2>, kHor, kSamples, 0>, k8);
    put(k->lumaHorByPhase[3], filter_neon<Shape<8, 3>, kHor, kSamples, 0>, k8);
    // Second passes by class, widths 16 / 32 / 64: 0.99-1.3, 0.8-1.05,
    // 0.7-0.87 at both depths.
    put(k->lumaVerSecondByPhase[0], filter_neon<Shape<8, 0>, kVer, kMid, 0>, false);
    put(k->lumaVerSecondByPhase[1], filter_neon<Shape<8, 1>, kVer, kMid, 0>, false);
    put(k->lumaVerSecondByPhase[2], filter_neon<Shape<8, 2>, kVer, kMid, 0>, false);
    put(k->lumaVerSecondByPhase[3], filter_neon<Shape<8, 3>, kVer, kMid, 0>, false);
    // Affine 4x4 subblocks (6 taps): 1.9 / 1.8, 2.2 / 1.9, 2.9 / 2.1,
    // 2.1 / 2.2. The 8-bit first pass filters only the rows the second pass
    // reads, as the portable one does (inter_kernels_internal.h).
    put(k->lumaAffineHor, filter_neon<Six, kHor, kSamples, 4>, true);
#if VVCD_BITDEPTH == 8
    put(k->lumaAffineHorFirst, vvcd_affine_first_inner_rows_8bit<filter_neon<Six, kHor, kSamples, 4>>, true);
#else
    put(k->lumaAffineHorFirst, filter_neon<Six, kHor, kSamples, 4>, true);
#endif
    put(k->lumaAffineVerOnly, filter_neon<Six, kVer, kSamples, 4>, true);
    put(k->lumaAffineVerSecond, filter_neon<Six, kVer, kMid, 4>, true);
    // Vertical passes over samples, widths 4 / 8 / 16 / 32 / 64 / 128:
    // fL 3.0 9.7 3.6 2.0 1.7 1.6 / 2.0 1.8 0.9 0.7 0.6 0.6; alternative row
    // 2.8 9.5 3.7 1.9 1.6 1.5 / 1.9 1.6 0.85 0.7 0.55 0.5.
    put(k->lumaVerOnly[0], filter_neon<Luma, kVer, kSamples, 4>, true);
    put(k->lumaVerOnlyAltHpel[0], filter_neon<Six, kVer, kSamples, 4>, true);
    for (int i = 1; i < 6; ++i) {
        put(k->lumaVerOnly[i], filter_neon<Luma, kVer, kSamples, 0>, k8 || i == 1);
        put(k->lumaVerOnlyAltHpel[i], filter_neon<Six, kVer, kSamples, 0>, k8 || i == 1);
    }
    // Second passes, widths 4 / 8 / 16-128: fL 2.2 1.6 0.6-0.9 / 2.3 1.8
    // 0.6-0.9; alternative row 2.3 1.9 0.5-0.9 / 2.1 1.9 0.5-1.0.
    put(k->lumaVerSecond[0], filter_neon<Luma, kVer, kMid, 4>, true);
    put(k->lumaVerSecondAltHpel[0], filter_neon<Six, kVer, kMid, 4>, true);
    for (int i = 1; i < 6; ++i) {
        put(k->lumaVerSecond[i], filter_neon<Luma, kVer, kMid, 0>, i == 1);
        put(k->lumaVerSecondAltHpel[i], filter_neon<Six, kVer, kMid, 0>, i == 1);
    }
    // Chroma, 4 taps. Width 2 (slots 61, 91, 109) keeps the generic portable
    // kernel in the byte family; the 16-bit family's width-2 forms: 0.6, 0.6,
    // 0.8.
#if VVCD_BITDEPTH != 8
    put(k->chromaHor[0], filter_neon<Chroma, kHor, kSamples, 2>, false);
    put(k->chromaVerOnly[0], filter_neon<Chroma, kVer, kSamples, 2>, false);
    put(k->chromaVerSecond[0], filter_neon<Chroma, kVer, kMid, 2>, false);
#endif
    // Widths 4 / 8 / 16 / 32 / 64: horizontal 2.0 4.3 2.2 1.1 0.9 / 1.4 1.5
    // 0.7 0.5 0.45; vertical over samples 2.5 7.5 3.9 1.5 1.4 / 1.5 1.7 0.75
    // 0.6 0.45; second passes 2.0 1.75 0.85 0.7 0.55 / 2.2 2.0 0.9 0.7 0.5.
    put(k->chromaHor[1], filter_neon<Chroma, kHor, kSamples, 4>, true);
    put(k->chromaVerOnly[1], filter_neon<Chroma, kVer, kSamples, 4>, true);
    put(k->chromaVerSecond[1], filter_neon<Chroma, kVer, kMid, 4>, true);
    for (int i = 2; i < 6; ++i) {
        put(k->chromaHor[i], filter_neon<Chroma, kHor, kSamples, 0>, i == 2 || (k8 && i <= 4));
        put(k->chromaVerOnly[i], filter_neon<Chroma, kVer, kSamples, 0>, i == 2 || k8);
        put(k->chromaVerSecond[i], filter_neon<Chroma, kVer, kMid, 0>, i == 2);
    }
}
