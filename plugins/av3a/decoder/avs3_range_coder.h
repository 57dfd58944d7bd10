// Range coder of the neural spectrum codec's latents: CDF tables read from
// the model file, the symbol decoder with its escape code for values outside
// a CDF's range, and the encoder twins that produce what the decoder reads.
#ifndef ORVIA_AV3A_AVS3_RANGE_CODER_H
#define ORVIA_AV3A_AVS3_RANGE_CODER_H

#include <stdint.h>
#include <stdio.h>

#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every CDF has this precision; escape digits have AVS3_RC_OVERFLOW_WIDTH bits.
#define AVS3_RC_PRECISION 16
#define AVS3_RC_OVERFLOW_WIDTH 4
// Shortest CDF the symbol search works on (two symbols and the escape).
#define AVS3_RC_MIN_CDF_LENGTH 4

// What the symbol loop reads of CDF i, in one place.
typedef struct RangeCdfEntry {
    const int32_t* cdf;
    const uint16_t* buckets;  // the CDF's AVS3_RC_BUCKETS entries
    uint16_t length;
    uint16_t likely;
    int16_t offset;
    // cdf[likely - 1] and cdf[likely]: the likely entry's bounds without a
    // further load through cdf.
    uint32_t likelyLow, likelyHigh;
    // cdf[length - 2]: the escape's lower bound (its upper is 1 << 16).
    uint32_t escapeLow;
} RangeCdfEntry;

typedef struct RangeCoderConfig {
    uint16_t numCdfs;
    uint16_t* cdfLength;  // entries of CDF i (its symbol count plus one)
    int16_t* cdfOffset;   // added to every value decoded with CDF i
    int32_t** cdf;        // CDF i: non-decreasing, first 0, last 1 << precision
    uint16_t precision;
    uint16_t overflowWidth;
    uint16_t* likely;     // per CDF the entry m < L-1 whose interval [cdf(m-1), cdf(m)) is widest
    // Per CDF AVS3_RC_BUCKETS entries: entry j is the smallest m >= 1 with
    // cdf(m) > j << (precision - AVS3_RC_BUCKET_BITS), where a search for a
    // value in bucket j may start.
    uint16_t* buckets;
    RangeCdfEntry* entries;  // per CDF: its pointers, length, likely entry and offset
} RangeCoderConfig;

#define AVS3_RC_BUCKET_BITS 8
#define AVS3_RC_BUCKETS (1 << AVS3_RC_BUCKET_BITS)

typedef struct RangeDecoderState {
    uint32_t base;
    uint32_t sizeMinus1;
    uint32_t value;
} RangeDecoderState;

typedef struct RangeEncoderState {
    uint32_t base;
    uint32_t sizeMinus1;
    uint64_t delay;  // pending output while a carry is undecided
} RangeEncoderState;

// Reads one codec's CDF section (numCdfs lengths, numCdfs offsets, then every
// CDF's entries, little-endian) from the model file's current position.
// Returns 0, or -1 for a section that is short or malformed (a CDF shorter
// than AVS3_RC_MIN_CDF_LENGTH, not starting at 0, decreasing, or not ending
// at 1 << AVS3_RC_PRECISION) or that cannot be allocated; the config is then
// left empty.
AVS3_EXPORT int16_t InitRangeCoderConfig(FILE* modelFile, RangeCoderConfig* config, uint16_t numCdfs);
AVS3_EXPORT int16_t DestroyRangeCoderConfig(RangeCoderConfig* config);

AVS3_EXPORT int16_t InitRangeDecoderState(RangeDecoderState* state);
AVS3_EXPORT int16_t InitRangeEncoderState(RangeEncoderState* state);

// Decodes count values from one independent byte string; value n with CDF
// cdfIndex[n] (an index outside the table is taken as the nearest CDF).
// Bytes beyond dataLength read as 0.
AVS3_EXPORT void RangeDecodeProcess(const RangeCoderConfig* config, int32_t* output, int16_t count,
                                    const int16_t* cdfIndex, const uint8_t* data, uint16_t dataLength);

// RangeDecodeProcess of two independent strings, A's values into outputA and
// B's into outputB: the same values as two calls (internal: not among the
// plug-in's exports).
void RangeDecodeProcessPair(const RangeCoderConfig* config, int32_t* outputA, int16_t countA,
                            const int16_t* cdfIndexA, const uint8_t* dataA, uint16_t dataLengthA, int32_t* outputB,
                            int16_t countB, const int16_t* cdfIndexB, const uint8_t* dataB, uint16_t dataLengthB);

// One symbol with a CDF of cdfLength entries; *position counts the bytes of
// data consumed so far.
AVS3_EXPORT int16_t RangeDecodeSymbol(RangeDecoderState* state, const int32_t* cdf, uint16_t cdfLength,
                                      uint16_t precision, const uint8_t* data, uint16_t dataLength,
                                      int16_t* position);

// Appends the finished byte string of count values at outBytes + *outLength
// and advances *outLength by its length.
AVS3_EXPORT void RangeEncodeProcess(const RangeCoderConfig* config, const int32_t* values, int16_t count,
                                    const int16_t* cdfIndex, uint8_t* outBytes, int16_t* outLength);
// Advances *outLength by the length RangeEncodeProcess would write.
AVS3_EXPORT void RangeEncodeProcessBrEst(const RangeCoderConfig* config, const int32_t* values,
                                         int16_t count, const int16_t* cdfIndex, int16_t* outLength);

// One interval [lower, upper) at the given precision; bytes go to
// outBytes + *outLength.
AVS3_EXPORT void RangeEncodeSymbol(RangeEncoderState* state, int32_t lower, int32_t upper,
                                   uint16_t precision, uint8_t* outBytes, int16_t* outLength);
AVS3_EXPORT void RangeEncodeSymbolBrEst(RangeEncoderState* state, int32_t lower, int32_t upper,
                                        uint16_t precision, int16_t* outLength);
// Writes the bytes that end a string.
AVS3_EXPORT void RangeEncodeFinish(RangeEncoderState* state, uint8_t* outBytes, int16_t* outLength);
AVS3_EXPORT void RangeEncodeFinishBrEst(RangeEncoderState* state, int16_t* outLength);

#ifdef __cplusplus
}
#endif

#endif
