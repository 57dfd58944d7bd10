#include "avs3_lpc.h"

#include <cmath>

#include "avs3_internal.h"
#include "avs3_vector.h"

extern "C" {

#include "avs3_lsf_tables.inc"

const int16_t sfb_table_fb_long[AVS3_SFB_LONG + 1] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,
    96,  108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448,
    480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024};
const int16_t sfb_len_fb_long[AVS3_SFB_LONG] = {
    4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  8,  8,  8,  8,  8,  8,  8,  12, 12, 12, 12, 16, 16, 20, 20,
    24, 24, 28, 28, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 96};

const int16_t lsfCodebookRowsHbr[7] = {256, 256, 128, 128, 64, 32, 32};
const int16_t lsfCodebookRowsLbr[5] = {256, 256, 128, 128, 64};

}  // extern "C"

namespace {

using avs3_internal::Float4;
using avs3_internal::Load4;

struct Part {
    const float* table;
    int rows;
    int first;  // first LSF it covers
    int count;
};

void AddRows(const int16_t* index, const Part* parts, int n, float* lsf) {
    for (int i = 0; i < 16; ++i) lsf[i] = 0.0f;
    for (int p = 0; p < n; ++p) {
        int row = index[p];
        if (row < 0 || row >= parts[p].rows) row = 0;  // outside the codebook
        const float* v = parts[p].table + row * parts[p].count;
        for (int j = 0; j < parts[p].count; ++j) lsf[parts[p].first + j] += v[j];
    }
    for (int i = 0; i < 16; ++i) lsf[i] += mean_lsf[i];
}

}  // namespace

extern "C" {

void LsfStabilize(float* lsf) {
    if (lsf[0] < 50.0f) lsf[0] = 50.0f;
    for (int i = 1; i < 16; ++i)
        if (lsf[i] < lsf[i - 1] + 50.0f) lsf[i] = lsf[i - 1] + 50.0f;
    if (lsf[15] > 23950.0f) lsf[15] = 23950.0f;
    for (int i = 14; i >= 0; --i)
        if (lsf[i] > lsf[i + 1] - 50.0f) lsf[i] = lsf[i + 1] - 50.0f;
}

void LsfQuantDecHbr(const int16_t* lsfIndex, float* lsf) {
    // Stage 1's two vectors, then stage 2's five; each part adds its row.
    const Part parts[7] = {{lsf_stage1_CB1_hbr, 256, 0, 9}, {lsf_stage1_CB2_hbr, 256, 9, 7},
                           {lsf_stage2_CB1_hbr, 128, 0, 3}, {lsf_stage2_CB2_hbr, 128, 3, 3},
                           {lsf_stage2_CB3_hbr, 64, 6, 3},  {lsf_stage2_CB4_hbr, 32, 9, 3},
                           {lsf_stage2_CB5_hbr, 32, 12, 4}};
    AddRows(lsfIndex, parts, 7, lsf);
    LsfStabilize(lsf);
}

void LsfQuantDecLbr(const int16_t* lsfIndex, float* lsf) {
    const Part parts[5] = {{lsf_stage1_CB1_lbr, 256, 0, 9}, {lsf_stage1_CB2_lbr, 256, 9, 7},
                           {lsf_stage2_CB1_lbr, 128, 0, 5}, {lsf_stage2_CB2_lbr, 128, 5, 4},
                           {lsf_stage2_CB3_lbr, 64, 9, 7}};
    AddRows(lsfIndex, parts, 5, lsf);
    LsfStabilize(lsf);
}

void LsfQuantDec(const int16_t* lsfIndex, float* lsf, int16_t order, int16_t isLowRate) {
    if (isLowRate == 1)
        LsfQuantDecLbr(lsfIndex, lsf);
    else if (isLowRate == 0)
        LsfQuantDecHbr(lsfIndex, lsf);
}

void LsfToLsp(const float* lsf, float* lsp, int16_t count, int32_t samplingRate) {
    const float half = static_cast<float>(samplingRate) / 2.0f;
    for (int i = 0; i < count; ++i) {
        const float angle = lsf[i] * 3.14159265358979f / half;
        lsp[i] = static_cast<float>(std::cos(static_cast<double>(angle)));
    }
}

}  // extern "C"

namespace {

// The order-8 polynomial with roots at the given cosines (as pairs
// 1 - 2 x z^-1 + z^-2).
void PairPolynomial(const float* x, int stride, float* f) {
    f[0] = 1.0f;
    f[1] = -2.0f * x[0];
    for (int i = 2; i <= 8; ++i) {
        const float xi = x[(i - 1) * stride];
        f[i] = -2.0f * xi * f[i - 1] + 2.0f * f[i - 2];
        for (int j = i - 1; j >= 2; --j) f[j] = f[j] - 2.0f * xi * f[j - 1] + f[j - 2];
        f[1] = f[1] - 2.0f * xi;
    }
}

}  // namespace

extern "C" {

void LspToLpc(const float* lsp, float* lpc, int16_t order) {
    float f1[9], f2[9];
    PairPolynomial(lsp, 2, f1);
    PairPolynomial(lsp + 1, 2, f2);
    for (int i = 8; i >= 1; --i) {
        f1[i] = f1[i] + f1[i - 1];
        f2[i] = f2[i] - f2[i - 1];
    }
    lpc[0] = 1.0f;
    for (int j = 0; j < 8; ++j) {
        lpc[j + 1] = (f1[j + 1] + f2[j + 1]) * 0.5f;
        lpc[16 - j] = (f1[j + 1] - f2[j + 1]) * 0.5f;
    }
}

}  // extern "C"

