// Windows, the MDCT pair and synthesis: a channel's spectrum becomes time
// samples with window switching and overlap-add, and frames become
// interleaved 16-bit PCM.
#ifndef ORVIA_AV3A_AVS3_SYNTHESIS_H
#define ORVIA_AV3A_AVS3_SYNTHESIS_H

#include <stdint.h>

#include "avs3_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Rising half of a 2n-sample sine window: sin(pi / (2n) * (i + 0.5)).
AVS3_EXPORT void GetMdctWindow(float* window, int16_t n);

// Rising half L and falling half R of the window of a transform type (sizes
// N or S as the type needs).
AVS3_EXPORT void GetWindowShape(const Avs3CoreConfig* config, int16_t type, float* left, float* right);

// Windows the 2N samples of a long block (or the 2S of one short block for
// type 1); types above 3 copy the input.
AVS3_EXPORT void WindowSignal(const Avs3CoreConfig* config, const float* input, float* output, int16_t type,
                              const float* left, const float* right);

// y(t) = sqrt(2/M) sum_k X(k) cos(pi/M (t + 1/2 + M/2)(k + 1/2)), t < 2M, in
// place: reads M coefficients, writes 2M samples. 2M is 256, 1024 or 2048;
// other lengths leave the array alone.
AVS3_EXPORT void IMDCT(float* data, int16_t length);

// X(k) = sqrt(2/M) sum_t x(t) cos(pi/M (t + 1/2 + M/2)(k + 1/2)), k < M; the
// input is used as scratch. 2M is 256, 1024 or 2048.
AVS3_EXPORT void MDCT(float* input, float* output, int16_t length);

// MDCT (length 2M: 256, 1024 or 2048) of the 2M input samples windowed by the
// sine window whose rising half is window[0 .. M-1]: the same values as MDCT
// of the block input(j) w(j), input(M + j) w(M - 1 - j), without forming it.
void MdctSineWindowed(const float* input, const float* window, float* output, int16_t length);

// IMDCT (length 2M) of M coefficients, windowed by the sine window whose
// rising half is window[0 .. M-1] and overlap-added: output(t) = y(t) w(t) +
// history(t), then history(t) = y(M + t) w(M - 1 - t), t < M; the same values
// as IMDCT followed by those products and sums.
void ImdctSineOverlapAdd(const float* spectrum, const float* window, float* history, float* output,
                         int16_t length);

// Inverse transform of the core's spectrum with windowing and overlap-add
// into N output samples; updates the core's overlap.
AVS3_EXPORT void Avs3InverseMdctDecoder(Avs3DecoderCore* core, float* output);

// The LFE channel keeps spectral lines 0 .. 31.
AVS3_EXPORT void McLfeProc(float* spectrum);

// The per-channel chain from the decoded spectrum to N time samples:
// bandwidth extension, TNS, LPC shaping, the LFE treatment (lfeFlag 1),
// window-major order for short windows, inverse MDCT with overlap-add.
AVS3_EXPORT void Avs3PostSynthesis(Avs3DecoderCore* core, float* output, int16_t lfeFlag);

// Converts channels read at a pitch of 1024 floats to interleaved 16-bit
// samples; returns the number of limited samples.
AVS3_EXPORT int16_t Avs3SynthOutput(const float* channels, int16_t samples, int16_t numChannels, int16_t* output);

#ifdef __cplusplus
}
#endif

#endif
