/*
 * Checks how frame wrappers report their contents through getInfo and what they expose as an
 * AVFrame. The audio cases go through allocAudio, covering interleaved and planar layouts and the
 * arguments for which it must return null. The others construct wrappers directly, around a video
 * frame, around null and for a texture. Each test builds its own frames, so they share no state
 * and can run in any order.
 */
#include <orvia_host/AVZTFrame.h>

#include <gtest/gtest.h>

#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

TEST(AVZTFrame, AudioFrameOwnsARealFrameAndDescribesIt) {
    std::unique_ptr<AVZTFrame> frame = AVZTFrame::allocAudio(AV_SAMPLE_FMT_S16, 2, 48000, 1024);
    ASSERT_NE(frame, nullptr);
    AVFrame* av = *frame;
    ASSERT_NE(av, nullptr);
    EXPECT_EQ(frame->getAVFrame(), av);
    ASSERT_NE(av->data[0], nullptr);
    // 1024 samples of 2 channels at 2 bytes each make 4096 bytes; the line may be longer because
    // FFmpeg can pad it for alignment.
    EXPECT_GE(av->linesize[0], 1024 * 2 * 2);
    for (int i = 0; i < 1024 * 2 * 2; ++i) ASSERT_EQ(av->data[0][i], 0) << "silence at " << i;

    IZTFrame::audioInfo& info = frame->getInfo().audio;
    EXPECT_EQ(info.nb_samples, 1024);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.channel_layout, AV_CH_LAYOUT_STEREO);
    EXPECT_EQ(info.format, AV_SAMPLE_FMT_S16);
}

// Planar float keeps each channel in its own plane, so six channels need six pointers. Only a
// channel count is passed in, so the layout checked at the end is the default chosen for six.
TEST(AVZTFrame, PlanarFramesHaveAPlanePerChannel) {
    std::unique_ptr<AVZTFrame> frame = AVZTFrame::allocAudio(AV_SAMPLE_FMT_FLTP, 6, 44100, 256);
    ASSERT_NE(frame, nullptr);
    AVFrame* av = *frame;
    for (int c = 0; c < 6; ++c) EXPECT_NE(av->extended_data[c], nullptr) << c;
    EXPECT_EQ(frame->getInfo().audio.channel_layout, AV_CH_LAYOUT_5POINT1_BACK);
}

// Zero channels, zero samples and a missing sample format are each tried alone, with the other
// arguments usable, so each has to be refused for its own sake.
TEST(AVZTFrame, RefusesUnusableFormats) {
    EXPECT_EQ(AVZTFrame::allocAudio(AV_SAMPLE_FMT_S16, 0, 48000, 1024), nullptr);
    EXPECT_EQ(AVZTFrame::allocAudio(AV_SAMPLE_FMT_S16, 2, 48000, 0), nullptr);
    EXPECT_EQ(AVZTFrame::allocAudio(AV_SAMPLE_FMT_NONE, 2, 48000, 16), nullptr);
}

// The video frame has only its format and size set and no picture buffers, so wrapping must work
// from those fields alone. The audio part of the info has to stay zero.
TEST(AVZTFrame, WrapsVideoFramesAndNull) {
    AVFrame* av = av_frame_alloc();
    av->format = AV_PIX_FMT_YUV420P;
    av->width = 64;
    av->height = 32;
    AVZTFrame video(av);
    EXPECT_EQ(video.getInfo().video.width, 64);
    EXPECT_EQ(video.getInfo().video.height, 32);
    EXPECT_EQ(video.getInfo().video.format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(video.getInfo().audio.channels, 0);

    AVZTFrame empty(nullptr);
    EXPECT_EQ(empty.getAVFrame(), nullptr);
    EXPECT_EQ(empty.getInfo().video.width, 0);
}

// The texture name 7 passed last must come back as the first entry of names, and there is no
// AVFrame behind such a frame.
TEST(ZTTextureFrame, IsATextureFrameWithoutSamples) {
    std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(960, 540, 7);
    EXPECT_EQ(frame->getInfo().video.format, 1003);
    EXPECT_EQ(frame->getInfo().video.width, 960);
    EXPECT_EQ(frame->getInfo().texture.type, 1);
    EXPECT_EQ(frame->getInfo().texture.names[0], 7u);
    EXPECT_EQ(frame->getAVFrame(), nullptr);
}

}  // namespace
