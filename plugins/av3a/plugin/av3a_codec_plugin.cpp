/*
 * Registers an FFmpeg audio decoder with the host and decodes each packet through the AVS3
 * library. Construction of the static plug-in object fills the global codec descriptor and hands
 * it to the host, so loading the library is enough to register it. Library creation waits for the
 * first packet, since it needs both the model path and a stream header. A packet then goes through
 * header parsing, decoding to interleaved samples, frame setup and a split into planes. The
 * context's state value carries the progress between calls and tells close whether there is a
 * handle to release.
 */
#include "av3a_codec_plugin.h"

#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "avs3_decoder.h"

namespace {

constexpr int kHeaderBytes = AVS3_MAX_HEADER_BYTES;
constexpr const char* kDefaultModel = "model.bin";

// FFmpeg's private data for one decoder. The AVClass pointer has to stay the first member, because
// the option system finds the option table through it. The option system also owns model_path,
// which is why close does not free it.
struct Av3aDecoderContext {
    const AVClass* av_class;
    Avs3DecoderLibHandle* handle;
    int16_t state;  // 0 no decoder, 1 created, 2 configuration logged
    char* model_path;
    // The frames' metadata records: the library writes each one whole, so a
    // record the last frames gave back serves the next frame.
    AVBufferPool* metadata_pool;
};

const AVOption kOptions[] = {
    {"av3a_model", "set av3a_model path", offsetof(Av3aDecoderContext, model_path), AV_OPT_TYPE_STRING,
     {.str = kDefaultModel}, 0, 0, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_AUDIO_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

AVClass g_class;
FFExternalDecoder g_decoder;
const AVSampleFormat kSampleFormats[] = {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_NONE};
bool g_filled = false;

int av3adec_init(AVCodecContext* avctx) {
    auto* c = static_cast<Av3aDecoderContext*>(avctx->priv_data);
    // model_path is left alone here: FFmpeg applies the options before it calls init, so clearing
    // it would lose the user's path.
    c->handle = nullptr;
    c->state = 0;
    c->metadata_pool = nullptr;
    return 0;
}

int av3adec_close(AVCodecContext* avctx) {
    auto* c = static_cast<Av3aDecoderContext*>(avctx->priv_data);
    // State 0 means that no packet got as far as creating the library decoder, so there is nothing
    // to close.
    if (c->state != 0) Avs3DecoderLibClose(&c->handle);
    // Records still held by frames are freed as those frames are.
    av_buffer_pool_uninit(&c->metadata_pool);
    return 0;
}

// The library's interleaved samples into the frame's planes, with the channel
// count known to the compiler for the layouts the library gives.
template <int kChannels>
void deinterleaveFixed(const int16_t* pcm, uint8_t* const* planes) {
    for (int ch = 0; ch < kChannels; ++ch) {
        auto* plane = reinterpret_cast<int16_t*>(planes[ch]);
        // For two channels, plane 1 takes pcm[1], pcm[3], pcm[5] and so on.
        for (int j = 0; j < AVS3_FRAME_LENGTH; ++j) plane[j] = pcm[j * kChannels + ch];
    }
}

template <int... kCounts>
void deinterleave(const int16_t* pcm, int channels, uint8_t* const* planes, std::integer_sequence<int, kCounts...>) {
    using Fn = void (*)(const int16_t*, uint8_t* const*);
    // Entry n holds the version for n + 1 channels, so stereo uses kByCount[1]. The caller must
    // have checked that channels lies in 1..AVS3_MAX_CHANNELS, as the index is not checked here.
    static constexpr Fn kByCount[] = {deinterleaveFixed<kCounts + 1>...};
    kByCount[channels - 1](pcm, planes);
}

int av3adec_decode_frame(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt) {
    auto* c = static_cast<Av3aDecoderContext*>(avctx->priv_data);
    // The full maximum header is copied below even when the stream's own header is shorter, so a
    // smaller packet is refused before that read.
    if (pkt->size < kHeaderBytes) return -1;
    if (c->state == 0) {
        // The default name counts as "not set": decoding starts once the av3a_model option gives a
        // different path.
        if (!c->model_path || std::strcmp(c->model_path, kDefaultModel) == 0) return -1;
        av_log(avctx, AV_LOG_INFO, "loading, model.bin path is %s\n", c->model_path);
        // Creation failures are reported, not fatal: the next packet tries again.
        if (Avs3DecoderLibCreate(&c->handle, pkt->data, c->model_path) != 0) {
            av_log(avctx, AV_LOG_ERROR, "Avs3DecoderLibCreate error\n");
            return -1;
        }
        c->state = 1;
    }
    uint8_t header[kHeaderBytes];
    std::memcpy(header, pkt->data, kHeaderBytes);
    int16_t shift = 0, bytesPerFrame = 0;
    // A refused header (or one that changes the stream's layout) loses its frame.
    if (Avs3DecoderLibParseHeader(c->handle, header, &shift, &bytesPerFrame) != 0) return -1;
    // shift is the number of bytes by which this header falls short of the maximum. With a maximum
    // of 9 and a shift of 2, the payload starts at byte 7.
    const int headerBytes = kHeaderBytes - shift;
    if (bytesPerFrame <= 0 || pkt->size - headerBytes < bytesPerFrame) {
        av_log(avctx, AV_LOG_ERROR, "buf_size < bytes_per_frame error\n");
        return -1;
    }
    // The pool is made on first use and kept until close. The zeroing allocator runs for new
    // buffers; a recycled one still holds its earlier record.
    if (!c->metadata_pool) c->metadata_pool = av_buffer_pool_init(AVS3_METADATA_RECORD_BYTES, av_buffer_allocz);
    AVBufferRef* ref = c->metadata_pool ? av_buffer_pool_get(c->metadata_pool) : nullptr;
    if (!ref) {
        av_log(avctx, AV_LOG_ERROR, "Failed to allocate metadata\n");
        return AVERROR(ENOMEM);
    }
    alignas(64) int16_t pcm[AVS3_MAX_CHANNELS * AVS3_FRAME_LENGTH];
    // Until the frame takes over ref, this function owns it, so the error exits from here to that
    // point must release it.
    if (Avs3DecoderLibProcess(c->handle, pkt->data + headerBytes, pcm, ref->data) != 0) {
        av_buffer_unref(&ref);
        return -1;
    }
    Avs3DecoderLibConfig config{};
    const int16_t cr = Avs3DecoderLibGetConfig(c->handle, &config);
    if (cr < 0) {
        av_log(avctx, AV_LOG_ERROR, "Avs3DecoderLibGetConfig error\n");
        av_buffer_unref(&ref);
        return cr;
    }
    const int channels = config.numChsOutput;
    frame->decode_error_flags = 0;
    // Drop a reference the frame may already hold before overwriting the pointer, or it would
    // leak. From the next line on, the record lives as long as the frame does.
    av_buffer_unref(&frame->opaque_ref);
    frame->opaque_ref = ref;
    // ff_get_buffer sizes the planes from the sample count, format and channel layout, so these
    // must be set before it is called.
    frame->nb_samples = AVS3_FRAME_LENGTH;
    frame->format = AV_SAMPLE_FMT_S16P;
    frame->sample_rate = config.sampleRate;
    av_channel_layout_uninit(&frame->ch_layout);
    av_channel_layout_default(&frame->ch_layout, channels);
    avctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    if (c->state <= 1) {
        av_log(avctx, AV_LOG_INFO, "sampleRate %d, numChsOutput %d\n", config.sampleRate, config.numChsOutput);
        c->state = 2;
    }
    const int ret = ff_get_buffer(avctx, frame, 0);
    if (ret < 0) {
        av_log(avctx, AV_LOG_ERROR, "ff_get_buffer error\n");
        return ret;
    }
    // The library interleaved numChsOutput channels; a frame laid out for
    // another count cannot take them.
    if (frame->ch_layout.nb_channels != channels) return AVERROR(EINVAL);
    if (channels < 1 || channels > AVS3_MAX_CHANNELS) return AVERROR(EINVAL);
    // extended_data is used because the frame's fixed data array has just eight pointers, while
    // planar audio needs one for each channel.
    deinterleave(pcm, channels, frame->extended_data, std::make_integer_sequence<int, AVS3_MAX_CHANNELS>{});
    *got_frame = 1;
    return headerBytes + bytesPerFrame;
}

}  // namespace

extern "C" {

// The first call fills the static descriptor and later calls return the same pointer. The decoder
// ID must match the one the plug-in object is built with, and both take it from AV3A_CODEC_ID.
const AVCodec* getAV3ADecoderInner(void) {
    if (!g_filled) {
        g_class.class_name = "libav3adec";
        g_class.item_name = av_default_item_name;
        g_class.option = kOptions;
        g_class.version = LIBAVUTIL_VERSION_INT;
        AVCodec& p = g_decoder.p;
        p.name = "libav3adec";
        p.long_name = "Audio Vivid decoder";
        p.type = AVMEDIA_TYPE_AUDIO;
        p.id = static_cast<AVCodecID>(AV3A_CODEC_ID);
        p.capabilities = AV_CODEC_CAP_DR1 | AV_CODEC_CAP_CHANNEL_CONF;
        p.sample_fmts = kSampleFormats;
        p.priv_class = &g_class;
        p.wrapper_name = "libav3adec";
        g_decoder.priv_data_size = sizeof(Av3aDecoderContext);
        g_decoder.init = av3adec_init;
        g_decoder.decode = av3adec_decode_frame;
        g_decoder.close = av3adec_close;
        g_decoder.caps_internal = FF_CODEC_CAP_INIT_THREADSAFE | FF_CODEC_CAP_INIT_CLEANUP;
        g_filled = true;
    }
    return &g_decoder.p;
}

const AVCodec* getAV3ADecoder(void) { return getAV3ADecoderInner(); }

}  // extern "C"

namespace Orvia {

av3aCodecPlugin::av3aCodecPlugin(AVCodecID codecId) : ICodecPlugin(codecId) {
    setCodecName("av3a");
    codecPluginManager::addCodecPlugin(this);
    avcodec_register_external_decoder(getAV3ADecoder());
}

av3aCodecPlugin::~av3aCodecPlugin() = default;

const AVCodec* av3aCodecPlugin::getAVCodecItem() { return getAV3ADecoder(); }

// Constructing this object at load time performs the registration. The constructor uses the
// globals above, which works because they have constant initial values and so are ready before
// dynamic initialisation runs.
av3aCodecPlugin av3aCodecPlugin::se(static_cast<AVCodecID>(AV3A_CODEC_ID));

}  // namespace Orvia
