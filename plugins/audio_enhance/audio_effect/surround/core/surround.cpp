/*
 * Lets callers pass varying frame counts to an engine that works in blocks of 240. Creation checks
 * type and channel count, sets up one engine for that layout and adds a limiter. A process call
 * queues its samples in the input ring, then converts each complete block to float, convolves it,
 * turns it back into int16 and queues it in the output ring. The caller is served from that second
 * ring, or with silence while it holds too little. The handle carries both rings between calls, so
 * one handle takes one stream, one call at a time.
 */
#include "surround.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "peak_limiter.h"
#include "sample_ring.h"
#include "surround_engine.h"
#include "zel_log.h"

namespace {

constexpr int kSurroundBlockFrames = 240;

// Allocated with calloc, which runs no constructors, so members must be plain data or pointers.
// engine and peakLimiter start out null, which lets releaseHandle take a half-built handle.
struct SurroundHandle {
    int channels;
    int sampleRate;
    int type;
    int mode;
    int limiter;
    SurroundEngine* engine;
    PeakLimiter* peakLimiter;
    float inBlock[kSurroundBlockFrames * 8];
    float outBlock[kSurroundBlockFrames * 2];
    int16_t blockSamples[kSurroundBlockFrames * 8];
    SampleRing inRing;
    SampleRing outRing;
};

void releaseHandle(SurroundHandle* h) {
    delete h->engine;
    if (h->peakLimiter) zel_ReleaseLimiter(h->peakLimiter);
    std::free(h);
}

using BlockOp = void (SurroundEngine::*)(const float*, float*, int);

// One processor: `samplesPerFrame` interleaved samples a frame, the layout
// operation, and for MegaBass the bass filter after it.
int processWith(void* raw, short* in, short* out, int frames, int samplesPerFrame, BlockOp op, bool bass) {
    auto* h = static_cast<SurroundHandle*>(raw);
    if (h == nullptr) {
        ZEL_LOG("surround", "[TumbraSurround]::tb surround handle is NULL.\n");
        return 0;
    }
    if (frames < 1 || in == nullptr || out == nullptr) return 0;
    // Multiplied in 64 bits, since frames x 8 can pass the int range; after the cap the value fits
    // int32.
    const int64_t total = static_cast<int64_t>(frames) * samplesPerFrame;
    const int32_t pushable = total > SampleRing::kSize ? SampleRing::kSize : static_cast<int32_t>(total);
    h->inRing.push(in, pushable);
    const int block = kSurroundBlockFrames * samplesPerFrame;
    // Less than one block stays behind for the next call. With calls of 512 frames the first runs
    // two blocks and leaves 32 frames; the second finds 544 and again runs two.
    while (h->inRing.count() >= block) {
        h->inRing.pop(h->blockSamples, block);
        zelSamplesToFloat(h->blockSamples, h->inBlock, block);
        (h->engine->*op)(h->inBlock, h->outBlock, kSurroundBlockFrames);
        // Works in place because processBass copies its input into planes before it writes any
        // output.
        if (bass) h->engine->processBass(h->outBlock, h->outBlock, kSurroundBlockFrames);
        int16_t stereo[kSurroundBlockFrames * 2];
        if (h->limiter == 1) {
            for (int i = 0; i < 2 * kSurroundBlockFrames; ++i) h->outBlock[i] = zelFloatToLimiterScale(h->outBlock[i]);
            // zel_InitLimiter chose block-peak mode, so the 480 interleaved samples share one peak
            // and come out undelayed. Their magnitude is at most 32440.32, so the cast below stays
            // within int16.
            zel_ProcessLimiter(h->peakLimiter, h->outBlock, 2 * kSurroundBlockFrames, h->outBlock);
            for (int i = 0; i < 2 * kSurroundBlockFrames; ++i) stereo[i] = static_cast<int16_t>(h->outBlock[i]);
        } else {
            for (int i = 0; i < 2 * kSurroundBlockFrames; ++i) stereo[i] = zelFloatToSample(h->outBlock[i]);
        }
        h->outRing.push(stereo, 2 * kSurroundBlockFrames);
    }
    const int64_t want = 2 * static_cast<int64_t>(frames);
    // All or nothing: the ring is never drained in part. A first call of 512 frames wants 1024
    // samples but finds 960, so it writes zeros and keeps the 960; the next finds 1920 and takes
    // 1024. Both return frames.
    if (h->outRing.count() < want)
        std::memset(out, 0, sizeof(short) * static_cast<size_t>(want));
    else
        h->outRing.pop(out, static_cast<int32_t>(want));
    return frames;
}

}  // namespace

