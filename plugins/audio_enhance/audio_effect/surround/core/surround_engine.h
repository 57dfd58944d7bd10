// Convolution engine of the surround effect: 24 convolver slots and the block
// operations that route input planes through them into two output sides.
#pragma once

#include <cstddef>
#include <vector>

#include <fftconvolver/TwoStageFFTConvolver.h>

#include "ir_tables.h"

class IRAgent {
public:
    virtual ~IRAgent() = default;
    bool init(size_t headBlockSize, size_t tailBlockSize, const float* ir, size_t irLen) {
        loaded_ = convolver_.init(headBlockSize, tailBlockSize, ir, irLen);
        return loaded_;
    }
    void process(const float* input, float* output, size_t len) { convolver_.process(input, output, len); }
    bool loaded() const { return loaded_; }

private:
    fftconvolver::TwoStageFFTConvolver convolver_;
    bool loaded_ = false;
};

class SurroundEngine {
public:
    static constexpr int kSlots = 24;

    bool setup3DStereo(int channels, int blockFrames);
    bool setup3D51(int channels, int blockFrames);
    bool setup3D71(int channels, int blockFrames);
    bool setupBass(int channels, int blockFrames);
    bool setupMegaBassStereo(int channels, int blockFrames, int mode);
    bool setupMegaBass51(int channels, int blockFrames, int mode);
    bool setupMegaBass71(int channels, int blockFrames, int mode);

    void process3DStereo(const float* input, float* output, int frames);
    void process3D51(const float* input, float* output, int frames);
    void process3D71(const float* input, float* output, int frames);
    void processMegaBassStereo(const float* input, float* output, int frames);
    void processMegaBass51(const float* input, float* output, int frames);
    void processMegaBass71(const float* input, float* output, int frames);
    void processBass(const float* input, float* output, int frames);

private:
    bool begin(int channels, int blockFrames);
    bool load(int slot, const IrTable& table, double divisor);
    void finish(int blockFrames);
    void deinterleave(const float* input, int stride, int planes, int frames);
    void run(int slot, int plane, std::vector<float>& acc, int frames);
    void addPlain(int plane, int frames);
    void interleave(float* output, int frames);

    int channels_ = 0;
    size_t headBlockSize_ = 0;
    size_t tailBlockSize_ = 0;
    IRAgent slots_[kSlots];
    std::vector<float> accLeft_, accRight_, scratch_;
    std::vector<float> planes_;  // de-interleaved input, one block per plane
    std::vector<std::vector<float>> irCopies_;
};
