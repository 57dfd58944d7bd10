// The host's frame over a real FFmpeg frame (audio, or video in memory).
#pragma once

#include <memory>

#include <orvia_host/IZTFrame.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

class AVZTFrame : public IZTFrame {
public:
    // Takes ownership of `frame` (may be null) and fills the format record
    // from it.
    explicit AVZTFrame(AVFrame* frame);
    ~AVZTFrame() override;

    AVZTFrame(const AVZTFrame&) = delete;
    AVZTFrame& operator=(const AVZTFrame&) = delete;

    frameInfo& getInfo() override { return info_; }
    AVFrame* getAVFrame() override { return frame_; }
    operator AVFrame*() const { return frame_; }

    // Refills the format record from the FFmpeg frame.
    void syncInfoFromFrame();

    // An audio frame with allocated, zeroed sample buffers; null when FFmpeg
    // refuses the format or cannot allocate.
    static std::unique_ptr<AVZTFrame> allocAudio(AVSampleFormat format, int channels,
                                                 int sampleRate, int nbSamples);

private:
    AVFrame* frame_;
    frameInfo info_;
};

// A video frame whose picture is a GL texture (format 1003).
class ZTTextureFrame : public IZTFrame {
public:
    ZTTextureFrame(int32_t width, int32_t height, uint32_t texture, int32_t textureType = 1);

    frameInfo& getInfo() override { return info_; }

private:
    frameInfo info_;
};
