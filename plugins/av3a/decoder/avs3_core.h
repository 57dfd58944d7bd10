// Per-channel decoder record and its window configuration.
#ifndef ORVIA_AV3A_AVS3_CORE_H
#define ORVIA_AV3A_AVS3_CORE_H

#include <stdint.h>

#include "avs3_types.h"
#include "avs3_neural.h"
#include "avs3_band_tools.h"
#include "avs3_tns.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVS3_SHORT_WINDOWS 8
#define AVS3_SHORT_LENGTH (AVS3_FRAME_LENGTH / AVS3_SHORT_WINDOWS)
// Start of the short blocks inside a frame's first half: (N - S) / 2.
#define AVS3_SHORT_OFFSET ((AVS3_FRAME_LENGTH - AVS3_SHORT_LENGTH) / 2)

// Transform types.
enum {
    AVS3_LONG_WINDOW = 0,
    AVS3_EIGHT_SHORT_WINDOW = 1,
    AVS3_LONG_TO_SHORT_WINDOW = 2,
    AVS3_SHORT_TO_LONG_WINDOW = 3,
};

typedef struct Avs3CoreConfig {
    float longWindow[AVS3_FRAME_LENGTH];   // rising half of the long sine window
    float shortWindow[AVS3_SHORT_LENGTH];  // rising half of the short sine window
    int16_t shortLength;
    int16_t frameLength;
    int16_t shortOffset;
} Avs3CoreConfig;

// One coded channel.
typedef struct Avs3DecoderCore {
    int16_t frameLength;
    float overlap[AVS3_FRAME_LENGTH];   // synthesis history
    float spectrum[AVS3_FRAME_LENGTH];  // the frame's decoded spectrum
    int16_t transformType;
    int16_t windowGroupCount;
    int16_t windowGroupFlags[AVS3_SHORT_WINDOWS];
    int16_t lsfIndex[7];
    int16_t isLowRate;
    TnsData tnsData;
    int16_t bwePresent;
    BweConfig bweConfig;
    BweDecData bweDecData;
    NeuralQcData neuralQcData;
    Avs3CoreConfig* coreConfig;
    Avs3Random* random;  // the decoder's noise generator (set at creation)
} Avs3DecoderCore;

// Fills the windows for a frame of n samples (n / 8 per short block).
AVS3_EXPORT void InitCoreConfig(Avs3CoreConfig* config, int16_t n);

#ifdef __cplusplus
}
#endif

#endif
