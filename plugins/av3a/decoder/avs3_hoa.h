// Higher-order ambisonics (first to third order, 4, 9 or 16 channels in ACN
// order): coded in one or two groups with per-band channel pairs and level
// codes; at the lower third-order rates a few direction signals panned with
// the real spherical harmonics of their transmitted directions plus low-order
// residual channels. Every channel is re-analysed into two 512-line
// half-frame spectra, combined there and synthesised with 512-sample overlap.
#ifndef ORVIA_AV3A_AVS3_HOA_H
#define ORVIA_AV3A_AVS3_HOA_H

#include <stdint.h>

#include "avs3_core.h"
#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVS3_HOA_MAX_GROUPS 3
#define AVS3_HOA_MAX_DIRECTIONS 4
#define AVS3_HOA_MAX_PAIRS 8
#define AVS3_HOA_BANDS 21
#define AVS3_HOA_HALF 512
#define AVS3_HOA_DIRECTIONS 1343
#define AVS3_HOA_TABLE_ROWS 13

typedef struct Avs3HoaConfig {
    int64_t bitrate;
    int16_t frameLength;
    int16_t order;
    int16_t numChannels;
    int16_t numCodedChannels;
    int16_t firstGroupChannels;
    int16_t otherGroupChannels;
    int16_t directionalMode;
    int16_t numGroups;
    int16_t groupChannels[AVS3_HOA_MAX_GROUPS];
    int16_t groupBandwidth[AVS3_HOA_MAX_GROUPS];
    float groupBitShare[AVS3_HOA_MAX_GROUPS];
    int16_t pairIndexBits[AVS3_HOA_MAX_GROUPS];
    float splitParameter;
    int16_t groupStart[AVS3_HOA_MAX_GROUPS + 1];
    int16_t groupBwe[AVS3_HOA_MAX_GROUPS];
    int16_t halfLength;
    float window[AVS3_HOA_HALF];
    int16_t bweMode;
} Avs3HoaConfig;

typedef struct Avs3HoaGroupConfigRow {
    int64_t bitrate;
    int16_t directionalMode;
    int16_t numGroups;
    int16_t groupChannels[AVS3_HOA_MAX_GROUPS];
    int16_t groupBandwidth[AVS3_HOA_MAX_GROUPS];
    float groupBitShare[AVS3_HOA_MAX_GROUPS];
    float splitParameter;
    int16_t groupBwe[AVS3_HOA_MAX_GROUPS];
} Avs3HoaGroupConfigRow;

typedef struct Avs3HoaData {
    float timeBuffers[AVS3_MAX_CHANNELS][2 * AVS3_FRAME_LENGTH];
    float halfFrameSpectra[AVS3_MAX_CHANNELS][AVS3_FRAME_LENGTH];
    float synthesisHistory[AVS3_MAX_CHANNELS][AVS3_HOA_HALF];
    float* currentOutput[AVS3_MAX_CHANNELS];
    int16_t directionIndex[AVS3_HOA_MAX_DIRECTIONS];
    int16_t directionIndexInUse[AVS3_HOA_MAX_DIRECTIONS];
    int16_t directionIndexPrevious[AVS3_HOA_MAX_DIRECTIONS];
    int16_t channelShares[AVS3_HOA_MAX_GROUPS][AVS3_MAX_CHANNELS];
    int16_t ildIndex[AVS3_MAX_CHANNELS];
    int16_t pairIndex[AVS3_HOA_MAX_GROUPS][AVS3_HOA_MAX_PAIRS];
    int16_t numPairs[AVS3_HOA_MAX_GROUPS];
    int16_t groupShare[AVS3_HOA_MAX_GROUPS];
    int16_t bandMode[AVS3_HOA_MAX_GROUPS][AVS3_HOA_MAX_PAIRS];
    int16_t bandFlags[AVS3_HOA_MAX_GROUPS][AVS3_HOA_MAX_PAIRS][AVS3_HOA_BANDS + 1];
    int16_t numDirections;
    int16_t hoaCode;
    Avs3HoaConfig* config;
    // Work array of the directional reconstruction, kept here rather than on
    // the decoding thread's stack.
    float reconstruction[AVS3_MAX_CHANNELS][AVS3_FRAME_LENGTH];
} Avs3HoaData;

AVS3_EXPORT extern const Avs3HoaGroupConfigRow avs3_hoa2_group_config[AVS3_HOA_TABLE_ROWS];
AVS3_EXPORT extern const Avs3HoaGroupConfigRow avs3_hoa3_group_config[AVS3_HOA_TABLE_ROWS];
AVS3_EXPORT extern const int16_t hoa_sfb_table_low_bitrate[AVS3_HOA_BANDS + 1];
AVS3_EXPORT extern const int16_t avs3_hoa_fixed_angle_basis_matrix[AVS3_HOA_DIRECTIONS][2];
AVS3_EXPORT extern const float avs3_hoa_sin_table[257];

// Returns 0, or -1 for a channel count other than 4, 9 or 16 or a bitrate
// that is not a row of the order's table.
AVS3_EXPORT int16_t Avs3HoaInitConfig(Avs3HoaConfig* config, int16_t numChannels, int16_t frameLength, int16_t unused,
                                      int64_t bitrate);
// Fills the group layout for config->bitrate; -1 (and " Unsupported
// bitrate!\n" on the standard error stream) when the order's table has no
// such row. The process goes on.
AVS3_EXPORT int16_t HoaBitrateConfigTable(Avs3HoaConfig* config);
// The HOA side information; -1 for a frame whose side information cannot be
// used (see the decoder's notes on refused frames) or a read past the buffer.
AVS3_EXPORT int16_t DecodeHoaSideBits(Avs3HoaData* hoa, Avs3Bitstream* bs);
// Bytes per coded channel from the group and channel shares; -1 when a
// group's channel shares sum to zero.
AVS3_EXPORT int16_t HoaSplitBytesGroup(const Avs3HoaConfig* config, int16_t* bytes, const int16_t* groupShare,
                                       const int16_t (*channelShares)[AVS3_MAX_CHANNELS], int32_t availableBits);
// The index-th pair of a group: (0, 1), (0, 2), (1, 2), (0, 3), ...
AVS3_EXPORT void HoaIndex2Pair(int16_t index, int16_t* first, int16_t* second);
// The 16 real spherical harmonics (orders 0 to 3, ACN order, orthonormal) of
// the direction (azimuth, elevation) in 1/1024 of a turn.
AVS3_EXPORT void GetSingleNeighborBasisCoeff(const int16_t* angles, float* basis);
// Encoder side: the harmonics of 127 directions at once, angles[2 d] and
// angles[2 d + 1] for direction d, basis[16 d .. 16 d + 15] out.
AVS3_EXPORT void GetNeighborBasisCoeff(const int16_t* angles, float* basis);
// Sets up the HOA record of a decoder whose cores exist.
AVS3_EXPORT int16_t InitHoaData(Avs3HoaData* hoa, Avs3HoaConfig* config);
AVS3_EXPORT int16_t Avs3HoaDec(Avs3Decoder* decoder, float* out);

#ifdef __cplusplus
}
#endif

#endif
