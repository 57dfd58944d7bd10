// The two implementations of convolution; see conv.h.
#include "conv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NNSUB_HAVE_AVX2_PATH 1
#endif

#include <orvia_common/half_float.h>
#include "quant.h"

namespace nnsub {

using orvia::float_to_half;
using orvia::half_to_float;

namespace {

float load(const In& t, size_t i) {
    if (t.op->type == ANEURALNETWORKS_TENSOR_FLOAT16) {
        uint16_t h;
        std::memcpy(&h, t.data + 2 * i, 2);
        return half_to_float(h);
    }
    float f;
    std::memcpy(&f, t.data + 4 * i, 4);
    return f;
}

void store(const Out& t, size_t i, float v) {
    if (t.op->type == ANEURALNETWORKS_TENSOR_FLOAT16) {
        const uint16_t h = float_to_half(v);
        std::memcpy(t.data + 2 * i, &h, 2);
    } else {
        std::memcpy(t.data + 4 * i, &v, 4);
    }
}

float activate(int32_t fuse, float v) {
    switch (fuse) {
        case 1: return std::max(0.0f, v);
        case 2: return std::min(1.0f, std::max(-1.0f, v));
        case 3: return std::min(6.0f, std::max(0.0f, v));
        default: return v;
    }
}

int32_t read_i32(const uint8_t* p, size_t i) {
    int32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}

size_t filter_index(const ConvGeometry& g, size_t oc, size_t ky, size_t kx, size_t ic_in_group) {
    const size_t kh = size_t(g.w.kernel_h), kw = size_t(g.w.kernel_w);
    if (g.depthwise) return (ky * kw + kx) * g.out_c + oc;
    const size_t icg = g.in_c / g.groups;
    return ((oc * kh + ky) * kw + kx) * icg + ic_in_group;
}

template <typename Accumulate, typename Emit>
void conv_loop(const ConvGeometry& g, Accumulate acc, Emit emit) {
    const size_t ocg = g.out_c / g.groups;
    const size_t icg = g.depthwise ? 1 : g.in_c / g.groups;
    for (size_t b = 0; b < g.batch; ++b)
        for (size_t oy = 0; oy < g.out_h; ++oy)
            for (size_t ox = 0; ox < g.out_w; ++ox)
                for (size_t oc = 0; oc < g.out_c; ++oc) {
                    const size_t first_ic =
                        g.depthwise ? oc / g.depth_multiplier : (oc / ocg) * icg;
                    for (size_t ky = 0; ky < size_t(g.w.kernel_h); ++ky) {
                        const int64_t iy = int64_t(oy) * g.w.stride_h - g.w.pad_top +
                                           int64_t(ky) * g.w.dilation_h;
                        if (iy < 0 || iy >= int64_t(g.in_h)) continue;
                        for (size_t kx = 0; kx < size_t(g.w.kernel_w); ++kx) {
                            const int64_t ix = int64_t(ox) * g.w.stride_w - g.w.pad_left +
                                               int64_t(kx) * g.w.dilation_w;
                            if (ix < 0 || ix >= int64_t(g.in_w)) continue;
                            const size_t base = ((b * g.in_h + size_t(iy)) * g.in_w + size_t(ix)) *
                                                g.in_c;
                            for (size_t i = 0; i < icg; ++i) {
                                acc(oc, base + first_ic + i, filter_index(g, oc, ky, kx, i));
                            }
                        }
                    }
                    emit(((b * g.out_h + oy) * g.out_w + ox) * g.out_c + oc, oc);
                }
}

bool quantised(const In& in) { return in.op->type == ANEURALNETWORKS_TENSOR_QUANT8_ASYMM; }

// Per output channel requantisation of a quantised convolution.
struct Requant {
    std::vector<int32_t> mult;
    std::vector<int> shift;
    int32_t lo = 0, hi = 255, zero_point = 0;

