// First-order ambisonics to binaural stereo through a SOFA HRTF, with the
// sound field turned by the listener's head (module tb_ambisonics).
#pragma once

class CBFormat;
class CAmbisonicBinauralizer;
class CAmbisonicProcessor;
class CAmbisonicZoomer;
namespace orvia_audio {
class AmbisonicEarFilters;
}

constexpr int kTbAmbisonicsMaxFrames = 1024;

struct TbAmbisonics {
    int channels;
    int sampleRate;
    CBFormat* bformat;
    CAmbisonicBinauralizer* binauralizer;
    CAmbisonicProcessor* rotator;
    CAmbisonicZoomer* zoomer;
    float yaw;    // radians, stored negated
    float pitch;  // radians
    float roll;   // radians
    float zoom;   // 0, never changed
    float buffers[4][kTbAmbisonicsMaxFrames];
    float* channelPointers[4];
    // The block every call must carry: the binauralizer always works on the
    // block it was configured for.
    int framesPerBuffer;
    // The binauralizer's filters, read off it at creation and applied in its
    // place (the same convolution, one transform per channel and one inverse
    // per ear a block, over FFTW); null for blocks shorter than the filters,
    // which the binauralizer renders itself.
    orvia_audio::AmbisonicEarFilters* earFilters;
};

// Null when the block cannot be allocated, the frame count is not 1..1024,
// or the SOFA HRTF cannot be loaded (a chain without an HRTF would render
// nothing, so the caller falls back to its own first-order renderer).
TbAmbisonics* CreateTbAmbisonics(int framesPerBuffer, int order, int sampleRate, int channels,
                                 int tailLength, const char* sofaPath);
void SetTbAmbisonics(TbAmbisonics* chain, float yawDeg, float pitchDeg, float rollDeg);
// Interleaved 4-channel input to interleaved stereo output. A call whose frame
// count differs from the configured block writes silence and logs it.
void ProcessTbAmbisonics(TbAmbisonics* chain, const float* input, float* output, int frames);
void ReleaseTbAmbisonics(TbAmbisonics* chain);
