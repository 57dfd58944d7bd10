// The frame decoding driver and the mono and stereo modes (mid/side with a
// transmitted bit split, or a coded downmix with per-band rotations, MCR).
#ifndef ORVIA_AV3A_AVS3_STEREO_H
#define ORVIA_AV3A_AVS3_STEREO_H

#include <stdint.h>

#include "avs3_core.h"
#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCR_BANDS 18
#define MCR_VECTORS 6

typedef struct McrConfig {
    int16_t numBands[2];
    int16_t numVectors[2];
    int16_t vectorDim[2];
    int16_t indexBits[2];
    int16_t codebookSize[2];
    const float (*codebook[2])[3];
} McrConfig;

typedef struct McrData {
    float angles[2][MCR_BANDS];
    int16_t angleIndex[2][MCR_VECTORS];
} McrData;

typedef struct Avs3StereoData {
    int16_t isMs;
    int16_t bitsRatioCode;
    int16_t msCode;
    int16_t isMcr;
    McrConfig mcrConfig;
    McrData mcrData;
} Avs3StereoData;

AVS3_EXPORT extern const float mcr_codebook_9bit[512][3];
AVS3_EXPORT extern const float mcr_codebook_8bit[256][3];
AVS3_EXPORT extern const int16_t mcr_sfb_table_fb[MCR_BANDS + 1];
AVS3_EXPORT extern const int16_t mcr_sfb_len_fb[MCR_BANDS];

// Decodes the current payload into frameLength x numChannels interleaved
// samples. Returns 0, or -1 for a frame that cannot be decoded (nothing is
// written to pcm then); coding modes without a decoder yet give -1.
AVS3_EXPORT int16_t Avs3Decode(Avs3Decoder* decoder, int16_t* pcm);
AVS3_EXPORT int16_t Avs3MonoDec(Avs3Decoder* decoder, float* out);
AVS3_EXPORT int16_t Avs3StereoDec(Avs3Decoder* decoder, float* out);
AVS3_EXPORT int16_t Avs3StereoMcrDec(Avs3Decoder* decoder, float* out);
AVS3_EXPORT int16_t DecodeStereoSideBits(Avs3Decoder* decoder, Avs3Bitstream* bs);
// bytes[0], bytes[1]: the two channels' shares of the budget.
AVS3_EXPORT void StereoBitsAllocation(int32_t availableBits, int16_t bitsRatioCode, int16_t* bytes);
// Mid/side to left/right with the level restored; a level code of 0 (which
// no encoder sends) is taken as equal levels.
AVS3_EXPORT void StereoInvMsProcess(float* first, float* second, int16_t n, int16_t msCode);
AVS3_EXPORT void InitMcrConfig(McrConfig* config);
AVS3_EXPORT void InitMcrData(McrData* data);
AVS3_EXPORT void McrDecode(McrData* data, const McrConfig* config, float* first, float* second, int16_t isShort);

// Encoder side.
AVS3_EXPORT float CalculateEnergyRatio(const float* a, const float* b, int16_t n);
AVS3_EXPORT void ComputeBitsRatio(const float* a, const float* b, int16_t n, int16_t flag, int16_t* out);
// Returns the level code; a and b become mid and side.
AVS3_EXPORT int16_t StereoMsProcess(float* a, float* b, int16_t n, int16_t* msCode);
// The MCR parameters of a pair of full spectra (frameLength lines, row 1 of
// the configuration when isShort): per band of the half spectra the rotation
// angle that turns one downmix into first and second, for the even lines
// (angles[0]) and the odd lines (angles[1]), then each vector of vectorDim
// angles replaced by the first codebook entry of least squared error, whose
// number goes to angleIndex. McrDecode with these indices rebuilds the pair
// from its downmix.
AVS3_EXPORT void McrEncode(McrData* data, const McrConfig* config, const float* first, const float* second,
                           int16_t isShort);

#ifdef __cplusplus
}
#endif

#endif