    Requant(const ConvGeometry& g, const In& in, const In& f, const Out& out)
        : mult(g.out_c), shift(g.out_c) {
        const bool per_channel = f.op->type == ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL;
        for (size_t oc = 0; oc < g.out_c; ++oc) {
            const double fs = per_channel ? f.op->channel_scales[oc] : f.op->scale;
            quantize_multiplier(double(in.op->scale) * fs / double(out.op->scale), &mult[oc],
                                &shift[oc]);
        }
        activation_range_u8(g.w.fuse, out.op->scale, out.op->zero_point, &lo, &hi);
        zero_point = out.op->zero_point;
    }
    uint8_t apply(int32_t acc, size_t oc) const {
        const int32_t v = multiply_by_quantized_multiplier(acc, mult[oc], shift[oc]) + zero_point;
        return uint8_t(std::min(hi, std::max(lo, v)));
    }
};

// Calls fn(worker, item) for every item in [0, items), spread over threads
// that take the next item as they finish one; worker < the returned count.
unsigned worker_count(size_t items, unsigned threads) {
    unsigned t = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    return unsigned(std::max<size_t>(1, std::min<size_t>(t, items)));
}

template <typename Fn>
void parallel_items(size_t items, unsigned workers, Fn fn) {
    if (workers <= 1) {
        for (size_t i = 0; i < items; ++i) fn(0u, i);
        return;
    }
    std::atomic<size_t> next{0};
    auto work = [&](unsigned worker) {
        for (size_t i = next.fetch_add(1); i < items; i = next.fetch_add(1)) fn(worker, i);
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (unsigned k = 1; k < workers; ++k) pool.emplace_back(work, k);
    work(0);
    for (std::thread& t : pool) t.join();
}

// ---- quantised: int16 products summed in int32 -------------------------------
//
// Each output row is a product A * B: A holds, per output pixel, the window's
// inputs minus the input zero point (im2col; taps outside the input are 0,
// which the reference's skipping amounts to), B the filter minus its zero
// point. Both are int16 in pairs along the window, so one multiply-add of
// pairs covers two taps for four (SSE2) or eight (AVX2) output channels.

constexpr size_t kOcBlock = 16;    // output channels per inner block
constexpr size_t kPixelTile = 32;  // output pixels whose windows are unfolded at once

struct QuantPlan {
    size_t icg, ocg, k, kpairs, ocp;
    std::vector<int16_t> b;  // [group][kpair][ocp][2]
    std::vector<int32_t> bias;
};

QuantPlan plan_quant(const ConvGeometry& g, const In& f, const In& bias) {
    QuantPlan p;
    p.icg = g.in_c / g.groups;
    p.ocg = g.out_c / g.groups;
    p.k = size_t(g.w.kernel_h) * size_t(g.w.kernel_w) * p.icg;
    p.kpairs = (p.k + 1) / 2;
    p.ocp = (p.ocg + kOcBlock - 1) / kOcBlock * kOcBlock;
    p.b.assign(g.groups * p.kpairs * p.ocp * 2, 0);
    const bool per_channel = f.op->type == ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL;
    const int32_t zf = per_channel ? 0 : f.op->zero_point;
    for (size_t grp = 0; grp < g.groups; ++grp)
        for (size_t o = 0; o < p.ocg; ++o) {
            const size_t oc = grp * p.ocg + o;
            const uint8_t* src = f.data + oc * p.k;  // [oc][ky][kx][icg]
            for (size_t k = 0; k < p.k; ++k) {
                const int32_t v = per_channel ? int32_t(int8_t(src[k])) : int32_t(src[k]) - zf;
                p.b[((grp * p.kpairs + k / 2) * p.ocp + o) * 2 + k % 2] = int16_t(v);
            }
        }
    p.bias.resize(g.out_c);
    for (size_t oc = 0; oc < g.out_c; ++oc) p.bias[oc] = read_i32(bias.data, oc);
    return p;
}

// Sums of two pixels' rows of A against one block of B.
#if !defined(__SSE2__)
void quant_block_scalar(const int16_t* a0, const int16_t* a1, const int16_t* b, size_t kpairs,
                        size_t ocp, int32_t out[2][kOcBlock]) {
    for (size_t j = 0; j < kOcBlock; ++j) out[0][j] = out[1][j] = 0;
    for (size_t kp = 0; kp < kpairs; ++kp) {
        const int16_t* bk = b + kp * ocp * 2;
        for (size_t j = 0; j < kOcBlock; ++j) {
            out[0][j] += int32_t(a0[2 * kp]) * bk[2 * j] + int32_t(a0[2 * kp + 1]) * bk[2 * j + 1];
            out[1][j] += int32_t(a1[2 * kp]) * bk[2 * j] + int32_t(a1[2 * kp + 1]) * bk[2 * j + 1];
        }
    }
}
#endif

#if defined(__SSE2__)
void quant_block_sse2(const int16_t* a0, const int16_t* a1, const int16_t* b, size_t kpairs,
                      size_t ocp, int32_t out[2][kOcBlock]) {
    __m128i c00 = _mm_setzero_si128(), c01 = c00, c02 = c00, c03 = c00;
    __m128i c10 = c00, c11 = c00, c12 = c00, c13 = c00;
    for (size_t kp = 0; kp < kpairs; ++kp) {
        int32_t p0, p1;
        std::memcpy(&p0, a0 + 2 * kp, 4);
        std::memcpy(&p1, a1 + 2 * kp, 4);
        const __m128i x0 = _mm_set1_epi32(p0), x1 = _mm_set1_epi32(p1);
        const __m128i* bk = reinterpret_cast<const __m128i*>(b + kp * ocp * 2);
        const __m128i b0 = _mm_loadu_si128(bk), b1 = _mm_loadu_si128(bk + 1);
        const __m128i b2 = _mm_loadu_si128(bk + 2), b3 = _mm_loadu_si128(bk + 3);
        c00 = _mm_add_epi32(c00, _mm_madd_epi16(x0, b0));
        c01 = _mm_add_epi32(c01, _mm_madd_epi16(x0, b1));
        c02 = _mm_add_epi32(c02, _mm_madd_epi16(x0, b2));
        c03 = _mm_add_epi32(c03, _mm_madd_epi16(x0, b3));
        c10 = _mm_add_epi32(c10, _mm_madd_epi16(x1, b0));
        c11 = _mm_add_epi32(c11, _mm_madd_epi16(x1, b1));
        c12 = _mm_add_epi32(c12, _mm_madd_epi16(x1, b2));
        c13 = _mm_add_epi32(c13, _mm_madd_epi16(x1, b3));
    }
    __m128i* o0 = reinterpret_cast<__m128i*>(out[0]);
    __m128i* o1 = reinterpret_cast<__m128i*>(out[1]);
    _mm_storeu_si128(o0, c00);
    _mm_storeu_si128(o0 + 1, c01);
    _mm_storeu_si128(o0 + 2, c02);
    _mm_storeu_si128(o0 + 3, c03);
    _mm_storeu_si128(o1, c10);
    _mm_storeu_si128(o1 + 1, c11);
    _mm_storeu_si128(o1 + 2, c12);
    _mm_storeu_si128(o1 + 3, c13);
}
#endif

#if defined(NNSUB_HAVE_AVX2_PATH)
// Four pixels against 16 channels per step.
__attribute__((target("avx2"))) void quant_block4_avx2(const int16_t* const a[4],
                                                        const int16_t* b, size_t kpairs,
                                                        size_t ocp, int32_t out[4][kOcBlock]) {
    __m256i c[4][2];
    for (int i = 0; i < 4; ++i) c[i][0] = c[i][1] = _mm256_setzero_si256();
    for (size_t kp = 0; kp < kpairs; ++kp) {
        const __m256i* bk = reinterpret_cast<const __m256i*>(b + kp * ocp * 2);
        const __m256i b0 = _mm256_loadu_si256(bk), b1 = _mm256_loadu_si256(bk + 1);
        for (int i = 0; i < 4; ++i) {
            int32_t pair;
            std::memcpy(&pair, a[i] + 2 * kp, 4);
            const __m256i x = _mm256_set1_epi32(pair);
            c[i][0] = _mm256_add_epi32(c[i][0], _mm256_madd_epi16(x, b0));
            c[i][1] = _mm256_add_epi32(c[i][1], _mm256_madd_epi16(x, b1));
        }
    }
    for (int i = 0; i < 4; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i]), c[i][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i] + 8), c[i][1]);
    }
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

