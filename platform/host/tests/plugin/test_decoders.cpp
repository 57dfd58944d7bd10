// Two external decoders and their codec plug-ins:
// - "orvia_test_pcm" (audio): packets of interleaved signed 16-bit PCM become
//   S16 frames scaled by the option `scale`; `max_samples` limits the samples
//   per call, so one packet may take several calls.
// - "orvia_test_video" (video, delayed by one picture): each packet becomes a
//   YUV 4:2:0 picture of `width` x `height` whose planes hold the packet's
//   byte sum (Y), its size (U) and its first byte (V), all modulo 256.
// Both take their buffers from ff_get_buffer and remember the last plane
// pointer they got, so tests can check where output frames came from.
#include <orvia_host/ICodecPlugin.h>
#include <orvia_host/tornelffmpeg.h>

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace orvia_test {
namespace {

// ---- orvia_test_pcm ----

struct PcmContext {
    // Must stay the first member: the AVOption functions find the class through the pointer at the
    // start of the private data.
    const AVClass* av_class;
    int scale;
    int max_samples;
    char* label;
    // Borrowed from the last output frame and not owned; it is good for comparing addresses, not
    // for reading samples later.
    uint8_t* last_buffer;
    // Counts calls to pcmDecode, including those that end in an error.
    int calls;
};

// Each entry ties an option name to a field by its offset, with default, minimum and maximum; the
// entry with a null name ends the table.
const AVOption kPcmOptions[] = {
    {"scale", "sample multiplier", offsetof(PcmContext, scale), AV_OPT_TYPE_INT, {.i64 = 1}, -4, 4,
     AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_AUDIO_PARAM, nullptr},
    {"max_samples", "samples per call, 0 for the whole packet", offsetof(PcmContext, max_samples),
     AV_OPT_TYPE_INT, {.i64 = 0}, 0, 65536, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_AUDIO_PARAM,
     nullptr},
    {"label", "free text", offsetof(PcmContext, label), AV_OPT_TYPE_STRING, {.str = "pcm"}, 0, 0,
     AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_AUDIO_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

AVClass pcmClass() {
    AVClass c{};
    c.class_name = "orvia test pcm";
    c.item_name = av_default_item_name;
    c.option = kPcmOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
const AVClass kPcmClass = pcmClass();

// Decodes one chunk and returns the bytes it used, so the caller can come back with the rest. A
// stereo packet of 4096 bytes holds 1024 samples; with max_samples 400 it takes three calls of
// 400, 400 and 224 samples, using 1600, 1600 and 896 bytes.
int pcmDecode(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt) {
    auto* priv = static_cast<PcmContext*>(avctx->priv_data);
    ++priv->calls;
    const int channels = avctx->ch_layout.nb_channels;
    // Also keeps the division below from dividing by zero.
    if (channels <= 0) return AVERROR_INVALIDDATA;
    int samples = pkt->size / (2 * channels);
    if (priv->max_samples > 0 && samples > priv->max_samples) samples = priv->max_samples;
    // Less than one sample for all channels, such as 3 bytes of stereo, which needs 4.
    if (samples == 0) return AVERROR_INVALIDDATA;
    // ff_get_buffer sizes the buffer from the frame's sample count, format and layout, so these
    // have to be set before the call.
    frame->nb_samples = samples;
    frame->format = AV_SAMPLE_FMT_S16;
    int ret = av_channel_layout_copy(&frame->ch_layout, &avctx->ch_layout);
    if (ret < 0) return ret;
    ret = ff_get_buffer(avctx, frame, 0);
    if (ret < 0) return ret;
    priv->last_buffer = frame->data[0];
    const int count = samples * channels;
    auto* out = reinterpret_cast<int16_t*>(frame->data[0]);
    for (int i = 0; i < count; ++i) {
        // Joins two little-endian bytes; the cast restores the sign before scaling. Bytes FF 7F
        // are 32767, which at scale 2 gives 65534 and is clamped to 32767. With scale limited to 4
        // either way the product fits an int.
        int v = static_cast<int16_t>(pkt->data[2 * i] | (pkt->data[2 * i + 1] << 8)) * priv->scale;
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    frame->pts = pkt->pts;
    *got_frame = 1;
    return count * 2;
}

FFExternalDecoder pcmDecoder() {
    FFExternalDecoder d{};
    d.p.name = "orvia_test_pcm";
    d.p.long_name = "test PCM decoder";
    d.p.type = AVMEDIA_TYPE_AUDIO;
    d.p.id = AV_CODEC_ID_PCM_S16LE;
    d.p.capabilities = AV_CODEC_CAP_DR1;
    d.p.priv_class = &kPcmClass;
    // Size of the private block that holds the class pointer and the option fields; registration
    // refuses a size too small for the pointer.
    d.priv_data_size = sizeof(PcmContext);
    d.decode = pcmDecode;
    return d;
}
FFExternalDecoder g_pcm = pcmDecoder();

// ---- orvia_test_video ----

struct VideoContext {
    const AVClass* av_class;
    int width;
    int height;
    // pending and pending_pts mean something only while this is non-zero.
    int has_pending;
    // Fill values for the Y, U and V planes, in that order.
    uint8_t pending[3];
    int64_t pending_pts;
    uint8_t* last_buffer;
    int flushes;
};

const AVOption kVideoOptions[] = {
    {"width", "picture width", offsetof(VideoContext, width), AV_OPT_TYPE_INT, {.i64 = 16}, 2, 4096,
     AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM, nullptr},
    {"height", "picture height", offsetof(VideoContext, height), AV_OPT_TYPE_INT, {.i64 = 8}, 2,
     4096, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

AVClass videoClass() {
    AVClass c{};
    c.class_name = "orvia test video";
    c.item_name = av_default_item_name;
    c.option = kVideoOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
const AVClass kVideoClass = videoClass();

// Reads width and height from the private data, so the options must be applied before init runs.
int videoInit(AVCodecContext* avctx) {
    auto* priv = static_cast<VideoContext*>(avctx->priv_data);
    avctx->pix_fmt = AV_PIX_FMT_YUV420P;
    avctx->width = priv->width;
    avctx->height = priv->height;
    // Coded size rounded up, as a block-based decoder has it.
    avctx->coded_width = (priv->width + 15) & ~15;
    // Rounds up to a multiple of 16: 8 becomes 16, and 1080 becomes 1088.
    avctx->coded_height = (priv->height + 15) & ~15;
    return ff_set_sar(avctx, AVRational{1, 1});
}

// Writes the stored picture to the frame. has_pending is cleared only after the buffer was
// obtained, so a failed call keeps the picture.
int videoOutput(AVCodecContext* avctx, VideoContext* priv, AVFrame* frame, int* got_frame) {
    int ret = ff_get_buffer(avctx, frame, 0);
    if (ret < 0) return ret;
    priv->last_buffer = frame->data[0];
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma rows round up for odd heights: 9 luma rows need 5 chroma rows.
        int h = plane == 0 ? frame->height : (frame->height + 1) / 2;
        for (int y = 0; y < h; ++y)
            std::memset(frame->data[plane] + y * frame->linesize[plane], priv->pending[plane],
                        static_cast<size_t>(frame->linesize[plane]));
    }
    frame->pts = priv->pending_pts;
    priv->has_pending = 0;
    *got_frame = 1;
    return 0;
}

// Puts out the previous picture before storing the new one, because both use the same pending
// fields. A packet with bytes 1, 2, 3 is stored as Y 6, U 3, V 1 and appears on the next call; an
// empty packet at the end brings out the last picture.
int videoDecode(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt) {
    auto* priv = static_cast<VideoContext*>(avctx->priv_data);
    if (priv->has_pending) {
        int ret = videoOutput(avctx, priv, frame, got_frame);
        if (ret < 0) return ret;
    }
    if (pkt->size > 0) {
        unsigned sum = 0;
        for (int i = 0; i < pkt->size; ++i) sum += pkt->data[i];
        // Keeps the low byte: a sum of 300 is stored as 44.
        priv->pending[0] = static_cast<uint8_t>(sum);
        priv->pending[1] = static_cast<uint8_t>(pkt->size);
        priv->pending[2] = pkt->data[0];
        priv->pending_pts = pkt->pts;
        priv->has_pending = 1;
    }
    return pkt->size;
}

// Drops the held picture so that nothing from before the flush comes out after it.
void videoFlush(AVCodecContext* avctx) {
    auto* priv = static_cast<VideoContext*>(avctx->priv_data);
    priv->has_pending = 0;
    ++priv->flushes;
}

FFExternalDecoder videoDecoder() {
    FFExternalDecoder d{};
    d.p.name = "orvia_test_video";
    d.p.type = AVMEDIA_TYPE_VIDEO;
    d.p.id = AV_CODEC_ID_RAWVIDEO;
    // The delay flag asks for empty packets at the end of the stream; without them the last
    // picture would stay pending.
    d.p.capabilities = AV_CODEC_CAP_DR1 | AV_CODEC_CAP_DELAY;
    d.p.priv_class = &kVideoClass;
    d.priv_data_size = sizeof(VideoContext);
    d.init = videoInit;
    d.decode = videoDecode;
    d.flush = videoFlush;
    return d;
}
FFExternalDecoder g_video = videoDecoder();

// ---- the codec plug-ins ----

class testCodecPlugin : public Orvia::ICodecPlugin, public codecPluginManager {
public:
    // The record must already be filled in, since its id goes to the base class and its address
    // into the registry. The plug-in name differs from the name inside the record.
    testCodecPlugin(const char* name, FFExternalDecoder* decoder)
        : ICodecPlugin(decoder->p.id), decoder_(decoder) {
        setCodecName(name);
        codecPluginManager::addCodecPlugin(this);
        avcodec_register_external_decoder(&decoder_->p);
    }
    const AVCodec* getAVCodecItem() override { return &decoder_->p; }

private:
    // Not owned; it points to one of the file's static records.
    FFExternalDecoder* decoder_;
};

// Globals in one file are initialised from top to bottom, so these have to stay below g_pcm and
// g_video.
testCodecPlugin g_pcmPlugin("test_pcm", &g_pcm);
testCodecPlugin g_videoPlugin("test_video", &g_video);

}  // namespace
}  // namespace orvia_test

// Tests read the decoders' private state through these.
extern "C" __attribute__((visibility("default"))) uint8_t* orvia_test_last_buffer(AVCodecContext* avctx) {
    // The codec id decides which struct priv_data is read as. Anything but PCM_S16LE is taken for
    // the video decoder, so pass only contexts of these two decoders.
    if (avctx->codec_id == AV_CODEC_ID_PCM_S16LE)
        return static_cast<orvia_test::PcmContext*>(avctx->priv_data)->last_buffer;
    return static_cast<orvia_test::VideoContext*>(avctx->priv_data)->last_buffer;
}
