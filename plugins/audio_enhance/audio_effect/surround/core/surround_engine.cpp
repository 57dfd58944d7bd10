/*
 * Turns an interleaved block into stereo: split into planes, convolve, interleave the two
 * accumulators. Each route of a convolver bank carries one plane through one impulse response into
 * left or right. Setup scales the int16 tables into float copies, assigns them to slots and gives
 * the bank the loaded slots of one range: 0 to 3 for stereo layouts, 4 to 7 for bass, 8 to 23 for
 * six and eight channels. Setup must precede the matching process call. Layout and bass have
 * separate banks but share planes_ and the accumulators, so they run one after the other.
 */
#include "surround_engine.h"

#include <algorithm>

namespace {
// Each mode owns 28 consecutive tables: 14 for 7.1 from offset 0, 10 for 5.1 from 14 and 4 for
// stereo from 24. Any mode other than 1 or 2 takes the third group. Mode 2 in stereo starts at 28
// + 24 = 52.
const IrTable* megaBassSet(int mode, int offset) {
    const int m = mode == 1 ? 1 : mode == 2 ? 2 : 3;
    return &MegaBassIrSets[28 * (m - 1) + offset];
}
}  // namespace

bool SurroundEngine::begin(int channels, int blockFrames) {
    channels_ = channels;
    // Rounds the block up to a power of two: 240 gives a head of 256, and the tail is 12768
    // because 512 is smaller.
    size_t head = 1;
    while (head < static_cast<size_t>(blockFrames)) head <<= 1;
    headBlockSize_ = head;
    tailBlockSize_ = 2 * head > 12768 ? 2 * head : 12768;
    return true;
}

bool SurroundEngine::load(int slot, const IrTable& table, double divisor, int plane, Side side) {
    std::vector<float> copy(table.size());
    for (size_t i = 0; i < table.size(); ++i) copy[i] = static_cast<float>(table[i] / divisor);
    irCopies_.push_back(std::move(copy));
    slots_[slot].loaded = true;
    slots_[slot].plane = plane;
    slots_[slot].side = side;
    slots_[slot].copy = irCopies_.size() - 1;
    return true;
}

bool SurroundEngine::finish(int blockFrames, fftconvolver::ConvolverBank& bank, int first, int last,
                            int planes) {
    accLeft_.assign(blockFrames, 0.f);
    accRight_.assign(blockFrames, 0.f);
    // At least two planes, since mono runs the stereo path and the bass stage splits left from
    // right. setupBass resizes these shared buffers again, so it needs the same channel count and
    // block size as the layout setup.
    planes_.assign(static_cast<size_t>(std::max(channels_, 2)) * blockFrames, 0.f);
    std::vector<fftconvolver::ConvolverBank::Route> routes;
    for (int s = first; s <= last; ++s) {
        // Ranges have gaps: bass fills only slots 4 and 7.
        if (!slots_[s].loaded) continue;
        fftconvolver::ConvolverBank::Route r;
        r.input = static_cast<size_t>(slots_[s].plane);
        r.output = static_cast<size_t>(slots_[s].side);
        r.ir = irCopies_[slots_[s].copy].data();
        r.irLen = irCopies_[slots_[s].copy].size();
        routes.push_back(r);
    }
    return bank.init(headBlockSize_, tailBlockSize_, static_cast<size_t>(planes), 2, routes.data(), routes.size());
}

bool SurroundEngine::setup3DStereo(int channels, int blockFrames) {
    begin(channels, blockFrames);
    bool ok = true;
    // Table k: plane k / 2 into side k % 2.
    for (int k = 0; k < 4; ++k) ok = load(k, StereoSurroundIrSet[k], 10000.0, k / 2, Side(k % 2)) && ok;
    layoutPlanes_ = 2;
    return finish(blockFrames, layout_, 0, 3, 2) && ok;
}

bool SurroundEngine::setup3D51(int channels, int blockFrames) {
    begin(channels, blockFrames);
    bool ok = true;
    for (int k = 0; k < 12; ++k) ok = load(8 + k, Surround51IrSet[k], 20000.0, k / 2, Side(k % 2)) && ok;
    layoutPlanes_ = 6;
    return finish(blockFrames, layout_, 8, 23, 6) && ok;
}

bool SurroundEngine::setup3D71(int channels, int blockFrames) {
    begin(channels, blockFrames);
    bool ok = true;
    for (int k = 0; k < 16; ++k) ok = load(8 + k, Surround71IrSet[k], 20000.0, k / 2, Side(k % 2)) && ok;
    layoutPlanes_ = 8;
    return finish(blockFrames, layout_, 8, 23, 8) && ok;
}

bool SurroundEngine::setupBass(int channels, int blockFrames) {
    begin(channels, blockFrames);
    bool ok = load(4, BassIrPair[0], 24000.0, 0, kLeft);
    ok = load(7, BassIrPair[1], 24000.0, 1, kRight) && ok;
    return finish(blockFrames, bass_, 4, 7, 2) && ok;
}