void conv_fast_quant(const ConvGeometry& g, const In& in, const In& f, const In& bias,
                     const Out& out, unsigned threads) {
    const QuantPlan p = plan_quant(g, f, bias);
    const Requant rq(g, in, f, out);
    const int32_t zin = in.op->zero_point;
    const size_t row_len = p.kpairs * 2;
    const size_t rows = g.batch * g.out_h;
    const unsigned workers = worker_count(rows, threads);
    std::vector<std::vector<int16_t>> scratch(workers,
                                              std::vector<int16_t>(kPixelTile * row_len));
    const size_t kh = size_t(g.w.kernel_h), kw = size_t(g.w.kernel_w);

    parallel_items(rows, workers, [&](unsigned worker, size_t row) {
        int16_t* a = scratch[worker].data();
        const size_t b = row / g.out_h, oy = row % g.out_h;
        for (size_t grp = 0; grp < g.groups; ++grp) {
            const int16_t* bg = p.b.data() + grp * p.kpairs * p.ocp * 2;
            for (size_t ox0 = 0; ox0 < g.out_w; ox0 += kPixelTile) {
                const size_t n = std::min(kPixelTile, g.out_w - ox0);
                // Unfold the windows of this tile.
                for (size_t t = 0; t < n; ++t) {
                    int16_t* dst = a + t * row_len;
                    const size_t ox = ox0 + t;
                    for (size_t ky = 0; ky < kh; ++ky) {
                        const int64_t iy = int64_t(oy) * g.w.stride_h - g.w.pad_top +
                                           int64_t(ky) * g.w.dilation_h;
                        for (size_t kx = 0; kx < kw; ++kx) {
                            const int64_t ix = int64_t(ox) * g.w.stride_w - g.w.pad_left +
                                               int64_t(kx) * g.w.dilation_w;
                            int16_t* d = dst + (ky * kw + kx) * p.icg;
                            if (iy < 0 || iy >= int64_t(g.in_h) || ix < 0 ||
                                ix >= int64_t(g.in_w)) {
                                std::fill(d, d + p.icg, int16_t(0));
                                continue;
                            }
                            const uint8_t* s =
                                in.data + ((b * g.in_h + size_t(iy)) * g.in_w + size_t(ix)) * g.in_c +
                                grp * p.icg;
                            for (size_t i = 0; i < p.icg; ++i) d[i] = int16_t(int32_t(s[i]) - zin);
                        }
                    }
                    if (p.k % 2) dst[p.k] = 0;
                }
                auto emit = [&](size_t t, const int32_t* sums, size_t o0) {
                    uint8_t* dst = out.data + ((b * g.out_h + oy) * g.out_w + ox0 + t) * g.out_c +
                                   grp * p.ocg;
                    const size_t end = std::min(p.ocg, o0 + kOcBlock);
                    for (size_t o = o0; o < end; ++o) {
                        const size_t oc = grp * p.ocg + o;
                        dst[o] = rq.apply(sums[o - o0] + p.bias[oc], oc);
                    }
                };
                for (size_t o0 = 0; o0 < p.ocg; o0 += kOcBlock) {
                    const int16_t* bo = bg + o0 * 2;
                    size_t t = 0;
#if defined(NNSUB_HAVE_AVX2_PATH)
                    if (have_avx2()) {
                        int32_t sums[4][kOcBlock];
                        for (; t + 4 <= n; t += 4) {
                            const int16_t* rowsA[4] = {a + t * row_len, a + (t + 1) * row_len,
                                                       a + (t + 2) * row_len,
                                                       a + (t + 3) * row_len};
                            quant_block4_avx2(rowsA, bo, p.kpairs, p.ocp, sums);
                            for (size_t i = 0; i < 4; ++i) emit(t + i, sums[i], o0);
                        }
                    }
#endif
                    int32_t sums[2][kOcBlock];
                    for (; t < n; t += 2) {
                        const int16_t* a0 = a + t * row_len;
                        const int16_t* a1 = t + 1 < n ? a0 + row_len : a0;
#if defined(__SSE2__)
                        quant_block_sse2(a0, a1, bo, p.kpairs, p.ocp, sums);
#else
                        quant_block_scalar(a0, a1, bo, p.kpairs, p.ocp, sums);
#endif
                        emit(t, sums[0], o0);
                        if (t + 1 < n) emit(t + 1, sums[1], o0);
                    }
                }
            }
        }
    });
}

