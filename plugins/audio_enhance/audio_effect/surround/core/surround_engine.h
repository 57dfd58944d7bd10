// Convolution engine of the surround effect: 24 impulse-response slots, each
// routing one input plane into one output side, and the block operations.
// The slots of a layout run as one convolver bank (every plane transformed
// once, each side summed as spectra and transformed back once), and the bass
// slots as another.
#pragma once

#include <cstddef>
#include <vector>

#include <fftconvolver/ConvolverBank.h>

#include "ir_tables.h"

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
    enum Side { kLeft = 0, kRight = 1 };
    // A loaded slot: its scaled response, the plane it filters and the side
    // it feeds.
    struct Slot {
        bool loaded = false;
        int plane = 0;
        Side side = kLeft;
        size_t copy = 0;  // its scaled response in irCopies_
    };

    bool begin(int channels, int blockFrames);
    bool load(int slot, const IrTable& table, double divisor, int plane, Side side);
    // Builds the bank over the loaded slots first..last with `planes` inputs.
    bool finish(int blockFrames, fftconvolver::ConvolverBank& bank, int first, int last, int planes);
    void deinterleave(const float* input, int stride, int planes, int frames);
    void runLayout(int frames);
    void addPlain(int plane, int frames);
    void interleave(float* output, int frames);

    int channels_ = 0;
    int layoutPlanes_ = 0;
    size_t headBlockSize_ = 0;
    size_t tailBlockSize_ = 0;
    Slot slots_[kSlots];
    fftconvolver::ConvolverBank layout_;  // slots 0-3 and 8-23
    fftconvolver::ConvolverBank bass_;    // slots 4 and 7
    std::vector<float> accLeft_, accRight_;
    std::vector<float> planes_;  // de-interleaved input, one block per plane
    std::vector<std::vector<float>> irCopies_;
};
