// The bridge between the AVS3 decoder's per-frame metadata record and the
// binaural renderer: on the first frame the static part of the record becomes
// a scene (a positioned source per bed and object channel, an ambisonic input
// per HOA channel); every frame then moves the objects, routes each PCM channel
// to its input and takes out the binaural stereo. PCM channel c belongs to the
// channel format whose id is c; the maps below are keyed by that id plus one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "avs3_metadata_record.h"

struct audio_context;

namespace avs3renderer {

struct BedChannel {
    int32_t sourceId = -1;
    bool muted = false;
};

struct ObjChannel {
    float distanceScale = 0.0f;  // the pack's distance multiplier, 0 = none
    int32_t sourceId = -1;
    bool muted = false;
    int32_t gainInDb = 0;  // 1 when the static gain used at creation was in dB
};

struct HOAChannel {
    int32_t order = 0;
    int32_t degree = 0;
    int32_t normalisation = 0;  // the pack's normalisation code
    bool muted = false;
    float gain = 1.0f;  // linear
    int32_t hasGain = 0;
};

class AudioContext {
public:
    AudioContext() = default;
    ~AudioContext();
    AudioContext(const AudioContext&) = delete;
    AudioContext& operator=(const AudioContext&) = delete;

    int CreateRenderer(const Avs3MetaDataStructure* metadata, int sampleRate, int framesPerBuffer);
    int UpdateMetadata(const Avs3MetaDataStructure* metadata);
    // The planes are read only; a muted bed is silenced in the context's own
    // copy when the planes are the ones the interleaved entry filled.
    int PutPlanarAudioBuffer(const float** planes, int frames, int channels);
    int PutInterleavedAudioBuffer(const float* samples, int frames, int channels);
    int GetBinauralPlanarAudioBuffer(float** output, int frames);
    int GetBinauralInterleavedAudioBuffer(float* output, int frames);
    int SetListenerPosition(float* position, float* front, float* up);
    int DestroyRenderer();

    audio_context* context = nullptr;
    std::map<int, BedChannel> bedChannels;
    std::map<int, ObjChannel> objChannels;
    std::map<int, HOAChannel> hoaChannels;
    std::vector<float*> planes;
    std::vector<std::vector<float>> planeBuffers;
    bool passThrough = false;

private:
    void handlePack(const Avs3MetaDataStructure& md, const AudioObject& object, const AudioPackFormat& pack,
                    int* layoutKey);
    bool renderable(int frames) const;

    int blockLength = 0;  // frames per renderer block, from creation
};

// The filter's handle on one scene: a thin owner of one AudioContext.
class StreamRenderer {
public:
    int CreateRenderer(Avs3MetaDataStructure* metadata, int sampleRate, int framesPerBuffer);
    int UpdateMetadata(Avs3MetaDataStructure* metadata);
    int PutPlanarAudioBuffer(const float** planes, int frames, int channels);
    int PutInterleavedAudioBuffer(const float* samples, int frames, int channels);
    int GetBinauralPlanarAudioBuffer(float** output, int frames);
    int GetBinauralInterleavedAudioBuffer(float* output, int frames);
    int SetListenerPosition(float* position, float* front, float* up);
    int DestroyRenderer();

    // For tests and tools: the scene behind the facade (null before creation).
    AudioContext* Context() const { return audioContext.get(); }

private:
    std::unique_ptr<AudioContext> audioContext;
};

}  // namespace avs3renderer
