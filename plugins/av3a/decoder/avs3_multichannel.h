// Multichannel layouts (4.0 to 7.1.4) and mixed content (a bed plus objects,
// or three or more objects): independent channels with a transmitted budget
// split, silent channels, the LFE channel and channel pairs coded as sum and
// difference with a per-channel level correction.
#ifndef ORVIA_AV3A_AVS3_MULTICHANNEL_H
#define ORVIA_AV3A_AVS3_MULTICHANNEL_H

#include <stdint.h>

#include "avs3_core.h"
#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Most channel pairs of one frame.
#define AVS3_MC_MAX_PAIRS 8
// Level code that leaves a channel unscaled.
#define AVS3_MC_ILD_NONE 30
// Largest share of one channel in bytes.
#define AVS3_MC_MAX_CHANNEL_BYTES 682

typedef struct Avs3McData {
    float* spectra[AVS3_MAX_CHANNELS];  // cores' spectra in pair order: bed without LFE, LFE, objects
    int16_t numBedChannels;
    int16_t numCodedBed;
    int16_t isMixed;
    int16_t numObjects;
    int16_t hasSilentChannels;
    int16_t silentFlags[AVS3_MAX_CHANNELS];  // core order
    int16_t lfeIndex;
    int16_t hasLfe;
    int16_t lfeBytes;
    int16_t ildIndex[AVS3_MAX_CHANNELS];  // pair order
    int16_t numPairs;
    int16_t pairIndexBits;
    int16_t pairs[AVS3_MC_MAX_PAIRS][2];  // pair order
} Avs3McData;

AVS3_EXPORT extern const float mcIldCodebook[AVS3_MC_ILD_NONE];
AVS3_EXPORT extern const float mcInvIldCodebook[AVS3_MC_ILD_NONE];

// Fills the record for a created decoder whose cores exist (numChannels
// cores, the LFE at core 3 when hasLfe). Returns 0, or -1 for a layout this
// decoder cannot handle (no coded channel, more than AVS3_MAX_CHANNELS).
AVS3_EXPORT int16_t InitMcData(Avs3McData* mc, const Avs3Decoder* decoder);

// Decodes all coded channels into planar float (channel c at out + c * 1024).
// Returns 0, or -1 for a frame that cannot be decoded.
AVS3_EXPORT int16_t Avs3McDec(Avs3Decoder* decoder, float* out);
AVS3_EXPORT int16_t Avs3MixDec(Avs3Decoder* decoder, float* out);

// The multichannel side information; ratioCodes gets one code per channel
// that is neither the LFE nor silent, in core order. Returns 0, or -1 for a
// frame whose side information cannot be used: more than AVS3_MC_MAX_PAIRS
// pairs, a pair index beyond the channels' pairs, a pair of a channel with
// itself, a level code of 31, or a read past the bit-stream buffer.
AVS3_EXPORT int16_t DecodeMcSideBits(Avs3McData* mc, Avs3Bitstream* bs, int16_t* ratioCodes);

// The index-th pair (j, k), j < k < n, in the order j = 0, 1, ...; for each j,
// k = j + 1, ...; an index at or beyond n(n - 1)/2 leaves pair unchanged.
AVS3_EXPORT void Index2PairMapping(int16_t* pair, int16_t index, int16_t n);

// Byte budget per channel (core order) with silent channels (8 bytes each)
// and the LFE (lfeBytes).
AVS3_EXPORT void McBitsAllocationHasSiL(int32_t availableBits, const int16_t* ratioCodes, int16_t n, int16_t* bytes,
                                        const int16_t* silentFlags, int16_t hasLfe, int16_t lfeBytes);
// Budget of count channels (the LFE among them when hasLfe, at place 3) by
// their ratio codes; out gets count entries.
AVS3_EXPORT void McBitsAllocation(int32_t bits, const int16_t* ratio, int16_t count, int16_t* out, int16_t hasLfe,
                                  int16_t lfeBytes);
AVS3_EXPORT int16_t GetLfeAllocBytes(int64_t bitrate, int16_t channels);

// Inverse pair processing (pairs from the last to the first) and the level
// correction of the bed channels.
AVS3_EXPORT void Avs3McacDec(Avs3McData* mc);

// Encoder side.
AVS3_EXPORT void CalcChannelEnergies(float* const* spectra, float* out, int16_t n);
AVS3_EXPORT void GetChRatio(int16_t n, float* const* spectra, int16_t* codes, int16_t bytes, int16_t flag);

#ifdef __cplusplus
}
#endif

#endif
