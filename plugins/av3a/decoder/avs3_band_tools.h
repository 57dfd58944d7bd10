// Short-window grouping and interleaving, latent noise filling and the
// bandwidth extension of a coded channel's spectrum.
#ifndef ORVIA_AV3A_AVS3_BAND_TOOLS_H
#define ORVIA_AV3A_AVS3_BAND_TOOLS_H

#include <stdint.h>

#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVS3_BWE_MAX_TILES 3
#define AVS3_BWE_MAX_SFB 8
#define AVS3_BWE_CONFIGS 16

typedef struct BweConfig {
    int16_t numTiles;
    int16_t numSfb;
    int16_t startLine;
    int16_t endLine;
    int16_t tileBorder[5];
    int16_t srcTileStart[4];
    int16_t sfbBorder[9];
    int16_t sfbTileWrap[5];
} BweConfig;

typedef struct BweDecData {
    float reserved[8];
    int16_t sfbEnergyIndex[AVS3_BWE_MAX_SFB];
    int16_t tileMode[4];  // 0 copy, 1 whiten, 2 noise
    float workSpectrum[AVS3_FRAME_LENGTH];
} BweDecData;

AVS3_EXPORT extern const int16_t bweTargetTileTable[AVS3_BWE_CONFIGS][6];
AVS3_EXPORT extern const int16_t bweSfbTable[AVS3_BWE_CONFIGS][10];
AVS3_EXPORT extern const int16_t bweSrcTileTable[AVS3_BWE_CONFIGS][4];
AVS3_EXPORT extern const int16_t bweSfbTileWrapTable[AVS3_BWE_CONFIGS][5];

// n blocks of N/n lines become interleaved: out(m n + i) = in(i c + m). N is
// at most 1024 and a multiple of n; anything else leaves the spectrum alone.
AVS3_EXPORT void MdctSpectrumInterleave(float* spectrum, int16_t length, int16_t blocks);
// The inverse: out(i c + m) = in(m n + i).
AVS3_EXPORT void MdctSpectrumDeinterleave(float* spectrum, int16_t length, int16_t blocks);

// Grouped order to window-interleaved order for eight short windows.
AVS3_EXPORT void SpectrumDegroupingDec(float* spectrum, int16_t length, int16_t transformType,
                                       const int16_t* windowGroupFlags);
// The encoder's grouping: flags each short window by its energy and writes
// the grouped order (group count 2 when both groups are non-empty, else 1
// with all flags 0).
AVS3_EXPORT void SpectrumGroupingEnc(float* spectrum, int16_t length, int16_t transformType,
                                     int16_t* windowGroupFlags, int16_t* windowGroupCount);

// Starts the generator where an unseeded rand() starts (internal: not
// among the plug-in's exports).
void Avs3RandomInit(Avs3Random* random);
// The next value, 0 to 2^31 - 1.
static inline int32_t Avs3RandomNext(Avs3Random* r) {
    const uint32_t v = (uint32_t)r->state[r->front] + (uint32_t)r->state[r->rear];
    r->state[r->front] = (int32_t)v;
    if (++r->front == 31) r->front = 0;
    if (++r->rear == 31) r->rear = 0;
    return (int32_t)(v >> 1);
}

// n values of Avs3RandomNext at once, the same values in the same order,
// and the generator left where n calls leave it (internal, like
// Avs3RandomInit).
void Avs3RandomFill(Avs3Random* random, int32_t* out, int n);

// Adds uniform noise (from `random`; null: one generator per thread) of the
// transmitted level to latent values equal to their channel's median, inside
// the regions set by the latent bandwidth and the window groups. The latent
// is C rows of L values.
AVS3_EXPORT void LatentNoiseFilling(float* latent, const float* medians, int16_t latentLength, int16_t channels,
                                    int16_t latentBandwidth, int16_t windowGroupCount,
                                    const int16_t* windowGroupFlags, float* nfLevel, const int16_t* nfIndex,
                                    Avs3Random* random);

AVS3_EXPORT int16_t GetBwePresent(int16_t mode, int32_t bitrate, int16_t channels);
// Returns 0, or -1 (after a message) for a mode and bit rate without a
// configuration; the configuration is then empty (no tiles), which
// BweApplyDec leaves alone.
AVS3_EXPORT int16_t BweGetConfig(BweConfig* config, int16_t mode, int32_t bitrate, int16_t channels);
AVS3_EXPORT void InitBweDecData(BweDecData* data);
// random: the decoder's noise generator for noise tiles (null: one per
// thread).
AVS3_EXPORT void BweApplyDec(const BweConfig* config, BweDecData* data, float* spectrum, Avs3Random* random);
AVS3_EXPORT float BweGetSfm(const float* power, const float* log2Power, int16_t start, int16_t end);
AVS3_EXPORT float BweGetPeakAvgRatio(const float* values, int16_t start, int16_t end);

// The encoder's noise levels. ExtractNfParam: per noise-filling region (as
// LatentNoiseFilling sets them), the mean over channels of the mean
// distance |latent - median| over the positions whose quantised symbol
// (latent - median, rounded) is 0 (a channel with none adds 0); the index is
// that mean in steps of 1 / 23.34, rounded and kept within 0-7, the level
// index / 23.34. The latent and the symbols are C rows of L.
AVS3_EXPORT void ExtractNfParam(const float* latent, const int32_t* quantised, const float* medians,
                                int16_t latentLength, int16_t channels, int16_t latentBandwidth,
                                int16_t windowGroupCount, const int16_t* windowGroupFlags, float* nfLevel,
                                int16_t* nfIndex);
// Lowers both regions' indices by one (not below 0) and their levels with
// them when the coded lines 0 .. codedLines - 1 of the spectrum are tonal:
// spectral flatness / peak-to-average ratio of the power below 0.003. Does
// nothing above 32000 bit/s per channel.
AVS3_EXPORT void NfParamPostProc(const float* spectrum, int16_t codedLines, int32_t bitrate, int16_t channels,
                                 float* nfLevel, int16_t* nfIndex);

#ifdef __cplusplus
}
#endif

#endif
