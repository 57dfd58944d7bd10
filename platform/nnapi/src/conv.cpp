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
// Defined for x86 whatever the build flags, because the AVX2 functions carry their own target
// attribute and have_avx2() decides at run time whether they are used.
#define NNSUB_HAVE_AVX2_PATH 1
#endif

#include <orvia_common/cpu_level.h>
#include <orvia_common/half_float.h>
#include "quant.h"

namespace nnsub {

using orvia::float_to_half;
using orvia::half_to_float;

namespace {

// Goes through memcpy because operand data is a byte pointer that need not be aligned for int32_t.
int32_t read_i32(const uint8_t* p, size_t i) {
    int32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}

// Maps a tap to its element in the filter. A depthwise filter is stored as [ky][kx][out channel],
// any other as [out channel][ky][kx][input channel in group]. With a 3x3 kernel and 4 channels per
// group, oc 2, ky 1, kx 0, channel 3 gives ((2 * 3 + 1) * 3 + 0) * 4 + 3 = 87.
size_t filter_index(const ConvGeometry& g, size_t oc, size_t ky, size_t kx, size_t ic_in_group) {
    const size_t kh = size_t(g.w.kernel_h), kw = size_t(g.w.kernel_w);
    if (g.depthwise) return (ky * kw + kx) * g.out_c + oc;
    const size_t icg = g.in_c / g.groups;
    return ((oc * kh + ky) * kw + kx) * icg + ic_in_group;
}

// Walks the output in storage order. For one output value it calls acc for the taps that fall
// inside the input, then emit once; acc may not be called at all, so emit must cope with an empty
// window.
template <typename Accumulate, typename Emit>
void conv_loop(const ConvGeometry& g, Accumulate acc, Emit emit) {
    const size_t ocg = g.out_c / g.groups;
    const size_t icg = g.depthwise ? 1 : g.in_c / g.groups;
    for (size_t b = 0; b < g.batch; ++b)
        for (size_t oy = 0; oy < g.out_h; ++oy)
            for (size_t ox = 0; ox < g.out_w; ++ox)
                for (size_t oc = 0; oc < g.out_c; ++oc) {
                    // First input channel this output reads. Depthwise with multiplier 2 sends
                    // outputs 0 and 1 to input 0, and 2 and 3 to input 1. With 6 inputs and 8
                    // outputs in 2 groups, output 5 is in group 1 and starts at input 3.
                    const size_t first_ic =
                        g.depthwise ? oc / g.depth_multiplier : (oc / ocg) * icg;
                    for (size_t ky = 0; ky < size_t(g.w.kernel_h); ++ky) {
                        // Signed, because padding puts taps before the first row: with stride 2
                        // and top padding 1, output row 0 and tap 0 give -1, which is skipped.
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

// The input's type alone selects integer or float arithmetic for the whole convolution.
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
            // Accumulated sums are in units of input scale times filter scale; this turns the
            // ratio to the output scale into an integer multiplier and a shift. Scales 0.5 and
            // 0.25 with output scale 0.5 give a factor of 0.25.
            quantize_multiplier(double(in.op->scale) * fs / double(out.op->scale), &mult[oc],
                                &shift[oc]);
        }
        // The fused activation becomes an integer range in output units, so the clamp in apply()
        // performs the activation too.
        activation_range_u8(g.w.fuse, out.op->scale, out.op->zero_point, &lo, &hi);
        zero_point = out.op->zero_point;
    }
    uint8_t apply(int32_t acc, size_t oc) const {
        // The zero point is added after scaling and before the clamp, since lo and hi are already
        // offset by it.
        const int32_t v = multiply_by_quantized_multiplier(acc, mult[oc], shift[oc]) + zero_point;
        return uint8_t(std::min(hi, std::max(lo, v)));
    }
};

// Calls fn(worker, item) for every item in [0, items), spread over threads
// that take the next item as they finish one; worker < the returned count.
unsigned worker_count(size_t items, unsigned threads) {
    // Zero threads means the machine's own count, which the library may report as 0, hence the
    // lower limit of 1.
    unsigned t = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    // No more workers than items, but at least one even when there are no items.
    return unsigned(std::max<size_t>(1, std::min<size_t>(t, items)));
}

template <typename Fn>
void parallel_items(size_t items, unsigned workers, Fn fn) {
    // A single worker runs on the calling thread and in item order; with more workers the order is
    // not fixed, so items must not depend on one another.
    if (workers <= 1) {
        for (size_t i = 0; i < items; ++i) fn(0u, i);
        return;
    }
    std::atomic<size_t> next{0};
    auto work = [&](unsigned worker) {
        // fetch_add hands out each index once. A worker stops when its index reaches items, so the
        // counter ends above items without harm.
        for (size_t i = next.fetch_add(1); i < items; i = next.fetch_add(1)) fn(worker, i);
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (unsigned k = 1; k < workers; ++k) pool.emplace_back(work, k);
    // The calling thread is worker 0, so one thread fewer is started than there are workers.
    work(0);
    // Joining before the return keeps the captured references valid and makes all results visible
    // to the caller.
    for (std::thread& t : pool) t.join();
}

// ---- quantised: int16 products summed in int32 -------------------------------
//
// The input, minus its zero point, is copied once into an int16 image with the
// padding around it as zeros (a tap outside the input adds nothing, which is
// what the reference's skipping amounts to), channels padded to pairs. The
// filter, minus its zero point, is packed as [tap][channel pair][output
// channel][2], so one multiply-add of int16 pairs covers two input channels for
// four (SSE2) or eight (AVX2) output channels, and a block of neighbouring
// output pixels shares every filter load.

constexpr size_t kOcBlock = 16;  // output channels per inner block

struct QuantPlan {
    size_t icg, ocg, icp, taps, ocp;
    std::vector<int16_t> b;  // [group][tap][icp / 2][ocp][2]
    std::vector<int32_t> bias;
};

QuantPlan plan_quant(const ConvGeometry& g, const In& f, const In& bias) {
    QuantPlan p;
    p.icg = g.in_c / g.groups;
    p.ocg = g.out_c / g.groups;
    // Channels are rounded up to an even number for the pairwise multiply-add: 3 input channels
    // take 4 slots.
    p.icp = (p.icg + 1) / 2 * 2;
    p.taps = size_t(g.w.kernel_h) * size_t(g.w.kernel_w);
    // Output channels are rounded up to whole blocks of 16, so 20 take 32 slots. The kernels can
    // then process full blocks, and the surplus results are dropped later.
    p.ocp = (p.ocg + kOcBlock - 1) / kOcBlock * kOcBlock;
    // Filling with zeros matters: the slots added by rounding are not written below and must
    // contribute nothing.
    p.b.assign(g.groups * p.taps * p.icp * p.ocp, 0);
    const bool per_channel = f.op->type == ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL;
    const int32_t zf = per_channel ? 0 : f.op->zero_point;
    for (size_t grp = 0; grp < g.groups; ++grp)
        for (size_t o = 0; o < p.ocg; ++o) {
            const size_t oc = grp * p.ocg + o;
            const uint8_t* src = f.data + oc * p.taps * p.icg;  // [oc][ky][kx][icg]
            for (size_t t = 0; t < p.taps; ++t)
                for (size_t i = 0; i < p.icg; ++i) {
                    const uint8_t q = src[t * p.icg + i];
                    // Per-channel filters hold signed bytes with zero point 0; the others hold
                    // unsigned bytes. After subtracting a zero point of 0..255 the value lies in
                    // -255..255 and fits int16.
                    const int32_t v = per_channel ? int32_t(int8_t(q)) : int32_t(q) - zf;
                    // Both channels of a pair sit side by side for one output. In group 0 with icp
                    // 4 and ocp 16, tap 1, input channel 3, output 5 lands at ((1 * 2 + 1) * 16 +
                    // 5) * 2 + 1 = 107.
                    p.b[(((grp * p.taps + t) * (p.icp / 2) + i / 2) * p.ocp + o) * 2 + i % 2] =
                        int16_t(v);
                }
        }
    p.bias.resize(g.out_c);
    // The bias is kept apart from the packed filter and added at requantisation.
    for (size_t oc = 0; oc < g.out_c; ++oc) p.bias[oc] = read_i32(bias.data, oc);
    return p;
}

// What the block kernels read: `a` is the first pixel's window origin in the
// padded image, `pixel` the distance between neighbouring output pixels,
// `tap` the offsets of the taps from the origin; `b` the block's first output
// channel in the packed filter.
struct QuantBlock {
    const int16_t* a;
    size_t pixel;
    const size_t* tap;
    // pairs is half the padded input channel count. ocp is the padded output count of a group and
    // sets how far apart successive channel pairs lie in b.
    size_t taps, pairs, ocp;
    const int16_t* b;
};

#if !defined(__SSE2__)
void quant_block_scalar(const QuantBlock& q, size_t pixels, int32_t out[][kOcBlock]) {
    for (size_t i = 0; i < pixels; ++i) {
        for (size_t j = 0; j < kOcBlock; ++j) out[i][j] = 0;
        const int16_t* bk = q.b;
        for (size_t t = 0; t < q.taps; ++t) {
            const int16_t* x = q.a + i * q.pixel + q.tap[t];
            // bk moves by a whole row of ocp output channels, although 16 are read, so it reaches
            // the same block's weights for the next pair and then the next tap.
            for (size_t c = 0; c < q.pairs; ++c, bk += q.ocp * 2)
                for (size_t j = 0; j < kOcBlock; ++j)
                    out[i][j] += int32_t(x[2 * c]) * bk[2 * j] + int32_t(x[2 * c + 1]) * bk[2 * j + 1];
        }
    }
}
#else
// Two pixels against 16 channels.
void quant_block2_sse2(const QuantBlock& q, int32_t out[][kOcBlock]) {
    // The first digit is the pixel and the second a group of four output channels, so c12 holds
    // channels 8 to 11 of pixel 1.
    __m128i c00 = _mm_setzero_si128(), c01 = c00, c02 = c00, c03 = c00;
    __m128i c10 = c00, c11 = c00, c12 = c00, c13 = c00;
    const int16_t* bk = q.b;
    for (size_t t = 0; t < q.taps; ++t) {
        const int16_t* x0 = q.a + q.tap[t];
        const int16_t* x1 = x0 + q.pixel;
        for (size_t c = 0; c < q.pairs; ++c, bk += q.ocp * 2) {
            int32_t p0, p1;
            // Loads two neighbouring int16 channels as one 32-bit value, without alignment or
            // aliasing trouble, to be repeated across the register.
            std::memcpy(&p0, x0 + 2 * c, 4);
            std::memcpy(&p1, x1 + 2 * c, 4);
            const __m128i v0 = _mm_set1_epi32(p0), v1 = _mm_set1_epi32(p1);
            const __m128i* bv = reinterpret_cast<const __m128i*>(bk);
            const __m128i b0 = _mm_loadu_si128(bv), b1 = _mm_loadu_si128(bv + 1);
            const __m128i b2 = _mm_loadu_si128(bv + 2), b3 = _mm_loadu_si128(bv + 3);
            // Multiplies both channels of the pair by their weights and adds the two products per
            // output. With factors within -255..255 a pair sum is at most 130050 in size, so int32
            // does not overflow in this step.
            c00 = _mm_add_epi32(c00, _mm_madd_epi16(v0, b0));
            c01 = _mm_add_epi32(c01, _mm_madd_epi16(v0, b1));
            c02 = _mm_add_epi32(c02, _mm_madd_epi16(v0, b2));
            c03 = _mm_add_epi32(c03, _mm_madd_epi16(v0, b3));
            c10 = _mm_add_epi32(c10, _mm_madd_epi16(v1, b0));
            c11 = _mm_add_epi32(c11, _mm_madd_epi16(v1, b1));
            c12 = _mm_add_epi32(c12, _mm_madd_epi16(v1, b2));
            c13 = _mm_add_epi32(c13, _mm_madd_epi16(v1, b3));
        }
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
// Four pixels against 16 channels.
__attribute__((target("avx2"))) void quant_block4_avx2(const QuantBlock& q,
                                                        int32_t out[][kOcBlock]) {
    __m256i c[4][2];
    for (int i = 0; i < 4; ++i) c[i][0] = c[i][1] = _mm256_setzero_si256();
    const int16_t* bk = q.b;
    for (size_t t = 0; t < q.taps; ++t) {
        const int16_t* x = q.a + q.tap[t];
        for (size_t ch = 0; ch < q.pairs; ++ch, bk += q.ocp * 2) {
            const __m256i* bv = reinterpret_cast<const __m256i*>(bk);
            // Two registers hold 32 int16 weights, the pairs for 16 output channels; loading them
            // once serves four pixels.
            const __m256i b0 = _mm256_loadu_si256(bv), b1 = _mm256_loadu_si256(bv + 1);
            for (int i = 0; i < 4; ++i) {
                int32_t pair;
                // Neighbouring pixels differ by a fixed distance in the padded image, so one tap
                // offset serves all four.
                std::memcpy(&pair, x + i * q.pixel + 2 * ch, 4);
                const __m256i v = _mm256_set1_epi32(pair);
                c[i][0] = _mm256_add_epi32(c[i][0], _mm256_madd_epi16(v, b0));
                c[i][1] = _mm256_add_epi32(c[i][1], _mm256_madd_epi16(v, b1));
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i]), c[i][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i] + 8), c[i][1]);
    }
}

// The requantisation of Requant::apply for eight channels at once, for
// channels whose multiplier needs no left shift (a real multiplier below one):
// the rounding doubling high multiply in 64-bit lanes, then the rounding right
// shift, the zero point and the clamp; the same integers as the scalar form.
struct RequantLanes {
    std::vector<int32_t> mult, right, mask, bias;  // padded to whole blocks
    std::vector<uint8_t> block_ok;                 // per block of 16 channels
};

// (a * b + nudge) / 2^31 in the 64-bit lanes, truncated towards zero; the
// quotient fits 32 bits, so a logical shift gives its low half.
__attribute__((target("avx2"), always_inline)) inline __m256i high_avx2(__m256i a, __m256i b) {
    const __m256i zero = _mm256_setzero_si256();
    // Multiplies the low signed 32 bits of each 64-bit lane and ignores the upper half, so four
    // products come out of one call.
    const __m256i ab = _mm256_mul_epi32(a, b);
    const __m256i neg = _mm256_cmpgt_epi64(zero, ab);
    // The nudge rounds to nearest: a product of 2^30, which is half a unit, becomes 1, while -2^30
    // becomes 0 after truncation.
    const __m256i nudge = _mm256_blendv_epi8(_mm256_set1_epi64x(int64_t(1) << 30),
                                             _mm256_set1_epi64x(1 - (int64_t(1) << 30)), neg);
    __m256i t = _mm256_add_epi64(ab, nudge);
    // A shift rounds down, so negative values first get 2^31 - 1 added, which turns rounding down
    // into rounding towards zero.
    t = _mm256_add_epi64(t, _mm256_and_si256(neg, _mm256_set1_epi64x((int64_t(1) << 31) - 1)));
    return _mm256_srli_epi64(t, 31);
}

__attribute__((target("avx2"))) void requant8_avx2(const int32_t* sums, const int32_t* bias,
                                                    const int32_t* mult, const int32_t* right,
                                                    const int32_t* mask, int32_t zero_point,
                                                    int32_t lo, int32_t hi, int32_t* out) {
    // The bias joins the sums here, as in the scalar path, before scaling.
    const __m256i x = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bias)));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i even = high_avx2(x, m);
    // The odd lanes are moved into the low halves that the multiply reads. Zeros shifted in above
    // them do no harm, because those upper bits are ignored.
    const __m256i odd = high_avx2(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(m, 32));
    // Puts the eight results back in order: the mask takes 32-bit lanes 1, 3, 5 and 7 from the odd
    // products, shifted back up.
    const __m256i h = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right));
    const __m256i mk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
    const __m256i rem = _mm256_and_si256(h, mk);
    // A comparison yields -1 where true, so subtracting it raises the threshold by 1 for negative
    // values. Halves then round away from zero: with a shift of 2, 6 gives 1 + 1 = 2, while -6
    // gives -2 with remainder 2 not above threshold 2.
    const __m256i thr = _mm256_sub_epi32(_mm256_srli_epi32(mk, 1), _mm256_cmpgt_epi32(zero, h));
    // Shifts each lane by its own amount, since channels may have different scales. With a shift
    // of 0 the mask and remainder are 0, and the value passes unchanged.
    __m256i v = _mm256_sub_epi32(_mm256_srav_epi32(h, r), _mm256_cmpgt_epi32(rem, thr));
    v = _mm256_add_epi32(v, _mm256_set1_epi32(zero_point));
    v = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(lo)), _mm256_set1_epi32(hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

bool have_avx2() {
    // Needs both the processor's support and the configured CPU level. The answer is cached, so a
    // level changed after the first call has no effect here.
    static const bool yes =
        __builtin_cpu_supports("avx2") && orvia::cpuLevelAllows(orvia::CpuLevel::kAvx2);
    return yes;
}
#endif

void conv_fast_quant(const ConvGeometry& g, const In& in, const In& f, const In& bias,
                     const Out& out, unsigned threads) {
    const QuantPlan p = plan_quant(g, f, bias);
    const Requant rq(g, in, f, out);
    const int32_t zin = in.op->zero_point;
    const size_t kh = size_t(g.w.kernel_h), kw = size_t(g.w.kernel_w);
    const size_t sh = size_t(g.w.stride_h), sw = size_t(g.w.stride_w);
    const size_t dh = size_t(g.w.dilation_h), dw = size_t(g.w.dilation_w);
    const size_t top = size_t(g.w.pad_top), left = size_t(g.w.pad_left);
    // The padded image: every window lies inside it.
    const size_t hp = std::max(g.in_h + top, (g.out_h - 1) * sh + (kh - 1) * dh + 1);
    const size_t wp = std::max(g.in_w + left, (g.out_w - 1) * sw + (kw - 1) * dw + 1);
    const size_t plane = hp * wp * p.icp;  // one image of one group
    // Every row of the image is written below before it is read.
    thread_local Scratch<int16_t> image_storage;
    // The pointer is taken on the calling thread. Naming image_storage inside a worker's lambda
    // would reach that worker's own thread-local object instead.
    int16_t* const image = image_storage.get(g.batch * g.groups * plane);
    const size_t image_rows = g.batch * g.groups * hp;
    // One worker per 16 rows at most, so 40 rows use up to two and a small image starts no thread.
    parallel_items(image_rows, worker_count(image_rows / 16, threads), [&](unsigned, size_t r) {
        // Rows are numbered by batch, then group, then row. With 7 rows per plane and 2 groups,
        // row 24 is row 3 of group 1 in batch 1.
        const size_t y = r % hp, grp = (r / hp) % g.groups, b = r / hp / g.groups;
        int16_t* dst = image + r * wp * p.icp;
        // The test against top comes first because y - top is unsigned and would wrap for rows in
        // the top padding.
        if (y < top || y - top >= g.in_h) {
            std::fill(dst, dst + wp * p.icp, int16_t(0));
            return;
        }
        std::fill(dst, dst + left * p.icp, int16_t(0));
        std::fill(dst + (left + g.in_w) * p.icp, dst + wp * p.icp, int16_t(0));
        // Points at the first channel of this group in the interleaved input; the loop then steps
        // by the full channel count to the same group in the next pixel.
        const uint8_t* src = in.data + (b * g.in_h + (y - top)) * g.in_w * g.in_c + grp * p.icg;
        for (size_t x = 0; x < g.in_w; ++x) {
            int16_t* d = dst + (left + x) * p.icp;
            const uint8_t* s = src + x * g.in_c;
            for (size_t i = 0; i < p.icg; ++i) d[i] = int16_t(int32_t(s[i]) - zin);
            // An odd channel count leaves one slot free, which is cleared here so that no leftover
            // scratch contents are read.
            if (p.icg < p.icp) d[p.icg] = 0;
        }
    });
#if defined(NNSUB_HAVE_AVX2_PATH)
    // Per-channel constants of the vector requantisation, by group in whole
    // blocks; a block with a left shift anywhere keeps the scalar form.
    RequantLanes lanes;
    const size_t nl = g.groups * p.ocp;
    lanes.mult.assign(nl, 0);
    lanes.right.assign(nl, 0);
    lanes.mask.assign(nl, 0);
    lanes.bias.assign(nl, 0);
    // Without AVX2 every block starts as not usable, which sends the requantisation through
    // Requant::apply.
    lanes.block_ok.assign(nl / kOcBlock, have_avx2() ? 1 : 0);
    for (size_t grp = 0; grp < g.groups; ++grp)
        for (size_t o = 0; o < p.ocg; ++o) {
            // oc counts real channels, l counts padded slots. With 20 channels per group padded to
            // 32, channel 3 of group 1 is oc 23 but slot 35.
            const size_t oc = grp * p.ocg + o, l = grp * p.ocp + o;
            const int sh = rq.shift[oc];
            if (sh > 0) lanes.block_ok[l / kOcBlock] = 0;
            // The 0 for a left-shifted channel is a filler: its block was just marked unusable, so
            // the vector code does not read it.
            const int right = sh > 0 ? 0 : -sh;
            lanes.mult[l] = rq.mult[oc];
            lanes.right[l] = right;
            // Computed in 64 bits so that a shift of 31 gives 2^31 - 1 without overflow.
            lanes.mask[l] = int32_t((int64_t(1) << right) - 1);
            lanes.bias[l] = p.bias[oc];
        }
#endif
    std::vector<size_t> tap(p.taps);
    // Offsets count int16 elements from the window's origin. In an image 7 pixels wide with icp 4
    // and no dilation, tap row 1, column 2 lies at (7 + 2) * 4 = 36.
    for (size_t ky = 0; ky < kh; ++ky)
        for (size_t kx = 0; kx < kw; ++kx) tap[ky * kw + kx] = (ky * dh * wp + kx * dw) * p.icp;

    const size_t rows = g.batch * g.out_h;
    // An item is one output row of one group. Items write separate bytes of the output, so the
    // workers need no locking.
    parallel_items(rows * g.groups, worker_count(rows * g.groups, threads),
                   [&](unsigned, size_t item) {
        const size_t grp = item % g.groups, row = item / g.groups;
        const size_t b = row / g.out_h, oy = row % g.out_h;
        // The image includes the top and left padding, so output row oy starts at row oy * sh with
        // no padding to subtract and no bounds to test.
        const int16_t* origin = image + (b * g.groups + grp) * plane + oy * sh * wp * p.icp;
        uint8_t* dst_row = out.data + row * g.out_w * g.out_c + grp * p.ocg;
        auto emit = [&](size_t ox, const int32_t* sums, size_t o0) {
            uint8_t* dst = dst_row + ox * g.out_c;
            // Limits writing to real channels. The surplus of a padded block would land on the
            // next group or pixel.
            const size_t end = std::min(p.ocg, o0 + kOcBlock);
#if defined(NNSUB_HAVE_AVX2_PATH)
            const size_t lane0 = grp * p.ocp + o0;
            if (lanes.block_ok[lane0 / kOcBlock]) {
                int32_t v[kOcBlock];
                for (size_t h = 0; h < kOcBlock; h += 8)
                    requant8_avx2(sums + h, &lanes.bias[lane0 + h], &lanes.mult[lane0 + h],
                                  &lanes.right[lane0 + h], &lanes.mask[lane0 + h],
                                  rq.zero_point, rq.lo, rq.hi, v + h);
                // The values are already clamped to the activation range, so narrowing to a byte
                // follows directly.
                for (size_t o = o0; o < end; ++o) dst[o] = uint8_t(v[o - o0]);
                return;
            }
#endif
            for (size_t o = o0; o < end; ++o) {
                const size_t oc = grp * p.ocg + o;
                dst[o] = rq.apply(sums[o - o0] + p.bias[oc], oc);
            }
        };
        for (size_t o0 = 0; o0 < p.ocg; o0 += kOcBlock) {
            // Built anew for each channel block, which also restores the pixel distance that the
            // lone-pixel case below sets to 0. The filter start skips the earlier groups, then two
            // int16 for each earlier output channel.
            QuantBlock q{origin, sw * p.icp, tap.data(), p.taps, p.icp / 2, p.ocp,
                         p.b.data() + grp * p.taps * p.icp * p.ocp + o0 * 2};
            int32_t sums[4][kOcBlock];
            size_t ox = 0;
#if defined(NNSUB_HAVE_AVX2_PATH)
            if (have_avx2()) {
                // Whole groups of four pixels go here and the loop below takes the rest: a width
                // of 7 is done as 4, 2 and 1.
                for (; ox + 4 <= g.out_w; ox += 4) {
                    q.a = origin + ox * sw * p.icp;
                    quant_block4_avx2(q, sums);
                    for (size_t i = 0; i < 4; ++i) emit(ox + i, sums[i], o0);
                }
            }
#endif
            for (; ox < g.out_w; ox += 2) {
                const size_t n = std::min<size_t>(2, g.out_w - ox);
                q.a = origin + ox * sw * p.icp;
#if defined(__SSE2__)
                // A lone last pixel is paired with itself.
                if (n == 1) q.pixel = 0;
                quant_block2_sse2(q, sums);
#else
                quant_block_scalar(q, n, sums);
#endif
                // Emits n results, so the duplicate computed for a lone last pixel is dropped.
                for (size_t i = 0; i < n; ++i) emit(ox + i, sums[i], o0);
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
// Pixels computed together in the float path, each with its own row of sums.
constexpr size_t kFloatPixels = 4;

void conv_fast_float(const ConvGeometry& g, const In& in, const In& f, const In& bias,
                     const Out& out, unsigned threads) {
    const size_t icg = g.in_c / g.groups, ocg = g.out_c / g.groups;
    const size_t kh = size_t(g.w.kernel_h), kw = size_t(g.w.kernel_w);
    const size_t taps = kh * kw;
    // Rounded up to whole blocks of 8, so 10 output channels use 16 slots; the extra ones hold
    // zero weights and their sums are not stored.
    const size_t ocp = (ocg + kFloatOcBlock - 1) / kFloatOcBlock * kFloatOcBlock;
    // Filter as [group][tap][icg][ocp], bias as [out_c]; input in float.
    std::vector<float> wp(g.groups * taps * icg * ocp, 0.0f);
    // Repacking puts the weights of neighbouring output channels next to each other, so the
    // innermost loops below run over consecutive floats.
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
    // Half-precision input, or float input at an unaligned address, is first converted to a float
    // copy. Aligned float input is read in place.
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
        // Kernels of up to 64 rows use the fixed array, which saves an allocation per output row;
        // taller ones need the vector.
        if (kh > 64) {
            ky_heap.resize(kh);
            kys = ky_heap.data();
        }
        // May stay 0 when the window lies wholly above or below the input; the outputs then
        // consist of the bias and the activation, as in conv_reference.
        size_t nky = 0;
        for (size_t ky = 0; ky < kh; ++ky) {
            const int64_t iy = int64_t(oy) * g.w.stride_h - g.w.pad_top +
                               int64_t(ky) * g.w.dilation_h;
            if (iy >= 0 && iy < int64_t(g.in_h)) kys[nky++] = ky;
        }
        // Meant for the rows collected in kys: for others the signed result could be negative and
        // the cast would wrap.
        auto iy_of = [&](size_t ky) {
            return size_t(int64_t(oy) * g.w.stride_h - g.w.pad_top + int64_t(ky) * g.w.dilation_h);
        };
        auto ix_of = [&](size_t ox, size_t kx) {
            return int64_t(ox) * g.w.stride_w - g.w.pad_left + int64_t(kx) * g.w.dilation_w;
        };
        // Testing the first and last tap is enough, since the columns in between increase with kx.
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
                // Advances by four where the windows allow it, else by one. With width 8, a 3-tap
                // kernel, left padding 1 and stride 1, pixel 0 goes alone, 1 to 4 together, then
                // 5, 6 and 7 alone.
                while (ox < g.out_w) {
                    // If the leftmost and rightmost of the four windows are inside, so are the two
                    // between them, and the block needs no column tests.
                    if (ox + kFloatPixels <= g.out_w && inside(ox) &&
                        inside(ox + kFloatPixels - 1)) {
                        // Four pixels whose windows lie inside the input along x.
                        for (size_t p = 0; p < kFloatPixels; ++p)
                            for (size_t j = 0; j < kFloatOcBlock; ++j)
                                acc[p][j] = o0 + j < ocg ? bv[grp * ocg + o0 + j] : 0.0f;
                        // Rows, columns and input channels are visited in the same order as in
                        // conv_loop; changing the order of these loops would change float
                        // rounding.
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
                                        // The fixed count of eight, padding included, keeps this
                                        // loop free of a remainder and suited to vector code.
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
                            // Skipping the tap, rather than adding a zero product, keeps the
                            // sequence of additions equal to the reference.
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

// Runs conv_loop with one pair of callbacks for float and one for quantised data. The flag first
// marks the start of an output value, because conv_loop has no callback for it: the bias is loaded
// at the first tap and the flag is set again in emit.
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
                // The bias is already in the sum when the first product is added; conv_fast_float
                // starts from the bias in the same way.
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
            // Both zero points are removed before multiplying: an input byte equal to zin stands
            // for 0 and adds nothing.
            acc += (int32_t(in.data[ii]) - zin) * (fv - zf);
        },
        [&](size_t oi, size_t oc) {
            // Covers a window without any tap inside the input, where acc would otherwise still
            // hold the previous output's sum.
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
        // The thread count is not used here, so depthwise work runs on the calling thread.
        conv_reference(g, in, f, bias, out);
        return;
    }
    if (quantised(in)) {
        conv_fast_quant(g, in, f, bias, out, threads);
    } else {
        // Handles both float and half precision, as load() and store() convert at the edges and
        // the sums are kept in float.
        conv_fast_float(g, in, f, bias, out, threads);
    }
}

}  // namespace nnsub
