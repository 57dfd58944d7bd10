// Test-only AVS3 frame encoder for the mono mode with long windows, built
// from the decoder's encoder twins: windowed MDCT, LPC flattening, the
// neural analysis of the model, latent quantisation, range coding and the
// frame syntax.
#ifndef ORVIA_AV3A_TESTS_AVS3_ENCODER_H
#define ORVIA_AV3A_TESTS_AVS3_ENCODER_H

#include <cstdint>
#include <vector>

#include "avs3_decoder.h"

namespace av3a_test {

struct EncodedFrame {
    std::vector<uint8_t> payload;  // bytesPerFrame bytes
    int gainMode = 1;              // 1: gain 10^(code / 86); 0: code / 127
    int gainCode = 0;
    double expectedNoise = 0;      // quantiser noise energy predicted for the frame
    int msCode = 0;                // stereo: the mid/side level code
};

// Encodes one frame from the 2N samples of its span (previous and current
// frame), with nnType 0, no TNS and no BWE, filling bitsPerFrame bits.
// The largest gain whose code fits the budget is chosen.
EncodedFrame EncodeMonoFrame(NeuralCodec* main, NeuralCodec* hyper, const float* span, int32_t bitsPerFrame,
                             const int16_t* lsfIndex);

// A stereo frame with mid/side coding: both channels long-windowed, their
// own LSF sets, the bit split ratioCode / 8; expectedNoise is the sum over
// both output channels.
EncodedFrame EncodeStereoMsFrame(NeuralCodec* main, NeuralCodec* hyper, const float* spanL, const float* spanR,
                                 int32_t bitsPerFrame, const int16_t* lsfL, const int16_t* lsfR, int16_t ratioCode);

}  // namespace av3a_test

#endif
