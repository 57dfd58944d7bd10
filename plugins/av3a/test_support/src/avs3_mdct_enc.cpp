/*
 * Turns 2 * AVS3_FRAME_LENGTH time samples into one frame of MDCT lines, with one long transform
 * or with AVS3_SHORT_WINDOWS short ones stored block after block.
 */
#include "av3a_test_encoder/avs3_mdct_enc.h"

#include <cstring>

#include "avs3_synthesis.h"

namespace av3a_test {

void MdctAnalysis(const Avs3CoreConfig* config, const float* span, int16_t type, float* spectrum) {
    const int n = AVS3_FRAME_LENGTH, s = AVS3_SHORT_LENGTH, o = AVS3_SHORT_OFFSET;
    float left[AVS3_FRAME_LENGTH], right[AVS3_FRAME_LENGTH];
    GetWindowShape(config, type, left, right);
    if (type != AVS3_EIGHT_SHORT_WINDOW) {
        float buf[2 * AVS3_FRAME_LENGTH];
        WindowSignal(config, span, buf, type, left, right);
        MDCT(buf, spectrum, static_cast<int16_t>(2 * n));
        return;
    }
    for (int b = 0; b < AVS3_SHORT_WINDOWS; ++b) {
        float x[2 * AVS3_SHORT_LENGTH];
        // Block b covers 2 * s samples from o + b * s, so neighbouring blocks overlap by s.
        WindowSignal(config, span + o + b * s, x, type, left, right);
        MDCT(x, spectrum + b * s, static_cast<int16_t>(2 * s));
    }
}

}  // namespace av3a_test
