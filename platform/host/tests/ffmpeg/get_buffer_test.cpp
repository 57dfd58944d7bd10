/*
 * Checks ff_get_buffer on hand-built codec contexts with no codec opened, then
 * avfilter_register_all and ff_set_sar. A test fills the context fields that describe a picture or
 * sound, passes an empty or partly described frame, and compares the returned code, the frame's
 * fields and its buffers. Frames sit in unique_ptr wrappers, so one leaving scope also gives up
 * its buffer references. The reuse test depends on the order in which frames are obtained and
 * released.
 */
#include <orvia_host/tornelffmpeg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
}

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

struct ContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// No codec is attached, so the type is set by hand; size, formats and channels stay at their
// defaults until a test sets them, which the refusal tests rely on.
ContextPtr context(AVMediaType type) {
    ContextPtr ctx(avcodec_alloc_context3(nullptr));
    ctx->codec_type = type;
    return ctx;
}

TEST(FfGetBuffer, VideoBufferCoversTheCodedSizeAndShowsTheDisplaySize) {
    ContextPtr ctx = context(AVMEDIA_TYPE_VIDEO);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P10LE;
    ctx->width = 1918;
    ctx->height = 1080;
    ctx->coded_width = 1920;
    ctx->coded_height = 1088;
    AvFramePtr frame(av_frame_alloc());
    ASSERT_EQ(ff_get_buffer(ctx.get(), frame.get(), 0), 0);
    EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(frame->width, 1918);
    EXPECT_EQ(frame->height, 1080);
    // Ten-bit samples take two bytes, so a coded luma row needs 1920 * 2 = 3840 bytes and a chroma
    // row 960 * 2 = 1920.
    EXPECT_GE(frame->linesize[0], 1920 * 2);
    EXPECT_GE(frame->linesize[1], 960 * 2);
    ASSERT_NE(frame->buf[0], nullptr);
    // Every coded row of every plane is writable.
    EXPECT_GE(frame->buf[0]->size, static_cast<size_t>(frame->linesize[0]) * 1088);
    // Planes may share a buffer or have one each, so the owner is looked up per plane; the last
    // coded row must end within it. 4:2:0 halves the chroma rows: 1088 / 2 = 544.
    for (int plane = 0; plane < 3; ++plane) {
        AVBufferRef* ref = av_frame_get_plane_buffer(frame.get(), plane);
        ASSERT_NE(ref, nullptr);
        int rows = plane == 0 ? 1088 : 544;
        EXPECT_LE(frame->data[plane] + static_cast<size_t>(frame->linesize[plane]) * rows,
                  ref->data + ref->size);
    }

    AvFramePtr again(av_frame_alloc());
    ASSERT_EQ(ff_get_buffer(ctx.get(), again.get(), 0), 0);
    EXPECT_EQ(ff_get_buffer(ctx.get(), again.get(), 0), AVERROR(EINVAL)) << "frame already has buffers";
}

// Released picture buffers serve the next frames (the system's fresh memory
// is touched once per stream, not once per picture); frames alive together
// never share memory, and another geometry gets buffers of its own size.
TEST(FfGetBuffer, VideoBuffersAreReusedOnceReleased) {
    ContextPtr ctx = context(AVMEDIA_TYPE_VIDEO);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->width = 352;
    ctx->height = 288;
    AvFramePtr a(av_frame_alloc()), b(av_frame_alloc());
    ASSERT_EQ(ff_get_buffer(ctx.get(), a.get(), 0), 0);
    ASSERT_EQ(ff_get_buffer(ctx.get(), b.get(), 0), 0);
    const uint8_t* aStart = a->buf[0]->data;
    const uint8_t* bStart = b->buf[0]->data;
    EXPECT_TRUE(aStart + a->buf[0]->size <= bStart || bStart + b->buf[0]->size <= aStart)
        << "two live frames overlap";
    // Writing every row of one frame leaves the other untouched.
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? 288 : 144;
        // b is filled before a in each plane, so a row of a that spilled into the same plane of b
        // would replace its 0x5a with 0xa5.
        for (int y = 0; y < rows; ++y) std::memset(b->data[p] + y * b->linesize[p], 0x5a, p == 0 ? 352 : 176);
        for (int y = 0; y < rows; ++y) std::memset(a->data[p] + y * a->linesize[p], 0xa5, p == 0 ? 352 : 176);
    }
    EXPECT_EQ(b->data[2][175], 0x5a);
    EXPECT_EQ(b->data[0][0], 0x5a);

    // Only a is released while b stays alive, so its memory is what can be handed out again; the
    // address was saved earlier because unref clears a->buf.
    av_frame_unref(a.get());
    AvFramePtr c(av_frame_alloc());
    ASSERT_EQ(ff_get_buffer(ctx.get(), c.get(), 0), 0);
    EXPECT_EQ(c->buf[0]->data, aStart) << "the released buffer serves the next frame";
    EXPECT_EQ(c->linesize[0] % 64, 0);

    ctx->width = 1280;
    ctx->height = 720;
    AvFramePtr big(av_frame_alloc());
    ASSERT_EQ(ff_get_buffer(ctx.get(), big.get(), 0), 0);
    // A 4:2:0 picture in one buffer: 720 luma rows plus two planes of 360 half-width rows equal
    // 720 * 3 / 2 = 1080 rows of the luma stride.
    EXPECT_GE(big->buf[0]->size, static_cast<size_t>(big->linesize[0]) * 720 * 3 / 2);
    EXPECT_EQ(b->data[0][0], 0x5a) << "frames of the old size stay valid";
}

