// ff_get_buffer and ff_set_sar: what the host's FFmpeg build lends decoder
// plug-ins from its internals, rebuilt on public libavutil calls.
#include <orvia_host/tornelffmpeg.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>

// Plug-ins written for the host's older FFmpeg describe audio with the
// deprecated channel fields; both forms are honoured here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

int videoBuffer(AVCodecContext* avctx, AVFrame* frame) {
    int width = std::max(avctx->width, avctx->coded_width);
    int height = std::max(avctx->height, avctx->coded_height);
    if (av_image_check_size2(width, height, avctx->max_pixels, avctx->pix_fmt, 0, avctx) < 0 ||
        avctx->width <= 0 || avctx->height <= 0) {
        av_log(avctx, AV_LOG_ERROR, "ff_get_buffer: invalid picture size %dx%d\n", width,
               height);
        return AVERROR(EINVAL);
    }
    if (av_pix_fmt_desc_get(avctx->pix_fmt) == nullptr) {
        av_log(avctx, AV_LOG_ERROR, "ff_get_buffer: no pixel format set\n");
        return AVERROR(EINVAL);
    }
    frame->format = avctx->pix_fmt;
    frame->width = width;
    frame->height = height;
    int ret = av_frame_get_buffer(frame, 0);
    if (ret < 0) return ret;
    // The buffer covers the coded size; the frame shows the display size.
    frame->width = avctx->width;
    frame->height = avctx->height;
    if (frame->sample_aspect_ratio.num == 0) frame->sample_aspect_ratio = avctx->sample_aspect_ratio;
    return 0;
}

int audioBuffer(AVCodecContext* avctx, AVFrame* frame) {
    if (frame->nb_samples <= 0) {
        av_log(avctx, AV_LOG_ERROR, "ff_get_buffer: no sample count set\n");
        return AVERROR(EINVAL);
    }
    if (frame->format < 0) frame->format = avctx->sample_fmt;
    if (frame->sample_rate <= 0) frame->sample_rate = avctx->sample_rate;
    if (av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)) <= 0) {
        av_log(avctx, AV_LOG_ERROR, "ff_get_buffer: no sample format set\n");
        return AVERROR(EINVAL);
    }
    // Channel layout: the frame's own (new or old fields), else the context's.
    if (frame->ch_layout.nb_channels <= 0) {
        av_channel_layout_uninit(&frame->ch_layout);
        if (frame->channel_layout != 0) {
            av_channel_layout_from_mask(&frame->ch_layout, frame->channel_layout);
        } else if (frame->channels > 0) {
            av_channel_layout_default(&frame->ch_layout, frame->channels);
        } else if (avctx->ch_layout.nb_channels > 0) {
            int ret = av_channel_layout_copy(&frame->ch_layout, &avctx->ch_layout);
            if (ret < 0) return ret;
        } else if (avctx->channels > 0) {
            av_channel_layout_default(&frame->ch_layout, avctx->channels);
        }
    }
    if (frame->ch_layout.nb_channels <= 0) {
        av_log(avctx, AV_LOG_ERROR, "ff_get_buffer: no channel count set\n");
        return AVERROR(EINVAL);
    }
    frame->channels = frame->ch_layout.nb_channels;
    frame->channel_layout =
        frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
    return av_frame_get_buffer(frame, 0);
}

}  // namespace

extern "C" int ff_get_buffer(AVCodecContext* avctx, AVFrame* frame, int flags) {
    (void)flags;
    if (avctx == nullptr || frame == nullptr) return AVERROR(EINVAL);
    if (frame->buf[0] != nullptr || frame->data[0] != nullptr) {
        av_log(avctx, AV_LOG_ERROR, "ff_get_buffer: the frame already has buffers\n");
        return AVERROR(EINVAL);
    }
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        return videoBuffer(avctx, frame);
    case AVMEDIA_TYPE_AUDIO:
        return audioBuffer(avctx, frame);
    default:
        av_log(avctx, AV_LOG_ERROR, "ff_get_buffer: unsupported media type\n");
        return AVERROR(EINVAL);
    }
}

extern "C" int ff_set_sar(AVCodecContext* avctx, AVRational sar) {
    if (avctx == nullptr) return AVERROR(EINVAL);
    int ret = av_image_check_sar(avctx->width, avctx->height, sar);
    if (ret < 0) {
        av_log(avctx, AV_LOG_WARNING, "ignoring invalid SAR: %d/%d\n", sar.num, sar.den);
        avctx->sample_aspect_ratio = AVRational{0, 1};
        return ret;
    }
    avctx->sample_aspect_ratio = sar;
    return 0;
}
