// ff_get_buffer and ff_set_sar: what the host's FFmpeg build lends decoder
// plug-ins from its internals, rebuilt on public libavutil calls.
#include <orvia_host/tornelffmpeg.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libavutil/buffer.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <mutex>

// Plug-ins written for the host's older FFmpeg describe audio with the
// deprecated channel fields; both forms are honoured here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Video frames come from a pool of whole-picture buffers, as FFmpeg's own
// get_buffer does: a decoder's output frames are released in turn, and a
// released buffer goes to the next frame instead of back to the system, so
// the memory of a stream's pictures is touched once, not once per picture.
// One pool serves one buffer size; a stream of another geometry starts a new
// one (a pool lives until its last buffer is returned).
class FramePool {
public:
    ~FramePool() { av_buffer_pool_uninit(&pool_); }

    AVBufferRef* get(size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pool_ == nullptr || size != size_) {
            av_buffer_pool_uninit(&pool_);
            pool_ = av_buffer_pool_init(size, nullptr);
            size_ = size;
            if (pool_ == nullptr) return nullptr;
        }
        return av_buffer_pool_get(pool_);
    }

private:
    std::mutex mutex_;
    AVBufferPool* pool_ = nullptr;
    size_t size_ = 0;
};

FramePool& framePool() {
    static FramePool pool;
    return pool;
}

// The planes of frame->format at frame->width x frame->height in one pooled
// buffer, laid out as av_frame_get_buffer lays them out: rows aligned, the
// height padded to 32 rows.
int pooledVideoBuffer(AVFrame* frame) {
    constexpr int kAlign = 64;
    const int paddedHeight = FFALIGN(frame->height, 32);
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    int linesizes[4] = {};
    int ret = av_image_fill_linesizes(linesizes, format, FFALIGN(frame->width, kAlign));
    if (ret < 0) return ret;
    for (int& l : linesizes) l = FFALIGN(l, kAlign);
    ptrdiff_t strides[4];
    for (int i = 0; i < 4; ++i) strides[i] = linesizes[i];
    size_t planeSizes[4] = {};
    ret = av_image_fill_plane_sizes(planeSizes, format, paddedHeight, strides);
    if (ret < 0) return ret;
    size_t total = 0;
    for (size_t s : planeSizes) total += s;
    AVBufferRef* buf = framePool().get(total + kAlign);
    if (buf == nullptr) return AVERROR(ENOMEM);
    uint8_t* base = reinterpret_cast<uint8_t*>(FFALIGN(reinterpret_cast<uintptr_t>(buf->data), kAlign));
    ret = av_image_fill_pointers(frame->data, format, paddedHeight, base, linesizes);
    if (ret < 0) {
        av_buffer_unref(&buf);
        return ret;
    }
    for (int i = 0; i < 4; ++i) frame->linesize[i] = linesizes[i];
    frame->buf[0] = buf;
    frame->extended_data = frame->data;
    return 0;
}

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
    int ret = pooledVideoBuffer(frame);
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
