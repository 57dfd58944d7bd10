// Test-only writer of neural-codec model files (the decoder's format).
#ifndef ORVIA_AV3A_TESTS_AVS3_MODEL_WRITER_H
#define ORVIA_AV3A_TESTS_AVS3_MODEL_WRITER_H

#include <cstdint>
#include <vector>

namespace av3a_test {

struct ModelLayer {
    int stride = 1, useBias = 0, activation = 1, kernel = 1, inChannels = 1, outChannels = 1;
    std::vector<float> weights;  // K x A x B as the file stores it
    std::vector<float> bias, beta, gamma;
    // Sets weight (tap, a, b); A and B as stored (forward: Cin, Cout;
    // transposed: Cout, Cin).
    void Set(int tap, int a, int b, float v, bool transposed);
};

struct ModelCodec {
    std::vector<ModelLayer> analysis, synthesis;
    std::vector<float> medians;
    std::vector<float> scales;  // main codec only
    std::vector<std::vector<int32_t>> cdfs;
    std::vector<int16_t> cdfOffsets;
};

class ModelWriter {
public:
    void I16(int v);
    void F32(float v);
    void Layer(const ModelLayer& l);
    void Codec(const ModelCodec& c, bool withScales);
    std::vector<uint8_t> bytes;
};

// A quantised Laplacian CDF of `symbols` symbols plus the escape, peaked at
// symbol `center` (uniform for a scale of 0).
std::vector<int32_t> LaplacianCdf(int symbols, double scale, int center);

// A CDF of `symbols` symbols plus the escape giving symbol 0 the share
// zeroShare and the others a share decaying as exp(-(k - 1) / scale).
std::vector<int32_t> ZeroHeavyCdf(int symbols, double zeroShare, double scale);

// The small model of the tests: the main analysis folds 1024 lines into a
// 2 x 512 latent (latent(c, t) = line 2t + c) and its synthesis unfolds it
// exactly; the hyper synthesis repeats each of the 2 x 128 hyper values over
// four positions (ReLU last), giving the scale of every main-latent value.
// Nine scales 0.0625, 0.5 .. 64 select Laplacian CDFs of 33 symbols peaked at
// 0 (offset -16); hyper values use two one-sided CDFs of 16 symbols that give
// 0 (an all-zero region) nine tenths of the range.
ModelCodec TestMainCodec();
ModelCodec TestHyperCodec();
std::vector<uint8_t> TestModelFile();

}  // namespace av3a_test

#endif
