// LPC spectral shaping: the quantised LSFs become an LPC envelope that
// reshapes a channel's spectrum.
#ifndef ORVIA_AV3A_AVS3_LPC_H
#define ORVIA_AV3A_AVS3_LPC_H

#include <stdint.h>

#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVS3_LPC_ORDER 16
#define AVS3_SFB_LONG 49

AVS3_EXPORT extern const float mean_lsf[16];
AVS3_EXPORT extern const float mean_lsp[16];
AVS3_EXPORT extern const float grid100[101];
AVS3_EXPORT extern const float lsf_stage1_CB1_hbr[256 * 9];
AVS3_EXPORT extern const float lsf_stage1_CB2_hbr[256 * 7];
AVS3_EXPORT extern const float lsf_stage2_CB1_hbr[128 * 3];
AVS3_EXPORT extern const float lsf_stage2_CB2_hbr[128 * 3];
AVS3_EXPORT extern const float lsf_stage2_CB3_hbr[64 * 3];
AVS3_EXPORT extern const float lsf_stage2_CB4_hbr[32 * 3];
AVS3_EXPORT extern const float lsf_stage2_CB5_hbr[32 * 4];
AVS3_EXPORT extern const float lsf_stage1_CB1_lbr[256 * 9];
AVS3_EXPORT extern const float lsf_stage1_CB2_lbr[256 * 7];
AVS3_EXPORT extern const float lsf_stage2_CB1_lbr[128 * 5];
AVS3_EXPORT extern const float lsf_stage2_CB2_lbr[128 * 4];
AVS3_EXPORT extern const float lsf_stage2_CB3_lbr[64 * 7];
AVS3_EXPORT extern const int16_t sfb_table_fb_long[AVS3_SFB_LONG + 1];
AVS3_EXPORT extern const int16_t sfb_len_fb_long[AVS3_SFB_LONG];

// Rows a stage index may select, per index position (high and low rate).
AVS3_EXPORT extern const int16_t lsfCodebookRowsHbr[7];
AVS3_EXPORT extern const int16_t lsfCodebookRowsLbr[5];

// Reshapes the spectrum by the envelope of the LSF indices; an index outside
// its codebook is taken as row 0.
AVS3_EXPORT void Avs3FdInvSpectrumShaping(const int16_t* lsfIndex, float* spectrum, int16_t isLowRate);
AVS3_EXPORT void LsfQuantDec(const int16_t* lsfIndex, float* lsf, int16_t order, int16_t isLowRate);
AVS3_EXPORT void LsfQuantDecHbr(const int16_t* lsfIndex, float* lsf);
AVS3_EXPORT void LsfQuantDecLbr(const int16_t* lsfIndex, float* lsf);
AVS3_EXPORT void LsfStabilize(float* lsf);
AVS3_EXPORT void LsfToLsp(const float* lsf, float* lsp, int16_t count, int32_t samplingRate);
AVS3_EXPORT void LspToLpc(const float* lsp, float* lpc, int16_t order);
// Direction 0 multiplies the spectrum by the band-averaged envelope
// 1 / |A(z / 0.94)|, any other value divides by it.
AVS3_EXPORT void SpectrumShaping(float* spectrum, const float* lpc, float* work, int16_t order, int16_t length,
                                 int16_t direction);

#ifdef __cplusplus
}
#endif

#endif