TEST(FfGetBuffer, VideoNeedsASizeAndAPixelFormat) {
    ContextPtr ctx = context(AVMEDIA_TYPE_VIDEO);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    AvFramePtr frame(av_frame_alloc());
    // Each of the three calls breaks one condition while the others hold, so the refusal can be
    // tied to it.
    EXPECT_LT(ff_get_buffer(ctx.get(), frame.get(), 0), 0) << "no size";
    ctx->width = 64;
    ctx->height = 64;
    ctx->pix_fmt = AV_PIX_FMT_NONE;
    EXPECT_LT(ff_get_buffer(ctx.get(), frame.get(), 0), 0) << "no pixel format";
    ctx->pix_fmt = AV_PIX_FMT_GRAY8;
    // 2^20 by 2^20 at one byte per pixel is 2^40 bytes, far past what a 32-bit int can count.
    ctx->width = 1 << 20;
    ctx->height = 1 << 20;
    EXPECT_LT(ff_get_buffer(ctx.get(), frame.get(), 0), 0) << "absurd size";
}

TEST(FfGetBuffer, AudioTakesTheFramesOwnDescriptionFirst) {
    ContextPtr ctx = context(AVMEDIA_TYPE_AUDIO);
    ctx->sample_rate = 44100;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&ctx->ch_layout, 2);

    // As an older decoder writes it: nb_samples, format and the old channel
    // count on the frame; the context says otherwise.
    AvFramePtr frame(av_frame_alloc());
    frame->nb_samples = 1024;
    frame->format = AV_SAMPLE_FMT_S16P;
    frame->sample_rate = 48000;
    // Only the old field carries the 6; ch_layout stays unset, and the call has to derive it.
    frame->channels = 6;
    ASSERT_EQ(ff_get_buffer(ctx.get(), frame.get(), 0), 0);
    EXPECT_EQ(frame->ch_layout.nb_channels, 6);
    EXPECT_EQ(frame->channels, 6);
    EXPECT_EQ(frame->sample_rate, 48000);
    // S16P keeps one plane per channel. data has eight entries, so six planes fit and
    // extended_data must mirror them.
    for (int c = 0; c < 6; ++c) {
        ASSERT_NE(frame->extended_data[c], nullptr);
        EXPECT_EQ(frame->extended_data[c], frame->data[c]) << "planes of the first eight channels";
    }

    // Nothing on the frame but its sample count: the context fills the rest.
    AvFramePtr plain(av_frame_alloc());
    plain->nb_samples = 10;
    ASSERT_EQ(ff_get_buffer(ctx.get(), plain.get(), 0), 0);
    EXPECT_EQ(plain->format, AV_SAMPLE_FMT_FLT);
    EXPECT_EQ(plain->ch_layout.nb_channels, 2);
    EXPECT_EQ(plain->channel_layout, AV_CH_LAYOUT_STEREO);
    EXPECT_EQ(plain->sample_rate, 44100);
    // Packed float stereo: 10 samples * 2 channels * 4 bytes = 80 bytes in the single plane.
    EXPECT_GE(plain->linesize[0], 10 * 2 * 4);
}

TEST(FfGetBuffer, AudioNeedsSamplesAndChannels) {
    ContextPtr ctx = context(AVMEDIA_TYPE_AUDIO);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    AvFramePtr frame(av_frame_alloc());
    EXPECT_EQ(ff_get_buffer(ctx.get(), frame.get(), 0), AVERROR(EINVAL)) << "no samples";
    frame->nb_samples = 16;
    // Neither the frame nor the context has a channel count here, so there is nothing to fall back
    // on.
    EXPECT_EQ(ff_get_buffer(ctx.get(), frame.get(), 0), AVERROR(EINVAL)) << "no channels";
    ContextPtr data = context(AVMEDIA_TYPE_DATA);
    EXPECT_EQ(ff_get_buffer(data.get(), frame.get(), 0), AVERROR(EINVAL));
    EXPECT_EQ(ff_get_buffer(nullptr, frame.get(), 0), AVERROR(EINVAL));
}

TEST(LegacyEntryPoints, FilterRegistrationIsCallableAndFiltersExist) {
    avfilter_register_all();
    avfilter_register_all();
    EXPECT_NE(avfilter_get_by_name("abuffer"), nullptr);
    EXPECT_NE(avfilter_get_by_name("aformat"), nullptr);
    EXPECT_NE(avfilter_get_by_name("abuffersink"), nullptr);
}

// sar goes in, stored is what the context must hold afterwards, and ok says whether the call
// returns 0.
struct SarCase {
    AVRational sar;
    AVRational stored;
    bool ok;
};

class FfSetSar : public testing::TestWithParam<SarCase> {};

TEST_P(FfSetSar, StoresValidRatiosAndZeroesInvalidOnes) {
    ContextPtr ctx = context(AVMEDIA_TYPE_VIDEO);
    ctx->width = 1920;
    ctx->height = 1080;
    const SarCase& c = GetParam();
    EXPECT_EQ(ff_set_sar(ctx.get(), c.sar) == 0, c.ok);
    EXPECT_EQ(ctx->sample_aspect_ratio.num, c.stored.num);
    EXPECT_EQ(ctx->sample_aspect_ratio.den, c.stored.den);
}

// 0/1 stands for an unknown ratio and is accepted; a zero denominator or a negative numerator is
// refused and leaves 0/1 in the context.
INSTANTIATE_TEST_SUITE_P(Table, FfSetSar,
                         testing::Values(SarCase{{4, 3}, {4, 3}, true}, SarCase{{10, 11}, {10, 11}, true},
                                         SarCase{{0, 1}, {0, 1}, true}, SarCase{{1, 0}, {0, 1}, false},
                                         SarCase{{-1, 1}, {0, 1}, false}));

}  // namespace
