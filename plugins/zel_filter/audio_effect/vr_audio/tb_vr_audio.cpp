/*
 * Turns interleaved blocks into binaural stereo through one of two backends held by a handle.
 * Creation picks the channel count and renderer format from a mode table, and adds the SOFA
 * ambisonics chain for mode 5 when a file is given. That chain, when present, takes over both
 * rotation and processing from the renderer, which stays allocated beside it until release.
 */
#include "tb_vr_audio.h"

#include <cstdlib>
#include <cstring>

#include <vraudio/binaural_surround_renderer.h>

#include "tb_ambisonics.h"
#include "zel_log.h"

namespace {

// The format number is cast to the renderer's SurroundFormat, and 0 means no renderer is created.
// Mode 4, for example, gives 8 channels and format 10.
struct ModeEntry {
    int channels;
    int format;
};
// Index: mode 0..5.
constexpr ModeEntry kModes[] = {{0, 0}, {1, 1}, {2, 2}, {6, 3}, {8, 10}, {4, 4}};

}  // namespace

TbVrAudio* CreateTbVrAudio(int framesPerBuffer, int sampleRate, int mode, const char* sofaPath) {
    auto* handle = static_cast<TbVrAudio*>(std::malloc(sizeof(TbVrAudio)));
    if (handle == nullptr) {
        ZEL_LOG("tb_vr_audio", "[audio]::CreateTbVrAudio handle is created failed.\n");
        return nullptr;
    }
    ZEL_LOG("tb_vr_audio", "[audio]::CreateTbVrAudio len:%d,sr:%d,m:%d\n", framesPerBuffer, sampleRate, mode);
    std::memset(handle, 0, sizeof(TbVrAudio));
    int entry = mode;
    // The check keeps the table index in range. Mode 7 uses entry 0, so the caller still gets a
    // handle, with 0 channels and no renderer, and handle->mode keeps the 7.
    if (mode > 5 || mode < 0) {
        ZEL_LOG("tb_vr_audio", "[audio]::ERRO mode,%d\n", mode);
        entry = 0;
    }
    handle->channels = kModes[entry].channels;
    handle->framesPerBuffer = framesPerBuffer;
    if (framesPerBuffer > 0 && kModes[entry].format != 0) {
        handle->renderer = static_cast<vraudio::BinauralSurroundRendererImpl*>(
            vraudio::BinauralSurroundRenderer::Create(
                static_cast<size_t>(framesPerBuffer), sampleRate,
                static_cast<vraudio::BinauralSurroundRenderer::SurroundFormat>(kModes[entry].format)));
    }
    // The chain only when there is an HRTF file to give it: an empty path (the
    // filter passes its option even when unset) stays with the renderer's own
    // first-order format, and so does a file that cannot be loaded.
    if (entry == 5 && sofaPath != nullptr && sofaPath[0] != '\0')
        handle->ambisonics = CreateTbAmbisonics(framesPerBuffer, 1, sampleRate, 4, 0, sofaPath);
    handle->sampleRate = sampleRate;
    handle->mode = mode;
    return handle;
}

int SetTbVrAudio(TbVrAudio* handle, float yaw, float pitch, float roll) {
    if (handle == nullptr) {
        ZEL_LOG("tb_vr_audio", "[audio]::SetTbVrAudio handle is NULL.\n");
        return -1;
    }
    // Only the backend that will render gets the angles; the chain converts the degrees to radians
    // itself.
    if (handle->ambisonics)
        SetTbAmbisonics(handle->ambisonics, yaw, pitch, roll);
    else if (handle->renderer)
        handle->renderer->SetHeadRotationDegrees(yaw, pitch, roll);
    handle->yaw = yaw;
    handle->pitch = pitch;
    handle->roll = roll;
    return 0;
}

int ProcessTbVrAudio(TbVrAudio* handle, const float* input, float* output, int frames) {
    if (handle == nullptr) {
        ZEL_LOG("tb_vr_audio", "[audio]::ProcessTbVrAudio handle is NULL.\n");
        return -1;
    }
    if (frames <= 0 || output == nullptr) return 0;
    const size_t n = static_cast<size_t>(frames);
    if (handle->ambisonics) {
        ProcessTbAmbisonics(handle->ambisonics, input, output, frames);
        return 0;
    }
    size_t delivered = 0;
    if (handle->renderer && input != nullptr) {
        handle->renderer->AddInterleavedInput(input, static_cast<size_t>(handle->channels), n);
        delivered = handle->renderer->GetInterleavedStereoOutput(output, n);
    }
    // Offsets count floats, two per frame: with 100 of 256 frames delivered, clearing starts at
    // float 200 and covers 312.
    if (delivered < n) std::memset(output + 2 * delivered, 0, sizeof(float) * 2 * (n - delivered));
    return 0;
}

int ReleaseTbVrAudio(TbVrAudio* handle) {
    if (handle == nullptr) {
        ZEL_LOG("tb_vr_audio", "[audio]::ReleaseTbVrAudio handle is NULL.\n");
        return -1;
    }
    if (handle->ambisonics) ReleaseTbAmbisonics(handle->ambisonics);
    delete handle->renderer;
    // The handle came from malloc, so free ends it, after both backends it owns are gone.
    std::free(handle);
    ZEL_LOG("tb_vr_audio", "[audio]::ReleaseTbVrAudio \n");
    return 0;
}

// No handle is taken, so the callback is not tied to one effect.
int SetTbVrAudioLogCallback(TbVrAudioLogCallback callback) {
    zel_SetLogCallback(callback);
    return 0;
}
