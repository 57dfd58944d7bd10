// Small numeric helpers of the signal tools: fills, copies, element-wise
// arithmetic, sums, a small sort, the blocked matrix product of the network
// layers and the radix-2 complex FFT. Counts of 0 or less do nothing.
#ifndef ORVIA_AV3A_AVS3_VECTOR_H
#define ORVIA_AV3A_AVS3_VECTOR_H

#include <stdint.h>

#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GemmMatrix {
    float* data;  // row-major
    int32_t rows;
    int32_t cols;
} GemmMatrix;

AVS3_EXPORT extern const int16_t fft_reordertbl64[64];
AVS3_EXPORT extern const int16_t fft_reordertbl256[256];
AVS3_EXPORT extern const int16_t fft_reordertbl512[512];
// cos(2 pi k / n) and -sin(2 pi k / n) for k < n / 2, n = 64, 256 and 512.
AVS3_EXPORT extern const float fft_cos_table32[32];
AVS3_EXPORT extern const float fft_sin_table32[32];
AVS3_EXPORT extern const float fft_cos_table128[128];
AVS3_EXPORT extern const float fft_sin_table128[128];
AVS3_EXPORT extern const float fft_cos_table256[256];
AVS3_EXPORT extern const float fft_sin_table256[256];

// In place forward DFT without scaling, n = 64, 256 or 512 (others: nothing).
AVS3_EXPORT void FFT(float* re, float* im, int16_t n);
// FFT(re, im, 512) of inputs that are 0 past index 16 (re and im of 512
// values; only the first 17 of each are read): the same bins, but that a bin
// or part of 0 may differ in its sign (internal: not among the plug-in's
// exports).
void FftFirst17(float* re, float* im);
// In place inverse DFT with 1/n.
AVS3_EXPORT void IFFT(float* re, float* im, int16_t n);
// The widest form FFT may take where the machine has it: 0 four lanes, 1 up
// to eight (AVX), 2 up to sixteen (AVX-512, the default); returns the widest
// lane count now in use (4, 8 or 16). For the checks of every form
// (internal: not among the plug-in's exports).
int Avs3FftWideForm(int level);
// The widest form now in use, as the level above: the transforms built
// around the FFT follow it (internal).
int Avs3WideLevel(void);

AVS3_EXPORT void SetZero(float* x, int16_t n);
AVS3_EXPORT void SetFloat(float* x, int16_t n, float value);
AVS3_EXPORT void SetShort(int16_t* x, int16_t value, int16_t n);
AVS3_EXPORT void SetUShort(uint16_t* x, uint16_t value, int16_t n);
AVS3_EXPORT void SetUC(uint8_t* x, uint8_t value, int16_t n);
AVS3_EXPORT void SetC(int8_t* x, int8_t value, int16_t n);
// Copies; correct for overlapping arrays in either direction.
AVS3_EXPORT void Mvf2f(const float* src, float* dst, int16_t n);
AVS3_EXPORT void MvShort2Short(const int16_t* src, int16_t* dst, int16_t n);
// Each sample becomes floor(x + 0.5) limited to 16 bits (NaN becomes 0);
// returns the number of limited samples. Overlap-safe.
AVS3_EXPORT int16_t MvFloat2Short(const float* src, int16_t* dst, int16_t n);
AVS3_EXPORT void Vadd(const float* x, const float* y, float* z, int16_t n);
AVS3_EXPORT void VMult(const float* x, const float* y, float* z, int16_t n);
AVS3_EXPORT void VMultC(const float* x, float* z, int16_t n, float c);
// Sum of products; the first product is always taken.
AVS3_EXPORT float Dotp(const float* x, const float* y, int16_t n);
AVS3_EXPORT float VLinalgNorm(const float* x, int16_t n);
AVS3_EXPORT float SumFloat(const float* x, int16_t n);
AVS3_EXPORT float Mean(const float* x, int16_t n);
AVS3_EXPORT void SwapS(int16_t* a, int16_t* b);
AVS3_EXPORT void SortS(int16_t* x, int16_t n);
// C(i, j) = sum over k < A.cols of A(i, k) B(j, k): every dot product summed
// in blocks of eight by four pair accumulators, combined as
// (s01 + s23) + (s45 + s67), with the last fewer-than-eight products summed
// on their own and added last.
AVS3_EXPORT void MatrixMultGemm(const GemmMatrix* a, const GemmMatrix* b, GemmMatrix* c);

#ifdef __cplusplus
}
#endif

#endif
