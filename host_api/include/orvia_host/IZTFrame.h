// The host's frame: a format record plus, for frames that carry samples or
// pixels in memory, the FFmpeg frame holding them.
#pragma once

#include <cstdint>

struct AVFrame;

class IZTFrame {
public:
    // Format of a video frame. Format 1003 (TEXTURE_FORMAT) marks a frame
    // whose picture lives in GL textures (see textureInfo).
    struct videoInfo {
        int32_t width = 0;
        int32_t height = 0;
        int32_t format = 0;
    };

    // Format of an audio frame; `format` is an FFmpeg sample format.
    struct audioInfo {
        int32_t nb_samples = 0;
        int32_t channels = 0;
        int32_t sample_rate = 0;
        uint64_t channel_layout = 0;
        int32_t format = 0;
    };

    // Texture fields of a texture frame: `type` 0 means no texture; names[0]
    // is the GL texture holding the picture.
    struct textureInfo {
        int32_t type = 0;
        uint32_t names[4] = {0, 0, 0, 0};
    };

    // The record getInfo() hands out; filters read it and overwrite parts of
    // it in place.
    struct frameInfo {
        videoInfo video;
        audioInfo audio;
        textureInfo texture;
    };

    static constexpr int32_t TEXTURE_FORMAT = 1003;

    virtual ~IZTFrame() = default;

    virtual frameInfo& getInfo() = 0;

    // The FFmpeg frame holding the samples or pixels; null for frames that
    // have none (texture frames).
    virtual AVFrame* getAVFrame() { return nullptr; }
};
