#include "tb_ambisonics.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <spatialaudio/AmbisonicBinauralizer.h>
#include <spatialaudio/AmbisonicProcessor.h>
#include <spatialaudio/AmbisonicZoomer.h>
#include <spatialaudio/BFormat.h>

#include <orvia_audio/ambisonic_ear_filters.h>
#include <orvia_common/sofa_check.h>

#include "zel_log.h"

namespace {
constexpr double kPi = 3.141592653589793;
constexpr int kChannels = 4;

// libspatialaudio's zoomer never sets the level of its front microphone,
// neither in its constructor nor in Configure, SetZoom or Refresh, yet every
// Process reads it and mixes it into the W and X channels with a weight that
// is 0 at zoom 0. A finite value then changes nothing, but the member keeps
// whatever the allocation held, and a NaN or an infinity there (0 times
// either is NaN) turned the whole output into NaN. It starts at 0 here.
class Zoomer final : public CAmbisonicZoomer {
public:
    Zoomer() { m_AmbFrontMic = 0.f; }
};

}  // namespace

TbAmbisonics* CreateTbAmbisonics(int framesPerBuffer, int order, int sampleRate, int channels,
                                 int tailLength, const char* sofaPath) {
    auto* chain = static_cast<TbAmbisonics*>(std::malloc(sizeof(TbAmbisonics)));
    if (chain == nullptr) {
        ZEL_LOG("tb_ambisonics", "[audio]::TbAmbisonics handle is created failed.\n");
        return nullptr;
    }
    std::memset(chain, 0, sizeof(TbAmbisonics));
    chain->channels = channels;
    chain->sampleRate = sampleRate;
    chain->framesPerBuffer = framesPerBuffer;
    if (framesPerBuffer < 1 || framesPerBuffer > kTbAmbisonicsMaxFrames || channels != kChannels ||
        order != 1) {
        ZEL_LOG("tb_ambisonics", "[audio]::TbAmbisonics unsupported frames %d, order %d, channels %d.\n",
                framesPerBuffer, order, channels);
        std::free(chain);
        return nullptr;
    }
    chain->bformat = new (std::nothrow) CBFormat();
    chain->binauralizer = new (std::nothrow) CAmbisonicBinauralizer();
    chain->rotator = new (std::nothrow) CAmbisonicProcessor();
    chain->zoomer = new (std::nothrow) Zoomer();
    if (!chain->bformat || !chain->binauralizer || !chain->rotator || !chain->zoomer) {
        ZEL_LOG("tb_ambisonics", "[audio]::TbAmbisonics handle is created failed.\n");
        ReleaseTbAmbisonics(chain);
        return nullptr;
    }
    const unsigned frames = static_cast<unsigned>(framesPerBuffer);
    chain->bformat->Configure(order, true, frames);
    std::string path = sofaPath ? sofaPath : "";
    ZEL_LOG("sofa_hrtf", "[audio]::SOFA HRTF path = %s.\n", path.c_str());
    unsigned tail = static_cast<unsigned>(tailLength < 0 ? 0 : tailLength);
    // A file whose responses or positions are not finite numbers loads, and
    // then renders NaN for every sample: refused here, with what is wrong.
    const std::string fault = path.empty() ? std::string() : orvia::sofaFileFault(path);
    if (!fault.empty()) ZEL_LOG("sofa_hrtf", "[audio]::SOFA HRTF refused: %s.\n", fault.c_str());
    bool loaded = !path.empty() && fault.empty() &&
                  chain->binauralizer->Configure(order, true, sampleRate, frames, tail, path);
    if (!loaded) {
        ZEL_LOG("sofa_hrtf", "[audio]::Could not load the SOFA HRTF.\n");
        ReleaseTbAmbisonics(chain);
        return nullptr;
    }
    chain->binauralizer->Reset();
    // With blocks at least as long as its filters the binauralizer is a plain
    // convolution (overlap-add of one block), which the ear filters repeat
    // faster. With shorter blocks it keeps only one block of overlap, so
    // shorter blocks stay with it.
    if (frames >= tail) {
        chain->earFilters = new (std::nothrow) orvia_audio::AmbisonicEarFilters();
        if (chain->earFilters == nullptr ||
            !chain->earFilters->measure(*chain->binauralizer, *chain->bformat, kChannels, frames, tail, frames)) {
            ZEL_LOG("tb_ambisonics", "[audio]::TbAmbisonics handle is created failed.\n");
            ReleaseTbAmbisonics(chain);
            return nullptr;
        }
    }
    // Orientation and zoom are set (and the coefficients computed) here as
    // well as before every block: the objects leave them unset until then.
    chain->rotator->Configure(order, true, frames, 0);
    chain->rotator->SetOrientation(Orientation(chain->yaw, chain->pitch, chain->roll));
    chain->rotator->Refresh();
    chain->zoomer->Configure(order, true, 0);
    chain->zoomer->SetZoom(chain->zoom);
    chain->zoomer->Refresh();
    for (int c = 0; c < kChannels; ++c) chain->channelPointers[c] = chain->buffers[c];
    return chain;
}

