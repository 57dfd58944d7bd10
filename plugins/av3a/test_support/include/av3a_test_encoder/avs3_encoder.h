// Test-only AVS3 frame encoder, built from the decoder's encoder twins:
// windowed MDCT (long, switching and eight short windows), LPC flattening,
// TNS, window grouping, the neural analysis of the model, latent
// quantisation with noise-filling levels, range coding and the frame syntax.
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
    int16_t transformType = 0;     // mono: the frame's window type
    int16_t groupCount = 1;        // mono: window groups of a short-window frame
    int16_t nfIndex[2] = {0, 0};   // mono: noise-filling level index of each group
    int16_t tnsOrder[2] = {0, 0};  // mono: order of each TNS filter (0: off)
};

// Coding tools of a mono frame besides the quantiser.
struct MonoTools {
    int16_t transformType = 0;  // 0 long, 1 eight short, 2 long-to-short, 3 short-to-long
    bool tns = false;           // analyse and switch the TNS filters on where they gain
    bool noiseFilling = false;  // send noise-filling levels (else index 0)
};

// The static metadata a stream of a channel-based or ambisonic layout
// carries in its frames: one programme, content 0, object 1 and pack 1
// holding every channel in order: a bed of the standard loudspeaker layout
// `layoutIndex` (packType 1) or the ambisonic channels in ACN order,
// orthonormal as the decoder rebuilds them (packType 4). packType 0: no
// static metadata.
struct StaticScene {
    int packType = 0;
    int layoutIndex = 0;
    int channels = 0;
};
class BitWriter;
// The start every scene of the test streams shares: the static-metadata
// flag, no VR extension, format 0, and one programme holding content 0.
void PutSceneProgramme(BitWriter& w);
// The static-metadata flag and, when the scene has a pack, the scene.
void PutStaticScene(BitWriter& w, const StaticScene& scene);

// Encodes one frame from the 2N samples of its span (previous and current
// frame), with nnType 0 and no BWE, filling bitsPerFrame bits; the window
// type, TNS and noise filling as `tools` asks. The largest gain whose code
// fits the budget is chosen.
EncodedFrame EncodeMonoFrame(NeuralCodec* main, NeuralCodec* hyper, const float* span, int32_t bitsPerFrame,
                             const int16_t* lsfIndex, const MonoTools& tools = MonoTools{},
                             const StaticScene& scene = StaticScene{});

// A stereo frame with mid/side coding: both channels long-windowed, their
// own LSF sets, the bit split ratioCode / 8; expectedNoise is the sum over
// both output channels.
EncodedFrame EncodeStereoMsFrame(NeuralCodec* main, NeuralCodec* hyper, const float* spanL, const float* spanR,
                                 int32_t bitsPerFrame, const int16_t* lsfL, const int16_t* lsfR, int16_t ratioCode,
                                 const StaticScene& scene = StaticScene{});

// Building blocks shared by the encoders of every mode.
// Windowed MDCT of `transformType` and LPC flattening; env gets the
// envelope. Eight short windows come out window-interleaved (line k of
// window w at 8k + w), as the decoder shapes them. Low-rate channels use the
// five-index LSF quantiser.
void Flatten(const float* span, const int16_t* lsfIndex, float* spectrum, float* env, int16_t isLowRate = 0,
             int16_t transformType = 0);
// Transform type, LSF indices, the TNS filters (off without tns) and, with
// bwe, its energies and tile modes.
void PutCoreSide(BitWriter& w, const int16_t* lsfIndex, const BweConfig* bwe, const int16_t* bweEnergy,
                 int16_t isLowRate = 0, int16_t transformType = 0, const TnsData* tns = nullptr);

// Noise filling of the quantisation control: the window groups of the
// channel and the latent bandwidth (in latent positions) whose zero values
// the decoder fills; WriteQc writes the level of each group.
struct QcNoiseFill {
    int16_t groupCount = 1;
    int16_t flags[8] = {};
    int latentBandwidth = 0;
    bool levels = true;           // measure the levels; otherwise send 0 for each group
    int16_t nfIndex[2] = {0, 0};  // out: the levels written
};
// Energy index of every extension band of the flattened spectrum; clears
// the lines from the start line on (the decoder rebuilds them) and returns
// the error energy the rebuilt region may add at the output.
double BweEncode(const BweConfig* bwe, float* flat, const float* env, int16_t* energy);
// Gain, noise-filling levels (0 without nf), hyper and main strings filling
// availableBytes; the largest gain whose strings fit. noiseFactor:
// 1 / (12 g^2).
bool WriteQc(NeuralCodec* main, NeuralCodec* hyper, const float* flat, int availableBytes, BitWriter& out,
             double* noiseFactor, int* gainMode, int* gainCode, QcNoiseFill* nf = nullptr);

}  // namespace av3a_test

#endif
