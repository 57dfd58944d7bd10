// The host's frames: AVZTFrame owns a real AVFrame; ZTTextureFrame carries a
// GL texture name.
#include <orvia_host/AVZTFrame.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

// Takes ownership of the frame, which may be null; the destructor frees it.
AVZTFrame::AVZTFrame(AVFrame* frame) : frame_(frame) { syncInfoFromFrame(); }

AVZTFrame::~AVZTFrame() { av_frame_free(&frame_); }

void AVZTFrame::syncInfoFromFrame() {
    // Reset first, so a null frame leaves default info and no values survive from an earlier sync.
    info_ = frameInfo();
    if (frame_ == nullptr) return;
    const AVChannelLayout& layout = frame_->ch_layout;
    // Either a sample count or a channel count marks the frame as audio; a frame with neither is
    // described as video. Only one of the two groups is filled.
    if (frame_->nb_samples > 0 || layout.nb_channels > 0) {
        info_.audio.nb_samples = frame_->nb_samples;
        info_.audio.channels = layout.nb_channels;
        info_.audio.sample_rate = frame_->sample_rate;
        info_.audio.channel_layout =
            layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
        info_.audio.format = frame_->format;
    } else {
        info_.video.width = frame_->width;
        info_.video.height = frame_->height;
        info_.video.format = frame_->format;
    }
}

std::unique_ptr<AVZTFrame> AVZTFrame::allocAudio(AVSampleFormat format, int channels,
                                                 int sampleRate, int nbSamples) {
    if (channels <= 0 || nbSamples <= 0 || sampleRate <= 0) return nullptr;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    frame->format = format;
    frame->sample_rate = sampleRate;
    frame->nb_samples = nbSamples;
    // Format, sample count and channel layout must be set before av_frame_get_buffer, which
    // computes the buffer sizes from them.
    av_channel_layout_default(&frame->ch_layout, channels);
#if FF_API_OLD_CHANNEL_LAYOUT
    // Plug-ins written for the host's older FFmpeg read these fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    frame->channels = channels;
    frame->channel_layout =
        frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
#pragma GCC diagnostic pop
#endif
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    // The new buffer's contents are undefined until written. Silence depends on the format:
    // unsigned 8-bit samples rest at 0x80, not 0.
    av_samples_set_silence(frame->extended_data, 0, nbSamples, channels, format);
    // From here the AVZTFrame owns the frame, so it is not freed in this function.
    return std::make_unique<AVZTFrame>(frame);
}

// Only records the texture name and its size; no GL call is made here, and just the first name
// slot is set.
ZTTextureFrame::ZTTextureFrame(int32_t width, int32_t height, uint32_t texture,
                               int32_t textureType) {
    info_.video.width = width;
    info_.video.height = height;
    info_.video.format = TEXTURE_FORMAT;
    info_.texture.type = textureType;
    info_.texture.names[0] = texture;
}
