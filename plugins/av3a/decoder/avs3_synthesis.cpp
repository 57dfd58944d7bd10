#include "avs3_synthesis.h"

#include <cmath>
#include <cstring>

#include "avs3_lpc.h"
#include "avs3_band_tools.h"
#include "avs3_internal.h"
#include "avs3_tns.h"
#include "avs3_vector.h"

using avs3_internal::Float4;
using avs3_internal::Int4;
using avs3_internal::Load4;
using avs3_internal::Store4;

namespace {

constexpr int kMaxTransform = 2 * AVS3_FRAME_LENGTH;

bool SupportedLength(int length) { return length == 256 || length == 1024 || length == 2048; }

// Rotation factors e^(-i pi (j + 1/8) / m) of the DCT-IV below, j < m/2,
// made by the recurrence c' = c cos(pi/m) - s sin(pi/m), s' = s cos(pi/m) +
// c sin(pi/m) from the first one; kept per length, so a transform reads them
// instead of walking the recurrence's chain of dependent products.
struct Rotation {
    float c[AVS3_FRAME_LENGTH / 2], s[AVS3_FRAME_LENGTH / 2];
    explicit Rotation(int m) {
        const float stepC = static_cast<float>(std::cos(M_PI / m));
        const float stepS = static_cast<float>(std::sin(M_PI / m));
        float cc = static_cast<float>(std::cos(M_PI / (8.0 * m)));
        float ss = static_cast<float>(std::sin(M_PI / (8.0 * m)));
        for (int j = 0; j < m / 2; ++j) {
            c[j] = cc, s[j] = ss;
            const float nc = cc * stepC - ss * stepS;
            ss = ss * stepC + cc * stepS;
            cc = nc;
        }
    }
};

const Rotation& RotationOf(int m) {
    static const Rotation r128(128), r512(512), r1024(1024);
    return m == 128 ? r128 : m == 512 ? r512 : r1024;
}

#if AVS3_HAVE_FLOAT16
#define AVS3_DCT4_WIDE 1
using avs3_internal::Float16;
using avs3_internal::Load16;
using avs3_internal::Store16;

// Dct4 below with sixteen values a vector (AVX-512): each lane the four-lane
// form's arithmetic on the same values; the post-rotation writes the output
// directly, each step forming X(2k) for its k and the X(m - 1 - 2k) that
// interleave with them.
__attribute__((target("avx512f"))) void Dct4Wide(const float* v, float* out, int m, const float* rc,
                                                 const float* rs) {
    const int h = m / 2;
    float re[AVS3_FRAME_LENGTH / 2], im[AVS3_FRAME_LENGTH / 2];
    for (int n = 0; n < h; n += 16) {
        const Float16 a = __builtin_shufflevector(Load16(v + 2 * n), Load16(v + 2 * n + 16), 0, 2, 4, 6, 8, 10, 12,
                                                  14, 16, 18, 20, 22, 24, 26, 28, 30);
        const Float16 b = __builtin_shufflevector(Load16(v + m - 32 - 2 * n), Load16(v + m - 16 - 2 * n), 31, 29,
                                                  27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
        const Float16 c = Load16(rc + n), s = Load16(rs + n);
        Store16(re + n, a * c + b * s);
        Store16(im + n, b * c - a * s);
    }
    FFT(re, im, static_cast<int16_t>(h));
    for (int k = 0; k < h; k += 16) {
        const int j = h - 16 - k;
        const Float16 x = Load16(re + k), y = Load16(im + k), c = Load16(rc + k), s = Load16(rs + k);
        const Float16 even = x * c + y * s;
        const Float16 xo = Load16(re + j), yo = Load16(im + j), co = Load16(rc + j), so = Load16(rs + j);
        const Float16 o = -(yo * co - xo * so);
        const Float16 odd = __builtin_shufflevector(o, o, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        Store16(out + 2 * k,
                __builtin_shufflevector(even, odd, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
        Store16(out + 2 * k + 16,
                __builtin_shufflevector(even, odd, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
    }
}
#endif

// DCT-IV of m values (128, 512 or 1024), X(k) = sum_n v(n) cos(pi/m (n +
// 1/2)(k + 1/2)), through an m/2-point complex FFT between a pre- and a
// post-rotation by e^(-i pi (j + 1/8) / m). The rotations take four values
// a vector: the pre-rotation pairs v(2n) with v(m - 1 - 2n), the
// post-rotation writes X(2k) and X(m - 1 - 2k), which interleave.
void Dct4(const float* v, float* out, int m) {
#if AVS3_DCT4_WIDE
    if (Avs3WideLevel() == 2 && m % 64 == 0) {
        const Rotation& r = RotationOf(m);
        Dct4Wide(v, out, m, r.c, r.s);
        return;
    }
#endif
    const int h = m / 2;
    float re[AVS3_FRAME_LENGTH / 2], im[AVS3_FRAME_LENGTH / 2];
    const Rotation& r = RotationOf(m);
    for (int n = 0; n < h; n += 4) {
        const Float4 a = __builtin_shufflevector(Load4(v + 2 * n), Load4(v + 2 * n + 4), 0, 2, 4, 6);
        const Float4 b = __builtin_shufflevector(Load4(v + m - 8 - 2 * n), Load4(v + m - 4 - 2 * n), 7, 5, 3, 1);
        const Float4 c = Load4(r.c + n), s = Load4(r.s + n);
        Store4(re + n, a * c + b * s);
        Store4(im + n, b * c - a * s);
    }
    FFT(re, im, static_cast<int16_t>(h));
    // Even outputs X(2k) in e, odd ones X(m - 1 - 2k) in o, by k.
    float e[AVS3_FRAME_LENGTH / 2], o[AVS3_FRAME_LENGTH / 2];
    for (int k = 0; k < h; k += 4) {
        const Float4 x = Load4(re + k), y = Load4(im + k), c = Load4(r.c + k), s = Load4(r.s + k);
        Store4(e + k, x * c + y * s);
        Store4(o + k, -(y * c - x * s));
    }
    // X(2k + 1) = X(m - 1 - 2(h - 1 - k)): out[2k .. 2k + 7] alternates e(k),
    // e(k + 1), ... with o(h - 1 - k), o(h - 2 - k), ...
    for (int k = 0; k < h; k += 4) {
        const Float4 even = Load4(e + k);
        const Float4 odd = __builtin_shufflevector(Load4(o + h - 4 - k), Load4(o + h - 4 - k), 3, 2, 1, 0);
        Store4(out + 2 * k, __builtin_shufflevector(even, odd, 0, 4, 1, 5));
        Store4(out + 2 * k + 4, __builtin_shufflevector(even, odd, 2, 6, 3, 7));
    }
}

float TransformScale(int m) { return static_cast<float>(std::sqrt(2.0 / m)); }

typedef int16_t Short8 __attribute__((vector_size(16)));
typedef int64_t Long2 __attribute__((vector_size(16)));

// Rows a[0..7] of eight values each as columns: out[t] holds a[r][t] in lane
// r. Interleaves of 16-, 32- and 64-bit pieces.
inline void Transpose8x8(const Short8* a, Short8* out) {
    Int4 b[8];
    for (int k = 0; k < 4; ++k) {
        b[2 * k] = reinterpret_cast<Int4>(__builtin_shufflevector(a[2 * k], a[2 * k + 1], 0, 8, 1, 9, 2, 10, 3, 11));
        b[2 * k + 1] =
            reinterpret_cast<Int4>(__builtin_shufflevector(a[2 * k], a[2 * k + 1], 4, 12, 5, 13, 6, 14, 7, 15));
    }
    // b[0], b[1]: rows 0-1, times 0-3 and 4-7; b[2], b[3]: rows 2-3; ...
    Long2 c[8];
    for (int k = 0; k < 2; ++k)
        for (int h = 0; h < 2; ++h) {
            const Int4 x = b[4 * k + h], y = b[4 * k + 2 + h];
            c[4 * k + 2 * h] = reinterpret_cast<Long2>(__builtin_shufflevector(x, y, 0, 4, 1, 5));
            c[4 * k + 2 * h + 1] = reinterpret_cast<Long2>(__builtin_shufflevector(x, y, 2, 6, 3, 7));
        }
    // c[0..3]: rows 0-3, times 0-1, 2-3, 4-5, 6-7; c[4..7]: rows 4-7.
    for (int p = 0; p < 4; ++p) {
        out[2 * p] = reinterpret_cast<Short8>(__builtin_shufflevector(c[p], c[4 + p], 0, 2));
        out[2 * p + 1] = reinterpret_cast<Short8>(__builtin_shufflevector(c[p], c[4 + p], 1, 3));
    }
}

}  // namespace

extern "C" {

void InitCoreConfig(Avs3CoreConfig* config, int16_t n) {
    const int16_t s = static_cast<int16_t>(n / AVS3_SHORT_WINDOWS);
    GetMdctWindow(config->longWindow, n);
    GetMdctWindow(config->shortWindow, s);
    config->shortLength = s;
    config->frameLength = n;
    config->shortOffset = static_cast<int16_t>((n - s) / 2);
}

void GetMdctWindow(float* window, int16_t n) {
    const float pi = 3.1415927f;
    for (int16_t i = 0; i < n; ++i) {
        const float angle = pi / (2.0f * static_cast<float>(n)) * (static_cast<float>(i) + 0.5f);
        window[i] = static_cast<float>(std::sin(static_cast<double>(angle)));
    }
}

void GetWindowShape(const Avs3CoreConfig* config, int16_t type, float* left, float* right) {
    const int n = config->frameLength, s = config->shortLength;
    const bool shortLeft = type == AVS3_EIGHT_SHORT_WINDOW || type == AVS3_SHORT_TO_LONG_WINDOW;
    const bool shortRight = type == AVS3_EIGHT_SHORT_WINDOW || type == AVS3_LONG_TO_SHORT_WINDOW;
    const float* lw = shortLeft ? config->shortWindow : config->longWindow;
    const int ln = shortLeft ? s : n;
    for (int i = 0; i < ln; ++i) left[i] = lw[i];
    const float* rw = shortRight ? config->shortWindow : config->longWindow;
    const int rn = shortRight ? s : n;
    for (int i = 0; i < rn; ++i) right[i] = rw[rn - 1 - i];
}

void WindowSignal(const Avs3CoreConfig* config, const float* in, float* out, int16_t type, const float* left,
                  const float* right) {
    const int n = config->frameLength, s = config->shortLength, o = config->shortOffset;
    switch (type) {
    case AVS3_LONG_WINDOW:
        for (int i = 0; i < n; ++i) out[i] = in[i] * left[i];
        for (int i = 0; i < n; ++i) out[n + i] = in[n + i] * right[i];
        break;
    case AVS3_LONG_TO_SHORT_WINDOW:
        for (int i = 0; i < n; ++i) out[i] = in[i] * left[i];
        for (int i = 0; i < o; ++i) out[n + i] = in[n + i];
        for (int i = 0; i < s; ++i) out[n + o + i] = in[n + o + i] * right[i];
        for (int i = n + o + s; i < 2 * n; ++i) out[i] = 0.0f;
        break;
    case AVS3_SHORT_TO_LONG_WINDOW:
        for (int i = 0; i < o; ++i) out[i] = 0.0f;
        for (int i = 0; i < s; ++i) out[o + i] = in[o + i] * left[i];
        for (int i = o + s; i < n; ++i) out[i] = in[i];
        for (int i = 0; i < n; ++i) out[n + i] = in[n + i] * right[i];
        break;
    case AVS3_EIGHT_SHORT_WINDOW:
        for (int i = 0; i < s; ++i) out[i] = in[i] * left[i];
        for (int i = 0; i < s; ++i) out[s + i] = in[s + i] * right[i];
        break;
    default:
        if (out != in) std::memmove(out, in, sizeof(float) * 2 * static_cast<size_t>(n));
        break;
    }
}

void IMDCT(float* data, int16_t length) {
    if (!SupportedLength(length)) return;
    const int m = length / 2;
    float w[AVS3_FRAME_LENGTH];
    Dct4(data, w, m);
    const float scale = TransformScale(m);
    // y(t) = w(t + M/2) continued with the DCT-IV's symmetries: odd about
    // M - 1/2 and antiperiodic with period 2M; one loop for each piece, so
    // that no sample takes a branch.
    const int q = m / 2;
    for (int t = 0; t < q; ++t) data[t] = w[t + q] * scale;
    for (int t = q; t < q + m; ++t) data[t] = -w[2 * m - 1 - q - t] * scale;
    for (int t = q + m; t < length; ++t) data[t] = -w[t + q - 2 * m] * scale;
}

void MDCT(float* input, float* output, int16_t length) {
    if (!SupportedLength(length)) return;
    const int m = length / 2;
    float v[AVS3_FRAME_LENGTH];
    // Fold the 2M samples onto the DCT-IV's M inputs.
    for (int n = 0; n < m / 2; ++n) v[n] = -input[3 * m / 2 - 1 - n] - input[3 * m / 2 + n];
    for (int n = m / 2; n < m; ++n) v[n] = input[n - m / 2] - input[3 * m / 2 - 1 - n];
    Dct4(v, output, m);
    const float scale = TransformScale(m);
    for (int k = 0; k < m; ++k) output[k] *= scale;
}

}  // extern "C"

namespace {

// The element-wise loops around the transforms, compiled once as built and
// once for AVX-512 (used where the machine has it): vector loops of either
// width compute every element as the scalar loop does.
__attribute__((always_inline)) inline void FoldWindowed(const float* input, const float* window, float* v, int m) {
    const int h = m / 2;
    // MDCT's fold of the windowed block: sample j < M is input(j) w(j), sample
    // M + j is input(M + j) w(M - 1 - j).
    for (int n = 0; n < h; ++n)
        v[n] = -(input[3 * h - 1 - n] * window[h + n]) - input[3 * h + n] * window[h - 1 - n];
    for (int n = h; n < m; ++n) v[n] = input[n - h] * window[n - h] - input[3 * h - 1 - n] * window[3 * h - 1 - n];
}

__attribute__((always_inline)) inline void Scale(float* x, int m, float scale) {
    for (int k = 0; k < m; ++k) x[k] *= scale;
}

// IMDCT's samples y(t) from the DCT-IV's w as IMDCT forms them, one loop per
// piece: y(t) w(t) plus the history for t < M, y(M + t) w(M - 1 - t) the new
// history.
__attribute__((always_inline)) inline void UnfoldOverlapAdd(const float* w, float scale, const float* window,
                                                            float* history, float* output, int m) {
    const int q = m / 2;
    for (int t = 0; t < q; ++t) output[t] = w[t + q] * scale * window[t] + history[t];
    for (int t = q; t < m; ++t) output[t] = -w[2 * m - 1 - q - t] * scale * window[t] + history[t];
    for (int t = 0; t < q; ++t) history[t] = -w[q - 1 - t] * scale * window[m - 1 - t];
    for (int t = q; t < m; ++t) history[t] = -w[t - q] * scale * window[m - 1 - t];
}

void FoldWindowedBuilt(const float* input, const float* window, float* v, int m) { FoldWindowed(input, window, v, m); }
void ScaleBuilt(float* x, int m, float scale) { Scale(x, m, scale); }
void UnfoldOverlapAddBuilt(const float* w, float scale, const float* window, float* history, float* output, int m) {
    UnfoldOverlapAdd(w, scale, window, history, output, m);
}

#if AVS3_HAVE_FLOAT16
#define AVS3_WIDE_LOOPS __attribute__((target("avx512f,prefer-vector-width=512")))
AVS3_WIDE_LOOPS void FoldWindowedWide(const float* input, const float* window, float* v, int m) {
    FoldWindowed(input, window, v, m);
}
AVS3_WIDE_LOOPS void ScaleWide(float* x, int m, float scale) { Scale(x, m, scale); }
AVS3_WIDE_LOOPS void UnfoldOverlapAddWide(const float* w, float scale, const float* window, float* history,
                                          float* output, int m) {
    UnfoldOverlapAdd(w, scale, window, history, output, m);
}
#endif

bool WideLoops() {
#if AVS3_HAVE_FLOAT16
    return Avs3WideLevel() == 2;
#else
    return false;
#endif
}

}  // namespace

extern "C" {

void MdctSineWindowed(const float* input, const float* window, float* output, int16_t length) {
    if (!SupportedLength(length)) return;
    const int m = length / 2;
    float v[AVS3_FRAME_LENGTH];
    const bool wide = WideLoops();
#if AVS3_HAVE_FLOAT16
    if (wide) FoldWindowedWide(input, window, v, m);
#endif
    if (!wide) FoldWindowedBuilt(input, window, v, m);
    Dct4(v, output, m);
    const float scale = TransformScale(m);
#if AVS3_HAVE_FLOAT16
    if (wide) ScaleWide(output, m, scale);
#endif
    if (!wide) ScaleBuilt(output, m, scale);
}

void ImdctSineOverlapAdd(const float* spectrum, const float* window, float* history, float* output,
                         int16_t length) {
    if (!SupportedLength(length)) return;
    const int m = length / 2;
    float w[AVS3_FRAME_LENGTH];
    Dct4(spectrum, w, m);
    const float scale = TransformScale(m);
#if AVS3_HAVE_FLOAT16
    if (WideLoops()) {
        UnfoldOverlapAddWide(w, scale, window, history, output, m);
        return;
    }
#endif
    UnfoldOverlapAddBuilt(w, scale, window, history, output, m);
}

void Avs3InverseMdctDecoder(Avs3DecoderCore* core, float* output) {
    const Avs3CoreConfig* cfg = core->coreConfig;
    const int n = AVS3_FRAME_LENGTH, s = AVS3_SHORT_LENGTH, o = AVS3_SHORT_OFFSET;
    float* overlap = core->overlap;
    const int16_t type = core->transformType;
    if (type == AVS3_LONG_WINDOW && cfg->frameLength == n) {
        // Both halves of the long sine window: one pass from the transform to
        // the output and the new overlap.
        ImdctSineOverlapAdd(core->spectrum, cfg->longWindow, overlap, output, static_cast<int16_t>(2 * n));
        return;
    }
    float left[AVS3_FRAME_LENGTH], right[AVS3_FRAME_LENGTH];
    GetWindowShape(cfg, type, left, right);
    if (type != AVS3_EIGHT_SHORT_WINDOW) {
        float b[kMaxTransform];
        std::memcpy(b, core->spectrum, sizeof(float) * n);
        std::memset(b + n, 0, sizeof(float) * n);
        IMDCT(b, static_cast<int16_t>(2 * n));
        WindowSignal(cfg, b, b, type, left, right);
        for (int t = 0; t < n; ++t) output[t] = b[t] + overlap[t];
        std::memcpy(overlap, b + n, sizeof(float) * n);
        return;
    }
    float prev[AVS3_SHORT_LENGTH];
    float tail[AVS3_FRAME_LENGTH];
    std::memcpy(prev, overlap + o, sizeof(prev));
    for (int blk = 0; blk < AVS3_SHORT_WINDOWS; ++blk) {
        float x[2 * AVS3_SHORT_LENGTH];
        std::memcpy(x, core->spectrum + blk * s, sizeof(float) * s);
        std::memset(x + s, 0, sizeof(float) * s);
        IMDCT(x, static_cast<int16_t>(2 * s));
        for (int i = 0; i < s; ++i) x[i] = x[i] * left[i] + prev[i];
        for (int i = 0; i < s; ++i) x[s + i] *= right[i];
        std::memcpy(prev, x + s, sizeof(prev));
        std::memcpy(tail + blk * s, x, sizeof(float) * s);
    }
    std::memcpy(output, overlap, sizeof(float) * o);
    std::memcpy(output + o, tail, sizeof(float) * (n - o));
    std::memcpy(overlap, tail + (n - o), sizeof(float) * o);
    std::memcpy(overlap + o, prev, sizeof(prev));
    std::memset(overlap + o + s, 0, sizeof(float) * (n - o - s));
}

void McLfeProc(float* spectrum) {
    for (int k = 32; k < AVS3_FRAME_LENGTH; ++k) spectrum[k] = 0.0f;
}

void Avs3PostSynthesis(Avs3DecoderCore* core, float* output, int16_t lfeFlag) {
    if (core->bwePresent == 1) BweApplyDec(&core->bweConfig, &core->bweDecData, core->spectrum, core->random);
    TnsDec(&core->tnsData, core->spectrum, static_cast<int16_t>(core->transformType == AVS3_EIGHT_SHORT_WINDOW));
    Avs3FdInvSpectrumShaping(core->lsfIndex, core->spectrum, core->isLowRate);
    if (lfeFlag == 1) McLfeProc(core->spectrum);
    if (core->transformType == AVS3_EIGHT_SHORT_WINDOW)
        MdctSpectrumDeinterleave(core->spectrum, AVS3_FRAME_LENGTH, AVS3_SHORT_WINDOWS);
    Avs3InverseMdctDecoder(core, output);
}

int16_t Avs3SynthOutput(const float* channels, int16_t samples, int16_t numChannels, int16_t* output) {
    if (samples <= 0 || samples > AVS3_FRAME_LENGTH || numChannels <= 0) return 0;
    int limited = 0;
    if (numChannels < 8 || numChannels > AVS3_MAX_CHANNELS) {
        int16_t pcm[AVS3_FRAME_LENGTH];
        for (int c = 0; c < numChannels; ++c) {
            limited += MvFloat2Short(channels + static_cast<size_t>(c) * AVS3_FRAME_LENGTH, pcm, samples);
            for (int t = 0; t < samples; ++t) output[t * numChannels + c] = pcm[t];
        }
        return static_cast<int16_t>(limited);
    }
    // Eight channels or more: every channel converted, then interleaved eight
    // channels by eight samples at a time through 8x8 transposes (the rest
    // value by value).
    const int n = numChannels;
    int16_t pcm[AVS3_MAX_CHANNELS][AVS3_FRAME_LENGTH];
    for (int c = 0; c < n; ++c)
        limited += MvFloat2Short(channels + static_cast<size_t>(c) * AVS3_FRAME_LENGTH, pcm[c], samples);
    int c0 = 0;
    for (; c0 + 8 <= n; c0 += 8) {
        int t = 0;
        for (; t + 8 <= samples; t += 8) {
            Short8 a[8];
            for (int r = 0; r < 8; ++r) std::memcpy(&a[r], pcm[c0 + r] + t, sizeof(Short8));
            Short8 time[8];
            Transpose8x8(a, time);
            for (int r = 0; r < 8; ++r) std::memcpy(output + (t + r) * n + c0, &time[r], sizeof(Short8));
        }
        for (; t < samples; ++t)
            for (int c = c0; c < c0 + 8; ++c) output[t * n + c] = pcm[c][t];
    }
    for (int c = c0; c < n; ++c)
        for (int t = 0; t < samples; ++t) output[t * n + c] = pcm[c][t];
    return static_cast<int16_t>(limited);
}

}  // extern "C"
