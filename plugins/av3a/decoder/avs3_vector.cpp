#include "avs3_vector.h"

#include <cmath>
#include <cstring>

extern "C" {

#include "avs3_fft_tables.inc"

}  // extern "C"

namespace {

// Four floats as one value: element-wise arithmetic, the same operations in
// the same order as four scalar butterflies (the build contracts no
// multiply-add), so vector and scalar stages give the same bits.
typedef float Float4 __attribute__((vector_size(16)));

inline Float4 Load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void Store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof(v)); }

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

void FftCore(float* re, float* im, int n, const int16_t* reorder, const float* cosTab, const float* sinTab) {
    // The inputs in bit-reversed order (the order table is its own inverse,
    // so this is the permutation of swapping each pair once), kept as four
    // rows: row m holds value m of every group of four.
    const int groups = n / 4;
    float r[4][128], i[4][128];
    for (int g = 0; g < groups; ++g)
        for (int m = 0; m < 4; ++m) r[m][g] = re[reorder[4 * g + m]], i[m][g] = im[reorder[4 * g + m]];
    // Half-spans 1 and 2 of each group of four at once, four groups a
    // vector: the butterflies of both stages with their twiddles (index 0,
    // and n/4 for the second pair of the second stage), each computed as the
    // stages compute it one after the other.
    const Float4 c0 = {cosTab[0], cosTab[0], cosTab[0], cosTab[0]}, s0 = {sinTab[0], sinTab[0], sinTab[0], sinTab[0]};
    const float cq = cosTab[n / 4], sq = sinTab[n / 4];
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
    int h = 4;
    // From half-spans of four on, four neighbouring butterflies share one
    // vector; their twiddles are gathered once for every span.
    for (; h < n; h <<= 1) {
        const int step = n / (2 * h);
        for (int k = 0; k < h; k += 4) {
            const Float4 wr = {cosTab[k * step], cosTab[(k + 1) * step], cosTab[(k + 2) * step], cosTab[(k + 3) * step]};
            const Float4 wi = {sinTab[k * step], sinTab[(k + 1) * step], sinTab[(k + 2) * step], sinTab[(k + 3) * step]};
            for (int start = 0; start < n; start += 2 * h) {
                const int p = start + k, q = p + h;
                const Float4 rp = Load4(re + p), ip = Load4(im + p), rq = Load4(re + q), iq = Load4(im + q);
                const Float4 tr = wr * rq - wi * iq;
                const Float4 ti = wr * iq + wi * rq;
                Store4(re + q, rp - tr);
                Store4(im + q, ip - ti);
                Store4(re + p, rp + tr);
                Store4(im + p, ip + ti);
            }
        }
    }
}

}  // namespace

extern "C" {

void FFT(float* re, float* im, int16_t n) {
    switch (n) {
    case 64: FftCore(re, im, 64, fft_reordertbl64, fft_cos_table32, fft_sin_table32); break;
    case 256: FftCore(re, im, 256, fft_reordertbl256, fft_cos_table128, fft_sin_table128); break;
    case 512: FftCore(re, im, 512, fft_reordertbl512, fft_cos_table256, fft_sin_table256); break;
    default: break;
    }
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
    for (int i = split; i < n; ++i) dst[i] = ToShort(src[i], &limited);
    for (int i = split - 1; i >= 0; --i) dst[i] = ToShort(src[i], &limited);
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
