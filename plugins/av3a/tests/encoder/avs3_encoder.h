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

// Building blocks shared by the encoders of every mode.
class BitWriter;
// Windowed MDCT (long window) and LPC flattening; env gets the envelope.
// Low-rate channels use the five-index LSF quantiser.
void Flatten(const float* span, const int16_t* lsfIndex, float* spectrum, float* env, int16_t isLowRate = 0);
// Transform type, LSF indices, TNS off and, with bwe, its energies and tile
// modes.
void PutCoreSide(BitWriter& w, const int16_t* lsfIndex, const BweConfig* bwe, const int16_t* bweEnergy,
                 int16_t isLowRate = 0);
// Energy index of every extension band of the flattened spectrum; clears
// the lines from the start line on (the decoder rebuilds them) and returns
// the error energy the rebuilt region may add at the output.
double BweEncode(const BweConfig* bwe, float* flat, const float* env, int16_t* energy);
// Gain, noise filling off, hyper and main strings filling availableBytes;
// the largest gain whose strings fit. noiseFactor: 1 / (12 g^2).
bool WriteQc(NeuralCodec* main, NeuralCodec* hyper, const float* flat, int availableBytes, BitWriter& out,
             double* noiseFactor, int* gainMode, int* gainCode);

}  // namespace av3a_test

#endif