// ---- float and half precision ------------------------------------------------
//
// Vectorised across output channels: every output keeps the reference's own
// order of additions (bias, then each tap inside the input in filter order),
// so the rounding is the same; blocks of pixels share the filter loads.

constexpr size_t kFloatOcBlock = 8;
constexpr size_t kFloatPixels = 4;

void conv_fast_float(const ConvGeometry& g, const In& in, const In& f, const In& bias,
                     const Out& out, unsigned threads) {
    const size_t icg = g.in_c / g.groups, ocg = g.out_c / g.groups;
    const size_t kh = size_t(g.w.kernel_h), kw = size_t(g.w.kernel_w);
    const size_t taps = kh * kw;
    const size_t ocp = (ocg + kFloatOcBlock - 1) / kFloatOcBlock * kFloatOcBlock;
    // Filter as [group][tap][icg][ocp], bias as [out_c]; input in float.
    std::vector<float> wp(g.groups * taps * icg * ocp, 0.0f);
    for (size_t grp = 0; grp < g.groups; ++grp)
        for (size_t o = 0; o < ocg; ++o)
            for (size_t t = 0; t < taps; ++t)
                for (size_t i = 0; i < icg; ++i)
                    wp[((grp * taps + t) * icg + i) * ocp + o] =
                        load(f, ((grp * ocg + o) * taps + t) * icg + i);
    std::vector<float> bv(g.out_c);
    for (size_t oc = 0; oc < g.out_c; ++oc) bv[oc] = load(bias, oc);
    std::vector<float> xin;
    const float* x = nullptr;
    const size_t in_count = g.batch * g.in_h * g.in_w * g.in_c;
    if (in.op->type == ANEURALNETWORKS_TENSOR_FLOAT16 ||
        reinterpret_cast<uintptr_t>(in.data) % alignof(float) != 0) {
        xin.resize(in_count);
        for (size_t i = 0; i < in_count; ++i) xin[i] = load(in, i);
        x = xin.data();
    } else {
        x = reinterpret_cast<const float*>(in.data);
    }

    const size_t rows = g.batch * g.out_h;
    const unsigned workers = worker_count(rows, threads);
    parallel_items(rows, workers, [&](unsigned, size_t row) {
        const size_t b = row / g.out_h, oy = row % g.out_h;
        // Taps whose row lies inside the input.
        size_t ky_valid[64];
        std::vector<size_t> ky_heap;
        size_t* kys = ky_valid;
        if (kh > 64) {
            ky_heap.resize(kh);
            kys = ky_heap.data();
        }
        size_t nky = 0;
        for (size_t ky = 0; ky < kh; ++ky) {
            const int64_t iy = int64_t(oy) * g.w.stride_h - g.w.pad_top +
                               int64_t(ky) * g.w.dilation_h;
            if (iy >= 0 && iy < int64_t(g.in_h)) kys[nky++] = ky;
        }
        auto iy_of = [&](size_t ky) {
            return size_t(int64_t(oy) * g.w.stride_h - g.w.pad_top + int64_t(ky) * g.w.dilation_h);
        };
        auto ix_of = [&](size_t ox, size_t kx) {
            return int64_t(ox) * g.w.stride_w - g.w.pad_left + int64_t(kx) * g.w.dilation_w;
        };
        auto inside = [&](size_t ox) {
            return ix_of(ox, 0) >= 0 && ix_of(ox, kw - 1) < int64_t(g.in_w);
        };
        for (size_t grp = 0; grp < g.groups; ++grp) {
            const float* wg = wp.data() + grp * taps * icg * ocp;
            for (size_t o0 = 0; o0 < ocg; o0 += kFloatOcBlock) {
                const size_t oend = std::min(ocg, o0 + kFloatOcBlock);
                float acc[kFloatPixels][kFloatOcBlock];
                auto finish = [&](size_t ox, const float* sums) {
                    const size_t base = ((b * g.out_h + oy) * g.out_w + ox) * g.out_c + grp * ocg;
                    for (size_t o = o0; o < oend; ++o)
                        store(out, base + o, activate(g.w.fuse, sums[o - o0]));
                };
                size_t ox = 0;
                while (ox < g.out_w) {
                    if (ox + kFloatPixels <= g.out_w && inside(ox) &&
                        inside(ox + kFloatPixels - 1)) {
                        // Four pixels whose windows lie inside the input along x.
                        for (size_t p = 0; p < kFloatPixels; ++p)
                            for (size_t j = 0; j < kFloatOcBlock; ++j)
                                acc[p][j] = o0 + j < ocg ? bv[grp * ocg + o0 + j] : 0.0f;
                        for (size_t yi = 0; yi < nky; ++yi) {
                            const size_t ky = kys[yi];
                            const float* xrow = x + (b * g.in_h + iy_of(ky)) * g.in_w * g.in_c +
                                                grp * icg;
                            for (size_t kx = 0; kx < kw; ++kx) {
                                const float* wt = wg + (ky * kw + kx) * icg * ocp + o0;
                                const float* xs[kFloatPixels];
                                for (size_t p = 0; p < kFloatPixels; ++p)
                                    xs[p] = xrow + size_t(ix_of(ox + p, kx)) * g.in_c;
                                for (size_t i = 0; i < icg; ++i) {
                                    const float* wv = wt + i * ocp;
                                    for (size_t p = 0; p < kFloatPixels; ++p) {
                                        const float xv = xs[p][i];
                                        for (size_t j = 0; j < kFloatOcBlock; ++j)
                                            acc[p][j] += xv * wv[j];
                                    }
                                }
                            }
                        }
                        for (size_t p = 0; p < kFloatPixels; ++p) finish(ox + p, acc[p]);
                        ox += kFloatPixels;
                        continue;
                    }
                    // One pixel, skipping the taps outside the input.
                    for (size_t j = 0; j < kFloatOcBlock; ++j)
                        acc[0][j] = o0 + j < ocg ? bv[grp * ocg + o0 + j] : 0.0f;
                    for (size_t yi = 0; yi < nky; ++yi) {
                        const size_t ky = kys[yi];
                        const float* xrow =
                            x + (b * g.in_h + iy_of(ky)) * g.in_w * g.in_c + grp * icg;
                        for (size_t kx = 0; kx < kw; ++kx) {
                            const int64_t ix = ix_of(ox, kx);
                            if (ix < 0 || ix >= int64_t(g.in_w)) continue;
                            const float* xs = xrow + size_t(ix) * g.in_c;
                            const float* wt = wg + (ky * kw + kx) * icg * ocp + o0;
                            for (size_t i = 0; i < icg; ++i) {
                                const float xv = xs[i];
                                const float* wv = wt + i * ocp;
                                for (size_t j = 0; j < kFloatOcBlock; ++j) acc[0][j] += xv * wv[j];
                            }
                        }
                    }
                    finish(ox, acc[0]);
                    ++ox;
                }
            }
        }
    });
}

}  // namespace

