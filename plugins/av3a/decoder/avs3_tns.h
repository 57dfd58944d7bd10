// Temporal noise shaping: two lattice filters along frequency over fixed
// regions of a channel's spectrum.
#ifndef ORVIA_AV3A_AVS3_TNS_H
#define ORVIA_AV3A_AVS3_TNS_H

#include <stdint.h>

#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TNS_MAX_ORDER 8
#define TNS_FILTERS 2

typedef struct TnsFilterCoefs {
    int16_t order;                      // 0 when the filter is off
    int16_t coefIndex[TNS_MAX_ORDER];   // -8 .. 7
} TnsFilterCoefs;

typedef struct TnsCodedFilter {
    int16_t enable;
    int16_t codedOrder;                 // 1 .. 8
    int16_t codeLength[TNS_MAX_ORDER];
    uint16_t codeWord[TNS_MAX_ORDER];   // first bit most significant
} TnsCodedFilter;

typedef struct TnsAnalysis {
    float predGain;
    float meanCoefEnergy;
} TnsAnalysis;

typedef struct TnsData {
    TnsAnalysis analysis[TNS_FILTERS];  // encoder analysis only
    TnsFilterCoefs filter[TNS_FILTERS];
    TnsCodedFilter coded[TNS_FILTERS];
} TnsData;

typedef struct TnsCodeEntry {
    uint8_t index;     // coefficient index + 8
    uint16_t codeWord;
    uint8_t length;
} TnsCodeEntry;

// Each filter's region as border frequencies in Hz, {start, end}.
AVS3_EXPORT extern const int16_t FilterBorders[TNS_FILTERS][2];
// The same regions as spectral lines [start, end): a border frequency b is
// line trunc(b * 2048 / 48000).
AVS3_EXPORT extern const int16_t tnsFilterLines[TNS_FILTERS][2];
AVS3_EXPORT extern const float tnsCoeff4[16];
AVS3_EXPORT extern const TnsCodeEntry tnsCodingTable0[16];
AVS3_EXPORT extern const TnsCodeEntry tnsCodingTable1[16];
AVS3_EXPORT extern const TnsCodeEntry tnsCodingTable2[16];
AVS3_EXPORT extern const TnsCodeEntry tnsCodingTable3[16];
AVS3_EXPORT extern const TnsCodeEntry tnsCodingTable4[16];
AVS3_EXPORT extern const TnsCodeEntry tnsCodingTable5[16];
AVS3_EXPORT extern const TnsCodeEntry tnsCodingTable6[16];
AVS3_EXPORT extern const TnsCodeEntry tnsCodingTable7[16];
// The table of coefficient position j.
AVS3_EXPORT extern const TnsCodeEntry* const tnsCodingTable[TNS_MAX_ORDER];

AVS3_EXPORT void TnsParaInit(TnsData* tns);
// Codewords to coefficient indices. A codeword that matches no entry of its
// table gives index 0 (a zero coefficient).
AVS3_EXPORT void TnsDecodeParam(TnsData* tns);
// Filter 1's region, then filter 0's, sharing the lattice state: direction
// 0 is the decoder's all-pole lattice, anything else the encoder's
// all-zero lattice.
AVS3_EXPORT void RunTnsFilter(const TnsData* tns, float* spectrum, int16_t direction);
// One line through the decoder's all-pole lattice of `order` reflection
// coefficients `coef`, with the lattice state `state` (order entries, carried
// from line to line); returns the output line.
AVS3_EXPORT float TnsLatticeSynthesis(int16_t order, const float* coef, float* state, float x);
// One line through the encoder's all-zero lattice, the exact inverse.
AVS3_EXPORT float TnsLatticeAnalysis(int16_t order, const float* coef, float* state, float x);
AVS3_EXPORT void TnsDec(TnsData* tns, float* spectrum, int16_t isShortWindow);
AVS3_EXPORT void ClearTnsFilterCoefficients(int16_t* filter);
// Encoder side: orders and indices to the coded fields (cleared for a filter
// that is off).
AVS3_EXPORT void TnsEncodeParam(TnsData* tns);
// Encoder analysis of both regions: quantised reflection coefficients,
// orders (trailing zero indices dropped), prediction gains and mean squared
// coefficients.
AVS3_EXPORT void GetTnsData(const float* spectrum, TnsData* tns);
// Switches filters off that do not pay: order 0, or for long windows
// (transform type 0) a mean squared coefficient of 0.06 or less or a
// prediction gain of 1.35 or less.
AVS3_EXPORT void TnsJudge(TnsData* tns, int16_t transformType);
// Analysis, decision, coded fields and the encoder's filtering in place
// (window-major order for eight short windows).
AVS3_EXPORT void TnsEnc(TnsData* tns, float* spectrum, int16_t transformType);

#ifdef __cplusplus
}
#endif

#endif
