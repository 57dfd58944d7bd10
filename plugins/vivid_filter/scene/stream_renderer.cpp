/*
 * Turns a metadata record into a renderer scene and then feeds it audio block by block.
 * CreateRenderer walks programme, contents, objects and packs by id, and handlePack fills the bed,
 * object and HOA maps that UpdateMetadata and the Put methods later look up by PCM channel number
 * plus one. A plain stereo bed sets passThrough, and then the output is copied from the planes
 * PutInterleavedAudioBuffer filled instead of being rendered. Each block goes in with a Put call
 * before a Get call takes the stereo out. StreamRenderer forwards to one AudioContext and answers
 * -1 while it has none.
 */
#include "stream_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "binaural_renderer.h"
#include "speaker_layout.h"

namespace avs3renderer {
namespace {

constexpr int kOrder = 7;

// Counts come from the stream: whatever they say, no walk leaves its array.
int bounded(int count, int capacity) { return count < 0 ? 0 : (count > capacity ? capacity : count); }

// AudioObject flags: the sixth says the object carries a gain, the eighth that
// it is muted.
bool objectHasGain(const AudioObject& o) { return o.flags[5] != 0; }
bool objectMuted(const AudioObject& o) { return o.flags[7] != 0; }

// Amplitude ratio: 0 dB gives 1, 20 dB gives 10, -6 dB about 0.5. A huge value overflows to
// infinity, which the callers reject with isfinite.
float fromDb(float db) { return std::pow(10.0f, db / 20.0f); }

struct StaticGain {
    bool present = false;
    bool inDb = false;
    float linear = 1.0f;
};

// The channel's own gain, else the object's, else none. A gain that is not a
// finite non-negative number would silence or poison the whole mix: it counts
// as no gain.
StaticGain staticGain(const AudioChannelFormat& channel, const AudioObject& object) {
    StaticGain g;
    if (channel.hasChannelGain) {
        g.present = true;
        g.inDb = channel.channelGainInDb != 0;
        g.linear = g.inDb ? fromDb(channel.channelGain) : channel.channelGain;
    } else if (objectHasGain(object)) {
        g.present = true;
        g.inDb = object.gainInDb != 0;
        g.linear = g.inDb ? fromDb(object.gain) : object.gain;
    }
    // Tested after the dB conversion, so a result that overflowed is caught too. A rejected
    // channel gain does not fall back to the object's gain.
    if (g.present && !(std::isfinite(g.linear) && g.linear >= 0.0f)) g = StaticGain{};
    return g;
}

float scaled(float distance, float scale) { return scale > 0.0f ? distance * scale : distance; }

// Degrees in; x grows towards positive azimuth, y upwards, z to the front. Azimuth 30, elevation
// 0, distance 1 gives (0.5, 0, 0.866), and since the layout tables put L at +30, left is +x.
void polarToCartesian(float azimuthDeg, float elevationDeg, float distance, float out[3]) {
    const double a = azimuthDeg * M_PI / 180.0, e = elevationDeg * M_PI / 180.0;
    out[0] = static_cast<float>(distance * std::cos(e) * std::sin(a));
    out[1] = static_cast<float>(distance * std::sin(e));
    out[2] = static_cast<float>(distance * std::cos(e) * std::cos(a));
}

bool finite3(const float p[3]) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

AudioContext::~AudioContext() {
    if (context) DestroyRenderer();
}

// Returns 0 only once the scene is committed. A failure up to initialisation leaves context null;
// a later one, for lack of static metadata or of sources, keeps the context until DestroyRenderer
// or the destructor frees it.
int AudioContext::CreateRenderer(const Avs3MetaDataStructure* md, int sampleRate, int framesPerBuffer) {
    if (md == nullptr) {
        std::cerr << "metadata id invalid" << std::endl;
        return -1;
    }
    if (sampleRate <= 0 || framesPerBuffer <= 0 ||
        audio_create_context(&context, kOrder, static_cast<size_t>(framesPerBuffer),
                             static_cast<size_t>(sampleRate)) != 0) {
        context = nullptr;
        std::cerr << "create context fail" << std::endl;
        return -1;
    }
    if (audio_initialize_context(context) != 0) {
        std::cerr << "init context fail" << std::endl;
        audio_destroy(context);
        context = nullptr;
        return -1;
    }
    blockLength = framesPerBuffer;
    if (md->hasStaticMetadata == 0) {
        std::cerr << "has no staticMetadata" << std::endl;
        return -1;
    }
    std::printf("parse AudioProgramme \n");
    // Stays unknown unless a bed pack matches a known layout; with several matches the last one
    // stands.
    int layoutKey = AVS3::kLayoutUnknown;
    const AudioProgramme& programme = md->programme;
    const int contents = bounded(md->numContents, AVS3_MD_MAX_CONTENTS);
    const int objects = bounded(md->numObjects, AVS3_MD_MAX_OBJECTS);
    const int packs = bounded(md->numPackFormats, AVS3_MD_MAX_PACKS);
    // Each level finds its children by id with a linear search, and entries without references of
    // their own are skipped. The limits 4, 8 and 8 cap the counts read from the record.
    for (int i = 0; i < bounded(programme.numContentRefs, 4); ++i) {
        for (int j = 0; j < contents; ++j) {
            const AudioContent& content = md->contents[j];
            if (content.numObjectRefs < 1 || content.contentId != programme.contentRefs[i]) continue;
            std::printf("parse AudioContent %d \n", content.contentId);
            for (int k = 0; k < bounded(content.numObjectRefs, 8); ++k) {
                for (int l = 0; l < objects; ++l) {
                    const AudioObject& object = md->objects[l];
                    if (object.numPackRefs < 1 || object.objectId != content.objectRefs[k]) continue;
                    std::printf("parse AudioObject %d \n", object.objectId);
                    for (int m = 0; m < bounded(object.numPackRefs, 8); ++m) {
                        for (int p = 0; p < packs; ++p) {
                            const AudioPackFormat& pack = md->packFormats[p];
                            if (pack.numChannelRefs < 1 || pack.packId != object.packRefs[m]) continue;
                            std::printf("parse AudioPackFormat %d \n", pack.packId);
                            handlePack(*md, object, pack, &layoutKey);
                        }
                    }
                }
            }
        }
    }
    // With two bed channels, a stereo layout and nothing else, the samples bypass the renderer.
    // The sources already added stay in the context but get no audio.
    if (bedChannels.size() == 2 && objChannels.empty() && hoaChannels.empty() && layoutKey == AVS3::kLayoutStereo)
        passThrough = true;
    if (bedChannels.empty() && objChannels.empty() && hoaChannels.empty()) {
        std::cerr << "have not valid source" << std::endl;
        return -1;
    }
    audio_commit_scene(context);
    return 0;
}

// Each channel reference is matched against the record's channel formats, and the pack type
// decides which map gets the entry. Bed and object channels get a renderer source; HOA channels
// only get a record of order, degree and gain. Another type adds nothing.
void AudioContext::handlePack(const Avs3MetaDataStructure& md, const AudioObject& object, const AudioPackFormat& pack,
                              int* layoutKey) {
    std::vector<AVS3::Speaker> speakers;
    size_t bedCounter = 0;
    if (pack.packType == AVS3_PACK_DIRECT_SPEAKERS) {
        // Layout index 2 becomes AP_00010002, the stereo row. A negative index is read as 0, and
        // no row has AP_00010000, so speakers stays empty and the channels' own positions are
        // used.
        const std::string id = AVS3::getAudioPackID(1, pack.layoutIndex < 0 ? 0 : pack.layoutIndex, true);
        for (const auto& [key, setup] : AVS3::speakerSetups) {
            if (setup.packId != id) continue;
            speakers = setup.speakers;
            *layoutKey = key;
            break;
        }
    }
    const bool muted = objectMuted(object);
    const int channelFormats = bounded(md.numChannelFormats, AVS3_MD_MAX_CHANNEL_FORMATS);
    for (int n = 0; n < bounded(pack.numChannelRefs, 32); ++n) {
        for (int f = 0; f < channelFormats; ++f) {
            const AudioChannelFormat& channel = md.channelFormats[f];
            if (channel.channelIndex != pack.channelRefs[n]) continue;
            std::printf("parse AudioChannelFormat %d \n", channel.channelIndex);
            // Plus one, so that the key equals the c + 1 that PutPlanarAudioBuffer computes from a
            // zero-based PCM channel.
            const int key = channel.channelIndex + 1;
            const StaticGain gain = staticGain(channel, object);
            if (pack.packType == AVS3_PACK_DIRECT_SPEAKERS) {
                // One unit straight ahead, which a bed channel keeps when its pack has more
                // channels than the layout has speakers.
                float azimuth = 0.0f, elevation = 0.0f, distance = 1.0f;
                if (speakers.empty()) {
                    azimuth = channel.speakerPosition[0];
                    elevation = channel.speakerPosition[1];
                    distance = channel.speakerPosition[2];
                } else if (bedCounter < speakers.size()) {
                    azimuth = speakers[bedCounter].azimuth;
                    elevation = speakers[bedCounter].elevation;
                    distance = speakers[bedCounter].distance;
                }
                // Speakers are handed out in the order channels are found, so the table's order
                // must match the pack's channel order. The count also advances for a channel whose
                // source cannot be added, which keeps the following ones on their own speakers.
                if (!speakers.empty()) ++bedCounter;
                float position[3];
                polarToCartesian(azimuth, elevation, scaled(distance, pack.distanceValue), position);
                if (!finite3(position)) position[0] = position[1] = 0.0f, position[2] = 1.0f;
                int sourceId = -1;
                // A scene with more channels than the renderer has sources keeps
                // the ones it could place.
                if (audio_add_source(context, SOURCE_SPATIALISED, position, &sourceId, false) != 0) continue;
                if (gain.present) audio_set_source_gain(context, sourceId, gain.linear);
                bedChannels[key] = BedChannel{sourceId, muted};
            } else if (pack.packType == AVS3_PACK_OBJECTS) {
                const float position[3] = {0.0f, 0.0f, 1.0f};
                int sourceId = -1;
                if (audio_add_source(context, SOURCE_SPATIALISED, position, &sourceId, false) != 0) continue;
                if (gain.present) audio_set_source_gain(context, sourceId, gain.linear);
                // UpdateMetadata reads this object's dynamic gains in the unit remembered here,
                // which is linear when there was no valid static gain.
                objChannels[key] = ObjChannel{pack.distanceValue, sourceId, muted, gain.present && gain.inDb ? 1 : 0};
            } else if (pack.packType == AVS3_PACK_HOA) {
                // The channel's place in the pack gives order and degree: place 5 has order 2, as
                // floor(sqrt(5)) is 2, and degree 5 - 2 - 4 = -1. Within order 2 the places 4 to 8
                // run from degree -2 to 2.
                const int order = static_cast<int>(std::floor(std::sqrt(static_cast<double>(n))));
                HOAChannel h;
                h.order = order;
                h.degree = n - order - order * order;
                h.normalisation = pack.hoaCode1;
                h.muted = muted;
                h.hasGain = gain.present ? 1 : 0;
                h.gain = gain.present ? gain.linear : 1.0f;
                hoaChannels[key] = h;
            }
        }
    }
}

// Moves the objects and sets their gains for the audio that follows. A record without dynamic
// metadata is not an error and leaves everything as it was.
int AudioContext::UpdateMetadata(const Avs3MetaDataStructure* md) {
    if (context == nullptr) {
        std::printf("context is not created\n");
        return -1;
    }
    if (md == nullptr) {
        std::cerr << "metadata id invalid" << std::endl;
        return -1;
    }
    if (md->hasDynamicMetadata == 0 || md->numDynamicObjects <= 0) return 0;
    const int objects = bounded(md->numDynamicObjects, AVS3_MD_MAX_DYNAMIC_OBJECTS);
    const int beds = static_cast<int>(bedChannels.size());
    for (int i = 0; i < objects; ++i) {
        // Dynamic objects are numbered after the beds: with 2 bed channels, object 0 has key 3,
        // the third PCM channel. This holds only while the beds take the first channel numbers. A
        // missing key ends the call with -1, with the objects before it already updated.
        const auto it = objChannels.find(i + 1 + beds);
        if (it == objChannels.end()) {
            std::cerr << "not find object track" << std::endl;
            return -1;
        }
        const ObjChannel& obj = it->second;
        const DynamicObjectMetadata& d = md->dynamicObjects[i];
        float position[3];
        if (d.isCartesian) {
            const float s = obj.distanceScale > 0.0f ? obj.distanceScale : 1.0f;
            // Only x changes sign on the way to the renderer's axes, where left is +x: (1, 0, 2)
            // with scale 2 becomes (-2, 0, 4).
            position[0] = obj.distanceScale > 0.0f ? -d.cartesianPosition[0] * s : -d.cartesianPosition[0];
            position[1] = obj.distanceScale > 0.0f ? d.cartesianPosition[1] * s : d.cartesianPosition[1];
            position[2] = obj.distanceScale > 0.0f ? d.cartesianPosition[2] * s : d.cartesianPosition[2];
        } else {
            polarToCartesian(d.polarPosition[0], d.polarPosition[1], scaled(d.polarPosition[2], obj.distanceScale),
                             position);
        }
        if (d.hasGain) {
            const float g = obj.gainInDb == 1 ? fromDb(d.objectGain) : d.objectGain;
            // A gain that is no finite non-negative number keeps the last one.
            if (std::isfinite(g) && g >= 0.0f) audio_set_source_gain(context, obj.sourceId, g);
        }
        // A position that is no finite point keeps the object where it was.
        if (finite3(position)) audio_set_source_position(context, obj.sourceId, position);
    }
    return 0;
}

bool AudioContext::renderable(int frames) const {
    if (frames == blockLength) return true;
    std::cerr << "frame of " << frames << " samples, the renderer works in blocks of " << blockLength << std::endl;
    return false;
}

// Hands each channel to the input its key names. Pass-through takes any length, since nothing is
// submitted then; otherwise the frame must be exactly one block.
int AudioContext::PutPlanarAudioBuffer(const float** in, int frames, int channels) {
    if (context == nullptr) {
        std::printf("context is not created\n");
        return -1;
    }
    if (in == nullptr || frames < 0 || channels < 0) return -1;
    if (!passThrough && !renderable(frames)) return -1;
    for (int c = 0; c < channels; ++c) {
        const int key = c + 1;
        if (auto b = bedChannels.find(key); b != bedChannels.end()) {
            if (b->second.muted) {
                // Only the context's own copy is silenced: the caller's planes
                // are read only.
                if (static_cast<size_t>(c) < planes.size() && in[c] == planes[c])
                    std::fill(planes[c], planes[c] + frames, 0.0f);
            } else if (!passThrough) {
                audio_submit_source_buffer(context, b->second.sourceId, in[c], static_cast<size_t>(frames));
            }
        } else if (auto o = objChannels.find(key); o != objChannels.end()) {
            if (!o->second.muted)
                audio_submit_source_buffer(context, o->second.sourceId, in[c], static_cast<size_t>(frames));
        } else if (auto h = hoaChannels.find(key); h != hoaChannels.end()) {
            const HOAChannel& hoa = h->second;
            if (!hoa.muted)
                audio_submit_ambisonic_channel_buffer(context, in[c], hoa.order, hoa.degree, hoa.normalisation != 0 ? 1 : 0,
                                                      hoa.hasGain ? hoa.gain : 1.0f);
        } else {
            // An unknown channel is reported and skipped; the others are still handled and the
            // call returns 0.
            std::cerr << "not supported track: " << key << std::endl;
        }
    }
    return 0;
}

// Splits the samples into the context's planes and forwards those. The planes stay filled after
// the call, and in pass-through the Get methods read them.
int AudioContext::PutInterleavedAudioBuffer(const float* samples, int frames, int channels) {
    if (context == nullptr) {
        std::printf("context is not created\n");
        return -1;
    }
    if (samples == nullptr || frames < 0 || channels < 0) return -1;
    // Planes follow the largest frame seen: a later, longer frame or one with
    // more channels must not write past them.
    if (planeBuffers.size() < static_cast<size_t>(channels)) planeBuffers.resize(static_cast<size_t>(channels));
    for (auto& buffer : planeBuffers)
        if (buffer.size() < static_cast<size_t>(frames)) buffer.resize(static_cast<size_t>(frames), 0.0f);
    // Resizing may have moved the buffers, so the plane pointers are all taken afresh on each
    // call.
    planes.resize(planeBuffers.size());
    for (size_t c = 0; c < planeBuffers.size(); ++c) planes[c] = planeBuffers[c].data();
    for (int c = 0; c < channels; ++c) {
        float* plane = planes[static_cast<size_t>(c)];
        for (int f = 0; f < frames; ++f) plane[f] = samples[static_cast<size_t>(f) * channels + c];
    }
    return PutPlanarAudioBuffer(const_cast<const float**>(planes.data()), frames, channels);
}

int AudioContext::GetBinauralPlanarAudioBuffer(float** output, int frames) {
    if (context == nullptr) {
        std::printf("context is not created\n");
        return -1;
    }
    if (output == nullptr || frames < 0) return -1;
    if (passThrough) {
        // Without interleaved input there are no planes of the context's own:
        // silence.
        for (int e = 0; e < 2; ++e) {
            const bool have = planes.size() >= 2 && planeBuffers[e].size() >= static_cast<size_t>(frames);
            for (int f = 0; f < frames; ++f) output[e][f] = have ? planes[e][f] : 0.0f;
        }
        return 0;
    }
    if (!renderable(frames)) return -1;
    return audio_get_planar_binaural_buffer(context, output, static_cast<size_t>(frames), false) == 0 ? 0 : -1;
}

int AudioContext::GetBinauralInterleavedAudioBuffer(float* output, int frames) {
    if (context == nullptr) {
        std::printf("context is not created\n");
        return -1;
    }
    if (output == nullptr || frames < 0) return -1;
    if (passThrough) {
        // Both planes must be long enough, or both ears get silence; the planar version checks
        // each ear by itself.
        const bool have = planes.size() >= 2 && planeBuffers[0].size() >= static_cast<size_t>(frames) &&
                          planeBuffers[1].size() >= static_cast<size_t>(frames);
        for (int f = 0; f < frames; ++f) {
            output[2 * f] = have ? planes[0][f] : 0.0f;
            output[2 * f + 1] = have ? planes[1][f] : 0.0f;
        }
        return 0;
    }
    if (!renderable(frames)) return -1;
    return audio_get_interleaved_binaural_buffer(context, output, static_cast<size_t>(frames), false) == 0 ? 0 : -1;
}

// The pose goes to the renderer only, so in pass-through it does not change the output.
int AudioContext::SetListenerPosition(float* position, float* front, float* up) {
    if (context == nullptr) {
        std::printf("context is not created\n");
        return -1;
    }
    if (position == nullptr || front == nullptr || up == nullptr) return -1;
    audio_set_listener_pose(context, position, front, up);
    return 0;
}

// Clearing the pointer makes later calls return -1 and keeps the destructor from destroying the
// context twice. The channel maps and planes are kept.
int AudioContext::DestroyRenderer() {
    if (context == nullptr) {
        std::printf("context is not created\n");
        return -1;
    }
    audio_destroy(context);
    context = nullptr;
    return 0;
}

// Replaces an earlier AudioContext, whose destructor frees its renderer. The new one is kept even
// if its creation fails, until the next call or DestroyRenderer.
int StreamRenderer::CreateRenderer(Avs3MetaDataStructure* metadata, int sampleRate, int framesPerBuffer) {
    audioContext = std::make_unique<AudioContext>();
    return audioContext->CreateRenderer(metadata, sampleRate, framesPerBuffer);
}

int StreamRenderer::UpdateMetadata(Avs3MetaDataStructure* metadata) {
    return audioContext ? audioContext->UpdateMetadata(metadata) : -1;
}

int StreamRenderer::PutPlanarAudioBuffer(const float** planes, int frames, int channels) {
    return audioContext ? audioContext->PutPlanarAudioBuffer(planes, frames, channels) : -1;
}

int StreamRenderer::PutInterleavedAudioBuffer(const float* samples, int frames, int channels) {
    return audioContext ? audioContext->PutInterleavedAudioBuffer(samples, frames, channels) : -1;
}

int StreamRenderer::GetBinauralPlanarAudioBuffer(float** output, int frames) {
    return audioContext ? audioContext->GetBinauralPlanarAudioBuffer(output, frames) : -1;
}

int StreamRenderer::GetBinauralInterleavedAudioBuffer(float* output, int frames) {
    return audioContext ? audioContext->GetBinauralInterleavedAudioBuffer(output, frames) : -1;
}

int StreamRenderer::SetListenerPosition(float* position, float* front, float* up) {
    return audioContext ? audioContext->SetListenerPosition(position, front, up) : -1;
}

int StreamRenderer::DestroyRenderer() {
    if (!audioContext) return -1;
    // After a failed creation context may be null; skipping the inner call then avoids its
    // message, and the wrapper is still dropped with a result of 0.
    if (audioContext->context) audioContext->DestroyRenderer();
    audioContext.reset();
    return 0;
}

}  // namespace avs3renderer
