// Encoder twin of the synthesis: windowing and forward MDCT of one frame.
#ifndef ORVIA_AV3A_TESTS_AVS3_MDCT_ENC_H
#define ORVIA_AV3A_TESTS_AVS3_MDCT_ENC_H

#include <cstdint>

#include "avs3_core.h"

namespace av3a_test {

// Transforms the 2N samples of a frame's span (the previous frame's N and
// this frame's N) with the window of `type` into N spectral lines; for eight
// short windows the lines are window-major (window b at b * S), block b
// covering span samples O + b * S .. O + b * S + 2S - 1.
void MdctAnalysis(const Avs3CoreConfig* config, const float* span, int16_t type, float* spectrum);

}  // namespace av3a_test

#endif