void* zel_CreateSurround(int channels, int sampleRate, int type, int mode, int limiter) {
    auto* h = static_cast<SurroundHandle*>(std::calloc(1, sizeof(SurroundHandle)));
    if (h == nullptr) {
        ZEL_LOG("surround", "[TumbraSurround]::tb surround handle is created failed.\n");
        return nullptr;
    }
    h->channels = channels;
    h->sampleRate = sampleRate;
    h->type = type;
    h->mode = mode;
    h->limiter = limiter;
    if (type != 1 && type != 13) {
        ZEL_LOG("surround", "[TumbraSurround]::tb surround type is not supported.\n");
        std::free(h);
        return nullptr;
    }
    if (channels != 1 && channels != 2 && channels != 6 && channels != 8) {
        ZEL_LOG("surround", "[TumbraSurround]::The input audio channel number is not supported\xEF\xBC\x81\n");
        std::free(h);
        return nullptr;
    }
    h->engine = new (std::nothrow) SurroundEngine();
    if (h->engine == nullptr) {
        releaseHandle(h);
        return nullptr;
    }
    bool ok;
    // The nothrow new covers only the engine object's own memory, while setup fills vectors, which
    // can throw. Catching that here releases the handle and keeps the exception from crossing the
    // C interface.
    try {
        if (type == 13) {
            if (channels <= 2)
                ok = h->engine->setupMegaBassStereo(channels, kSurroundBlockFrames, mode);
            else if (channels == 6)
                ok = h->engine->setupMegaBass51(6, kSurroundBlockFrames, mode);
            else
                ok = h->engine->setupMegaBass71(8, kSurroundBlockFrames, mode);
            // setupBass stands left of && so that it runs in either case while an earlier failure
            // still counts.
            ok = h->engine->setupBass(channels, kSurroundBlockFrames) && ok;
        } else {
            if (channels <= 2)
                ok = h->engine->setup3DStereo(channels, kSurroundBlockFrames);
            else if (channels == 6)
                ok = h->engine->setup3D51(6, kSurroundBlockFrames);
            else
                ok = h->engine->setup3D71(8, kSurroundBlockFrames);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok || zel_CreateLimiter(&h->peakLimiter) != 0) {
        releaseHandle(h);
        return nullptr;
    }
    zel_InitLimiter(h->peakLimiter);
    h->inRing.clear();
    h->outRing.clear();
    return h;
}

// This and the other five fixed-layout entry points do not look at the handle's type or channels.
// The handle must have been created for the same layout, because its engine holds the routes of
// that one only. They return frames, where zel_ProcessSurround returns samples.
int ProcessSurround_Tumbra_Darvo_2(void* h, short* in, short* out, int frames) {
    return processWith(h, in, out, frames, 2, &SurroundEngine::process3DStereo, false);
}
int ProcessSurround_Tumbra_Darvo_5_1(void* h, short* in, short* out, int frames) {
    return processWith(h, in, out, frames, 6, &SurroundEngine::process3D51, false);
}
int ProcessSurround_Tumbra_Darvo_7_1(void* h, short* in, short* out, int frames) {
    return processWith(h, in, out, frames, 8, &SurroundEngine::process3D71, false);
}
int ProcessSurround_Tumbra_Surround_2_To_Plimsa(void* h, short* in, short* out, int frames) {
    return processWith(h, in, out, frames, 2, &SurroundEngine::processMegaBassStereo, true);
}
int ProcessSurround_Tumbra_Surround_5_1_To_Plimsa(void* h, short* in, short* out, int frames) {
    return processWith(h, in, out, frames, 6, &SurroundEngine::processMegaBass51, true);
}
int ProcessSurround_Tumbra_Surround_7_1_To_Plimsa(void* h, short* in, short* out, int frames) {
    return processWith(h, in, out, frames, 8, &SurroundEngine::processMegaBass71, true);
}

// Dispatches on the type and channel count fixed at creation, so callers need not know which
// processor fits their handle.
int zel_ProcessSurround(void* raw, short* in, short* out, int frames) {
    auto* h = static_cast<SurroundHandle*>(raw);
    if (h == nullptr) {
        ZEL_LOG("surround", "[TumbraSurround]::tb surround handle is NULL.\n");
        return 0;
    }
    int done = 0;
    if (h->type == 1) {
        if (h->channels == 1 || h->channels == 2) done = ProcessSurround_Tumbra_Darvo_2(h, in, out, frames);
        else if (h->channels == 6) done = ProcessSurround_Tumbra_Darvo_5_1(h, in, out, frames);
        else if (h->channels == 8) done = ProcessSurround_Tumbra_Darvo_7_1(h, in, out, frames);
    } else if (h->type == 13) {
        if (h->channels == 1 || h->channels == 2) done = ProcessSurround_Tumbra_Surround_2_To_Plimsa(h, in, out, frames);
        else if (h->channels == 6) done = ProcessSurround_Tumbra_Surround_5_1_To_Plimsa(h, in, out, frames);
        else if (h->channels == 8) done = ProcessSurround_Tumbra_Surround_7_1_To_Plimsa(h, in, out, frames);
    }
    return 2 * done;
}

void zel_ReleaseSurround(void* raw) {
    if (raw == nullptr) {
        ZEL_LOG("surround", "[audio]::tb surround handle is NULL.\n");
        return;
    }
    releaseHandle(static_cast<SurroundHandle*>(raw));
}
