#include "surround_engine.h"

#include <algorithm>

namespace {
const IrTable* megaBassSet(int mode, int offset) {
    const int m = mode == 1 ? 1 : mode == 2 ? 2 : 3;
    return &MegaBassIrSets[28 * (m - 1) + offset];
}
}  // namespace

bool SurroundEngine::begin(int channels, int blockFrames) {
    channels_ = channels;
    size_t head = 1;
    while (head < static_cast<size_t>(blockFrames)) head <<= 1;
    headBlockSize_ = head;
    tailBlockSize_ = 2 * head > 12768 ? 2 * head : 12768;
    return true;
}

bool SurroundEngine::load(int slot, const IrTable& table, double divisor) {
    std::vector<float> copy(table.size());
    for (size_t i = 0; i < table.size(); ++i) copy[i] = static_cast<float>(table[i] / divisor);
    irCopies_.push_back(std::move(copy));
    const std::vector<float>& ir = irCopies_.back();
    return slots_[slot].init(headBlockSize_, tailBlockSize_, ir.data(), ir.size());
}

void SurroundEngine::finish(int blockFrames) {
    accLeft_.assign(blockFrames, 0.f);
    accRight_.assign(blockFrames, 0.f);
    scratch_.assign(blockFrames, 0.f);
    planes_.assign(static_cast<size_t>(std::max(channels_, 2)) * blockFrames, 0.f);
}

bool SurroundEngine::setup3DStereo(int channels, int blockFrames) {
    begin(channels, blockFrames);
    bool ok = true;
    for (int k = 0; k < 4; ++k) ok = load(k, StereoSurroundIrSet[k], 10000.0) && ok;
    finish(blockFrames);
    return ok;
}

bool SurroundEngine::setup3D51(int channels, int blockFrames) {
    begin(channels, blockFrames);
    bool ok = true;
    for (int k = 0; k < 12; ++k) ok = load(8 + k, Surround51IrSet[k], 20000.0) && ok;
    finish(blockFrames);
    return ok;
}

bool SurroundEngine::setup3D71(int channels, int blockFrames) {
    begin(channels, blockFrames);
    bool ok = true;
    for (int k = 0; k < 16; ++k) ok = load(8 + k, Surround71IrSet[k], 20000.0) && ok;
    finish(blockFrames);
    return ok;
}

bool SurroundEngine::setupBass(int channels, int blockFrames) {
    begin(channels, blockFrames);
    bool ok = load(4, BassIrPair[0], 24000.0);
    ok = load(7, BassIrPair[1], 24000.0) && ok;
    finish(blockFrames);
    return ok;
}

bool SurroundEngine::setupMegaBassStereo(int channels, int blockFrames, int mode) {
    begin(channels, blockFrames);
    const IrTable* set = megaBassSet(mode, 24);
    const int order[] = {2, 3, 0, 1};
    bool ok = true;
    for (int s = 0; s < 4; ++s) ok = load(s, set[order[s]], 20000.0) && ok;
    finish(blockFrames);
    return ok;
}

bool SurroundEngine::setupMegaBass51(int channels, int blockFrames, int mode) {
    begin(channels, blockFrames);
    const IrTable* set = megaBassSet(mode, 14);
    const int order[] = {8, 9, 6, 7, 4, 5, 2, 3, 0, 1};
    bool ok = true;
    for (int s = 0; s < 10; ++s) ok = load(8 + s, set[order[s]], 20000.0) && ok;
    finish(blockFrames);
    return ok;
}

bool SurroundEngine::setupMegaBass71(int channels, int blockFrames, int mode) {
    begin(channels, blockFrames);
    const IrTable* set = megaBassSet(mode, 0);
    const int order[] = {12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1};
    bool ok = true;
    for (int s = 0; s < 14; ++s) ok = load(8 + s, set[order[s]], 20000.0) && ok;
    finish(blockFrames);
    return ok;
}

