// The VR effect (module tb_vr_audio): interleaved float audio of 1, 2, 4, 6 or
// 8 channels to binaural stereo for headphones, following the head rotation.
#pragma once

#include <cstddef>

namespace vraudio {
class BinauralSurroundRendererImpl;
}
struct TbAmbisonics;

struct TbVrAudio {
    int channels;    // input channels of the mode
    int sampleRate;
    int mode;
    vraudio::BinauralSurroundRendererImpl* renderer;  // null when creation failed
    TbAmbisonics* ambisonics;                         // mode 5 with a SOFA file only
    float yaw, pitch, roll;                           // degrees, as last set
    int framesPerBuffer;
};

typedef int (*TbVrAudioLogCallback)(const char* text, size_t length);

// Modes: 1 mono, 2 stereo, 3 5.1, 4 7.1, 5 first-order ambisonics.
TbVrAudio* CreateTbVrAudio(int framesPerBuffer, int sampleRate, int mode, const char* sofaPath);
int SetTbVrAudio(TbVrAudio* handle, float yaw, float pitch, float roll);
// Output is frames x 2 floats. Frames the renderer does not deliver (a call
// whose frame count differs from the one given at creation, or a handle
// without a renderer) are silence.
int ProcessTbVrAudio(TbVrAudio* handle, const float* input, float* output, int frames);
int ReleaseTbVrAudio(TbVrAudio* handle);
int SetTbVrAudioLogCallback(TbVrAudioLogCallback callback);
