/* A real and complex FFT with PFFFT's interface, for the renderer's FFT manager.
 * Spectra of a real transform come in an internal ("unordered") layout that only
 * this library's functions read; pffft_zreorder turns them into the ordered layout
 * (DC, Nyquist, then re/im of bins 1 .. N/2-1) and back. Transforms are unscaled. */
#ifndef ORVIA_PFFFT_H
#define ORVIA_PFFFT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PFFFT_Setup PFFFT_Setup;

typedef enum { PFFFT_FORWARD, PFFFT_BACKWARD } pffft_direction_t;
typedef enum { PFFFT_REAL, PFFFT_COMPLEX } pffft_transform_t;

/* N must be a multiple of 32 for real and of 16 for complex transforms; NULL
 * otherwise. */
PFFFT_Setup* pffft_new_setup(int N, pffft_transform_t transform);
void pffft_destroy_setup(PFFFT_Setup* setup);

/* input and output may be the same buffer; work (N floats for real transforms,
 * 2N for complex) may be NULL. Buffers should be aligned with pffft_aligned_malloc. */
void pffft_transform(PFFFT_Setup* setup, const float* input, float* output, float* work,
                     pffft_direction_t direction);
void pffft_transform_ordered(PFFFT_Setup* setup, const float* input, float* output, float* work,
                             pffft_direction_t direction);
/* PFFFT_FORWARD: internal to ordered layout; PFFFT_BACKWARD: ordered to internal. */
void pffft_zreorder(PFFFT_Setup* setup, const float* input, float* output,
                    pffft_direction_t direction);
/* dft_ab += dft_a * dft_b * scaling, bin by bin, on internal-layout spectra. */
void pffft_zconvolve_accumulate(PFFFT_Setup* setup, const float* dft_a, const float* dft_b,
                                float* dft_ab, float scaling);

void* pffft_aligned_malloc(size_t nb_bytes);
void pffft_aligned_free(void* p);
int pffft_simd_size(void);

#ifdef __cplusplus
}
#endif

#endif