bool SurroundEngine::setupMegaBassStereo(int channels, int blockFrames, int mode) {
    begin(channels, blockFrames);
    const IrTable* set = megaBassSet(mode, 24);
    // In mode 1, slot 0 takes table 24 + 2 = 26.
    const int order[] = {2, 3, 0, 1};
    bool ok = true;
    // Slots 0 and 2: plane 0 into left; 1 and 3: plane 1 into right.
    for (int s = 0; s < 4; ++s) ok = load(s, set[order[s]], 20000.0, s % 2, Side(s % 2)) && ok;
    layoutPlanes_ = 2;
    return finish(blockFrames, layout_, 0, 3, 2) && ok;
}

bool SurroundEngine::setupMegaBass51(int channels, int blockFrames, int mode) {
    begin(channels, blockFrames);
    const IrTable* set = megaBassSet(mode, 14);
    // Table pairs are taken from the back: plane 0 gets 8 and 9, plane 5 gets 0 and 1. Slot 6
    // shows the skipped plane: 6 / 2 = 3 becomes plane 4.
    const int order[] = {8, 9, 6, 7, 4, 5, 2, 3, 0, 1};
    bool ok = true;
    // Slot pairs for planes 0, 1, 2, 4, 5 (plane 3 has none).
    for (int s = 0; s < 10; ++s) {
        const int plane = s / 2 < 3 ? s / 2 : s / 2 + 1;
        ok = load(8 + s, set[order[s]], 20000.0, plane, Side(s % 2)) && ok;
    }
    layoutPlanes_ = 6;
    return finish(blockFrames, layout_, 8, 23, 6) && ok;
}

bool SurroundEngine::setupMegaBass71(int channels, int blockFrames, int mode) {
    begin(channels, blockFrames);
    const IrTable* set = megaBassSet(mode, 0);
    const int order[] = {12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1};
    bool ok = true;
    // Slot pairs for planes 0, 1, 2, 4, 5, 6, 7 (plane 3 has none).
    for (int s = 0; s < 14; ++s) {
        // Slot 13 gives 6 + 1, so plane 7, with table 1.
        const int plane = s / 2 < 3 ? s / 2 : s / 2 + 1;
        ok = load(8 + s, set[order[s]], 20000.0, plane, Side(s % 2)) && ok;
    }
    layoutPlanes_ = 8;
    return finish(blockFrames, layout_, 8, 23, 8) && ok;
}

// Planes lie end to end, frames floats apart. The code that reads planes_ afterwards must use the
// same frames, which must not exceed the block size given at setup.
void SurroundEngine::deinterleave(const float* input, int stride, int planes, int frames) {
    for (int c = 0; c < planes; ++c) {
        float* plane = &planes_[static_cast<size_t>(c) * frames];
        for (int i = 0; i < frames; ++i) plane[i] = input[i * stride + c];
    }
}

void SurroundEngine::runLayout(int frames) {
    const float* in[8];
    for (int c = 0; c < layoutPlanes_; ++c) in[c] = &planes_[static_cast<size_t>(c) * frames];
    float* out[2] = {accLeft_.data(), accRight_.data()};
    layout_.process(in, out, static_cast<size_t>(frames));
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

// The stride is a fixed 2, not channels_, because a mono handle also comes through here, with
// channels_ at 1 and two samples a frame.
void SurroundEngine::process3DStereo(const float* input, float* output, int frames) {
    deinterleave(input, 2, 2, frames);
    runLayout(frames);
    interleave(output, frames);
}

void SurroundEngine::process3D51(const float* input, float* output, int frames) {
    deinterleave(input, channels_, 6, frames);
    runLayout(frames);
    interleave(output, frames);
}

void SurroundEngine::process3D71(const float* input, float* output, int frames) {
    deinterleave(input, channels_, 8, frames);
    runLayout(frames);
    interleave(output, frames);
}

void SurroundEngine::processMegaBassStereo(const float* input, float* output, int frames) {
    deinterleave(input, 2, 2, frames);
    runLayout(frames);
    interleave(output, frames);
}

void SurroundEngine::processMegaBass51(const float* input, float* output, int frames) {
    deinterleave(input, channels_, 6, frames);
    runLayout(frames);
    // Plane 3 has no impulse response in the MegaBass layouts, so this unfiltered sum into both
    // sides is its only way to the output. It must follow runLayout, which produces the
    // accumulators it adds to.
    addPlain(3, frames);
    interleave(output, frames);
}

void SurroundEngine::processMegaBass71(const float* input, float* output, int frames) {
    deinterleave(input, channels_, 8, frames);
    runLayout(frames);
    addPlain(3, frames);
    interleave(output, frames);
}

// Second stage, run on finished stereo. The copy into planes_ is complete before output is
// written, so input and output may be the same array; that copy also overwrites the layout stage's
// first two planes.
void SurroundEngine::processBass(const float* input, float* output, int frames) {
    deinterleave(input, 2, 2, frames);
    const float* in[2] = {&planes_[0], &planes_[static_cast<size_t>(frames)]};
    float* out[2] = {accLeft_.data(), accRight_.data()};
    bass_.process(in, out, static_cast<size_t>(frames));
    interleave(output, frames);
}
