// What the host's FFmpeg build adds to the public FFmpeg interface for decoder
// plug-ins.
//
// In this FFmpeg the decode callbacks and the private-data size are not part
// of the public AVCodec, so a plug-in describes its decoder with an
// FFExternalDecoder: the public AVCodec first (name, type, id, capabilities,
// private class, ...), then the callbacks. The plug-in hands the address of
// that first member to avcodec_register_external_decoder, so an AVCodec
// pointer to an external decoder always points into such a record.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>

// Bits of FFExternalDecoder.caps_internal.
#ifndef FF_CODEC_CAP_INIT_THREADSAFE
#define FF_CODEC_CAP_INIT_THREADSAFE (1 << 0)  // init may run on several contexts at once
#endif
#ifndef FF_CODEC_CAP_INIT_CLEANUP
#define FF_CODEC_CAP_INIT_CLEANUP (1 << 1)  // close runs after a failed init
#endif

typedef struct FFExternalDecoder {
    AVCodec p;  // must stay first
    int caps_internal;
    // Size of the private data FFmpeg allocates zero-filled before init; it
    // starts with the AVClass pointer when p.priv_class is set.
    int priv_data_size;
    int (*init)(AVCodecContext* avctx);
    // Decodes one packet (an empty packet drains a delayed decoder): fills
    // `frame` and sets *got_frame to 1 when a frame is ready; returns the
    // number of bytes consumed or a negative AVERROR.
    int (*decode)(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt);
    int (*close)(AVCodecContext* avctx);
    void (*flush)(AVCodecContext* avctx);
} FFExternalDecoder;

// Makes a decoder findable by name and id. `codec` must be the `p` member of
// an FFExternalDecoder. Returns 0, or AVERROR(EINVAL) for an unusable record
// and AVERROR(EEXIST) when the name is already taken.
int avcodec_register_external_decoder(const AVCodec* codec);

// Allocates the buffers of a decoded frame from the codec context (video:
// pix_fmt, size, coded size) or from the frame itself with the context as
// fallback (audio: nb_samples, format, channels, sample rate).
int ff_get_buffer(AVCodecContext* avctx, AVFrame* frame, int flags);

// Sets the context's sample aspect ratio; an invalid ratio becomes 0:1.
int ff_set_sar(AVCodecContext* avctx, AVRational sar);

// Kept from the older FFmpeg interface that audio filters call before building
// filter graphs; filters are always registered here, so it does nothing.
void avfilter_register_all(void);

#ifdef __cplusplus
}
#endif