void conv_reference(const ConvGeometry& g, const In& in, const In& f, const In& bias,
                    const Out& out) {
    if (!quantised(in)) {
        float sum = 0.0f;
        bool first = true;
        conv_loop(
            g,
            [&](size_t oc, size_t ii, size_t fi) {
                if (first) {
                    sum = load(bias, oc);
                    first = false;
                }
                sum += load(in, ii) * load(f, fi);
            },
            [&](size_t oi, size_t oc) {
                if (first) sum = load(bias, oc);  // the window missed the input entirely
                store(out, oi, activate(g.w.fuse, sum));
                first = true;
            });
        return;
    }
    const bool per_channel = f.op->type == ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL;
    const Requant rq(g, in, f, out);
    const int32_t zin = in.op->zero_point;
    const int32_t zf = per_channel ? 0 : f.op->zero_point;
    int32_t acc = 0;
    bool first = true;
    conv_loop(
        g,
        [&](size_t oc, size_t ii, size_t fi) {
            if (first) {
                acc = read_i32(bias.data, oc);
                first = false;
            }
            const int32_t fv = per_channel ? int32_t(int8_t(f.data[fi])) : int32_t(f.data[fi]);
            acc += (int32_t(in.data[ii]) - zin) * (fv - zf);
        },
        [&](size_t oi, size_t oc) {
            if (first) acc = read_i32(bias.data, oc);
            out.data[oi] = rq.apply(acc, oc);
            first = true;
        });
}

void conv_fast(const ConvGeometry& g, const In& in, const In& f, const In& bias, const Out& out,
               unsigned threads) {
    // Depthwise convolutions (one input channel per output) are not a matrix
    // product; they keep the direct loops.
    if (g.depthwise) {
        conv_reference(g, in, f, bias, out);
        return;
    }
    if (quantised(in)) {
        conv_fast_quant(g, in, f, bias, out, threads);
    } else {
        conv_fast_float(g, in, f, bias, out, threads);
    }
}

}  // namespace nnsub