namespace {

// From the FFT of the weighted coefficients to the shaped spectrum: the
// band-averaged envelope 1 / |A| into work, applied to the spectrum. Compiled
// once as built and once for AVX-512 (used where the machine has it): the
// loops' vector forms compute every element as the scalar loops do.
__attribute__((always_inline)) inline void Envelope(const float* re, const float* im, float* spectrum, float* work,
                                                    int direction) {
    // The envelope reads the first 257 bins only.
    float e[257];
    for (int k = 0; k < 257; ++k)
        e[k] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(re[k] * re[k] + im[k] * im[k])));
    for (int j = 0; j < 256; ++j) {
        const float d = (e[j + 1] - e[j]) * 0.25f;
        work[4 * j] = e[j];
        work[4 * j + 1] = e[j] + d;
        work[4 * j + 2] = e[j] + 2.0f * d;
        work[4 * j + 3] = e[j] + 3.0f * d;
    }
    // Each band's mean (its sum from 0 in line order, over its length): four
    // neighbouring bands of one length a vector where they exist, one lane a
    // band, its lines brought together by 4x4 transposes; the others one by
    // one. Every lane adds what the band's own loop adds, in its order.
    float means[AVS3_SFB_LONG];
    const int16_t* edge = sfb_table_fb_long;
    for (int b = 0; b < AVS3_SFB_LONG;) {
        const int s = edge[b], width = edge[b + 1] - s;
        if (b + 4 <= AVS3_SFB_LONG && width % 4 == 0 && edge[b + 2] - edge[b + 1] == width &&
            edge[b + 3] - edge[b + 2] == width && edge[b + 4] - edge[b + 3] == width) {
            Float4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int j = s; j < s + width; j += 4) {
                const Float4 r0 = Load4(work + j), r1 = Load4(work + j + width);
                const Float4 r2 = Load4(work + j + 2 * width), r3 = Load4(work + j + 3 * width);
                const Float4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
                const Float4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
                const Float4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
                const Float4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
                sum += __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
                sum += __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
                sum += __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
                sum += __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
            }
            const Float4 lengths = {static_cast<float>(sfb_len_fb_long[b]), static_cast<float>(sfb_len_fb_long[b + 1]),
                                    static_cast<float>(sfb_len_fb_long[b + 2]),
                                    static_cast<float>(sfb_len_fb_long[b + 3])};
            const Float4 mean = sum / lengths;
            for (int k = 0; k < 4; ++k) means[b + k] = mean[k];
            b += 4;
            continue;
        }
        float sum = 0.0f;
        for (int j = s; j < s + width; ++j) sum += work[j];
        means[b] = sum / static_cast<float>(sfb_len_fb_long[b]);
        ++b;
    }
    for (int b = 0; b < AVS3_SFB_LONG; ++b) {
        const float mean = means[b];
        const int s = sfb_table_fb_long[b], t = sfb_table_fb_long[b + 1];
        for (int j = s; j < t; ++j) work[j] = mean;
        if (direction == 0) {
            for (int j = s; j < t; ++j) spectrum[j] *= mean;
        } else {
            for (int j = s; j < t; ++j) spectrum[j] /= mean;
        }
    }
}

void EnvelopeBuilt(const float* re, const float* im, float* spectrum, float* work, int direction) {
    Envelope(re, im, spectrum, work, direction);
}

#if AVS3_HAVE_FLOAT16
__attribute__((target("avx512f,prefer-vector-width=512"))) void EnvelopeWide(const float* re, const float* im,
                                                                            float* spectrum, float* work,
                                                                            int direction) {
    Envelope(re, im, spectrum, work, direction);
}
#endif

}  // namespace

extern "C" {

void SpectrumShaping(float* spectrum, const float* lpc, float* work, int16_t order, int16_t length,
                     int16_t direction) {
    // The modulation factors cos and sin(j pi / 512), in single precision, of
    // the weighted coefficients: the same for every call.
    struct Modulation {
        float c[AVS3_LPC_ORDER + 1], s[AVS3_LPC_ORDER + 1];
        Modulation() {
            const float pi = 3.14159265358979f;
            for (int j = 0; j <= AVS3_LPC_ORDER; ++j) {
                const float angle = static_cast<float>(j) * pi / 512.0f;
                c[j] = static_cast<float>(std::cos(static_cast<double>(angle)));
                s[j] = static_cast<float>(std::sin(static_cast<double>(angle)));
            }
        }
    };
    static const Modulation m;
    float re[512] = {}, im[512] = {};
    float g = 1.0f;
    for (int j = 0; j <= AVS3_LPC_ORDER; ++j) {
        const float b = lpc[j] * g;
        re[j] = b * m.c[j];
        im[j] = -b * m.s[j];
        g *= 0.94f;
    }
    // Past the coefficients the inputs are 0, and the envelope takes only
    // the bins' squared magnitudes, where a 0's sign is lost.
    FftFirst17(re, im);
#if AVS3_HAVE_FLOAT16
    if (Avs3WideLevel() == 2) {
        EnvelopeWide(re, im, spectrum, work, direction);
        return;
    }
#endif
    EnvelopeBuilt(re, im, spectrum, work, direction);
}

void Avs3FdInvSpectrumShaping(const int16_t* lsfIndex, float* spectrum, int16_t isLowRate) {
    float lsf[16], lsp[16], lpc[17], work[AVS3_FRAME_LENGTH];
    if (isLowRate != 0 && isLowRate != 1) return;
    LsfQuantDec(lsfIndex, lsf, AVS3_LPC_ORDER, isLowRate);
    LsfToLsp(lsf, lsp, AVS3_LPC_ORDER, 48000);
    LspToLpc(lsp, lpc, AVS3_LPC_ORDER);
    SpectrumShaping(spectrum, lpc, work, AVS3_LPC_ORDER, 2 * AVS3_FRAME_LENGTH, 0);
}

}  // extern "C"