void SurroundEngine::deinterleave(const float* input, int stride, int planes, int frames) {
    for (int c = 0; c < planes; ++c) {
        float* plane = &planes_[static_cast<size_t>(c) * frames];
        for (int i = 0; i < frames; ++i) plane[i] = input[i * stride + c];
    }
    std::fill(accLeft_.begin(), accLeft_.end(), 0.f);
    std::fill(accRight_.begin(), accRight_.end(), 0.f);
}

void SurroundEngine::run(int slot, int plane, std::vector<float>& acc, int frames) {
    slots_[slot].process(&planes_[static_cast<size_t>(plane) * frames], scratch_.data(), frames);
    for (int i = 0; i < frames; ++i) acc[i] += scratch_[i];
}

void SurroundEngine::addPlain(int plane, int frames) {
    const float* p = &planes_[static_cast<size_t>(plane) * frames];
    for (int i = 0; i < frames; ++i) {
        accLeft_[i] += p[i];
        accRight_[i] += p[i];
    }
}

void SurroundEngine::interleave(float* output, int frames) {
    for (int i = 0; i < frames; ++i) {
        output[2 * i] = accLeft_[i];
        output[2 * i + 1] = accRight_[i];
    }
}

void SurroundEngine::process3DStereo(const float* input, float* output, int frames) {
    deinterleave(input, 2, 2, frames);
    run(0, 0, accLeft_, frames);
    run(1, 0, accRight_, frames);
    run(2, 1, accLeft_, frames);
    run(3, 1, accRight_, frames);
    interleave(output, frames);
}

void SurroundEngine::process3D51(const float* input, float* output, int frames) {
    deinterleave(input, channels_, 6, frames);
    for (int c = 0; c < 6; ++c) {
        run(8 + 2 * c, c, accLeft_, frames);
        run(9 + 2 * c, c, accRight_, frames);
    }
    interleave(output, frames);
}

void SurroundEngine::process3D71(const float* input, float* output, int frames) {
    deinterleave(input, channels_, 8, frames);
    for (int c = 0; c < 8; ++c) {
        run(8 + 2 * c, c, accLeft_, frames);
        run(9 + 2 * c, c, accRight_, frames);
    }
    interleave(output, frames);
}

void SurroundEngine::processMegaBassStereo(const float* input, float* output, int frames) {
    deinterleave(input, 2, 2, frames);
    run(0, 0, accLeft_, frames);
    run(1, 1, accRight_, frames);
    run(2, 0, accLeft_, frames);
    run(3, 1, accRight_, frames);
    interleave(output, frames);
}

void SurroundEngine::processMegaBass51(const float* input, float* output, int frames) {
    deinterleave(input, channels_, 6, frames);
    for (int c = 0; c <= 2; ++c) {
        run(8 + 2 * c, c, accLeft_, frames);
        run(9 + 2 * c, c, accRight_, frames);
    }
    addPlain(3, frames);
    for (int c = 4; c <= 5; ++c) {
        run(6 + 2 * c, c, accLeft_, frames);
        run(7 + 2 * c, c, accRight_, frames);
    }
    interleave(output, frames);
}

void SurroundEngine::processMegaBass71(const float* input, float* output, int frames) {
    deinterleave(input, channels_, 8, frames);
    for (int c = 0; c <= 2; ++c) {
        run(8 + 2 * c, c, accLeft_, frames);
        run(9 + 2 * c, c, accRight_, frames);
    }
    addPlain(3, frames);
    for (int c = 4; c <= 7; ++c) {
        run(6 + 2 * c, c, accLeft_, frames);
        run(7 + 2 * c, c, accRight_, frames);
    }
    interleave(output, frames);
}

void SurroundEngine::processBass(const float* input, float* output, int frames) {
    deinterleave(input, 2, 2, frames);
    run(4, 0, accLeft_, frames);
    run(7, 1, accRight_, frames);
    interleave(output, frames);
}