void SetTbAmbisonics(TbAmbisonics* chain, float yawDeg, float pitchDeg, float rollDeg) {
    if (chain == nullptr) {
        ZEL_LOG("tb_ambisonics", "[audio]::TbAmbisonics handle is NULL.\n");
        return;
    }
    chain->yaw = static_cast<float>(-(yawDeg * kPi / 180.0));
    chain->pitch = static_cast<float>(pitchDeg * kPi / 180.0);
    chain->roll = static_cast<float>(rollDeg * kPi / 180.0);
}

void ProcessTbAmbisonics(TbAmbisonics* chain, const float* input, float* output, int frames) {
    if (chain == nullptr) {
        ZEL_LOG("tb_ambisonics", "[audio]::TbAmbisonics handle is NULL.\n");
        return;
    }
    if (frames <= 0) return;
    if (frames != chain->framesPerBuffer) {
        ZEL_LOG("tb_ambisonics", "[audio]::TbAmbisonics frames %d differ from the block %d.\n", frames,
                chain->framesPerBuffer);
        std::memset(output, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
        return;
    }
    const unsigned n = static_cast<unsigned>(frames);
    Orientation orientation(chain->yaw, chain->pitch, chain->roll);
    for (int c = 0; c < kChannels; ++c) {
        float* buffer = chain->buffers[c];
        for (unsigned i = 0; i < n; ++i) buffer[i] = input[c + 4 * i];
        chain->bformat->InsertStream(buffer, c, n);
    }
    chain->rotator->SetOrientation(orientation);
    chain->rotator->Refresh();
    chain->rotator->Process(chain->bformat, chain->bformat->GetSampleCount());
    chain->zoomer->SetZoom(chain->zoom);
    chain->zoomer->Refresh();
    chain->zoomer->Process(chain->bformat, chain->bformat->GetSampleCount());
    if (chain->earFilters) {
        for (int c = 0; c < kChannels; ++c) chain->bformat->ExtractStream(chain->buffers[c], c, n);
        chain->earFilters->process(chain->channelPointers, chain->buffers[0], chain->buffers[1]);
    } else {
        chain->binauralizer->Process(chain->bformat, chain->channelPointers);
    }
    const float* left = chain->buffers[0];
    const float* right = chain->buffers[1];
    for (unsigned i = 0; i < n; ++i) {
        output[2 * i] = left[i];
        output[2 * i + 1] = right[i];
    }
}

void ReleaseTbAmbisonics(TbAmbisonics* chain) {
    if (chain == nullptr) {
        ZEL_LOG("tb_ambisonics", "[audio]::TbAmbisonics handle is NULL.\n");
        return;
    }
    delete chain->bformat;
    chain->bformat = nullptr;
    delete chain->binauralizer;
    chain->binauralizer = nullptr;
    delete chain->rotator;
    chain->rotator = nullptr;
    delete chain->zoomer;
    chain->zoomer = nullptr;
    delete chain->earFilters;
    chain->earFilters = nullptr;
    std::free(chain);
}
