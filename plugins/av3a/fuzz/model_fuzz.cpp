// Model files: a file the loader accepts is used once to decode a latent from
// empty byte strings; everything else must be refused cleanly.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "avs3_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    copy.push_back(0);
    FILE* f = fmemopen(copy.data(), size, "rb");
    if (!f) return 0;
    NeuralCodec *main = nullptr, *hyper = nullptr;
    if (InitNeuralCodec(f, &main, &hyper, 1) == 0) {
        NeuralQcData qc;
        InitNeuralQcData(&qc);
        qc.gainCode = 100;
        static float out[NEURAL_OUTPUT_FLOATS];
        const int16_t flags[8] = {0, 1, 0, 1, 0, 0, 1, 1};
        MdctDequantDecodeHyper(main, hyper, &qc, out, 1024, 2, flags, nullptr);
        MdctDequantDecodeHyperLc(main, hyper, &qc, out, 544, 1, flags, nullptr);
        DestroyNeuralCodec(&main, &hyper);
    }
    fclose(f);
    return 0;
}
